/*
 * Locates, reads and writes the API key file under the per-user configuration directory. The
 * directory comes from ZELK_DEFAULT_ROOT_DIR, or else the platform's user config location. Within
 * it, the selected environment picks a preferred file name, with the generic prod file as a read
 * fallback, and ZELK_API_KEY_FILE overrides both. Reads go through a size-capped untrusted-file
 * read that also reports the mode; they warn once per path about group or other permission bits,
 * and once per process when a fallback file supplied the key. Writes go to an owner-only temporary
 * file that is synced, then renamed over the target only if that is still a regular file or a link
 * to one.
 */
#include "zelk_auth/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "zelk_auth/runtime_config.hpp"
#include "zelk_common/fork_held.hpp"
#include "zelk_common/sys.hpp"
#include "zelk_common/untrusted_file.hpp"
#include "zelk_log/log.hpp"
#include "zelk_path/path.hpp"
#include "zelk_storage/io_error.hpp"

namespace zelk_auth::secret_store {

namespace {

constexpr std::string_view kTarget = "zelk.native.auth";
constexpr std::string_view kGenericFile = "zelk_api_key";
// A key is a short line of text; anything longer is not one.
constexpr std::size_t kKeyFileCap = 64 * 1024;

// Combined with the pid in temporary names, so that concurrent writers in this process or in
// others choose different names.
std::atomic<std::uint64_t> g_tmp_counter{0};
std::atomic<bool> g_fallback_warned{false};

// Paths already warned about for loose modes, shared by all threads under mu.
struct WarnedPaths {
  std::mutex mu;
  std::set<std::string> paths;
};
WarnedPaths& warned() {
  static auto* w = new WarnedPaths();
  return *w;
}

}  // namespace

// Holds the warned-paths lock across fork; unlock_after_fork releases it in the parent and in the
// child.
void lock_for_fork() { warned().mu.lock(); }

void unlock_after_fork(bool in_child) { zelk::release_after_fork(warned().mu, in_child); }

namespace {

SecretStoreError io_error(const Path& path, int err) {
  return SecretStoreError(IoFailure{path, zelk_storage::IoError::from_errno(err).message});
}

const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable is treated the same as an unset one.
  return v != nullptr && *v != '\0' ? v : nullptr;
}

void warn_loose_secret_file_mode(const Path& path, unsigned mode) {
  {
    auto& w = warned();
    std::lock_guard lock(w.mu);
    // insert fails for a path already warned about, so each path warns once per process. Logging
    // happens only after the lock is dropped.
    if (!w.paths.insert(path.string()).second) return;
  }
  ZELK_WARN(kTarget,
            "Credential file {} has mode {:o}, which grants access beyond its owner. ZELK writes this file as "
            "{:o}; restore that with `chmod {:o} {}`.",
            path.string(), mode & 0777u, 0600u, 0600u, path.string());
}

void warn_credential_came_from_fallback(const Path& read_path, const Path& preferred_path) {
  // Once per process, whichever paths are involved.
  if (g_fallback_warned.exchange(true)) return;
  ZELK_WARN(kTarget,
            "API key read from {} because {} does not exist. That key was stored for a different service "
            "environment than the one now selected, so validation may reject it; authenticate again to write {}.",
            read_path.string(), preferred_path.string(), preferred_path.string());
}

}  // namespace

std::string SecretStoreError::to_string() const {
  if (is_no_config_dir()) {
    return "platform exposes no user config directory — cannot resolve default secret-store path";
  }
  const auto* e = io();
  return fmt::format("secret file I/O failed for {}: {}", e->path.string(), e->source);
}

