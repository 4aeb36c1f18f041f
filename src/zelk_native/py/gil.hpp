// Taking and giving up the interpreter lock, and keeping native threads out
// of a finalising interpreter.
#pragma once

#include <Python.h>

#include <optional>
#include <utility>

namespace zelk_native::py {

// False once the interpreter has begun finalising. A native thread must not
// try to take the interpreter lock after that: on 3.13 such a thread is ended
// with a forced unwind inside the attempt. atexit callbacks, whichever order
// they were registered in, run before that point: Python stays usable for them.
bool python_usable() noexcept;

// Stops the calling thread for the rest of the process's life, without
// unwinding it. For a thread that would otherwise enter a finalising
// interpreter: the interpreter ends such a thread with a forced unwind, which
// aborts the process when it meets a frame that cannot be unwound (a
// destructor, a `noexcept` function, a `catch (...)` that does not rethrow),
// and which would run destructors that touch Python without the lock.
[[noreturn]] void park_until_exit() noexcept;

// Gives up the interpreter lock for the life of the scope: wrap every wait on
// native work in one. Python objects must not be touched inside the scope.
// A thread other than the finalising one that leaves the scope once
// finalisation has begun is parked (`park_until_exit`) instead of taking the
// lock back; one that finalisation overtakes while it waits for the lock is
// parked there too.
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
