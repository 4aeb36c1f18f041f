// Where a URL leads: the local back end opens `local_location`, and the
// static-scope registry and the writability cache know every location by
// its `location_text`, so every spelling that reaches one place (a relative
// path, "./x", a leading "//", an alias token, abfs or abfss) meets the same
// scope and the same cached answer. The model is lexical: a symbolic link
// that leads into a scope from outside it is not followed.
//
// A location taken from a caller for a write or a writability question is
// `pinned` once, at the call: a relative path keeps its written form (what
// the caller gets back, how the operation is counted) and is fixed to the
// directory it was given in (Url::anchored), which every local step then
// uses, however late it runs.
#pragma once

#include <string>
#include <string_view>

#include "zelk_url/url.hpp"

namespace zelk_storage {

// The URL's path as an absolute path: one that does not start with "/" is
// taken against the URL's anchor, else against the current directory (the
// same file the kernel would open for it now), and a leading "//", which
// POSIX systems open as "/", becomes "/". When the current directory cannot
// be read, the relative path is given back as it stands.
std::string local_location(const zelk_url::Url& url);

// The file-system path the local back end opens for a URL: its path text as
// written, or, for a URL with an anchor, its local_location.
std::string local_path(const zelk_url::Url& url);
// The same without a copy where the URL has no anchor: `url.path()` itself,
// else the location made in `scratch`. For the inline fast paths of a call.
const std::string& local_path(const zelk_url::Url& url, std::string& scratch);

// A relative path at `anchor` (a URL's anchor; empty: as it stands): how
// a step that walks the written path text opens each of its prefixes. The
// empty path stays empty, so such a walk ends where the written text does.
std::string local_path_at(std::string_view anchor, const std::string& path);

// `url` fixed where it leads now: a Relative URL anchored to the current
// directory (unless it has an anchor already, or the directory cannot be
// read), any other URL as it is.
zelk_url::Url pinned(zelk_url::Url url);

// The one text of the location a URL text names: a leading alias token
// expanded with the process-wide alias registry (kept when it holds none for
// the token), a local path as its `local_location`, an abfss URL spelled
// abfs (both reach the same blob), anything else in its canonical text.
std::string location_text(std::string_view url);
std::string location_text(const zelk_url::Url& url);

}  // namespace zelk_storage