StoreResult<Path> default_config_dir() {
  // The override root is taken as given, without the absolute-path check applied to HOME and
  // XDG_CONFIG_HOME.
  if (const char* root = env_text("ZELK_DEFAULT_ROOT_DIR")) return Path(root);
  // The per-user configuration directory: no home, no directory.
#ifdef __APPLE__
  const char* home = env_text("HOME");
  if (home == nullptr || home[0] != '/') return zelk::unexpected(SecretStoreError(NoConfigDir{}));
  return Path(home) / "Library" / "Application Support" / "ZELK";
#else
  // A relative XDG_CONFIG_HOME is ignored, which falls back to HOME.
  if (const char* xdg = env_text("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return Path(xdg) / "ZELK";
  const char* home = env_text("HOME");
  if (home == nullptr || home[0] != '/') return zelk::unexpected(SecretStoreError(NoConfigDir{}));
  return Path(home) / ".config" / "ZELK";
#endif
}

StoreResult<Path> default_api_key_path() {
  auto dir = default_config_dir();
  if (!dir) return zelk::unexpected(std::move(dir).error());
  return *dir / std::string(kGenericFile);
}

Path env_api_key_path_in(const Path& dir) {
  const std::string_view env = runtime_config::selected_env();
  // Prod uses the generic name; dev gives "api_key_dev.txt".
  if (env == "prod") return dir / std::string(kGenericFile);
  return dir / fmt::format("api_key_{}.txt", env);
}

std::vector<Path> api_key_read_candidates_in(const Path& dir) {
  // An explicit file is the only candidate, for reading and for writing.
  if (const char* file = env_text("ZELK_API_KEY_FILE")) return {Path(file)};
  Path preferred = env_api_key_path_in(dir);
  Path generic = dir / std::string(kGenericFile);
  // Component-wise comparison.
  if (preferred == generic) return {std::move(preferred)};
  // Preferred first: writers use front(), and readers treat the later entry as a fallback.
  return {std::move(preferred), std::move(generic)};
}

StoreResult<std::vector<Path>> api_key_read_candidates() {
  auto dir = default_config_dir();
  if (!dir) return zelk::unexpected(std::move(dir).error());
  return api_key_read_candidates_in(*dir);
}

StoreResult<Path> api_key_write_path() {
  auto candidates = api_key_read_candidates();
  if (!candidates) return zelk::unexpected(std::move(candidates).error());
  // front() exists because candidates always holds one or two entries.
  return std::move(candidates->front());
}

StoreResult<bool> api_key_file_exists() {
  auto candidates = api_key_read_candidates();
  if (!candidates) return zelk::unexpected(std::move(candidates).error());
  for (const auto& p : *candidates) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts; a directory or device at the path
    // does not.
    if (zelk::sys::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

StoreResult<std::optional<std::string>> read_secret(const Path& path) {
  // The path may name anything: a FIFO, a device or a huge file is refused
  // (never waited on or read without end), only a small regular file is a key.
  unsigned mode = 0;
  auto read = zelk::read_untrusted_file(path.string(), kKeyFileCap, &mode);
  if (!read) {
    const auto& e = read.error();
    if (e.kind == zelk::UntrustedReadError::Kind::Os) {
      // A missing file is an absent key rather than an error, so the caller can try the next
      // candidate.
      if (e.err == ENOENT) return std::optional<std::string>();
      return zelk::unexpected(io_error(path, e.err));
    }
    // Any non-OS refusal from the read, given the cap, is reported with text from zelk::describe.
    return zelk::unexpected(SecretStoreError(IoFailure{path, zelk::describe(e, kKeyFileCap)}));
  }
  // Example: mode 0644 has 0044 in the group and other bits and warns, while 0600 does not. The
  // key is returned either way.
  if ((mode & 0077) != 0) warn_loose_secret_file_mode(path, mode);
  const std::string& text = *read;
  // Lossy decoding changes only invalid sequences, so a difference means the bytes were not valid
  // UTF-8.
  if (zelk_path::utf8_lossy(text) != text) {
    return zelk::unexpected(SecretStoreError(IoFailure{path, "stream did not contain valid UTF-8"}));
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // Trims ASCII whitespace at both ends; a file holding only whitespace gives a present but empty
  // key.
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::optional<std::string>(text.substr(b, e - b));
}

StoreResult<std::optional<std::string>> read_api_key_from_default_file() {
  auto candidates = api_key_read_candidates();
  if (!candidates) return zelk::unexpected(std::move(candidates).error());
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    auto key = read_secret((*candidates)[i]);
    // A read error on an earlier candidate stops the search instead of falling through to the next
    // one.
    if (!key) return zelk::unexpected(std::move(key).error());
    // Only a missing file moves on to the next candidate.
    if (!*key) continue;
    if (i > 0) warn_credential_came_from_fallback((*candidates)[i], candidates->front());
    return key;
  }
  return std::optional<std::string>();
}

namespace {

// Only a regular file, or a link to one, is ever replaced: a device, FIFO,
// socket or directory at the key's path is left as it is.
StoreResult<void> check_replaceable(const Path& path) {
  struct stat st {};
  // Nothing to look at: the steps that follow meet the same cause.
  if (zelk::sys::lstat(path.c_str(), &st) != 0) return {};
  bool replaceable = S_ISREG(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (zelk::sys::stat(path.c_str(), &target) == 0) {
      // stat follows the link, so the link's target decides.
      replaceable = S_ISREG(target.st_mode);
    } else if (errno == ENOENT) {
      replaceable = true;  // a dangling link: only the link itself is replaced
    } else {
      return zelk::unexpected(io_error(path, errno));
    }
  }
  if (!replaceable) return zelk::unexpected(SecretStoreError(IoFailure{path, "not a regular file"}));
  return {};
}

}  // namespace

StoreResult<void> write_secret(const Path& path, std::string_view bytes) {
  // Refuses early, before any directory or temporary file is created.
  if (auto ok = check_replaceable(path); !ok) return ok;
  const Path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // Missing parents get default permissions; only the key file itself is made owner-only.
    std::filesystem::create_directories(parent, ec);
    if (ec) return zelk::unexpected(io_error(parent, ec.value()));
  }
  // Example: key path /c/zelk_api_key in pid 42 with counter 0 gives /c/zelk_api_key.42.0.tmp. It
  // sits in the same directory, so the rename stays within one filesystem.
  const Path tmp = Path(fmt::format("{}.{}.{}.tmp", path.string(), ::getpid(), g_tmp_counter.fetch_add(1)));
  // A fresh file of our own: never an existing one (a planted link or a
  // loose file left by someone else), owner-only from its first byte.
  const int fd = zelk::sys::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return zelk::unexpected(io_error(tmp, errno));
  auto fail = [&](int err) {
    zelk::sys::close(fd);
    zelk::sys::unlink(tmp.c_str());
    return zelk::unexpected(io_error(tmp, err));
  };
  // The umask can strip bits from the open mode, so the mode is set again to exactly 0600.
  if (zelk::sys::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes where it stopped. An empty key
  // writes nothing and still produces an empty file.
  while (done < bytes.size()) {
    const ssize_t n = zelk::sys::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // The data reaches disk before the rename makes it visible at the key path.
  if (zelk::sys::fsync(fd) != 0) return fail(errno);
  // A failed close is handled apart from fail, which would close the descriptor a second time.
  if (zelk::sys::close(fd) != 0) {
    const int err = errno;
    zelk::sys::unlink(tmp.c_str());
    return zelk::unexpected(io_error(tmp, err));
  }
  // Again right before the rename: the write and its fsync take long enough
  // for something else to be placed at the path meanwhile.
  if (auto ok = check_replaceable(path); !ok) {
    zelk::sys::unlink(tmp.c_str());
    return ok;
  }
  // rename swaps the path in one step, so readers see the old key or the new one. A link at the
  // path is replaced itself, not followed.
  if (zelk::sys::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    zelk::sys::unlink(tmp.c_str());
    return zelk::unexpected(io_error(path, err));
  }
  return {};
}

StoreResult<void> write_api_key_to_default_file(std::string_view key) {
  auto path = api_key_write_path();
  if (!path) return zelk::unexpected(std::move(path).error());
  return write_secret(*path, key);
}

}  // namespace zelk_auth::secret_store
