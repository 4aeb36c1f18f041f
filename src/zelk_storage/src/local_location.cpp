#include "zelk_storage/local_location.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>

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

}  // namespace zelk_storage
