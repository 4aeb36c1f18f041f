#include "zelk_storage/async_signal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "zelk_log/log.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/registry.hpp"
#include "zelk_storage/scopes.hpp"

namespace zelk_storage::async_signal {

namespace {

constexpr std::string_view kTarget = "zelk.storage.signal";
// How many fresh temporary names a local write tries when a name is taken.
constexpr int kTempNameAttempts = 16;

std::atomic<std::uint64_t> g_temp_seq{0};

StorageError errno_error(int err) { return StorageError(IoError::from_errno(err)); }

// mkdir -p of `dir`; an existing directory is success.
int make_dir_chain(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Creates a temporary file beside the target and fills it. The name is
// predictable (pid and sequence), so it is opened exclusively and without
// following a symbolic link: a planted link or a stale file of a former
// process with the same pid makes us take the next name, never write through
// it. Answers the temporary path or the error.
StorageResult<std::string> write_temp(const std::string& dir_prefix, const std::string& base,
                                      const Bytes& payload) {
  int last_err = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::uint64_t seq = g_temp_seq.fetch_add(1, std::memory_order_relaxed);
    std::string tmp = dir_prefix + base + ".tmp." + std::to_string(::getpid()) + "." +
                      std::to_string(seq);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      last_err = errno;
      if (last_err == EEXIST) continue;
      return zelk::unexpected(errno_error(last_err));
    }
    int err = write_all(fd, payload.data(), payload.size());
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) {
      ::unlink(tmp.c_str());
      return zelk::unexpected(errno_error(err));
    }
    return tmp;
  }
  return zelk::unexpected(errno_error(last_err));
}

}  // namespace

bool is_not_found(const StorageError& error) noexcept {
  if (const auto* io = error.get_if<StorageError::Io>()) return io->error.kind == IoErrorKind::NotFound;
  if (const auto* os = error.get_if<StorageError::ObjectStore>()) {
    return os->error.kind() == object_store::ErrorKind::NotFound;
  }
  return false;
}

SignalMetadata metadata_from_entry(adapter::DirEntry entry) {
  SignalMetadata meta;
  if (entry.mtime) {
    const auto ns = entry.mtime->time_since_epoch().count();
    if (ns >= 0) meta.mtime = static_cast<default_signal::Nanos>(ns);
  }
  meta.etag = std::move(entry.etag);
  return meta;
}

StorageResult<zelk_url::Url> marker_url(const zelk_url::Url& root) {
  auto joined = root / default_signal::kMarkerName;
  if (!joined) {
    return zelk::unexpected(StorageError::io(IoErrorKind::InvalidInput,
                                             "cannot join the marker name onto " + root.to_str()));
  }
  return std::move(joined).value();
}

asio::awaitable<StorageResult<std::string>> change_token(
    std::shared_ptr<registry::StorageRegistry> storage, zelk_url::Url url) {
  auto marker = marker_url(url);
  if (!marker) co_return zelk::unexpected(std::move(marker).error());
  auto entry = co_await storage->stat(std::move(marker).value());
  if (!entry) {
    if (is_not_found(entry.error())) co_return default_signal::fresh_token();
    co_return zelk::unexpected(std::move(entry).error());
  }
  std::string token = metadata_from_entry(std::move(entry).value()).as_token();
  if (token.empty()) co_return default_signal::fresh_token();
  co_return token;
}

asio::awaitable<StorageResult<void>> mark_changed(
    std::shared_ptr<registry::StorageRegistry> storage, zelk_url::Url url) {
  auto marker = marker_url(url);
  if (!marker) co_return zelk::unexpected(std::move(marker).error());
  co_return co_await write_marker(std::move(storage), std::move(marker).value(),
                                  Bytes(default_signal::render_timestamp_payload()));
}

asio::awaitable<StorageResult<void>> write_marker(
    std::shared_ptr<registry::StorageRegistry> storage, zelk_url::Url marker, Bytes payload) {
  const auto kind = marker.scheme().kind();
  if (kind == zelk_url::Scheme::File || kind == zelk_url::Scheme::Relative) {
    co_return co_await write_local_atomic(marker.path(), std::move(payload));
  }
  auto written = co_await storage->write_infra(std::move(marker), std::move(payload));
  if (!written) co_return zelk::unexpected(std::move(written).error());
  co_return StorageResult<void>();
}

asio::awaitable<StorageResult<void>> write_local_atomic(std::string path, Bytes payload) {
  // One blocking hop for the whole replacement.
  auto job = [path = std::move(path), payload = std::move(payload)]() -> StorageResult<void> {
    const std::size_t slash = path.rfind('/');
    // The prefix keeps its slash, so "/x" gives "/" and a bare name gives ""
    // (the current directory, which nobody creates).
    const std::string dir_prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) base = std::string(default_signal::kMarkerName);

    if (dir_prefix.size() > 1) {
      const int err = make_dir_chain(dir_prefix.substr(0, dir_prefix.size() - 1));
      if (err != 0) return zelk::unexpected(errno_error(err));
    }
    auto tmp = write_temp(dir_prefix, base, payload);
    if (!tmp) return zelk::unexpected(std::move(tmp).error());
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp->c_str());
      return zelk::unexpected(errno_error(err));
    }
    return {};
  };
  co_return co_await exec::run_blocking(std::move(job));
}

asio::awaitable<StorageResult<bool>> seed_if_unmarked(
    std::shared_ptr<registry::StorageRegistry> storage, zelk_url::Url root) {
  auto token = co_await change_token(storage, root);
  if (!token) co_return zelk::unexpected(std::move(token).error());
  if (!default_signal::is_fresh_token(*token)) co_return false;

  const std::string root_text = root.to_str();
  if (scopes::is_set(root_text)) {
    ZELK_DEBUG(kTarget, "{} is static; no marker seeded", root_text);
    co_return false;
  }
  auto marker = marker_url(root);
  if (!marker) co_return zelk::unexpected(std::move(marker).error());
  auto written = co_await write_marker(std::move(storage), std::move(marker).value(),
                                       Bytes(default_signal::render_timestamp_payload()));
  if (!written) co_return zelk::unexpected(std::move(written).error());
  co_return true;
}

}  // namespace zelk_storage::async_signal
