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

// The shared queue (see ref.hpp): references waiting for a thread that may
// release them. Bounded by `kDeferredBound`, where a drain is asked for.
// Leaked on purpose: it must outlive every static destructor that might drop
// a PyRef.
struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  // Set while a pending call is scheduled, so that a burst of releases asks
  // the interpreter for one drain only.
  std::atomic<bool> drain_scheduled{false};
  // Set from the moment the queue reaches its bound and a drain is asked for
  // until the queue is next taken whole (or the drain is lost).
  std::atomic<bool> drain_requested{false};
};

std::atomic<unsigned long> g_main_thread{0};
std::atomic<bool (*)() noexcept> g_drain{nullptr};

Deferred& deferred() {
  static Deferred* queue = [] {
    auto* q = new Deferred;
    // A fork while another thread holds the queue lock would leave the
    // child's copy locked forever: hold it across fork() instead. The child's
    // main thread is the one that forked; neither the parent's pending call
    // nor its pool's drain runs there.
    pthread_atfork([] { deferred().mutex.lock(); }, [] { deferred().mutex.unlock(); },
                   [] {
                     deferred().drain_scheduled.store(false);
                     deferred().drain_requested.store(false);
                     deferred().mutex.unlock();
                     g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
                   });
    return q;
  }();
  return *queue;
}

thread_local bool t_pinned_state = false;
std::atomic<void (*)() noexcept> g_park_hook{nullptr};

// Whether dropping this reference here runs no Python code: another reference
// keeps the object (immortal ones included), or freeing it frees plain data
// only.
bool release_runs_no_python(PyObject* obj) noexcept {
  if (Py_REFCNT(obj) > 1) return true;
  if (PyWeakref_CheckRefExact(obj)) return reinterpret_cast<PyWeakReference*>(obj)->wr_callback == nullptr;
  return PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj) || PyLong_CheckExact(obj) ||
         PyFloat_CheckExact(obj) || PyByteArray_CheckExact(obj) || PyComplex_CheckExact(obj);
}

int drain_pending_call(void*) {
  deferred().drain_scheduled.store(false, std::memory_order_release);
  drain_deferred();
  return 0;
}

void schedule_main_drain(Deferred& q) noexcept {
  if (!Py_IsFinalizing() && !q.drain_scheduled.exchange(true, std::memory_order_acq_rel)) {
    // Runs on the main thread at its next check of pending work; when the
    // interpreter's pending-call queue is full the next drain on the main
    // thread takes it.
    if (Py_AddPendingCall(drain_pending_call, nullptr) != 0) {
      q.drain_scheduled.store(false, std::memory_order_release);
    }
  }
}

// The queue reached its bound: one drain is asked for until the queue is
// next taken whole.
void request_drain(Deferred& q) noexcept {
  if (q.drain_requested.exchange(true, std::memory_order_acq_rel)) return;
  auto drain = g_drain.load(std::memory_order_acquire);
  if (!drain || !drain()) q.drain_requested.store(false, std::memory_order_release);
}

// Appends `objs` to the queue, then asks for the drains it needs. Answers
// false (nothing queued) when memory ran out.
bool enqueue_all(PyObject* const* objs, std::size_t n) noexcept {
  Deferred& q = deferred();
  bool full = false;
  try {
    std::lock_guard lock(q.mutex);
    q.objects.insert(q.objects.end(), objs, objs + n);
    detail::deferred_nonempty.store(true, std::memory_order_release);
    full = q.objects.size() >= kDeferredBound;
  } catch (...) {
    return false;
  }
  if (full) request_drain(q);
  schedule_main_drain(q);
  return true;
}

void enqueue(PyObject* obj) noexcept {
  // Out of memory: leaking one reference beats touching Python unlocked.
  (void)enqueue_all(&obj, 1);
}

// Everything the queue holds, emptying it. `for_good`: none of it comes
// back, so a full queue may ask for a drain again.
std::vector<PyObject*> take_all(bool for_good) noexcept {
  Deferred& q = deferred();
  std::vector<PyObject*> batch;
  std::lock_guard lock(q.mutex);
  batch.swap(q.objects);
  detail::deferred_nonempty.store(false, std::memory_order_release);
  if (for_good) q.drain_requested.store(false, std::memory_order_release);
  return batch;
}

}  // namespace

void learn_main_thread() noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* threading = PyImport_ImportModule("threading");
  PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
  PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
  const unsigned long value = ident ? PyLong_AsUnsignedLong(ident) : 0;
  Py_XDECREF(ident);
  Py_XDECREF(main);
  Py_XDECREF(threading);
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  if (value != 0) g_main_thread.store(value, std::memory_order_relaxed);
  (void)deferred();  // its fork handler keeps the main thread right in a child
}

