// Owning handles on Python objects.
//
// `Ref` is the everyday handle: it must only be created, copied from and
// destroyed by a thread that holds the interpreter lock. `PyRef` is the handle
// for objects kept inside native state that may be dropped anywhere (a runtime
// worker, a completion callback, a destructor run during shutdown): dropping it
// without the lock queues the object, and the queue is drained the next time a
// thread holds the lock.
#pragma once

#include <Python.h>

#include <utility>

namespace zelk_native::py {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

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
  void reset() noexcept { Py_CLEAR(obj_); }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// A reference that may be released on any thread. With the interpreter lock
// held (or when the interpreter is gone) release is immediate; otherwise the
// object goes to a process-wide queue. Creating one (`steal`, `borrow`) and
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

// Drops one reference now if this thread holds the interpreter lock, queues it
// otherwise; leaks it once the interpreter is finalising (touching it then
// could crash, and the process is ending). Safe on any thread.
void decref_anywhere(PyObject* obj) noexcept;

// Releases every queued reference. Needs the interpreter lock. Called by the
// lock-acquiring helpers of this layer; callers rarely need it themselves.
void drain_deferred() noexcept;

// Number of references waiting in the queue (for tests and diagnostics).
std::size_t deferred_count() noexcept;

}  // namespace zelk_native::py
