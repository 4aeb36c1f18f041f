// ScopeUrl: the canonical form of a scope prefix (a URL whose path ends in
// "/"), and ScopeError, the refusal of a URL that cannot bound a scope.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "zelk_common/result.hpp"
#include "zelk_url/url.hpp"

namespace zelk_storage::scope {

// The change-signal marker's file name; it can never name a scope.
inline constexpr std::string_view kReservedMarkerName = "index.zelk.json";

class ScopeError {
 public:
  enum class Kind {
    ReservedMarker,  // the URL names the marker file
    Degenerate,      // no path segment other than "." and ".."
  };
  ScopeError(Kind kind, std::string url) : kind_(kind), url_(std::move(url)) {}

  Kind kind() const { return kind_; }
  // The refused URL's canonical text.
  const std::string& url() const { return url_; }
  // "scope url names a reserved marker file (not a scope directory): {url}"
  // "scope url is degenerate (no path segment to bound the scope): {quoted url}"
  std::string to_string() const;

  friend bool operator==(const ScopeError&, const ScopeError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ScopeError& e) {
    return os << e.to_string();
  }

 private:
  Kind kind_;
  std::string url_;
};

// Invariants: the path ends in "/", holds a segment other than "." and "..",
// and its last component is not the marker file name.
class ScopeUrl {
 public:
  // The URL with "/" appended to its path (kept when already there); scheme
  // and query are kept.
  static zelk::Result<ScopeUrl, ScopeError> make(zelk_url::Url url);
  // make(Url::parse(text)).
  static zelk::Result<ScopeUrl, ScopeError> parse(std::string_view text) {
    return make(zelk_url::Url::parse(text));
  }

  const zelk_url::Url& url() const noexcept { return url_; }
  // The canonical text, ending in "/" unless a query follows.
  std::string to_string() const { return url_.to_str(); }

  friend bool operator==(const ScopeUrl&, const ScopeUrl&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ScopeUrl& s) {
    return os << s.to_string();
  }

 private:
  explicit ScopeUrl(zelk_url::Url url) : url_(std::move(url)) {}
  zelk_url::Url url_;
};

}  // namespace zelk_storage::scope

namespace zelk_storage {
using scope::ScopeError;
using scope::ScopeUrl;
}  // namespace zelk_storage
