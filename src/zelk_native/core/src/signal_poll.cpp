#include "zelk_native_core/signal_poll.hpp"

#include <exception>

namespace zelk_native_core {
namespace {
thread_local InterruptScope* t_scope = nullptr;
}  // namespace

InterruptScope::InterruptScope(SignalPoll poll) noexcept : poll_(poll), outer_(t_scope) { t_scope = this; }

InterruptScope::~InterruptScope() { t_scope = outer_; }

bool stop_requested_in_scope(bool may_poll) noexcept {
  InterruptScope* scope = t_scope;
  if (scope == nullptr) return false;
  if (scope->refused_) return true;
  if (scope->poll_ == nullptr) return false;
  if (scope->raised_) return true;
  if (!may_poll) return false;
  const auto now = std::chrono::steady_clock::now();
  // The first stop point of a call only starts the clock: a signal that came
  // before the call had its handlers run by the interpreter.
  if (!scope->next_poll_) {
    scope->next_poll_ = now + kSignalPollInterval;
    return false;
  }
  if (now < *scope->next_poll_) return false;
  return interrupted_call_ends_in_scope();
}

bool interrupted_call_ends_in_scope() noexcept {
  InterruptScope* scope = t_scope;
  if (scope == nullptr) return false;
  if (scope->refused_) return true;
  if (scope->poll_ == nullptr) return false;
  // Once a handler raised, every later interruption in the scope ends its
  // call as well: the operation is on its way out.
  if (scope->raised_) return true;
  scope->next_poll_ = std::chrono::steady_clock::now() + kSignalPollInterval;
  try {
    if (auto raised = scope->poll_()) {
      scope->raised_ = std::move(raised);
      return true;
    }
  } catch (const std::exception&) {
    // The handlers could not be run (no memory): the call goes on, and they
    // run at the next chance.
  }
  return false;
}

void refuse_in_scope() noexcept {
  InterruptScope* scope = t_scope;
  // A call told to stop already ends with what its handler raised.
  if (scope == nullptr || scope->raised_) return;
  scope->refused_ = true;
}

}  // namespace zelk_native_core
