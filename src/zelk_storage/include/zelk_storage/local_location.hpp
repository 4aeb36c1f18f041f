// Where a URL leads: the local back end opens `local_location`, and the
// static-scope registry and the writability cache know every location by
// its `location_text`, so every spelling that reaches one place (a relative
// path, "./x", a leading "//", an alias token, abfs or abfss) meets the same
// scope and the same cached answer. The model is lexical: a symbolic link
// that leads into a scope from outside it is not followed.
#pragma once

#include <string>
#include <string_view>

#include "zelk_url/url.hpp"

namespace zelk_storage {

// The URL's path as an absolute path: one that does not start with "/" is
// taken against the current directory (the same file the kernel would open
// for it now), and a leading "//", which POSIX systems open as "/", becomes
// "/". When the current directory cannot be read, the relative path is given
// back as it stands.
std::string local_location(const zelk_url::Url& url);

// The one text of the location a URL text names: a leading alias token
// expanded with the process-wide alias registry (kept when it holds none for
// the token), a local path as its `local_location`, an abfss URL spelled
// abfs (both reach the same blob), anything else in its canonical text.
std::string location_text(std::string_view url);
std::string location_text(const zelk_url::Url& url);

}  // namespace zelk_storage
