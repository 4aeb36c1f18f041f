/*
 * Serialises every read and write of a shared skip store behind its shared_mutex, taking the
 * shared lock for queries and the unique lock for changes before delegating to the store's own
 * methods. probe_check returns the store's clear count along with its answer, and record_leaf or
 * record_prefix can take that count back to drop a failure when a matching clear happened in
 * between. clear_on_success and reconcile_after_listing first check under the shared lock, and
 * take the write lock only when there may be work to do.
 */
#include "zelk_indexing/scan_io.hpp"

#include <mutex>

#include "log_fields.hpp"
#include "time_util.hpp"

namespace zelk_indexing::scan_io {

using detail::field;
using zelk_log::Level;

namespace {
Level level_of(const SkipReason& reason) {
  // Terminal skips are logged at Warn, every other class at Info.
  return reason.skip_class() == skips::SkipClass::Terminal ? Level::Warn : Level::Info;
}
}  // namespace

bool should_skip(const SharedSkips& store, std::string_view url) {
  std::shared_lock lock(store->mu);
  return store->skips.should_skip(url);
}

std::pair<skips::ProbeCheck, std::uint64_t> probe_check(const SharedSkips& store, std::string_view key,
                                                        std::string_view url) {
  std::shared_lock lock(store->mu);
  // The clear count is read under the same lock as the probe, so it matches the answer and can be
  // passed back later as unless_cleared_since.
  return {store->skips.probe_check(key, url), store->skips.clears()};
}

bool drop_if_changed(const SharedSkips& store, std::string_view url, const std::optional<skips::FileStamp>& now) {
  std::unique_lock lock(store->mu);
  return store->skips.drop_if_changed(url, now);
}

void record_leaf(const SharedSkips& store, const std::string& url, SkipReason reason,
                 std::optional<std::uint64_t> unless_cleared_since, std::optional<skips::FileStamp> file) {
  std::unique_lock lock(store->mu);
  // A clear after the caller's probe means this failure may describe state that has since been
  // retried, so it is not recorded.
  if (unless_cleared_since && store->skips.cleared_since(*unless_cleared_since, false, url)) return;
  const Level level = level_of(reason);
  // The name is copied before the reason is moved into the store, so it can still be logged
  // afterwards.
  const std::string name(reason.name());
  if (!store->skips.record_leaf(url, std::move(reason), std::move(file))) {
    detail::emit(detail::kTarget, level, "indexer skipping URL", {field("url", url), field("reason", name)});
  }
}

void record_prefix(const SharedSkips& store, const zelk_url::PrefixKey& key, SkipReason reason,
                   std::optional<std::uint64_t> unless_cleared_since) {
  std::unique_lock lock(store->mu);
  if (unless_cleared_since && store->skips.cleared_since(*unless_cleared_since, true, key.str())) return;
  const Level level = level_of(reason);
  const std::string name(reason.name());
  if (!store->skips.record_prefix(key, std::move(reason))) {
    detail::emit(detail::kTarget, level, "indexer skipping subtree", {field("prefix", key.str()), field("reason", name)});
  }
}

bool clear_on_success(const SharedSkips& store, std::string_view url) {
  static const std::function<bool(const skips::SkipEntry&)> accept = [](const skips::SkipEntry& e) {
    // Unmarked is only ever recorded on a source root, and a successful
    // listing of that root says nothing about its change marker.
    return e.reason.kind != SkipReason::Kind::UnregisteredType && e.reason.kind != SkipReason::Kind::Unmarked;
  };
  {
    std::shared_lock lock(store->mu);
    // Most URLs have nothing to clear, so this answers them without the exclusive lock.
    if (!store->skips.clearable(url, accept)) return false;
  }
  // std::shared_mutex has no upgrade: decide again under the write lock.
  std::unique_lock lock(store->mu);
  auto key = store->skips.clearable(url, accept);
  if (!key) return false;
  return store->skips.clear_at(url, *key);
}

bool has_leaf_under(const SharedSkips& store, const zelk_url::PrefixKey& dir) {
  std::shared_lock lock(store->mu);
  return store->skips.has_leaf_under(dir);
}

void reconcile_after_listing(const SharedSkips& store, const zelk_url::PrefixKey& dir,
                             const std::vector<zelk_storage::adapter::DirEntry>& entries,
                             std::optional<skips::WallTime> listed_at) {
  {
    std::shared_lock lock(store->mu);
    // Without a leaf under the directory there is nothing to reconcile, and the path list is never
    // built.
    if (!store->skips.has_leaf_under(dir)) return;
  }
  const auto wall = listed_at ? *listed_at : std::chrono::system_clock::now();
  std::vector<std::pair<std::string, skips::WallTime>> pairs;
  pairs.reserve(entries.size());
  for (const auto& e : entries) {
    skips::WallTime t = wall;
    // An entry without its own mtime takes the listing time, or the current time when listed_at is
    // empty.
    if (e.mtime) t = std::chrono::time_point_cast<skips::WallTime::duration>(detail::to_utc(*e.mtime));
    pairs.emplace_back(dir.str() + "/" + e.name, t);
  }
  // The lock is released between the check and this write, so reconcile_listing runs even if the
  // leaves were cleared meanwhile.
  std::unique_lock lock(store->mu);
  store->skips.reconcile_listing(dir, pairs);
}

}  // namespace zelk_indexing::scan_io
