// The storage directory entry: what `stat` answers for one location and what
// a listing answers per child.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zelk_storage::adapter {

// Wall-clock time with nanosecond resolution (may lie before the epoch).
// The count is 128 bits wide: Python adapters may report any time up to 2^63
// seconds, far beyond what 64-bit nanoseconds hold (year 2262). A 64-bit
// nanosecond time point converts to it implicitly and exactly.
__extension__ typedef __int128 TimeRep;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<TimeRep, std::nano>>;

struct DirEntry {
  // Last component of the entry's path; empty when there is none.
  std::string name;
  // The entry's location as text: the canonical URL text for `stat`; for a
  // local listing the listed directory's path joined with the name, for a
  // cloud listing "{scheme}://{bucket}/{key}".
  std::string path;
  // A directory (local) or a prefix with children (object store).
  bool is_dir = false;
  // Length in bytes; 0 for directories and prefixes.
  std::uint64_t size = 0;
  std::optional<Time> mtime;
  // The object store's entity tag; absent for local entries and prefixes.
  std::optional<std::string> etag;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

}  // namespace zelk_storage::adapter
