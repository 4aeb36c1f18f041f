#include "registry_local_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "zelk_common/platform.hpp"
#include "zelk_common/sys.hpp"
#include "zelk_storage/object_store/local.hpp"
#include "zelk_url/normalize.hpp"
#include "zelk_url/url.hpp"

namespace zelk_storage::local_fs {
namespace {

// Every blocking call here is made again after a signal whose handler
// returns; long work (a walk, a large file) stops between steps when told to.
namespace sys = zelk::sys;

std::atomic<object_store::testing::WalkHook> g_walk_hook{nullptr};

void before_descend(int dirfd, const char* name) {
  if (auto hook = g_walk_hook.load(std::memory_order_relaxed)) hook(dirfd, name);
}
void before_descend(int dirfd, const std::string& name) { before_descend(dirfd, name.c_str()); }

zelk::Unexpected<IoError> os_error(int err) { return zelk::unexpected(IoError::from_errno(err)); }
zelk::Unexpected<IoError> last_error() { return os_error(errno); }

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) sys::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close's failure (a write may only fail there).
  int close_checked() noexcept {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 && sys::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

Meta meta_from(const struct stat& st) {
  Meta m;
  m.is_dir = S_ISDIR(st.st_mode);
  m.is_reg = S_ISREG(st.st_mode);
  m.is_symlink = S_ISLNK(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.mtime = adapter::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  m.dev = static_cast<std::uint64_t>(st.st_dev);
  m.ino = static_cast<std::uint64_t>(st.st_ino);
  m.mode = st.st_mode;
  return m;
}

int write_all(int fd, const Bytes& data) { return sys::write_all(fd, data.data(), data.size()); }

// Temporary names are unique within the process (pid and sequence); they are
// predictable, so each is created exclusively and never through a link, and
// a taken name moves on to the next one.
std::atomic<std::uint64_t> g_temp_seq{0};
constexpr int kTempNameAttempts = 16;
// Keeps "{base}.tmp.{pid}.{seq}" within a file name's 255 bytes.
constexpr std::size_t kTempBaseMax = 200;

// Where a replacement goes: the file at the end of the target's chain of
// symbolic links, so writing through a link updates what it points to and
// leaves the link itself as it is.
struct Destination {
  std::string path;
  bool exists = false;
  struct stat st {};
};

IoResult<Destination> destination_of(const std::string& path, bool follow_links) {
  Destination d;
  d.path = path;
  for (int hops = 0;; ++hops) {
    if (sys::lstat(d.path.c_str(), &d.st) != 0) {
      if (errno == ENOENT) return d;  // a missing file, or a dangling link's target
      return last_error();
    }
    if (!follow_links && S_ISLNK(d.st.st_mode)) return d;  // the link itself is replaced
    if (!S_ISLNK(d.st.st_mode)) {
      d.exists = true;
      return d;
    }
    if (hops == 40) return os_error(ELOOP);
    char buf[PATH_MAX];
    const ssize_t n = sys::readlink(d.path.c_str(), buf, sizeof buf);
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) == sizeof buf) return os_error(ENAMETOOLONG);
    std::string_view link(buf, static_cast<std::size_t>(n));
    if (link.starts_with('/')) {
      d.path.assign(link);
    } else {
      const std::size_t slash = d.path.rfind('/');
      d.path.resize(slash == std::string::npos ? 0 : slash + 1);
      d.path.append(link);
    }
  }
}

// Creates a fresh temporary file for replacing `base`, named in `dir_prefix`
// (relative to `dirfd`), with `mode` less the umask; its name is left in
// `tmp`.
IoResult<Fd> open_temp(int dirfd, std::string_view dir_prefix, std::string_view base, std::string& tmp,
                       unsigned mode) {
  int err = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts && err == EEXIST; ++attempt) {
    tmp.assign(dir_prefix);
    tmp.append(base.substr(0, kTempBaseMax));
    tmp.append(".tmp.");
    tmp.append(std::to_string(::getpid()));
    tmp.push_back('.');
    tmp.append(std::to_string(g_temp_seq.fetch_add(1, std::memory_order_relaxed)));
    const int fd = sys::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode));
    if (fd >= 0) return Fd(fd);
    err = errno;
  }
  return os_error(err);
}

