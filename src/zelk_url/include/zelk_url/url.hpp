// The one location type: a scheme, a POSIX-normalised path and a verbatim
// query. Two written forms of one location parse to equal values and render to
// the same canonical text (to_str), which is what maps, logs and messages use.
// A relative path may also carry the directory it was given in (anchored),
// which changes where it leads but never its text.
#pragma once

#include <concepts>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zelk_common/result.hpp"
#include "zelk_url/normalize.hpp"
#include "zelk_url/scheme.hpp"

namespace zelk_url {

enum class UrlError : std::uint8_t {
  JoinAbsolute,  // the right-hand side was neither relative nor an alias URL
};
// "JoinAbsolute".
std::string_view to_string(UrlError e) noexcept;
inline std::ostream& operator<<(std::ostream& os, UrlError e) { return os << to_string(e); }

class Url {
 public:
  // The URL of the empty text: Relative, empty path, empty query.
  Url() = default;

  // Never fails: trims, turns backslashes into "/", classifies, splits the
  // query off at the first "?" and normalises the path. "file://localhost/x"
  // (any case of the host) is the absolute path "/x"; any other text after
  // "file://" is the path as written ("file://h/x" is the relative "h/x").
  static Url parse(std::string_view text);
  // Operating-system path bytes: decoded lossily as UTF-8, backslashes to "/",
  // then parsed.
  static Url from_path(std::string_view os_path_bytes);
  // Exactly a std::filesystem::path: texts go to the overload above.
  template <class P>
    requires std::same_as<P, std::filesystem::path>
  static Url from_path(const P& p) {
    return from_path(std::string_view(p.native()));
  }
  // Builds a URL from parts that already satisfy the invariants (path as
  // posix_normpath leaves it, no "?" in it). Nothing is checked. The one
  // exception: a File URL of an absolute file-system path that a location
  // already names (a directory of the working directory's, a configuration
  // file's) may hold "?" as a byte of a name. Such a URL is keyed and acted
  // on as built; its text, parsed again, would name another location.
  static Url from_parts(Scheme scheme, std::string path, std::string query = {});

  // The canonical text: path alone for File and Alias; "./" + path for
  // Relative (unless the path is empty or starts with "."); otherwise
  // "{scheme}://{path}"; then "?" + query when the query is non-empty.
  std::string to_str() const;
  // Appends to_str() to `out`.
  void append_to(std::string& out) const;

  const Scheme& scheme() const noexcept { return scheme_; }
  // Normalised; for object URLs bucket or host first. Never contains "?"
  // (but see from_parts).
  const std::string& path() const noexcept { return path_; }
  // The text after the input's first "?", verbatim; empty when none.
  const std::string& query() const noexcept { return query_; }

  // Resolves a Relative or Alias URL against this one (scheme of this URL;
  // this query unless empty, else other's). JoinAbsolute for anything else.
  // A join onto a root ("/" or "//") adds no second separator: "/" + "x" is
  // "/x", so the parent of "/" is "/".
  zelk::Result<Url, UrlError> join(const Url& other) const;
  // The location one level up: this joined with "..". A URL with an empty
  // path is its own parent. The query is kept. For object URLs the parent of
  // "s3://b" is "s3://." and further parents add "..": walkers stop by their
  // own rule.
  Url parent() const;
  // The text after the last "/" of the path (the whole path without one).
  // A view into this URL.
  std::string_view name() const noexcept;
  // The non-empty path components, in order. Views into this URL.
  std::vector<std::string_view> parts() const;

  // Whether the file system takes this URL's path against the working
  // directory: a Relative URL, and a File URL whose path does not start at
  // the root ("file://x", and on this system the drive-letter forms "C:/x"
  // and "c:x", which name a directory "C:" there).
  bool is_cwd_relative() const noexcept {
    return scheme_.kind() == Scheme::Relative || (scheme_.kind() == Scheme::File && !path_.starts_with('/'));
  }

  // A URL that is_cwd_relative fixed to the directory `dir` (an absolute
  // path): it then names `dir`/path whatever the working directory is when
  // it is used, while its text, scheme and parts stay the ones written, so
  // what it shows and how it is counted do not change. An empty `dir` takes
  // the anchor off; other URLs come back as they are. join and parent keep
  // the anchor.
  Url anchored(std::string dir) const;
  // The directory such a URL is fixed to; empty when it is not, and its
  // path is taken against the working directory of the moment it is used.
  std::string_view anchor() const noexcept { return anchor_ ? std::string_view(*anchor_) : std::string_view(); }

  // Equal scheme, path and query, and the same anchor (a relative path fixed
  // to two directories names two locations).
  friend bool operator==(const Url& a, const Url& b) noexcept {
    return a.scheme_ == b.scheme_ && a.path_ == b.path_ && a.query_ == b.query_ && a.anchor() == b.anchor();
  }

 private:
  Scheme scheme_;
  std::string path_;
  std::string query_;
  // Shared, so copying a URL stays cheap; null for nearly every URL.
  std::shared_ptr<const std::string> anchor_;
};

// Parses `name` and joins it onto `url`: the child location for a relative
// name ("s3://b/p" / "index.zelk.json" is "s3://b/p/index.zelk.json"). A name
// that parses as an absolute location ("c:x", "a://b", "//x", "/x") gives
// JoinAbsolute; callers building children from listings skip such names.
zelk::Result<Url, UrlError> operator/(const Url& url, std::string_view name);

inline std::ostream& operator<<(std::ostream& os, const Url& u) { return os << u.to_str(); }

}  // namespace zelk_url

template <>
struct fmt::formatter<zelk_url::Url> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zelk_url::Url& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.to_str(), ctx);
  }
};
template <>
struct fmt::formatter<zelk_url::UrlError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(zelk_url::UrlError e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zelk_url::to_string(e), ctx);
  }
};
