// Taking and giving up the interpreter lock, and the gate that keeps native
// threads out of a finalising interpreter.
#pragma once

#include <Python.h>

#include <optional>
#include <utility>

namespace zelk_native::py {

// False once the interpreter has begun finalising or the exit gate is closed.
// A native thread must not try to take the interpreter lock after that: on
// 3.13 such a thread is terminated or hangs inside the attempt.
bool python_usable() noexcept;

// Closes the gate for good. Called by the exit hook; callable directly. The
// calling thread (the one that goes on to finalise) still takes the lock back
// at the end of its `AllowThreads` scopes; every other thread is parked there.
void close_python_gate() noexcept;

// Stops the calling thread for the rest of the process's life, without
// unwinding it. For a thread that would otherwise enter a finalising
// interpreter: the interpreter ends such a thread with a forced unwind, which
// aborts the process when it meets a frame that cannot be unwound (a
// destructor, a `noexcept` function, a `catch (...)` that does not rethrow),
// and which would run destructors that touch Python without the lock.
[[noreturn]] void park_until_exit() noexcept;

// Registers an `atexit` callback that closes the gate, so that native threads
// stop entering Python before finalisation begins (atexit callbacks run before
// the interpreter marks itself finalising). Needs the interpreter lock; sets a
// Python exception and returns false on failure.
bool install_exit_gate() noexcept;

// Gives up the interpreter lock for the life of the scope: wrap every wait on
// native work in one. Python objects must not be touched inside the scope.
// A thread other than the finalising one that leaves the scope once the gate
// is closed is parked (`park_until_exit`) instead of taking the lock back.
class AllowThreads {
 public:
  AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;
  ~AllowThreads();

 private:
  PyThreadState* state_;
};

// Holds the interpreter lock from a native thread (one not created by Python,
// or a Python thread inside an `AllowThreads` scope). Acquire through
// `Gil::acquire()`, which refuses once `python_usable()` is false.
class Gil {
 public:
  static std::optional<Gil> acquire() noexcept;

  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  Gil(Gil&& other) noexcept
      : state_(other.state_), held_(std::exchange(other.held_, false)) {}
  Gil& operator=(Gil&&) = delete;
  ~Gil() {
    // A thread that enters Python during finalisation is ended by the
    // interpreter with a forced unwind; its thread state is no longer current,
    // and releasing it would abort the process.
    if (held_ && !Py_IsFinalizing()) PyGILState_Release(state_);
  }

 private:
  explicit Gil(PyGILState_STATE state) noexcept : state_(state), held_(true) {}
  PyGILState_STATE state_;
  bool held_;
};

}  // namespace zelk_native::py
