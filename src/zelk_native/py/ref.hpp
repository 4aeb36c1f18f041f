// Owning handles on Python objects, and where a dropped reference goes.
//
// The unwind path. Once the interpreter finalises it ends every thread but
// its own that asks for the interpreter lock, with a forced unwind; Python
// code gives the lock up and asks for it again at any moment (I/O, a thread
// switch), so any thread other than the main one may be ended wherever Python
// code runs on it. Every C++ frame between such Python code and the frame
// that parks the thread (`py::guard`, the blocking pool's adapter call, the
// log drain, the runtime's blocking jobs) is on the unwind's path:
// - none of them may be `noexcept`, and no `catch (...)` may swallow the
//   unwind (catch `abi::__forced_unwind` and rethrow or park);
// - none may be a destructor that can run Python code: a decref that frees
//   an object runs its `__del__`, weakref callbacks and the cleanup of the
//   frames its traceback holds;
// - none may touch a Python object while the thread has no thread state (the
//   unwind's cleanups run with none).
// Hence the handles below never free an object that could run Python code
// from a destructor or a `noexcept` helper on such a thread: they leave it to
// the innermost `DropScope` of the thread, which its entry point flushes
// where an unwind can pass, or, outside any scope, to the shared queue below.
// What runs no Python code when freed is freed at once by any thread that has
// a thread state. A handle destroyed with no thread state leaves its object
// alone. Code on the unwind path that wants an object gone at once calls
// `Ref::drop()`.
//
// The shared queue holds what a thread could not free where it let go of it:
// a reference dropped with no thread state (a runtime thread ending a write
// whose payload is a caller's `bytes`), or one whose release may run Python
// code outside any scope. Nothing waits there for the main thread alone,
// which may sit in `join()` for the life of the process: every entry point
// of the module and every settlement on an event loop's thread frees all of
// it on its way out, a thread taking the lock back frees what runs no Python
// code, the main thread frees all of it at its next pending-call check, and a
// queue that reaches `kDeferredBound` asks the runtime to free it on one of
// its blocking-pool threads.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace zelk_native::py {

// Drops one reference from a destructor or a `noexcept` frame (see above):
// at once when that cannot run Python code on a thread the interpreter may
// end, else into the thread's innermost `DropScope`, else to the main
// thread. With no thread state it leaves the object alone.
void drop_safely(PyObject* obj) noexcept;

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) drop_safely(std::exchange(obj_, std::exchange(other.obj_, nullptr)));
    return *this;
  }
  ~Ref() { drop_safely(obj_); }

  // Takes over a reference that the caller owns (a "new reference" result of
  // the C API). A null pointer gives an empty handle, so
  // `Ref r = Ref::steal(PyObject_Call(...)); if (!r) return ...;` works.
  static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
  // Adds a reference to a borrowed pointer.
  static Ref borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return Ref(obj);
  }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // A new strong reference for a caller that returns it to Python.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(obj_);
    return obj_;
  }
  // Gives up ownership without touching the count.
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  // Empties the handle as its destructor would.
  void reset() noexcept { drop_safely(std::exchange(obj_, nullptr)); }
  // Empties the handle and drops the reference here and now, running
  // whatever freeing the object runs. With the lock held, and only where an
  // unwind may pass (never from a destructor or a `noexcept` function).
  void drop() {
    PyObject* obj = std::exchange(obj_, nullptr);
    Py_XDECREF(obj);
  }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// A reference that may be released on any thread. With a thread state it is
