#include "py/ref.hpp"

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

std::atomic<bool> gate_closed{false};
// The thread that closed the gate: the one that goes on to finalise, which
// the interpreter never ends and which must keep its lock.
std::atomic<unsigned long> gate_owner{0};
// Native threads between the gate check and holding the interpreter lock. At
// exit the gate waits for them: a thread still waiting for the lock when the
// interpreter finalises would be ended by it in the middle of a native frame.
std::atomic<int> entering{0};

int drain_pending_call(void*) {
  deferred().drain_scheduled.store(false, std::memory_order_release);
  drain_deferred();
  return 0;
}

PyObject* exit_hook(PyObject*, PyObject*) {
  // A subinterpreter ending is not the process ending: the threads of the
  // main interpreter carry on.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) Py_RETURN_NONE;
  close_python_gate();
  Py_BEGIN_ALLOW_THREADS
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (entering.load(std::memory_order_seq_cst) > 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Py_END_ALLOW_THREADS
  drain_deferred();
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_zelk_close_python_gate", exit_hook, METH_NOARGS, nullptr};

}  // namespace

bool python_usable() noexcept {
  return !gate_closed.load(std::memory_order_acquire) && !Py_IsFinalizing();
}

void close_python_gate() noexcept {
  gate_owner.store(PyThread_get_thread_ident(), std::memory_order_seq_cst);
  gate_closed.store(true, std::memory_order_seq_cst);
}

void park_until_exit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool install_exit_gate() noexcept {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) return false;
  PyObject* hook = PyCFunction_New(&exit_hook_def, nullptr);
  PyObject* res = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(res);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  return res != nullptr;
}

AllowThreads::~AllowThreads() {
  // The handshake of `Gil::acquire`: a thread past the check is waited for by
  // the exit hook, so finalisation cannot begin while it waits for the lock.
  // Finalisation with the gate still open means the exit hook never ran on
  // the finalising thread, so this thread is not it.
  entering.fetch_add(1, std::memory_order_seq_cst);
  const bool shut_out = gate_closed.load(std::memory_order_seq_cst)
                            ? gate_owner.load(std::memory_order_seq_cst) != PyThread_get_thread_ident()
                            : Py_IsFinalizing() != 0;
  if (shut_out) {
    entering.fetch_sub(1, std::memory_order_seq_cst);
    park_until_exit();
  }
  PyEval_RestoreThread(state_);
  entering.fetch_sub(1, std::memory_order_seq_cst);
  drain_deferred();
}

std::optional<Gil> Gil::acquire() noexcept {
  // Announce before checking, and the gate closes before it counts: one of
  // the two always sees the other (both sequentially consistent).
  entering.fetch_add(1, std::memory_order_seq_cst);
  if (gate_closed.load(std::memory_order_seq_cst) || Py_IsFinalizing()) {
    entering.fetch_sub(1, std::memory_order_seq_cst);
    return std::nullopt;
  }
  Gil gil(PyGILState_Ensure());
  entering.fetch_sub(1, std::memory_order_seq_cst);
  drain_deferred();
  return gil;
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
  if (!gate_closed.load(std::memory_order_acquire) &&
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
