// Reading the configuration files that sit directly at an indexing root,
// before the root is scanned, so that their aliases and static marker are in
// force for the scan. Failures never stop the source: they are logged and
// recorded in the engine's skip store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zelk_indexing/async.hpp"
#include "zelk_indexing/config_set.hpp"
#include "zelk_indexing/skips.hpp"
#include "zelk_storage/adapter.hpp"
#include "zelk_storage/bytes.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_storage/registry.hpp"
#include "zelk_url/url.hpp"

namespace zelk_indexing::config_ingest {

using RootReader =
    std::function<asio::awaitable<zelk_storage::StorageResult<zelk_storage::Bytes>>(zelk_url::Url url)>;
// Stats a file whose own skip entry holds it back, to learn whether it
// changed since (then the entry goes and the file is read).
using RootStat =
    std::function<asio::awaitable<zelk_storage::StorageResult<zelk_storage::adapter::DirEntry>>(zelk_url::Url url)>;

// Applies one file's bytes: parsed, recorded as malformed or cleared in the
// skip store, and observed into the set as a read of this process (with
// `watcher`, the source that read it and watches it now; a change that takes
// something away settles first).
void ingest_config_bytes(const std::string& url, std::string_view bytes, config_set::ConfigSet& set,
                         const skips::SharedSkips& skips, std::optional<std::uint64_t> watcher = std::nullopt);

// Reads both configuration files of `root` (the location as it was given,
// never its text read again) at once through `read`, then
// applies them in name order. When `cancel` fires before the reads are done,
// nothing is applied. With `watcher`, the source that reads its root: it
// watches the files it read, and a file it watched that is missing now is
// withdrawn. What would take something away that a file published settles
// first (config_set::kSettleInterval); without `watcher` it never applies.
asio::awaitable<void> ingest_root_configs_with(std::optional<zelk_url::Url> root, RootReader read,
                                               std::shared_ptr<config_set::ConfigSet> set, skips::SharedSkips skips,
                                               std::optional<CancellationToken> cancel = std::nullopt,
                                               std::optional<std::uint64_t> watcher = std::nullopt,
                                               RootStat stat = nullptr);

// The same through the storage registry (never the provider table).
asio::awaitable<void> ingest_root_configs_into(std::optional<zelk_url::Url> root,
                                               std::shared_ptr<zelk_storage::registry::StorageRegistry> storage,
                                               std::shared_ptr<config_set::ConfigSet> set, skips::SharedSkips skips,
                                               std::optional<CancellationToken> cancel = std::nullopt,
                                               std::optional<std::uint64_t> watcher = std::nullopt);

}  // namespace zelk_indexing::config_ingest
