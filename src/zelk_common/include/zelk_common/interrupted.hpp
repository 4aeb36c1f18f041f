// System calls that a signal cuts short (EINTR). The call is made again, as
// Python's own I/O does after a signal whose handler returns; it ends early
// only when a handler raised. Every blocking call of the module on local
// files, pipes and devices goes through `retry_interrupted`.
//
// Whether a handler raised is the process's interrupt check to say: the
// Python layer sets one that, on a thread that runs the interpreter's signal
// handlers inside a call of the module, runs them and keeps what they raised
// for that call to raise. Without a check, or on any other thread, the call
// is simply made again (a Python thread's handlers run on the main thread).
#pragma once

#include <cerrno>
#include <type_traits>

namespace zelk {

// Answers true when the interrupted call must end: a handler raised.
using InterruptCheck = bool (*)() noexcept;

// Sets the process's check (null: none); answers the one it replaces.
InterruptCheck set_interrupt_check(InterruptCheck check) noexcept;

// Asks the check, after a call of this thread was interrupted.
bool interrupted_call_must_end() noexcept;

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
