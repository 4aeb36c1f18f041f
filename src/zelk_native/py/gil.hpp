// Taking and giving up the interpreter lock, and keeping native threads out
// of a finalising interpreter. See ref.hpp for the rule of the unwind path.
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
// Runs the park hook first.
[[noreturn]] void park_until_exit() noexcept;

// Called by `park_until_exit` before the thread stops for good, so that a
// pool the thread belonged to stops counting it. Set once at module start.
void set_park_hook(void (*hook)() noexcept) noexcept;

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
// or a Python thread inside an `AllowThreads` scope).
//
// A native thread keeps the thread state it gets on its first acquisition
// until `release_thread_state`: freeing a thread state runs Python code (its
// thread-local and context objects), which `~Gil` must not do.
class Gil {
 public:
  // Refuses (nullopt) once `python_usable()` is false; a thread that
  // finalisation overtakes while it waits for the lock is parked here.
  static std::optional<Gil> acquire() noexcept;
  // The same, except that the interpreter's forced unwind leaves through
  // this call: for a caller whose own frames let it pass and who ends or
  // parks the thread itself.
  static std::optional<Gil> enter();

  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  Gil(Gil&& other) noexcept
      : state_(other.state_), held_(std::exchange(other.held_, false)) {}
  Gil& operator=(Gil&&) = delete;
  ~Gil() {
    // A thread that enters Python during finalisation is ended by the
    // interpreter with a forced unwind; its thread state is no longer current,
    // and releasing it would abort the process. Otherwise this only gives the
    // lock up: the thread keeps its thread state.
    if (held_ && !Py_IsFinalizing() && PyThreadState_GetUnchecked() != nullptr) PyGILState_Release(state_);
  }

 private:
  explicit Gil(PyGILState_STATE state) noexcept : state_(state), held_(true) {}
  static Gil take();
  PyGILState_STATE state_;
  bool held_;
};

// Frees the thread state that `Gil` kept for this native thread, if any. Runs
// Python code: call it where an unwind may pass, as the thread ends.
void release_thread_state();

}  // namespace zelk_native::py
