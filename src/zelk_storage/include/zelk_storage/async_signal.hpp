// The change-signal marker on storage: reading change tokens, rewriting the
// marker after a change, and seeding a marker where none exists.
//
// A token comes from the marker's metadata only (entity tag, else
// modification time), never from its content. A missing marker is not an
// error: it gives a fresh token, so the scope always looks changed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zelk_common/result.hpp"
#include "zelk_storage/adapter.hpp"
#include "zelk_storage/bytes.hpp"
#include "zelk_storage/default_signal.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_url/url.hpp"

namespace zelk_storage::registry {
class StorageRegistry;
}

namespace zelk_storage::async_signal {

using default_signal::SignalMetadata;

// Object-store not-found and I/O not-found; nothing else.
bool is_not_found(const StorageError& error) noexcept;

// The entry's modification time in nanoseconds since the epoch (none when
// absent or before the epoch) and its entity tag.
SignalMetadata metadata_from_entry(adapter::DirEntry entry);

// `url / "index.zelk.json"`.
StorageResult<zelk_url::Url> marker_url(const zelk_url::Url& root);

// The token of the marker under `url`: "etag:..." or "mtime:..." when it
// exists, a fresh token when it is missing or reports neither. Any stat
// failure other than not-found is returned.
asio::awaitable<StorageResult<std::string>> change_token(
    std::shared_ptr<registry::StorageRegistry> storage, zelk_url::Url url);

// Rewrites the marker under `url` with the current time, even when it exists:
// the new modification time or entity tag is the signal. Static scopes are the
// caller's business.
asio::awaitable<StorageResult<void>> mark_changed(
    std::shared_ptr<registry::StorageRegistry> storage, zelk_url::Url url);

// Stores `payload` as the marker: a local atomic replacement for file and
// relative URLs (not counted, no writability record), else the registry's
// write_infra (counted as a write).
asio::awaitable<StorageResult<void>> write_marker(
    std::shared_ptr<registry::StorageRegistry> storage, zelk_url::Url marker, Bytes payload);

// Replaces a local file atomically, as every local write does: the bytes go
// to "{base}.tmp.{pid}.{seq}" beside it, which is then renamed over it. The
// temporary file is created exclusively and never through a symbolic link (a
// taken name moves on to the next sequence value). Missing parent
// directories are created. A reader sees the old file or the complete new
// one, never a partial one, and a failed write leaves no temporary file
// behind. Runs the file-system calls on the blocking pool.
asio::awaitable<StorageResult<void>> write_local_atomic(std::string path, Bytes payload);

// Writes a marker under `root` when it has none and does not lie in a static
// scope; answers whether it wrote one. The marker is statted first, so a
// static root is still statted; a stat failure other than not-found is
// returned without writing. A root that names no one location (the empty
// path, a query its store would drop, a relative path whose working
// directory is gone) is refused (zelk_storage::locate) before anything.
asio::awaitable<StorageResult<bool>> seed_if_unmarked(
    std::shared_ptr<registry::StorageRegistry> storage, zelk_url::Url root);

}  // namespace zelk_storage::async_signal
