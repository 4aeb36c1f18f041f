#include "zelk_storage/local_location.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "zelk_aliases/registry.hpp"
#include "zelk_url/normalize.hpp"

namespace zelk_storage {

std::string local_location(const zelk_url::Url& url) {
  const std::string& path = url.path();
  if (path.starts_with('/')) {
    // A normalised path keeps at most two leading slashes.
    if (path.starts_with("//")) return path.substr(1);
    return path;
  }
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return path;
  std::string joined(cwd.get());
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(path);
  return zelk_url::posix_normpath(joined);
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
