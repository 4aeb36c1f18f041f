#include "zelk_native_core/signal_poll.hpp"

#include <exception>

namespace zelk_native_core {
namespace {
thread_local InterruptScope* t_scope = nullptr;
}  // namespace

InterruptScope::InterruptScope(SignalPoll poll) noexcept : poll_(poll), outer_(t_scope) { t_scope = this; }

InterruptScope::~InterruptScope() { t_scope = outer_; }

bool interrupted_call_ends_in_scope() noexcept {
  InterruptScope* scope = t_scope;
  if (scope == nullptr || scope->poll_ == nullptr) return false;
  // Once a handler raised, every later interruption in the scope ends its
  // call as well: the operation is on its way out.
  if (scope->raised_) return true;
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

}  // namespace zelk_native_core
