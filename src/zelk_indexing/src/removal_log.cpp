#include "zelk_indexing/removal_log.hpp"

namespace zelk_indexing {

void RemovalLog::removed(const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  std::lock_guard lock(mu_);
  const std::uint64_t pass = passes_.fetch_add(1, std::memory_order_acq_rel) + 1;
  for (const auto& url : urls) {
    auto [it, fresh] = tombstones_.try_emplace(url);
    it->second.pass = pass;
    if (fresh) {
      // The key's address is stable while the tombstone lives.
      it->second.at = order_.insert(order_.end(), &it->first);
    } else {
      order_.splice(order_.end(), order_, it->second.at);
    }
  }
  prune_locked();
}

bool RemovalLog::removed_since(std::string_view url, std::uint64_t epoch) const {
  // Exact for a caller that holds a lock every removal is made under (the
  // store's row locks): then no tombstone can appear meanwhile.
  if (count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mu_);
  auto it = tombstones_.find(std::string(url));
  return it != tombstones_.end() && it->second.pass > epoch;
}

RemovalLog::Lease RemovalLog::lease() {
  Lease out;
  std::lock_guard lock(mu_);
  out.epoch_ = passes_.load(std::memory_order_acquire);
  leases_.insert(out.epoch_);
  out.log_ = shared_from_this();
  return out;
}

RemovalLog::Lease& RemovalLog::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    log_ = std::move(other.log_);
    epoch_ = other.epoch_;
  }
  return *this;
}

void RemovalLog::Lease::release() {
  if (auto log = std::move(log_)) log->end_lease(epoch_);
}

void RemovalLog::end_lease(std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  if (auto it = leases_.find(epoch); it != leases_.end()) leases_.erase(it);
  prune_locked();
}

void RemovalLog::prune_locked() {
  // A read of a cycle that holds a lease began no earlier than the lease:
  // a removal no later than the oldest lease came before every such read.
  const std::uint64_t oldest = leases_.empty() ? passes_.load(std::memory_order_acquire) : *leases_.begin();
  // Bounded by the tombstones held: each is looked at once as it goes, and
  // the first one still needed ends the pass.
  while (!order_.empty()) {
    auto it = tombstones_.find(*order_.front());
    if (it->second.pass > oldest) break;
    order_.pop_front();
    tombstones_.erase(it);
  }
  count_.store(tombstones_.size(), std::memory_order_release);
}

std::size_t RemovalLog::remembered() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace zelk_indexing
