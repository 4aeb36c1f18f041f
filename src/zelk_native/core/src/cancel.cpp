/*
 * Counts live tasks under one shared, locked state. track() adds one, and its Registration's
 * reset() removes it; close() marks the tracker closed; wait_for() returns true once the tracker
 * is closed with the count at zero, and false on time-out.
 */
#include "zelk_native_core/cancel.hpp"

#include <vector>

namespace zelk_native_core {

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
  // Clearing state_ makes a later reset() return at once, so one registration subtracts at most
  // once.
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
