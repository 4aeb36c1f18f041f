// How a thread parked in a blocking wait lets the interpreter's signal
// handlers run: a wait that may be interrupted wakes at least every
// kSignalPollInterval and calls its poll, which runs the pending handlers and
// answers the exception one of them raised (KeyboardInterrupt). The wait then
// abandons its operation, as a time-out does, and reports that exception.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "zelk_common/interrupted.hpp"
#include "zelk_native_core/py_error.hpp"

namespace zelk_native_core {

inline constexpr std::chrono::milliseconds kSignalPollInterval = zelk::kStopPollInterval;

// Null: the wait is not interruptible (the thread handles no signals).
using SignalPoll = std::optional<PyErr> (*)();

// While alive on a thread, a system call that a signal cuts short there
// (one made through `zelk::retry_interrupted`, such as a local file's open
// or read that the thread runs itself) calls `poll`: when the handlers
// return, the call is made again; an exception one of them raised ends it,
// and is kept here for the caller to raise in place of the operation's
// outcome. Long work run inside the scope on this thread (a tree walk, the
// pieces of a large copy, a service's attempts and sleeps, a wait for another
// thread's work) asks `zelk::stop_requested()` between its steps, which calls
// `poll` at most once per kSignalPollInterval and ends the work the same
// way. Scopes nest; the innermost one answers, and one without a poll always
// lets the call go on, unless the call was refused for waiting on work its
// own thread owns (`refuse_in_scope`), which ends it as a raise does.
class InterruptScope {
 public:
  explicit InterruptScope(SignalPoll poll) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // What a handler raised inside the scope, handed over once.
  std::optional<PyErr> take_raised() noexcept { return std::exchange(raised_, std::nullopt); }
  // Whether the call was refused for waiting on its own thread's work (and
  // no handler had raised before).
  bool refused() const noexcept { return refused_; }

 private:
  friend bool interrupted_call_ends_in_scope() noexcept;
  friend bool stop_requested_in_scope(bool may_poll) noexcept;

// The process's refusal of a wait on work the calling thread owns
// (`zelk::set_own_work_refusal`): the innermost scope's call ends as told to
// stop, and its caller raises the "nested" RuntimeError. No scope: nothing.
void refuse_in_scope() noexcept;
  friend void refuse_in_scope() noexcept;
  SignalPoll poll_;
  std::optional<PyErr> raised_;
  bool refused_ = false;
  InterruptScope* outer_;
  // When a stop point next runs the poll; unset until the first one.
  std::optional<std::chrono::steady_clock::time_point> next_poll_;
};

// The process's interrupt check (`zelk::set_interrupt_check`): asks the
// innermost scope of the calling thread; no scope, no poll: the call goes on.
bool interrupted_call_ends_in_scope() noexcept;

// The process's stop check (`zelk::set_stop_check`): the same question at a
// stop point, which runs the poll at most once per kSignalPollInterval (and
// never without `may_poll`).
bool stop_requested_in_scope(bool may_poll) noexcept;

// The process's refusal of a wait on work the calling thread owns
// (`zelk::set_own_work_refusal`): the innermost scope's call ends as told to
// stop, and its caller raises the "nested" RuntimeError. No scope: nothing.
void refuse_in_scope() noexcept;

}  // namespace zelk_native_core