// Gives the filled temporary file its mode, closes it and renames it over
// `target`; on any failure the temporary file is removed. `mode` absent keeps
// the mode the file was created with (0666 less the umask). The file was
// created with the permission bits of `mode`, so the umask usually left them
// all: a look (which changes nothing on disk) spares the change then.
IoResult<void> commit_temp(int dirfd, Fd& fd, const std::string& tmp, const std::string& target,
                           std::optional<unsigned> mode) {
  int err = 0;
  if (mode) {
    struct stat st;
    if (sys::fstat(fd.get(), &st) != 0) {
      err = errno;
    } else if ((st.st_mode & 07777) != (*mode & 07777) && sys::fchmod(fd.get(), *mode & 07777) != 0) {
      err = errno;
    }
  }
  if (const int closed = fd.close_checked(); err == 0) err = closed;
  if (err == 0 && sys::renameat(dirfd, tmp.c_str(), dirfd, target.c_str()) != 0) err = errno;
  if (err == 0) return {};
  sys::unlinkat(dirfd, tmp.c_str(), 0);
  return os_error(err);
}

// Replaces the content of the file at `path` as a whole with what `fill`
// writes into a descriptor: into a temporary file beside the destination,
// renamed over it, so a reader sees the old or the whole new content and of
// concurrent writers the last rename wins. Missing parent directories are
// made only when the temporary file cannot be created for their absence, so
// a write into an existing directory costs no directory calls. An existing
// file keeps its permission bits unless `mode` is given. Something other than
// a regular file (a device, a pipe) is written in place, unless `own_file`:
// then whatever stands at the path (a link, a pipe, a device) is replaced by
// the rename without ever being opened, so nothing there can hold the write
// up. `fill` answers 0 or an errno value.
template <class Fill>
IoResult<void> replace_file(const std::string& path, Fill fill, std::optional<unsigned> mode,
                            bool own_file = false) {
  auto dest = destination_of(path, !own_file);
  if (!dest) return zelk::unexpected(std::move(dest).error());
  if (dest->exists && S_ISDIR(dest->st.st_mode)) return os_error(EISDIR);
  if (own_file && dest->exists && !S_ISREG(dest->st.st_mode)) dest->exists = false;
  if (dest->exists && !S_ISREG(dest->st.st_mode)) {
    Fd fd(sys::open(dest->path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
    if (!fd) return last_error();
    if (int err = fill(fd.get()); err != 0) return os_error(err);
    if (int err = fd.close_checked(); err != 0) return os_error(err);
    return {};
  }
  if (!mode && dest->exists) mode = dest->st.st_mode;
  const std::size_t slash = dest->path.rfind('/');
  const std::string_view dir = slash == std::string::npos ? std::string_view()
                                                          : std::string_view(dest->path).substr(0, slash + 1);
  const std::string_view base = std::string_view(dest->path).substr(dir.size());
  std::string tmp;
  const unsigned create_mode = mode ? (*mode & 0777) : 0666;
  auto fd = open_temp(AT_FDCWD, dir, base, tmp, create_mode);
  if (!fd && fd.error().os_code == ENOENT && dir.size() > 1) {
    if (auto made = create_dir_all(std::string(dir.substr(0, dir.size() - 1))); !made) return made;
    fd = open_temp(AT_FDCWD, dir, base, tmp, create_mode);
  }
  if (!fd) return zelk::unexpected(std::move(fd).error());
  if (int err = fill(fd->get()); err != 0) {
    fd->reset();
    sys::unlink(tmp.c_str());
    return os_error(err);
  }
  return commit_temp(AT_FDCWD, *fd, tmp, dest->path, mode);
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

struct Child {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// Every entry of an open directory but "." and "..", read to the end before
// anyone acts on them.
IoResult<std::vector<Child>> read_children(int dfd) {
  int copy = sys::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return last_error();
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int err = errno;
    sys::close(copy);
    return os_error(err);
  }
  std::vector<Child> out;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return os_error(err);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(Child{std::string(name), e->d_type});
  }
  return out;
}

IoResult<void> copy_contents(int in, int out) {
  if (auto r = zelk::platform::copy_file_contents(in, out); !r) return os_error(r.error());
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

using DirKey = std::pair<dev_t, ino_t>;

struct CopyWalk {
  // Every destination directory this copy created or writes into. A source
  // directory found here is the copy's own output and is never descended.
  std::set<DirKey> dest_dirs;
};

IoResult<void> copy_file_at(int sfd, const std::string& name, int dfd) {
  // O_NONBLOCK: an entry swapped for a fifo must not hang the walk.
  Fd in(sys::openat(sfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return last_error();
  struct stat in_st;
  if (sys::fstat(in.get(), &in_st) != 0) return last_error();
  if (!S_ISREG(in_st.st_mode)) return {};
  // The same file on both sides (hard links) is left as it is.
  struct stat out_st;
  if (sys::fstatat(dfd, name.c_str(), &out_st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(in_st, out_st)) return {};
  // Copied into a temporary file and renamed over the name, so a reader never
  // sees a partial file, and a link in the destination is replaced, never
  // written through.
  std::string tmp;
  auto out = open_temp(dfd, {}, name, tmp, in_st.st_mode & 0777);
  if (!out) return zelk::unexpected(std::move(out).error());
  if (auto r = copy_contents(in.get(), out->get()); !r) {
    out->reset();
    sys::unlinkat(dfd, tmp.c_str(), 0);
    return r;
  }
  return commit_temp(dfd, *out, tmp, name, in_st.st_mode);
}

// A stop point before each entry: a copy told to stop keeps the files it
// copied whole and leaves no temporary file. Bound: the entries read.
IoResult<void> copy_level(CopyWalk& walk, int sfd, const std::vector<Child>& children, int dfd) {
  for (const Child& c : children) {
    if (zelk::stop_requested()) return os_error(EINTR);
    struct stat st;
    if (sys::fstatat(sfd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (S_ISREG(st.st_mode)) {
      if (auto r = copy_file_at(sfd, c.name, dfd); !r) return r;
    } else if (S_ISDIR(st.st_mode)) {
      before_descend(sfd, c.name);
      Fd csfd(sys::openat(sfd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!csfd) {
        // Swapped for a link (or a file) since its type was read: skipped
        // like any link, never followed.
        if (errno == ELOOP || errno == ENOTDIR) continue;
        return last_error();
      }
      struct stat cst;
      if (sys::fstat(csfd.get(), &cst) != 0) return last_error();
      if (walk.dest_dirs.count({cst.st_dev, cst.st_ino}) != 0) continue;
      auto grandchildren = read_children(csfd.get());
      if (!grandchildren) return zelk::unexpected(std::move(grandchildren).error());
      if (sys::mkdirat(dfd, c.name.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
      Fd cdfd(sys::openat(dfd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!cdfd) return last_error();
      struct stat dst;
      if (sys::fstat(cdfd.get(), &dst) != 0) return last_error();
      walk.dest_dirs.insert({dst.st_dev, dst.st_ino});
      if (auto r = copy_level(walk, csfd.get(), *grandchildren, cdfd.get()); !r) return r;
    }
    // Links, sockets, devices and pipes are not copied.
  }
  return {};
}

// A stop point before each entry: a removal told to stop leaves what it has
// not reached as it was. Bound: the entries read.
IoResult<void> remove_contents(int dfd) {
  auto children = read_children(dfd);
  if (!children) return zelk::unexpected(std::move(children).error());
  for (const Child& c : *children) {
    if (zelk::stop_requested()) return os_error(EINTR);
    bool is_dir = c.type == DT_DIR;
    if (c.type == DT_UNKNOWN) {
      struct stat st;
      if (sys::fstatat(dfd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return last_error();
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      before_descend(dfd, c.name);
      Fd cfd(sys::openat(dfd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!cfd) {
        if (errno == ENOENT) continue;
        // Swapped for a link (or a file) since it was read: remove that
        // entry itself, never what it points to.
        if (errno != ELOOP && errno != ENOTDIR) return last_error();
        if (sys::unlinkat(dfd, c.name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
        continue;
      }
      if (auto r = remove_contents(cfd.get()); !r) return r;
      cfd.reset();
      if (sys::unlinkat(dfd, c.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return last_error();
      }
    } else if (sys::unlinkat(dfd, c.name.c_str(), 0) != 0 && errno != ENOENT) {
      return last_error();
    }
  }
  return {};
}

IoResult<void> remove_tree(const std::string& path) {
  Fd fd(sys::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno != ELOOP && errno != ENOTDIR) return last_error();
    if (sys::unlink(path.c_str()) != 0) return last_error();
    return {};
  }
  if (auto r = remove_contents(fd.get()); !r) return r;
  fd.reset();
  if (sys::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

bool is_drive_root(std::string_view p) {
  if (p.size() < 2 || p[1] != ':') return false;
  char c = p[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  for (std::size_t i = 2; i < p.size(); ++i) {
    if (p[i] != '/' && p[i] != '\\') return false;
  }
  return true;
}

}  // namespace

IoResult<Meta> metadata(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? sys::stat(path.c_str(), &st) : sys::lstat(path.c_str(), &st);
  if (rc != 0) return last_error();
  return meta_from(st);
}

namespace {

// Reads until `buf` is full or the file ends; the count read. In pieces of
// at most kIoPiece with a stop point between them; bound: every pass reads
// at least one byte or ends the loop.
IoResult<std::size_t> read_full(int fd, char* buf, std::size_t cap) {
  std::size_t len = 0;
  while (len < cap) {
    ssize_t n = sys::read(fd, buf + len, std::min(cap - len, zelk::kIoPiece));
    if (n < 0) return last_error();
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (len < cap && zelk::stop_requested()) return os_error(EINTR);
  }
  return len;
}

// Reads the rest of `fd` into a growing buffer that starts with `head`.
IoResult<Bytes> read_rest(int fd, std::string_view head, std::size_t cap) {
  std::size_t len = head.size();
  cap = std::max(cap, len + 8192);
  char* buf = static_cast<char*>(std::malloc(cap));
  if (buf == nullptr) return os_error(ENOMEM);
  std::unique_ptr<char, decltype(&std::free)> guard(buf, &std::free);
  if (!head.empty()) std::memcpy(buf, head.data(), head.size());
  while (true) {
    auto got = read_full(fd, buf + len, cap - len);
    if (!got) return zelk::unexpected(std::move(got).error());
    len += *got;
    if (len < cap) break;  // the end came first
    std::size_t next = cap * 2;
    char* grown = static_cast<char*>(std::realloc(buf, next));
    if (grown == nullptr) return os_error(ENOMEM);
    guard.release();
    guard.reset(grown);
    buf = grown;
    cap = next;
  }
  if (len == 0) return Bytes();
  std::shared_ptr<const void> owner(guard.release(), &std::free);
  return Bytes::adopt(std::move(owner), buf, len);
}

}  // namespace

bool exists(const std::string& path) noexcept {
  struct stat st;
  return sys::stat(path.c_str(), &st) == 0;
}

IoResult<Bytes> read_file(const std::string& path, ReadBufferFn into) {
  Fd fd(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_error();
  struct stat st;
  if (sys::fstat(fd.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  const auto size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  ReadBuffer target;
  if (into != nullptr && size > 0 && S_ISREG(st.st_mode)) target = into(size);
  if (target.data == nullptr) {
    // One more byte than the reported size, so a file that did not change is
    // read in one call and its end seen in the next.
    return read_rest(fd.get(), {}, size > 0 ? size + 1 : 8192);
  }
  auto* buf = reinterpret_cast<char*>(target.data);
  auto got = read_full(fd.get(), buf, size);
  if (!got) return zelk::unexpected(std::move(got).error());
  if (*got == size) {
    // Full: one byte more tells whether the file grew since its size was read.
    char extra;
    auto more = read_full(fd.get(), &extra, 1);
    if (!more) return zelk::unexpected(std::move(more).error());
    if (*more != 0) {
      std::string head(buf, size);
      head.push_back(extra);
      return read_rest(fd.get(), head, size * 2);
    }
  }
  // A file that shrank yields the part read; its owner keeps the whole buffer.
  if (*got == 0) return Bytes();
  return Bytes::adopt(std::move(target.owner), buf, *got);
}

bool parent_of(std::string_view path, std::string_view& parent) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return false;
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    parent = std::string_view();
    return true;
  }
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  parent = end == 0 ? path.substr(0, 1) : path.substr(0, end);
  return true;
}

IoResult<void> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (sys::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (sys::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_error(EEXIST);
  }
  if (err != ENOENT) return os_error(err);
  std::string_view parent;
  if (!parent_of(path, parent)) return os_error(err);
  if (auto r = create_dir_all(std::string(parent)); !r) return r;
  if (sys::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (sys::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return os_error(err);
}

IoResult<void> write_file(const std::string& path, const Bytes& data) {
  return replace_file(path, [&data](int fd) { return write_all(fd, data); }, std::nullopt);
}

IoResult<void> write_own_file(const std::string& path, const Bytes& data) {
  return replace_file(path, [&data](int fd) { return write_all(fd, data); }, std::nullopt, true);
}

bool is_protected_root(std::string_view path) {
  if (path.empty()) return false;
  if (path.find_first_not_of('/') == std::string_view::npos) return true;
  if (is_drive_root(path)) return true;
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last == "." || last == "..") return true;
  // Whatever the spelling, the file-system root itself is never removed.
  char buf[PATH_MAX];
  if (sys::realpath(std::string(path).c_str(), buf) != nullptr && std::string_view(buf) == "/") {
    return true;
  }
  return false;
}

IoResult<void> remove_path(const std::string& path, std::string_view as_written) {
  struct stat st;
  if (sys::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return os_error(err);
    // Missing, or a dangling link, which is removed itself.
    if (sys::unlink(path.c_str()) != 0) return last_error();
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    if (sys::unlink(path.c_str()) != 0) return last_error();
    return {};
  }
  struct stat lst;
  if (sys::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (sys::unlink(path.c_str()) != 0) return last_error();
    return {};
  }
  for (std::string_view spelling : {std::string_view(path), as_written}) {
    if (is_protected_root(spelling)) {
      return zelk::unexpected(IoError::make(
          IoErrorKind::InvalidInput,
          "refusing to remove the whole tree at " + std::string(spelling) + ": it is a root or a relative step"));
    }
  }
  return remove_tree(path);
}

std::string join_child(std::string_view dir_text, std::string_view name) {
  std::string out;
  out.reserve(dir_text.size() + 1 + name.size());
  out += dir_text;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool name_round_trips(std::string_view dir_text, std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  bool plain = !dir_text.empty();
  for (unsigned char c : name) {
    if (c == '\\' || c == '?') return false;
    if (c <= 0x20 || c >= 0x7F) plain = false;
  }
  // Visible ASCII below a non-empty directory: parsing keeps it as it is.
  if (plain) return true;
  if (!valid_utf8(name)) return false;
  std::string joined = join_child(dir_text, name);
  zelk_url::Url url = zelk_url::Url::parse(joined);
  return url.query().empty() && url.path() == zelk_url::posix_normpath(joined);
}

IoResult<Listing> list_directory(const std::string& opened, bool with_times, const std::string* shown) {
  const std::string& dir_text = shown ? *shown : opened;
  DIR* d = sys::opendir(opened.c_str());
  if (d == nullptr) return last_error();
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, &::closedir);
  int dfd = ::dirfd(d);
  Listing out;
  // Bound: the directory's entries; a stop point before each.
  while (true) {
    if (zelk::stop_requested()) return os_error(EINTR);
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return last_error();
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!name_round_trips(dir_text, name)) {
      out.skipped.emplace_back(name);
      continue;
    }
    before_descend(dfd, e->d_name);
    if (!with_times && e->d_type != DT_UNKNOWN) {
      adapter::DirEntry entry;
      entry.name = std::string(name);
      entry.is_dir = e->d_type == DT_DIR;
      out.entries.push_back(std::move(entry));
      continue;
    }
    struct stat st;
    if (sys::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed since readdir named it: the listing is still complete for
      // what remains, and the directory itself is there.
      if (errno == ENOENT) continue;
      return last_error();
    }
    adapter::DirEntry entry;
    entry.name = std::string(name);
    if (with_times) entry.path = join_child(dir_text, name);
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    entry.mtime = adapter::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                                std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    out.entries.push_back(std::move(entry));
  }
  return out;
}

IoResult<void> make_dirs(const std::string& path, bool exist_ok) {
  struct stat st;
  if (sys::stat(path.c_str(), &st) == 0) {
    if (exist_ok) return {};
    return zelk::unexpected(
        IoError::make(IoErrorKind::AlreadyExists, "directory already exists: " + path));
  }
  return create_dir_all(path);
}

IoResult<void> touch(const std::string& path) {
  // The parent chain is made only when the open finds it missing.
  Fd fd(sys::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
  std::string_view parent;
  if (!fd && errno == ENOENT && parent_of(path, parent) && !parent.empty()) {
    if (auto r = create_dir_all(std::string(parent)); !r) return r;
    fd = Fd(sys::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
  }
  if (!fd) return last_error();
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_NOW;
  if (sys::futimens(fd.get(), times) != 0) return last_error();
  if (int err = fd.close_checked(); err != 0) return os_error(err);
  return {};
}

IoResult<void> copy_dir_recursive(const std::string& source, const std::string& destination) {
  // The source itself may be reached through a link; nothing below it is.
  Fd sfd(sys::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!sfd) return last_error();
  auto children = read_children(sfd.get());
  if (!children) return zelk::unexpected(std::move(children).error());
  if (auto r = create_dir_all(destination); !r) return r;
  Fd dfd(sys::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return last_error();
  struct stat dst;
  if (sys::fstat(dfd.get(), &dst) != 0) return last_error();
  CopyWalk walk;
  walk.dest_dirs.insert({dst.st_dev, dst.st_ino});
  return copy_level(walk, sfd.get(), *children, dfd.get());
}

IoResult<void> copy_file(const std::string& source, const std::string& destination) {
  Fd in(sys::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return last_error();
  struct stat in_st;
  if (sys::fstat(in.get(), &in_st) != 0) return last_error();
  if (S_ISDIR(in_st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(in_st.st_mode)) return os_error(EINVAL);
  // Copying a file onto itself (also through a link) would empty it first.
  struct stat out_st;
  if (sys::stat(destination.c_str(), &out_st) == 0 && same_file(in_st, out_st)) return {};
  auto fill = [&in](int out) -> int {
    auto r = copy_contents(in.get(), out);
    return r ? 0 : r.error().os_code.value_or(EIO);
  };
  return replace_file(destination, fill, in_st.st_mode);
}

std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.find_first_not_of('/') == std::string_view::npos) return {};
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == "..") return {};
  return last;
}

}  // namespace zelk_storage::local_fs

namespace zelk_storage::object_store::testing {
void set_walk_hook(WalkHook hook) { local_fs::g_walk_hook.store(hook); }
}  // namespace zelk_storage::object_store::testing
