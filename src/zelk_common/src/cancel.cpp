/*
 * Cancellation runs through a state shared by the token, its copies and its registrations. The
 * first cancel runs every registered callback once, in order of registration, and a callback
 * registered after that runs at once. A child token is cancelled by a callback registered on its
 * parent.
 */
#include "zelk_common/cancel.hpp"

namespace zelk_common {

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    // The exchange under the lock lets only the first cancel go on. A cancel racing with on_cancel
    // is ordered by the same lock.
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(state_->callbacks);
  }
  // The callbacks run after the lock is released, so one may register on this token or cancel it.
  // The map is keyed by rising ids, so it runs them in order of registration.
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
  // The token is already cancelled: fn runs now on the caller's thread, and the empty registration
  // makes reset a no-op.
  fn();
  return reg;
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  std::weak_ptr<State> weak = c.state_;
  // The child's state is held weakly, so the parent does not keep a dropped child alive.
  c.parent_link_ = std::make_shared<Registration>(on_cancel([weak] {
    if (auto s = weak.lock()) CancellationToken(std::move(s)).cancel();
  }));
  return c;
}

void CancellationToken::Registration::reset() {
  if (!state_) return;
  // The callback is destroyed outside the lock: what it holds may register
  // or cancel on this token as it goes.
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

}  // namespace zelk_common
