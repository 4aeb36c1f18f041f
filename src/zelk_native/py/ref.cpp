#include "py/ref.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "py/gil.hpp"

namespace zelk_native::py {
namespace {

// The queue of references dropped without the interpreter lock. Leaked on
// purpose: it must outlive every static destructor that might drop a PyRef.
struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> nonempty{false};
  // Set while a pending call is scheduled, so that a burst of releases asks
  // the interpreter for one drain only.
  std::atomic<bool> drain_scheduled{false};
};

Deferred& deferred() {
  static Deferred* queue = [] {
    auto* q = new Deferred;
    // A fork while another thread holds the queue lock would leave the
    // child's copy locked forever: hold it across fork() instead.
    pthread_atfork([] { deferred().mutex.lock(); }, [] { deferred().mutex.unlock(); },
                   [] {
                     deferred().drain_scheduled.store(false);
                     deferred().mutex.unlock();
                   });
    return q;
  }();
  return *queue;
}

int drain_pending_call(void*) {
  deferred().drain_scheduled.store(false, std::memory_order_release);
  drain_deferred();
  return 0;
}

}  // namespace

bool python_usable() noexcept { return !Py_IsFinalizing(); }

void park_until_exit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

AllowThreads::~AllowThreads() {
  // No check of our own before taking the lock back: the interpreter alone
  // knows which thread finalises, and it ends every other one that comes
  // back once finalisation has begun, as it ends its own daemon threads.
  // That ending is a forced unwind, which must not leave this frame (a
  // destructor: the process would abort), so the thread stays here.
  try {
    PyEval_RestoreThread(state_);
    drain_deferred();
  } catch (abi::__forced_unwind&) {
    park_until_exit();
  }
}

std::optional<Gil> Gil::acquire() noexcept {
  // A native thread never finalises the interpreter; once finalisation has
  // begun it stays out.
  if (Py_IsFinalizing()) return std::nullopt;
  try {
    // Finalisation that begins while this thread waits for the lock ends it
    // with a forced unwind inside the attempt.
    Gil gil(PyGILState_Ensure());
    drain_deferred();
    return gil;
  } catch (abi::__forced_unwind&) {
    park_until_exit();
  }
}

void PyRef::reset() noexcept {
  if (PyObject* obj = std::exchange(obj_, nullptr)) decref_anywhere(obj);
}

void decref_anywhere(PyObject* obj) noexcept {
  if (!obj) return;
  // An object outliving a finalising interpreter is harmless in an ending
  // process; touching it then is not.
  if (Py_IsFinalizing()) return;
  // An attached thread state means this thread holds the lock.
  // (PyGILState_Check answers 1 unconditionally once a subinterpreter
  // exists, so it cannot be trusted here.)
  if (PyThreadState_GetUnchecked() != nullptr) {
    Py_DECREF(obj);
    return;
  }
  Deferred& q = deferred();
  try {
    std::lock_guard lock(q.mutex);
    q.objects.push_back(obj);
    q.nonempty.store(true, std::memory_order_release);
  } catch (...) {
    return;  // out of memory: leaking one reference beats touching Python unlocked
  }
  if (!Py_IsFinalizing() &&
      !q.drain_scheduled.exchange(true, std::memory_order_acq_rel)) {
    // Runs on the main thread at its next check of pending work; when the
    // interpreter's pending-call queue is full the next lock holder drains.
    if (Py_AddPendingCall(drain_pending_call, nullptr) != 0) {
      q.drain_scheduled.store(false, std::memory_order_release);
    }
  }
}

void drain_deferred() noexcept {
  Deferred& q = deferred();
  if (!q.nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(q.mutex);
    batch.swap(q.objects);
    q.nonempty.store(false, std::memory_order_release);
  }
  // Outside the queue lock: a destructor run by a decref may drop more refs.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

std::size_t deferred_count() noexcept {
  Deferred& q = deferred();
  std::lock_guard lock(q.mutex);
  return q.objects.size();
}

}  // namespace zelk_native::py
