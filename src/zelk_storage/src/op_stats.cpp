/*
 * Counts storage operations per URL scheme and operation kind. bump finds the scheme's counter
 * block under a shared lock and increments it atomically, taking the exclusive lock only to add a
 * scheme seen for the first time. snapshot copies every counter into plain numbers under a shared
 * lock.
 */
#include "zelk_storage/op_stats.hpp"

#include <mutex>

namespace zelk_storage::op_stats {

std::string_view op_name(OpKind kind) {
  // Indexed by op_index, so the order here must follow the OpKind values it maps.
  static constexpr std::string_view kNames[kOpKindCount] = {
      "read",  "write", "list_dir", "stat",        "exists",    "is_dir",
      "delete", "copy", "touch",    "is_writable", "make_dirs", "signed_url"};
  return kNames[op_index(kind)];
}

void OpStats::bump(std::string_view scheme, OpKind kind) { bump(scheme, kind, 1); }

void OpStats::bump(std::string_view scheme, OpKind kind, std::uint64_t n) {
  {
    std::shared_lock lock(mu_);
    auto it = map_.find(scheme);
    if (it != map_.end()) {
      (*it->second)[op_index(kind)].fetch_add(n, std::memory_order_relaxed);
      return;
    }
  }
  std::unique_lock lock(mu_);
  // Looked up again: another thread may have added the scheme between releasing the shared lock
  // and taking this one.
  auto it = map_.find(scheme);
  if (it == map_.end()) {
    auto block = std::make_shared<Block>();
    // Every counter is set to zero before the block becomes visible in the map.
    for (auto& c : *block) c.store(0, std::memory_order_relaxed);
    it = map_.emplace(std::string(scheme), std::move(block)).first;
  }
  (*it->second)[op_index(kind)].fetch_add(n, std::memory_order_relaxed);
}

Snapshot OpStats::snapshot() const {
  Snapshot out;
  std::shared_lock lock(mu_);
  out.reserve(map_.size());
  for (const auto& [key, block] : map_) {
    Counts counts{};
    for (std::size_t i = 0; i < kOpKindCount; ++i) {
      counts[i] = (*block)[i].load(std::memory_order_relaxed);
    }
    out.emplace(key, counts);
  }
  return out;
}

}  // namespace zelk_storage::op_stats
