/*
 * Keeps a change-signal marker file under a root URL and reads its state. `change_token` stats the
 * marker and turns its modification time and etag into a token, answering a fresh token when the
 * marker is absent. `mark_changed` and `seed_if_unmarked` write a timestamp payload through
 * `write_marker`. `write_marker` writes local markers with one direct blocking-pool replacement
 * and every other scheme through the registry's `write_infra`. `seed_if_unmarked` writes only when
 * the token is fresh and the static-scope registry has nothing set at the root.
 */
#include "zelk_storage/async_signal.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "registry_local_fs.hpp"
#include "zelk_log/log.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/local_location.hpp"
#include "zelk_storage/registry.hpp"
#include "zelk_storage/scopes.hpp"

namespace zelk_storage::async_signal {

namespace {

constexpr std::string_view kTarget = "zelk.storage.signal";

}  // namespace

// Only the Io and ObjectStore variants can answer true; any other error kind answers false.
bool is_not_found(const StorageError& error) noexcept {
  if (const auto* io = error.get_if<StorageError::Io>()) return io->error.kind == IoErrorKind::NotFound;
  if (const auto* os = error.get_if<StorageError::ObjectStore>()) {
    return os->error.kind() == object_store::ErrorKind::NotFound;
  }
  return false;
}

// A modification time before the epoch (negative count) is dropped, leaving `mtime` unset rather
// than wrapping into a huge unsigned value.
SignalMetadata metadata_from_entry(adapter::DirEntry entry) {
  SignalMetadata meta;
  if (entry.mtime) {
    const auto ns = entry.mtime->time_since_epoch().count();
    if (ns >= 0) meta.mtime = static_cast<default_signal::Nanos>(ns);
  }
  meta.etag = std::move(entry.etag);
  return meta;
}

// A failed join becomes an InvalidInput Io error that names the root's canonical text.
StorageResult<zelk_url::Url> marker_url(const zelk_url::Url& root) {
  auto joined = root / default_signal::kMarkerName;
  if (!joined) {
    return zelk::unexpected(StorageError::io(IoErrorKind::InvalidInput,
                                             "cannot join the marker name onto " + root.to_str()));
  }
  return std::move(joined).value();
}

// A missing marker is not a failure here: it answers a fresh token, while any other stat error is
// passed on.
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
  // Metadata that renders no token is treated like a missing marker.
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
  // Local markers skip the registry, so they are neither counted in its stats nor recorded as
  // writability.
  if (kind == zelk_url::Scheme::File || kind == zelk_url::Scheme::Relative) {
    co_return co_await write_local_atomic(local_location(marker), std::move(payload));
  }
  // The canonical text that `write_infra` answers is discarded.
  auto written = co_await storage->write_infra(std::move(marker), std::move(payload));
  if (!written) co_return zelk::unexpected(std::move(written).error());
  co_return StorageResult<void>();
}

asio::awaitable<StorageResult<void>> write_local_atomic(std::string path, Bytes payload) {
  // One blocking hop for the whole replacement.
  auto job = [path = std::move(path), payload = std::move(payload)]() -> StorageResult<void> {
    return lift(local_fs::write_own_file(path, payload));
  };
  co_return co_await exec::run_blocking(std::move(job));
}

asio::awaitable<StorageResult<bool>> seed_if_unmarked(
    std::shared_ptr<registry::StorageRegistry> storage, zelk_url::Url url) {
  // A write: the marker goes only where the static check can see it land.
  auto root = locate(std::move(url));
  if (!root) co_return zelk::unexpected(std::move(root).error());
  auto token = co_await change_token(storage, root->url);
  if (!token) co_return zelk::unexpected(std::move(token).error());
  // A marker that already yields a token is left alone, and false is answered.
  if (!default_signal::is_fresh_token(*token)) co_return false;

  if (scopes::is_set(root->key.prefix)) {
    ZELK_DEBUG(kTarget, "{} is static; no marker seeded", root->url.to_str());
    co_return false;
  }
  auto marker = marker_url(root->url);
  if (!marker) co_return zelk::unexpected(std::move(marker).error());
  auto written = co_await write_marker(std::move(storage), std::move(marker).value(),
                                       Bytes(default_signal::render_timestamp_payload()));
  if (!written) co_return zelk::unexpected(std::move(written).error());
  co_return true;
}

}  // namespace zelk_storage::async_signal
