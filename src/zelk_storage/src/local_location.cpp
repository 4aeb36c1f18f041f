#include "zelk_storage/local_location.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "zelk_aliases/registry.hpp"
#include "zelk_url/normalize.hpp"

namespace zelk_storage {

namespace {

// The current directory, or empty when it cannot be read.
std::string current_directory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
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
  if (url.scheme().kind() != zelk_url::Scheme::Relative || !url.anchor().empty()) return url;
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
      return zelk_url::Url::from_parts(zelk_url::Scheme::Abfs, url.path(), url.query()).to_str();
    default:
      return url.to_str();
  }
}

}  // namespace

std::string location_text(std::string_view url) {
  // A text without "<" holds no token.
  if (url.find('<') != std::string_view::npos) {
    auto expanded = zelk_aliases::expand_leading_token(*zelk_aliases::global_registry(), url);
    // An unknown token names no place yet: the text stands for itself.
    if (expanded && *expanded != url) return plain_location_text(zelk_url::Url::parse(*expanded));
  }
  return plain_location_text(zelk_url::Url::parse(url));
}

std::string location_text(const zelk_url::Url& url) {
  if (url.scheme().kind() == zelk_url::Scheme::Alias) return location_text(url.to_str());
  return plain_location_text(url);
}

}  // namespace zelk_storage
