#include "zelk_native_core/cancel.hpp"

#include <vector>

namespace zelk_native_core {

void CancellationToken::cancel() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      reg.state_ = state_;
      reg.id_ = ++state_->next_id;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

void CancellationToken::Registration::reset() {
  if (!state_) return;
  std::function<void()> dropped;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->callbacks.find(id_);
    if (it != state_->callbacks.end()) {
      dropped = std::move(it->second);
      state_->callbacks.erase(it);
    }
  }
  state_.reset();
}

TaskTracker::Registration TaskTracker::track() const {
  Registration reg;
  std::lock_guard lock(state_->mu);
  ++state_->count;
  reg.state_ = state_;
  return reg;
}

void TaskTracker::Registration::reset() {
  if (!state_) return;
  bool wake;
  {
    std::lock_guard lock(state_->mu);
    wake = --state_->count == 0 && state_->closed;
  }
  if (wake) state_->cv.notify_all();
  state_.reset();
}

void TaskTracker::close() const {
  bool wake;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    wake = state_->count == 0;
  }
  if (wake) state_->cv.notify_all();
}

bool TaskTracker::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t TaskTracker::len() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

bool TaskTracker::wait_for(std::chrono::nanoseconds wait) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, wait, [&] { return state_->closed && state_->count == 0; });
}

}  // namespace zelk_native_core
