// How a thread parked in a blocking wait lets the interpreter's signal
// handlers run: a wait that may be interrupted wakes at least every
// kSignalPollInterval and calls its poll, which runs the pending handlers and
// answers the exception one of them raised (KeyboardInterrupt). The wait then
// abandons its operation, as a time-out does, and reports that exception.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "zelk_native_core/py_error.hpp"

namespace zelk_native_core {

inline constexpr std::chrono::milliseconds kSignalPollInterval{100};

// Null: the wait is not interruptible (the thread handles no signals).
using SignalPoll = std::optional<PyErr> (*)();

// While alive on a thread, a system call that a signal cuts short there
// (one made through `zelk::retry_interrupted`, such as a local file's open
// or read that the thread runs itself) calls `poll`: when the handlers
// return, the call is made again; an exception one of them raised ends it,
// and is kept here for the caller to raise in place of the operation's
// outcome. Scopes nest; the innermost one answers, and one without a poll
// always lets the call go on.
class InterruptScope {
 public:
  explicit InterruptScope(SignalPoll poll) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // What a handler raised inside the scope, handed over once.
  std::optional<PyErr> take_raised() noexcept { return std::exchange(raised_, std::nullopt); }

 private:
  friend bool interrupted_call_ends_in_scope() noexcept;
  SignalPoll poll_;
  std::optional<PyErr> raised_;
  InterruptScope* outer_;
};

// The process's interrupt check (`zelk::set_interrupt_check`): asks the
// innermost scope of the calling thread; no scope, no poll: the call goes on.
bool interrupted_call_ends_in_scope() noexcept;

}  // namespace zelk_native_core
