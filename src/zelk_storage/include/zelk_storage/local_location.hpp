// Where the local back end opens a `file` or `relative` URL.
//
// The static-scope guard keys its lookups by this location and the local
// back end opens it, so every spelling that reaches one file (a relative
// path, "./x", a leading "//") meets the same scope. The model is lexical:
// a symbolic link that leads into a scope from outside it is not followed.
#pragma once

#include <string>

#include "zelk_url/url.hpp"

namespace zelk_storage {

// The URL's path as an absolute path: one that does not start with "/" is
// taken against the current directory (the same file the kernel would open
// for it now), and a leading "//", which POSIX systems open as "/", becomes
// "/". When the current directory cannot be read, the relative path is given
// back as it stands.
std::string local_location(const zelk_url::Url& url);

}  // namespace zelk_storage
