// Blocking file-system work of the storage registry and the local store.
// Every function here runs on the blocking pool, never on a worker.
//
// Long work (a walk over a tree, a large file's pieces) stops between steps
// when the calling thread's call is told to (`zelk::stop_requested`) and
// fails with EINTR: what a walk removed or copied stays done, every file it
// copied is whole, and a replacement cut short removes its temporary file
// and leaves the old content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_common/result.hpp"
#include "zelk_storage/adapter.hpp"
#include "zelk_storage/bytes.hpp"
#include "zelk_storage/io_error.hpp"

namespace zelk_storage::local_fs {

template <class T>
using IoResult = zelk::Result<T, IoError>;

// Metadata of `path` (following links when `follow`).
struct Meta {
  bool is_dir = false;
  bool is_reg = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  adapter::Time mtime{};
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  unsigned mode = 0;
};
IoResult<Meta> metadata(const std::string& path, bool follow);
// Whether `path` names anything, following links (a broken link does not).
bool exists(const std::string& path) noexcept;

// The whole file in one buffer; the buffer becomes the caller's without a copy.
// With `into`, a regular file is read straight into the buffer that `into`
// makes for its size (unless it declines); a file that grows meanwhile moves
// to a buffer of the reader's own.
IoResult<Bytes> read_file(const std::string& path, ReadBufferFn into = nullptr);

// Creates `path` and every missing ancestor (mode 0777 less the umask).
IoResult<void> create_dir_all(const std::string& path);

// The parent of a path as the platform sees it: "a/b" -> "a", "a" -> "",
// "/a" -> "/"; false for "" and "/" (no parent).
bool parent_of(std::string_view path, std::string_view& parent);

// Replaces the file's content as a whole: the bytes go to a temporary file
// "{base}.tmp.{pid}.{seq}" created exclusively beside it, which is renamed
// over it, so a reader sees the old or the whole new content, the last of
// concurrent writers wins, and a failed write leaves no temporary file. A
// symbolic link is written through (the file at the end of its chain is
// replaced; the link stays). An existing file keeps its permission bits; a
// new one gets 0666 less the umask. Missing parent directories are created
// when the temporary file cannot be made for their absence. A device or a
// pipe is written in place; a directory is refused (EISDIR).
IoResult<void> write_file(const std::string& path, const Bytes& data);
// The same for files of our own (the change marker, the writability probe)
// kept in shared trees: whatever stands at `path` other than a directory (a
// symbolic link, a pipe, a device) is replaced by the rename without being
// opened, so a planted link never redirects the write and a pipe never holds
// it up; a directory is refused at once (EISDIR).
IoResult<void> write_own_file(const std::string& path, const Bytes& data);

// Removes a file, a symbolic link (never its target) or a whole tree.
// Refuses "/", a drive root, "." and "..", as `path` or as the caller's own
// spelling `as_written` of it (a "." made absolute still names the current
// directory). The tree walk is descriptor-
// relative and never follows a link, so a directory swapped for a link
// while the walk runs cannot lead it outside the tree.
IoResult<void> remove_path(const std::string& path, std::string_view as_written = {});

// True when a recursive removal of `path` is refused.
bool is_protected_root(std::string_view path);

// A directory's children. `dir_text` is the listed URL's path; each entry's
// path is dir_text joined with the name. Names that would not address the
// same file through the URL model are skipped (and logged by the caller's
// target); see `name_round_trips`.
struct Listing {
  std::vector<adapter::DirEntry> entries;
  std::vector<std::string> skipped;  // names left out
};
// Without `with_times`, entries need carry only names and kinds (never a
// path): kinds come from the directory entries themselves and only an entry
// of unknown kind is stat'ed. Lists the directory at `opened`; entries are
// named below `shown` (the directory as its URL writes it) when given, else
// below `opened`.
IoResult<Listing> list_directory(const std::string& opened, bool with_times = true,
                                 const std::string* shown = nullptr);

// True when `name`, joined under `dir_text`, parses back as the same path:
// not "." or "..", no "\", no "?", valid UTF-8, no white space trimmed off.
bool name_round_trips(std::string_view dir_text, std::string_view name);

// mkdir -p with the exist_ok rule of make_dirs.
IoResult<void> make_dirs(const std::string& path, bool exist_ok);

// Opens without truncating (creating when missing, with the parent chain),
// sets the modification time to now (access time unchanged).
IoResult<void> touch(const std::string& path);

// Copies a directory tree: regular files (content and permission bits, each
// through a temporary file renamed over its name) and directories; links,
// sockets, devices and pipes are skipped. A directory's
// entries are read before its copy is created, and no directory that this
// copy writes into is ever read as a source, so a copy into the source's own
// subtree ends. Walks with descriptor-relative calls and never follows a
// link below `source`.
IoResult<void> copy_dir_recursive(const std::string& source, const std::string& destination);

// Copies one file's content and permission bits (following links) as
// write_file replaces a file: through a temporary file renamed over the
// destination, creating its parent chain when missing. The same file on both
// sides (same device and inode) is left untouched.
IoResult<void> copy_file(const std::string& source, const std::string& destination);

// The last component of a path: "" for "/", "." and a path ending in "..".
std::string_view file_name(std::string_view path);

// Joins a listed directory's path text and a child name.
std::string join_child(std::string_view dir_text, std::string_view name);

}  // namespace zelk_storage::local_fs
