// System calls that a signal cuts short (EINTR), and long work that must
// notice a signal between its steps.
//
// A cut call is made again, as Python's own I/O does after a signal whose
// handler returns; it ends early only when a handler raised. Every blocking
// call of the module on local files, pipes and devices goes through
// `retry_interrupted`.
//
// Work that is long without any one system call being long (a walk over a
// tree, the pieces of a large copy, attempts against a service and the sleeps
// between them, a wait for another thread's work) asks `stop_requested()`
// between its steps, and ends at once when it answers true.
//
// Whether a handler raised is the process's checks to say: the Python layer
// sets ones that, on a thread that runs the interpreter's signal handlers
// inside a call of the module, run them and keep what they raised for that
// call to raise. Without checks, or on any other thread, nothing ends early
// (a Python thread's handlers run on the main thread).
//
// Shared work is never waited on by the thread that owns it. A handler runs
// at the stop points of the call that does a piece of shared work (one call
// does it, later calls for the same answer wait for it), and a call the
// handler makes that waited on that same work would wait for its own thread,
// which cannot move until the handler returns. So a waiter on the owner's
// thread never waits: it does the work itself when that is safe and has no
// effect beyond its answer, and otherwise ends at once with the refusal of
// shared_work.hpp (in Python the "nested" RuntimeError that a blocking call
// made inside another on the same thread gets). The owner's own call then
// goes on and answers as it would have. Work that coroutines wait for runs as
// a task of its own on the runtime and hands its answer to each waiter
// through that waiter's own executor, so it never needs the owner's driver
// (a blocking call's thread, standing still while it runs a handler). The
// shared works this covers:
//   - a verifier's key fetch: it runs on a thread of its own, and goes on
//     there when the call that started it is told to stop; a waiter on the
//     thread of that call is refused;
//   - a verifier's key check: a waiter on the checking thread checks the key
//     itself (a computation with no other effect);
//   - an ingress's binding decision: a waiter on the deciding thread is
//     refused;
//   - a bucket's credential refresh, a bucket's client build and a cloud
//     client's token fetch: tasks of their own on the runtime, whose answer
//     every caller (the one that started them too) awaits;
//   - the registry's table of cloud clients: a plain lock, never held across
//     a suspension, so no coroutine holds it while its driver stands still.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <type_traits>

namespace zelk {

// The poll bound: work that asks `stop_requested()` between its steps, and
// every wait below, runs the pending handlers at least this often.
inline constexpr std::chrono::milliseconds kStopPollInterval{100};

// The most one system call of long work moves between two stop points (a
// piece of a read, a write or an in-kernel copy of a regular file, which no
// signal cuts short): some tens of milliseconds even where the disk takes
// writes at a few hundred MB/s, and still few calls for their syscall cost.
inline constexpr std::size_t kIoPiece = std::size_t{8} << 20;

// Answers true when the interrupted call must end: a handler raised.
using InterruptCheck = bool (*)() noexcept;

// Sets the process's check (null: none); answers the one it replaces.
InterruptCheck set_interrupt_check(InterruptCheck check) noexcept;

// Asks the check, after a call of this thread was interrupted. It runs the
// pending handlers at once.
bool interrupted_call_must_end() noexcept;

// Answers true when the long work of this thread's call must end: a handler
// raised. With `may_poll` it may run the pending handlers, at most once per
// kStopPollInterval, so that it costs a clock read per step; without, it
// only tells whether the call was told to stop already. Once it answered
// true it answers true for the rest of the call.
using StopCheck = bool (*)(bool may_poll) noexcept;

// Sets the process's stop check (null: none); answers the one it replaces.
StopCheck set_stop_check(StopCheck check) noexcept;

// Asks the stop check, between two steps of long work.
bool stop_requested() noexcept;

// Whether this thread's call was told to stop already (a stop point or an
// interrupted system call found a handler raised); runs no handler.
bool stopped() noexcept;

// `stop_requested()` with `lock` let go meanwhile: a handler may take any
// lock, that one included.
template <class Lock>
bool stop_requested_unlocked(Lock& lock) {
  lock.unlock();
  const bool stop = stop_requested();
  lock.lock();
  return stop;
}

// Sleeps for `d` unless the work must stop first; answers false then.
// Bound: `d`; each pass sleeps at most kStopPollInterval, and a signal that
// cuts a pass short runs the handlers at once.
bool sleep_unless_stopped(std::chrono::nanoseconds d) noexcept;

// Waits on `cv` (notified by whoever changes what `done` reads, under the
// mutex of `lock`) until `done()`, or until the work must stop: answers
// done(). The wait is the caller's own: whatever another thread does for it
// goes on. Bound: until `done()`, which the notifier's own bound gives; each
// pass waits at most kStopPollInterval.
template <class Lock, class Done>
bool wait_unless_stopped(std::condition_variable& cv, Lock& lock, Done done) {
  while (!done()) {
    cv.wait_for(lock, kStopPollInterval);
    if (!done() && stop_requested_unlocked(lock) && !done()) return false;
  }
  return true;
}

// Makes `call` (a system call answering -1, or a null pointer, with errno
// set on failure) and makes it again each time a signal interrupts it, until
// it completes, fails otherwise, or the check ends it; then errno is EINTR.
//
// Bound: until the call completes or a handler raises. Each pass waits in the
// call itself until it completes or the next signal arrives, so a stream of
// signals costs one check per signal and never makes the loop spin on its
// own; a call that made progress before the signal (part of a read or write)
// answers that progress rather than EINTR.
template <class Call>
auto retry_interrupted(Call&& call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    bool failed;
    if constexpr (std::is_pointer_v<decltype(r)>) {
      failed = r == nullptr;
    } else {
      failed = r < 0;
    }
    if (!failed || errno != EINTR) return r;
    if (interrupted_call_must_end()) {
      errno = EINTR;
      return r;
    }
  }
}

}  // namespace zelk
