#include "zelk_storage/local_location.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "zelk_aliases/registry.hpp"
#include "zelk_url/normalize.hpp"

namespace zelk_storage {

namespace {

// The current directory, or empty with `error` set when it cannot be read
// (ENOENT once another program removed it).
std::string current_directory(int* error = nullptr) {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd && error) *error = errno;
  return cwd ? std::string(cwd.get()) : std::string();
}

// `path` (relative) taken against the absolute directory `dir`.
std::string joined_onto(std::string dir, std::string_view path) {
  if (!dir.ends_with('/')) dir.push_back('/');
  dir.append(path);
  return zelk_url::posix_normpath(dir);
}

}  // namespace

std::string local_location(const zelk_url::Url& url) {
  const std::string& path = url.path();
  if (path.starts_with('/')) {
    // A normalised path keeps at most two leading slashes.
    if (path.starts_with("//")) return path.substr(1);
    return path;
  }
  if (const auto anchor = url.anchor(); !anchor.empty()) return joined_onto(std::string(anchor), path);
  std::string cwd = current_directory();
  if (cwd.empty()) return path;
  return joined_onto(std::move(cwd), path);
}

std::string local_path(const zelk_url::Url& url) {
  return url.anchor().empty() ? url.path() : local_location(url);
}

const std::string& local_path(const zelk_url::Url& url, std::string& scratch) {
  if (url.anchor().empty()) return url.path();
  scratch = local_location(url);
  return scratch;
}

std::string local_path_at(std::string_view anchor, const std::string& path) {
  if (anchor.empty() || path.empty() || path.starts_with('/')) return path;
  return joined_onto(std::string(anchor), path);
}

zelk_url::Url pinned(zelk_url::Url url) {
  if (!url.is_cwd_relative() || !url.anchor().empty()) return url;
  return url.anchored(current_directory());
}

namespace {

// The text of a location whose alias token, if any, is already expanded.
std::string plain_location_text(const zelk_url::Url& url) {
  switch (url.scheme().kind()) {
    case zelk_url::Scheme::File:
    case zelk_url::Scheme::Relative:
      return local_location(url);
    case zelk_url::Scheme::Abfss:
      return zelk_url::Url::from_parts(zelk_url::Scheme::Abfs, url.path()).to_str();
    default:
      if (url.query().empty()) return url.to_str();
      return zelk_url::Url::from_parts(url.scheme(), url.path()).to_str();
  }
}

// Whether an object location's path is its scheme's root or climbs out of
// its bucket. A normalised path holds ".." only at its start, and is "/" or
// "//" only for the root.
bool spans_whole_scheme(const zelk_url::Url& url) {
  switch (url.scheme().kind()) {
    case zelk_url::Scheme::File:
    case zelk_url::Scheme::Relative:
    case zelk_url::Scheme::Alias:
      return false;
    default:
      break;
  }
  const std::string& path = url.path();
  return path == "/" || path == "//" || path == "." || path == ".." || path.starts_with("../");
}

// The key of a location whose alias token, if any, is already expanded.
LocationKey plain_location_key(const zelk_url::Url& url) {
  LocationKey key{zelk_url::PrefixKey::as_built(plain_location_text(url)), std::nullopt};
  if (spans_whole_scheme(url)) {
    key.whole_scheme = zelk_url::PrefixKey::as_built(plain_location_text(zelk_url::Url::from_parts(url.scheme(), "/")));
  }
  return key;
}

// The location a text names, its leading alias token expanded with the
// process-wide alias registry (kept when it holds none for the token).
zelk_url::Url expanded_location(std::string_view url) {
  // A text without "<" holds no token.
  if (url.find('<') != std::string_view::npos) {
    auto expanded = zelk_aliases::expand_leading_token(*zelk_aliases::global_registry(), url);
    // An unknown token names no place yet: the text stands for itself.
    if (expanded && *expanded != url) return zelk_url::Url::parse(*expanded);
  }
  return zelk_url::Url::parse(url);
}

}  // namespace

std::string location_text(std::string_view url) { return plain_location_text(expanded_location(url)); }

std::string location_text(const zelk_url::Url& url) {
  if (url.scheme().kind() == zelk_url::Scheme::Alias) return location_text(url.to_str());
  return plain_location_text(url);
}

LocationKey location_key(std::string_view url) { return plain_location_key(expanded_location(url)); }

LocationKey location_key(const zelk_url::Url& url) {
  if (url.scheme().kind() == zelk_url::Scheme::Alias) return location_key(url.to_str());
  return plain_location_key(url);
}

std::optional<StorageError> refuse_location_text(std::string_view text) {
  const bool nul = text.find('\0') != std::string_view::npos;
  const bool query = text.find('?') != std::string_view::npos;
  if (!nul && !query) return std::nullopt;
  const zelk_url::Url url = zelk_url::Url::parse(text);
  if (!url.scheme().takes_no_query()) return std::nullopt;
  const auto kind = url.scheme().kind();
  const bool local = kind == zelk_url::Scheme::File || kind == zelk_url::Scheme::Relative;
  if (nul && local) return StorageError(StorageError::InvalidPath{"embedded null byte"});
  if (!query) return std::nullopt;
  if (local) {
    return StorageError(StorageError::InvalidPath{fmt::format(
        "local path {} carries a query (the text after \"?\"); local paths take none", quote_text(text))});
  }
  return StorageError(StorageError::InvalidPath{fmt::format(
      "{} location {} carries a query (the text after \"?\"), which the store does not act on: the call "
      "would reach {} instead; name the object without it",
      url.scheme().name(), quote_text(text), zelk_url::Url::from_parts(url.scheme(), url.path()).to_str())});
}

zelk::Result<Location, StorageError> locate(std::string_view text) {
  if (auto refusal = refuse_location_text(text)) return zelk::unexpected(std::move(*refusal));
  return locate(zelk_url::Url::parse(text));
}

zelk::Result<Location, StorageError> locate(zelk_url::Url url) {
  if (!url.query().empty() && url.scheme().takes_no_query()) {
    if (auto refusal = refuse_location_text(url.to_str())) return zelk::unexpected(std::move(*refusal));
  }
  // Only the empty text parses to the empty path.
  if (url.path().empty()) {
    return zelk::unexpected(StorageError(StorageError::InvalidPath{
        "the empty path names no location (it would stand for the working directory itself); name the file "
        "or directory"}));
  }
  if (url.is_cwd_relative() && url.anchor().empty()) {
    int error = 0;
    std::string cwd = current_directory(&error);
    if (cwd.empty()) {
      return zelk::unexpected(StorageError(StorageError::InvalidPath{fmt::format(
          "{} is taken against the working directory, which cannot be read ({}; removed by another "
          "program?), so where it leads cannot be known; give it as an absolute path",
          quote_text(url.to_str()), std::system_category().message(error))}));
    }
    url = url.anchored(std::move(cwd));
  }
  LocationKey key = location_key(url);
  return Location{std::move(url), std::move(key)};
}

}  // namespace zelk_storage