bool on_main_thread() noexcept {
  const unsigned long main = g_main_thread.load(std::memory_order_relaxed);
  return main != 0 && PyThread_get_thread_ident() == main;
}

bool python_usable() noexcept { return !Py_IsFinalizing(); }

void set_park_hook(void (*hook)() noexcept) noexcept { g_park_hook.store(hook, std::memory_order_release); }

void park_until_exit() noexcept {
  if (auto hook = g_park_hook.load(std::memory_order_acquire)) hook();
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

Gil Gil::take() {
  const bool fresh = PyGILState_GetThisThreadState() == nullptr;
  // Finalisation that begins while this thread waits for the lock ends it
  // with a forced unwind inside the attempt.
  Gil gil(PyGILState_Ensure());
  if (fresh) {
    // One more count keeps the thread state when `gil` lets the lock go.
    PyGILState_Ensure();
    t_pinned_state = true;
  }
  drain_deferred();
  return gil;
}

std::optional<Gil> Gil::acquire() noexcept {
  // A native thread never finalises the interpreter; once finalisation has
  // begun it stays out.
  if (Py_IsFinalizing()) return std::nullopt;
  try {
    return take();
  } catch (abi::__forced_unwind&) {
    park_until_exit();
  }
}

std::optional<Gil> Gil::enter() {
  if (Py_IsFinalizing()) return std::nullopt;
  return take();
}

void release_thread_state() {
  if (!t_pinned_state) return;
  t_pinned_state = false;
  if (Py_IsFinalizing()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  PyGILState_Release(PyGILState_LOCKED);  // the count `take` kept
  PyGILState_Release(state);              // the last: frees the thread state
}

void drop_safely(PyObject* obj) noexcept {
  if (!obj) return;
  // No thread state: this thread is not in the interpreter (an unwind's
  // cleanups run with none). The object is left alone.
  if (PyThreadState_GetUnchecked() == nullptr) return;
  if (release_runs_no_python(obj) || on_main_thread()) {
    Py_DECREF(obj);
    return;
  }
  if (DropScope* scope = detail::t_scope) {
    try {
      scope->held_.push_back(obj);
      return;
    } catch (...) {
      // out of memory: the shared queue takes it
    }
  }
  enqueue(obj);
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
    drop_safely(obj);
    return;
  }
  enqueue(obj);
}

void set_deferred_drain(bool (*drain)() noexcept) noexcept { g_drain.store(drain, std::memory_order_release); }

void deferred_drain_lost() noexcept { deferred().drain_requested.store(false, std::memory_order_release); }

void drain_deferred() noexcept {
  if (!detail::deferred_nonempty.load(std::memory_order_acquire)) return;
  const bool main = on_main_thread();
  std::vector<PyObject*> batch = take_all(main);
  // Outside the queue lock: a destructor run by a decref may drop more refs.
  if (main) {
    for (PyObject* obj : batch) Py_DECREF(obj);
    return;
  }
  // One pass over what was taken: what runs no Python code is freed, the
  // rest goes back in one insertion.
  std::size_t kept = 0;
  for (PyObject* obj : batch) {
    if (release_runs_no_python(obj)) {
      Py_DECREF(obj);
    } else {
      batch[kept++] = obj;
    }
  }
  // Out of memory: what could not go back is leaked.
  if (kept != 0) (void)enqueue_all(batch.data(), kept);
}

std::size_t deferred_count() noexcept {
  Deferred& q = deferred();
  std::lock_guard lock(q.mutex);
  return q.objects.size();
}

void DropScope::hand_on() noexcept {
  // Left here by an early return (handed on) or an unwind (no thread state:
  // left alone).
  if (PyThreadState_GetUnchecked() == nullptr) return;
  // Out of memory: leaked.
  (void)enqueue_all(held_.data(), held_.size());
}

void DropScope::flush_all_slow() {
  if (detail::deferred_nonempty.load(std::memory_order_acquire)) {
    std::vector<PyObject*> batch = take_all(true);
    PyObject* exc = PyErr_GetRaisedException();
    // What these frees hand on comes to this scope (the innermost).
    for (PyObject* obj : batch) Py_DECREF(obj);
    PyErr_SetRaisedException(exc);
  }
  flush();
}

void DropScope::flush() {
  if (held_.empty()) return;
  PyObject* exc = PyErr_GetRaisedException();
  while (!held_.empty()) {
    std::vector<PyObject*> batch = std::move(held_);
    held_.clear();
    for (PyObject* obj : batch) Py_DECREF(obj);
  }
  PyErr_SetRaisedException(exc);
}

}  // namespace zelk_native::py
