// How a scan touches its engine's skip store: each function takes the store's
// lock in the mode it needs, calls one store operation and logs the moment a
// location starts being skipped.
#pragma once

#include <optional>

#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "zelk_indexing/skips.hpp"
#include "zelk_storage/adapter.hpp"
#include "zelk_url/prefix_index.hpp"

namespace zelk_indexing::scan_io {

using skips::SharedSkips;
using skips::SkipReason;

bool should_skip(const SharedSkips& store, std::string_view url);
// How a probe of the file `url` of the object `key` stands (Skips::
// probe_check), and the store's count of clears at that moment, which the
// probe's recordings are made unless cleared since.
std::pair<skips::ProbeCheck, std::uint64_t> probe_check(const SharedSkips& store, std::string_view key,
                                                        std::string_view url);
// Skips::drop_if_changed under the write lock.
bool drop_if_changed(const SharedSkips& store, std::string_view url, const std::optional<skips::FileStamp>& now);
// With `unless_cleared_since`, the store's count of clears when the read
// that failed began: nothing is recorded when entries were cleared on
// request since (a notification came after the read). `file` is what the
// read's stat found of the file.
void record_leaf(const SharedSkips& store, const std::string& url, SkipReason reason,
                 std::optional<std::uint64_t> unless_cleared_since = std::nullopt,
                 std::optional<skips::FileStamp> file = std::nullopt);
void record_prefix(const SharedSkips& store, const zelk_url::PrefixKey& key, SkipReason reason,
                   std::optional<std::uint64_t> unless_cleared_since = std::nullopt);
// Removes the entry a successful read of `url` proves stale; UnregisteredType
// entries survive. Answers whether one was removed.
bool clear_on_success(const SharedSkips& store, std::string_view url);
// Entries without a modification time count as changed at `listed_at`, the
// wall-clock time the listing began; by default the time of this call.
void reconcile_after_listing(const SharedSkips& store, const zelk_url::PrefixKey& dir,
                             const std::vector<zelk_storage::adapter::DirEntry>& entries,
                             std::optional<skips::WallTime> listed_at = std::nullopt);
// Whether a leaf entry lies at or under the directory (read lock).
bool has_leaf_under(const SharedSkips& store, const zelk_url::PrefixKey& dir);

}  // namespace zelk_indexing::scan_io
