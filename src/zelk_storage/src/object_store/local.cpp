/*
 * Maps object-store operations onto a directory tree below a root directory. Each operation first
 * turns its Path into a file name with path_to_filesystem, then runs the file system work as a job
 * on the blocking pool through exec::run_blocking. Any failure becomes the store's Error through
 * from_storage and from_io, naming the object's location rather than the file name. Metadata from
 * stat becomes ObjectMeta through object_meta, whose ETag is built from inode, modification time
 * and size. Listing does not follow links: list_keys recurses through walk_files, while
 * list_with_delimiter reads a single directory.
 */
#include "zelk_storage/object_store/local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "registry_local_fs.hpp"
#include "zelk_common/sys.hpp"
#include "zelk_storage/exec.hpp"

namespace zelk_storage::object_store {
namespace {

constexpr std::string_view kStore = "LocalFileSystem";

// Only NotFound and PermissionDenied keep a kind of their own; every other I/O failure becomes a
// generic error of this store carrying the IoError.
Error from_io(const IoError& e, std::string_view location) {
  switch (e.kind) {
    case IoErrorKind::NotFound:
      return Error::not_found(location, e.message);
    case IoErrorKind::PermissionDenied:
      return Error::permission_denied(location, e.message);
    default:
      return Error::generic(std::string(kStore), e);
  }
}

// A blocking-pool failure arrives as a StorageError; the store speaks in its
// own error type.
Error from_storage(const StorageError& e, std::string_view location) {
  // An I/O failure is mapped by its kind, an object-store error raised inside a job is passed back
  // unchanged, and anything else keeps only its text.
  if (const auto* io = e.get_if<StorageError::Io>()) return from_io(io->error, location);
  if (const auto* os = e.get_if<StorageError::ObjectStore>()) return os->error;
  return Error::generic(std::string(kStore), e.to_string());
}


// Three hex fields joined by dashes: inode 255, a modification time of 16 ns after the epoch and
// size 4096 give "ff-10-1000".
std::string etag_of(const local_fs::Meta& m) {
  auto ns = m.mtime.time_since_epoch().count();
  return fmt::format("{:x}-{:x}-{:x}", m.ino, static_cast<unsigned long long>(ns), m.size);
}

ObjectMeta object_meta(Path location, const local_fs::Meta& m) {
  ObjectMeta out;
  out.location = std::move(location);
  out.last_modified = m.mtime;
  out.size = m.size;
  out.e_tag = etag_of(m);
  return out;
}

// Every regular file below `dir` (links not followed), as object paths under
// `prefix`.
local_fs::IoResult<void> walk_files(const std::string& dir, const Path& prefix,
                                    std::vector<ObjectMeta>& out) {
  DIR* d = zelk::sys::opendir(dir.c_str());
  if (d == nullptr) {
    // A prefix that is missing or names a file has nothing below it.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return zelk::unexpected(IoError::from_errno(errno));
  }
  // The guard closes the directory on every early return from the loop below.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, &::closedir);
  std::vector<std::pair<std::string, bool>> children;
  while (true) {
    // errno is cleared before each readdir because a null return means either the end of the
    // directory (errno still 0) or a failure (errno set).
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return zelk::unexpected(IoError::from_errno(errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Stat is taken relative to the open directory with AT_SYMLINK_NOFOLLOW, so a symbolic link is
    // seen as a link, is neither a directory nor a regular file, and is left out.
    if (zelk::sys::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry removed between readdir and fstatat is passed over, not reported.
      if (errno == ENOENT) continue;
      return zelk::unexpected(IoError::from_errno(errno));
    }
    // Subdirectories are only remembered here and walked after this directory has been closed.
    if (S_ISDIR(st.st_mode)) {
      children.emplace_back(std::string(name), true);
    } else if (S_ISREG(st.st_mode)) {
      local_fs::Meta m;
      m.is_reg = true;
      m.size = static_cast<std::uint64_t>(st.st_size);
      m.mtime = adapter::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      m.ino = st.st_ino;
      out.push_back(object_meta(prefix.child(name), m));
    }
  }
  // Closing before recursing keeps at most one directory of this walk open at a time, however deep
  // the tree.
  guard.reset();
  for (auto& [name, is_dir] : children) {
    // The first failure in any subdirectory ends the whole walk; files already appended stay in
    // out.
    if (auto r = walk_files(local_fs::join_child(dir, name), prefix.child(name), out); !r) return r;
  }
  return {};
}

}  // namespace

LocalStore::LocalStore() = default;

// Trailing slashes are trimmed so joining below never gives "//": "/data/" becomes "/data", and
// "/" becomes the empty string.
LocalStore::LocalStore(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

// Joins the decoded segments under root_: with root "/data", the path "a/b" gives "/data/a/b".
// Decoding comes first, so a segment that child() stored as "%2E%2E" comes back as ".." and is
// refused here.
zelk::Result<std::string, Error> LocalStore::path_to_filesystem(const Path& location) const {
  std::string out = root_;
  for (std::string& seg : location.decoded_segments()) {
    if (seg == "." || seg == "..") {
      return zelk::unexpected(Error(
          ErrorKind::InvalidPath,
          fmt::format("Encountered object with invalid path: \"{}\" names no file inside the store",
                      location.as_str())));
    }
    out += '/';
    out += seg;
  }
  // Only an empty root with the root path leaves out empty, and "/" then stands for it.
  if (out.empty()) out = "/";
  return out;
}

Async<Bytes> LocalStore::get(Path location) {
  auto fs = path_to_filesystem(location);
  // A path that cannot be mapped fails before any blocking job is queued.
  if (!fs) co_return zelk::unexpected(std::move(fs).error());
  auto job = [p = std::move(*fs)] { return lift(local_fs::read_file(p)); };
  auto r = co_await exec::run_blocking(std::move(job));
  // Errors name the object path, not the file system path.
  if (!r) co_return zelk::unexpected(from_storage(r.error(), location.as_str()));
  co_return std::move(r).value();
}

Async<PutResult> LocalStore::put(Path location, Bytes data) {
  auto fs = path_to_filesystem(location);
  if (!fs) co_return zelk::unexpected(std::move(fs).error());
  auto job = [p = std::move(*fs), data = std::move(data)]() -> zelk::Result<local_fs::Meta, StorageError> {
    // Readers see the old object or the whole new one (write_file replaces).
    if (auto w = local_fs::write_file(p, data); !w) return zelk::unexpected(StorageError(std::move(w).error()));
    // The metadata read after the write supplies the ETag returned to the caller.
    return lift(local_fs::metadata(p, true));
  };
  auto r = co_await exec::run_blocking(std::move(job));
  if (!r) co_return zelk::unexpected(from_storage(r.error(), location.as_str()));
  PutResult out;
  out.e_tag = etag_of(*r);
  co_return out;
}

Async<ObjectMeta> LocalStore::head(Path location) {
  auto fs = path_to_filesystem(location);
  if (!fs) co_return zelk::unexpected(std::move(fs).error());
  auto job = [p = std::move(*fs)] { return lift(local_fs::metadata(p, true)); };
  auto r = co_await exec::run_blocking(std::move(job));
  if (!r) co_return zelk::unexpected(from_storage(r.error(), location.as_str()));
  // A directory is not an object.
  if (r->is_dir) co_return zelk::unexpected(Error::not_found(location.as_str(), "is a directory"));
  co_return object_meta(std::move(location), *r);
}

// The whole tree below the prefix goes into one page, in walk order; a missing prefix, or one
// naming a file, gives an empty page. The page's next_token is left as KeyPage constructs it.
Async<KeyPage> LocalStore::list_keys(Path prefix, std::string token) {
  auto fs = path_to_filesystem(prefix);
  if (!fs) co_return zelk::unexpected(std::move(fs).error());
  auto job = [p = std::move(*fs), prefix]() -> zelk::Result<KeyPage, StorageError> {
        std::vector<ObjectMeta> files;
        if (auto w = walk_files(p, prefix, files); !w) {
          return zelk::unexpected(StorageError(std::move(w).error()));
        }
        KeyPage page;
        page.keys.reserve(files.size());
        for (auto& f : files) page.keys.push_back(f.location.as_str());
        return page;
      };
  auto r = co_await exec::run_blocking(std::move(job));
  if (!r) co_return zelk::unexpected(from_storage(r.error(), prefix.as_str()));
  co_return std::move(r).value();
}

// Only the entries directly inside the prefix directory are listed: subdirectories become common
// prefixes and regular files objects, while links and other kinds of entry are left out.
Async<ListResult> LocalStore::list_with_delimiter(Path prefix) {
  auto fs = path_to_filesystem(prefix);
  if (!fs) co_return zelk::unexpected(std::move(fs).error());
  auto job = [p = std::move(*fs), prefix]() -> zelk::Result<ListResult, StorageError> {
        ListResult out;
        DIR* d = zelk::sys::opendir(p.c_str());
        if (d == nullptr) {
          // As in walk_files, a prefix that is missing or names a file has nothing below it.
          if (errno == ENOENT || errno == ENOTDIR) return out;
          return zelk::unexpected(StorageError(IoError::from_errno(errno)));
        }
        std::unique_ptr<DIR, int (*)(DIR*)> guard(d, &::closedir);
        while (true) {
          errno = 0;
          dirent* e = ::readdir(d);
          if (e == nullptr) {
            if (errno != 0) return zelk::unexpected(StorageError(IoError::from_errno(errno)));
            break;
          }
          std::string_view name = e->d_name;
          if (name == "." || name == "..") continue;
          struct stat st;
          if (zelk::sys::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return zelk::unexpected(StorageError(IoError::from_errno(errno)));
          }
          if (S_ISDIR(st.st_mode)) {
            out.common_prefixes.push_back(prefix.child(name));
          } else if (S_ISREG(st.st_mode)) {
            local_fs::Meta m;
            m.size = static_cast<std::uint64_t>(st.st_size);
            m.mtime = adapter::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
            m.ino = st.st_ino;
            out.objects.push_back(object_meta(prefix.child(name), m));
          }
        }
        return out;
      };
  auto r = co_await exec::run_blocking(std::move(job));
  if (!r) co_return zelk::unexpected(from_storage(r.error(), prefix.as_str()));
  co_return std::move(r).value();
}

Async<void> LocalStore::remove(Path location) {
  auto fs = path_to_filesystem(location);
  if (!fs) co_return zelk::unexpected(std::move(fs).error());
  auto job = [p = std::move(*fs)]() -> zelk::Result<void, StorageError> {
    // unlink removes files, not directories; its errno is classified by IoError::from_errno and
    // then mapped by from_storage like any other failure.
    if (zelk::sys::unlink(p.c_str()) != 0) return zelk::unexpected(StorageError(IoError::from_errno(errno)));
    return {};
  };
  auto r = co_await exec::run_blocking(std::move(job));
  if (!r) co_return zelk::unexpected(from_storage(r.error(), location.as_str()));
  co_return zelk::Result<void, Error>();
}

Async<void> LocalStore::copy(Path from, Path to) {
  auto src = path_to_filesystem(from);
  if (!src) co_return zelk::unexpected(std::move(src).error());
  auto dst = path_to_filesystem(to);
  if (!dst) co_return zelk::unexpected(std::move(dst).error());
  auto job = [s = std::move(*src), d = std::move(*dst)] {
    return lift(local_fs::copy_file(s, d));
  };
  auto r = co_await exec::run_blocking(std::move(job));
  // A failed copy is reported against the source location.
  if (!r) co_return zelk::unexpected(from_storage(r.error(), from.as_str()));
  co_return zelk::Result<void, Error>();
}

// No URL can be presigned for local files, whatever the method, path or expiry.
Async<std::string> LocalStore::signed_url(Method, Path, std::chrono::nanoseconds) {
  co_return zelk::unexpected(Error::not_supported("the local file system cannot presign URLs"));
}

}  // namespace zelk_storage::object_store