// dropped as a `Ref` is; without one it goes to a process-wide queue that the
// next lock holder (or the main thread) empties, unless the interpreter is
// finalising (then it is left alone). Creating one (`steal`, `borrow`) and
// `get`/`new_ref` still need the lock, as any use of the object does.
class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~PyRef() { reset(); }

  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  static PyRef from(Ref ref) noexcept { return PyRef(ref.release()); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  PyObject* new_ref() const noexcept {
    Py_XINCREF(obj_);
    return obj_;
  }
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  // Safe on any thread.
  void reset() noexcept;

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// Drops one reference on any thread: as `drop_safely` with a thread state,
// queued for the next lock holder without one, left alone once the
// interpreter is finalising (touching it then could crash, and the process
// is ending).
void decref_anywhere(PyObject* obj) noexcept;

// Releases the queued references that this thread may release here: all of
// them on the main thread, only those whose release runs no Python code on
// any other (the rest wait for an entry point, a settlement or the main
// thread). Needs the interpreter lock. Called by the lock-acquiring helpers
// of this layer, which may sit in frames an unwind must not cross.
void drain_deferred() noexcept;

// Number of references waiting in the queue (for tests and diagnostics).
std::size_t deferred_count() noexcept;

// The bound of the shared queue, in references. When a reference makes it
// this long, the drain set by `set_deferred_drain` is asked for (once until
// the queue is next emptied); the queue then holds at most this many plus
// what arrives while that drain waits for the interpreter lock. Entry points
// and settlements normally empty it long before: it holds one reference per
// operation that ended since the last of them.
inline constexpr std::size_t kDeferredBound = 64;

// The drain of a full queue: answers whether it arranged for a thread to
// take the lock, open a `DropScope` and `flush_all()` it where an unwind can
// pass (the runtime's blocking pool); false when it cannot (a forked child
// before its pool exists, which has no runtime thread to fill the queue).
// Set once at module start; called without the lock, on any thread, from
// destructors: it must not block on anything but short leaf locks.
void set_deferred_drain(bool (*drain)() noexcept) noexcept;
// The arranged drain will not run (its pool could not start a thread, or
// the interpreter is finalising): a later full queue asks again.
void deferred_drain_lost() noexcept;

class DropScope;

namespace detail {
// Set while the shared queue may hold references: read without a lock on
// every entry point's way out.
inline std::atomic<bool> deferred_nonempty{false};

// The innermost `DropScope` of this thread. Every entry point opens one, so
// it is reached on every call: with the initial-exec model an ELF module
// reads it from the thread pointer instead of calling `__tls_get_addr`,
// taking 8 bytes of the static TLS that the loader keeps for such modules.
#if defined(__ELF__)
__attribute__((tls_model("initial-exec")))
#endif
inline constinit thread_local DropScope* t_scope = nullptr;
}  // namespace detail

// Collects the objects that `drop_safely` may not free on this thread while
// the scope lives; the entry point that opened it calls `flush()` where an
// unwind can pass. Scopes nest; the innermost collects. Objects left in a
// scope when it ends go to the shared queue (or are left alone without a
// thread state, as on an unwind's way out).
class DropScope {
 public:
  DropScope() noexcept : outer_(std::exchange(detail::t_scope, this)) {}
  ~DropScope() {
    detail::t_scope = outer_;
    if (!held_.empty()) hand_on();
  }
  DropScope(const DropScope&) = delete;
  DropScope& operator=(const DropScope&) = delete;

  // Frees what the scope holds, and what freeing it hands to the scope in
  // turn. With the lock held; runs Python code, so only where an unwind may
  // pass. The pending exception, if any, is kept. Bounded by the chain of
  // objects that the freeing frees: each round frees what the last one
  // handed over, and a chain ends.
  void flush();
  // `flush()`, first taking over what the shared queue holds: for the outer
  // scope of an entry point, of a settlement on a loop's thread and of the
  // drain of a full queue, and only those (not the module's own threads,
  // such as the log drain, which run user code of their own). Innermost
  // scope only.
  void flush_all() {
    if (!held_.empty() || detail::deferred_nonempty.load(std::memory_order_relaxed)) flush_all_slow();
  }

 private:
  friend void drop_safely(PyObject* obj) noexcept;
  void flush_all_slow();
  void hand_on() noexcept;
  DropScope* outer_;
  std::vector<PyObject*> held_;
};

// The interpreter's main thread, which it never ends. Learnt from `threading`
// with the lock held (the importing thread need not be it); a forked child's
// main thread is the one that forked. False everywhere while unknown.
void learn_main_thread() noexcept;
bool on_main_thread() noexcept;

}  // namespace zelk_native::py
