// Where a URL leads: the local back end opens `local_location`, and the
// static-scope registry and the writability cache know every location by
// its `location_text`, so every spelling that reaches one place (a relative
// path, "./x", a leading "//", an alias token, abfs or abfss) meets the same
// scope and the same cached answer. The model is lexical: a symbolic link
// that leads into a scope from outside it is not followed.
//
// One location per call: the text a call that changes something was given
// (its alias token expanded) becomes one `Location` at the call (`locate`):
// a path the file system takes against the working directory keeps its
// written form (what the caller gets back, how the operation is counted)
// and is fixed to the directory of the call (Url::anchored), which every
// local step then uses, however late it runs; its `key`, made once, is what
// static scopes know it by. A text that cannot be made one such location is
// refused before anything is touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelk_common/result.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_url/prefix_index.hpp"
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

// `url` fixed where it leads now: a URL that is_cwd_relative anchored to
// the current directory (unless it has an anchor already, or the directory
// cannot be read), any other URL as it is.
zelk_url::Url pinned(zelk_url::Url url);

// The one text of the location a URL text names: a leading alias token
// expanded with the process-wide alias registry (kept when it holds none for
// the token), a local path as its `local_location`, an abfss URL spelled
// abfs (both reach the same blob), anything else in its canonical text
// without its query: a query never moves a location to another path.
std::string location_text(std::string_view url);
std::string location_text(const zelk_url::Url& url);

// What static scopes know a location by: made once from the location
// (location_key), then compared as built. Nothing parses, trims or splits it
// again, so a directory whose name holds "?" or ends in a blank is keyed as
// the whole name it is, and a scope and a lookup of one place meet.
struct LocationKey {
  // The location_text as a prefix key (PrefixKey::as_built).
  zelk_url::PrefixKey prefix;
  // For an object location whose path is its scheme's root or climbs out of
  // its bucket ("mem:///", "MEM:////", "mem://", "s3://b/..", "s3://../x"):
  // the key of the scheme's root, below which every scope of the scheme
  // lies. A store may take such a path as its whole store, so a write or a
  // delete there may land in any of them. None for every other location.
  std::optional<zelk_url::PrefixKey> whole_scheme;

  friend bool operator==(const LocationKey&, const LocationKey&) = default;
};

// The key of a location: of its location_text, alias token expanded.
LocationKey location_key(const zelk_url::Url& url);
// The same for a URL text a caller gave, parsed once here; never the text of
// a key, which would be read as another location.
LocationKey location_key(std::string_view url);

// The one location a call acts on.
struct Location {
  // What the store or the file system is given: the URL as written (its
  // text is what the caller sees, its scheme what counts), pinned.
  zelk_url::Url url;
  // What the static-scope check keys, made once from where `url` leads.
  LocationKey key;
};

// The refusal of a location text (alias token expanded) that the stores
// would read as another object than the one the text names, for every call,
// reads included: on a scheme whose stores act on the path alone
// (Scheme::takes_no_query) a "?" (the URL model splits a query off there and
// the store drops it: "s3://b/p?versionId=3" would reach "p", "<RAW>/a.csv"
// with <RAW> leading to a signed link would reach the link's object), and in
// a local path a NUL byte (the system cuts a name there). Costs two byte
// scans when neither byte occurs. InvalidPath, which the Python boundary
// raises as ValueError.
std::optional<StorageError> refuse_location_text(std::string_view text);

// The Location of a call that writes, deletes, copies (either end), touches,
// makes directories, marks a change, asks whether it may write, or declares
// a scope or a configuration file. Besides refuse_location_text, refuses
// the empty path (it would stand for the working directory itself) and a
// path taken against the working directory when that directory cannot be
// read (removed by another program: the kernel still resolves the path from
// it, but no check could know where). InvalidPath.
zelk::Result<Location, StorageError> locate(std::string_view text);
// The same for a location already parsed (a path already fixed to a
// directory keeps it): a query where the store would drop it, the empty
// path, and a relative path whose working directory cannot be read are
// refused.
zelk::Result<Location, StorageError> locate(zelk_url::Url url);

}  // namespace zelk_storage
