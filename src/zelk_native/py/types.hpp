// Native classes (heap types holding a C++ value), module functions, and the
// glue that adds both to a module in order.
//
// A class holding a C++ value `Handle`:
//
//   PyMethodDef handle_methods[] = {
//       py::method<&get>("get", "get($self, token)\n--\n\nLook up ..."),
//       py::end_of_methods(),
//   };
//   PyType_Slot handle_slots[] = {
//       {Py_tp_doc, const_cast<char*>("Handle()\n--\n\nWhat it is.")},
//       {Py_tp_new, reinterpret_cast<void*>(handle_new)},
//       {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Handle>)},
//       {Py_tp_methods, handle_methods},
//       {0, nullptr},
//   };
//   PyType_Spec handle_spec = {"_zelknative._core.Handle", 0, 0, Py_TPFLAGS_DEFAULT, handle_slots};
//   ...
//   if (auto s = py::add_class<Handle>(module, handle_spec); !s) return s;
//
// `py::new_object<Handle>(args...)` makes an instance (also of a class without
// a Python constructor); `py::payload<Handle>(self)` reaches the value inside.
// The docstring convention "name(<params>)\n--\n\n<doc>" ("$self" first for
// methods, "$module" for module functions) gives `inspect.signature` its text.
//
// Type objects are process-wide (the module keeps no per-module state): a
// re-execution of the module replaces them, and instances made before keep a
// reference to the type they were made from.
//
// Classes made here do not take part in the cycle collector: a payload may
// hold Python references (as `PyRef`), but a cycle through one is never
// collected, so payloads should not reference objects that can reach back.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "py/args.hpp"
#include "py/error.hpp"
#include "py/ref.hpp"

namespace zelk_native::py {

// The object layout of a native class holding a T. The value is constructed
// after allocation; `constructed` tells dealloc whether to destroy it.
template <class T>
struct Box {
  PyObject_HEAD
  bool constructed;
  std::thread::id owner;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// Options of a native class.
struct ClassOptions {
  // Every use of an instance from a thread other than the one that made it
  // raises RuntimeError (for state handed back and forth on one test thread).
  // Dropping the last reference is allowed anywhere; the value must therefore
  // be safe to destroy on any thread.
  bool thread_bound = false;
};

// The process-wide slot of one native class's type object.
class TypeSlot {
 public:
  // The type made by the latest execution of the module.
  PyTypeObject* get() const noexcept { return type_; }
  bool thread_bound() const noexcept { return thread_bound_; }
  // Creates the type from `spec` associated with `module`. A type made by an
  // earlier execution of the module (a re-import) is kept alive: objects made
  // from it are still instances of the class for `is_instance`.
  Status create(PyObject* module, PyType_Spec& spec, ClassOptions options) noexcept;
  // Whether `obj` is an instance (or of a subclass) of any generation.
  bool is_instance(PyObject* obj) const noexcept;

 private:
  PyTypeObject* type_ = nullptr;
  std::vector<PyTypeObject*> older_;  // strong references, never released
  bool thread_bound_ = false;
};

// The slot of the native class that holds a T (one class per C++ type).
template <class T>
TypeSlot& class_of() noexcept {
  static TypeSlot slot;
  return slot;
}

// The class's short name ("AliasRegistry") for messages.
const char* short_name(PyTypeObject* type) noexcept;

// Raises RuntimeError for a thread-bound object used on another thread.
bool wrong_thread(PyObject* obj) noexcept;

template <class T>
void dealloc(PyObject* self) noexcept {
  auto* box = reinterpret_cast<Box<T>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (box->constructed) {
    box->constructed = false;
    box->value().~T();
  }
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// Allocates an instance of `type` (the native class of T or a subclass) and
// constructs its value from `args`. Returns a new reference, or null with an
// exception set.
template <class T, class... A>
PyObject* construct(PyTypeObject* type, A&&... args) noexcept {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* box = reinterpret_cast<Box<T>*>(obj);
  try {
    ::new (static_cast<void*>(box->storage)) T(std::forward<A>(args)...);
  } catch (...) {
    Py_DECREF(obj);
    PyErr_NoMemory();
    return nullptr;
  }
  box->constructed = true;
  box->owner = std::this_thread::get_id();
  return obj;
}

template <class T, class... A>
PyObject* new_object(A&&... args) noexcept {
  PyTypeObject* type = class_of<T>().get();
  if (!type) {
    raise(PyExc_SystemError, "native class used before the module was initialised");
    return nullptr;
  }
  return construct<T>(type, std::forward<A>(args)...);
}

// The value inside `self`, which must be an instance of the class of T (the
// `self` of its own methods and slots). Null, with RuntimeError set, when the
// class is thread-bound and this is not the creating thread.
template <class T>
T* payload(PyObject* self) noexcept {
  auto* box = reinterpret_cast<Box<T>*>(self);
  if (class_of<T>().thread_bound() && box->owner != std::this_thread::get_id()) {
    wrong_thread(self);
    return nullptr;
  }
  if (!box->constructed) {
    raise(PyExc_SystemError, "native object is not initialised");
    return nullptr;
  }
  return &box->value();
}

// Argument type: an instance of the native class of T (subclasses too).
template <class T>
struct Instance {
  PyObject* obj = nullptr;
  T* value = nullptr;
  T* operator->() const noexcept { return value; }
  T& operator*() const noexcept { return *value; }
};

template <class T>
struct Converter<Instance<T>> {
  static const char* expected() {
    PyTypeObject* type = class_of<T>().get();
    return type ? short_name(type) : "native object";
  }
  static bool convert(PyObject* obj, Instance<T>& out, const Where& where) {
    PyTypeObject* type = class_of<T>().get();
    if (!type || !class_of<T>().is_instance(obj)) return type_error(where, expected(), obj);
    T* value = payload<T>(obj);
    if (!value) return false;
    out.obj = obj;
    out.value = value;
    return true;
  }
};

// Creates the native class of T from `spec` and adds it to `module` under
// its short name. The spec's size fields are filled in here; its slots must
// include `Py_tp_dealloc` = `py::dealloc<T>`.
template <class T>
Status add_class(PyObject* module, PyType_Spec& spec, ClassOptions options = {}) noexcept {
  spec.basicsize = static_cast<int>(sizeof(Box<T>));
  spec.itemsize = 0;
  TypeSlot& slot = class_of<T>();
  if (auto s = slot.create(module, spec, options); !s) return s;
  if (PyModule_AddObjectRef(module, short_name(slot.get()), reinterpret_cast<PyObject*>(slot.get())) < 0)
    return failed("adding a class");
  return {};
}

// Adds a module-level function. `def` must outlive the module (static storage).
Status add_function(PyObject* module, PyMethodDef& def) noexcept;

// Adds a module attribute (a constant); takes over `value`. An empty `value`
// (a failed constructor call) reports the pending exception.
Status add_object(PyObject* module, const char* name, Ref value) noexcept;

// Signatures of the functions that the method-table helpers wrap.
using FastcallFn = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
using NoargsFn = PyObject* (*)(PyObject* self);

namespace detail {
template <FastcallFn F>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  return guard<PyObject*>(nullptr, [&] { return F(self, args, nargs, kwnames); });
}
template <NoargsFn F>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return guard<PyObject*>(nullptr, [&] { return F(self); });
}
}  // namespace detail

// A method-table entry taking (args, nargs, kwnames): parse with a Signature.
// Pass METH_STATIC or METH_CLASS in `flags` for those kinds of methods. The
// wrapper turns an escaping C++ exception into a Python one.
template <FastcallFn F>
PyMethodDef method(const char* name, const char* doc, int flags = 0) noexcept {
  return {name,
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fastcall_entry<F>)),
          METH_FASTCALL | METH_KEYWORDS | flags, doc};
}

// A method-table entry taking no arguments (passing any raises CPython's
// "takes no arguments" TypeError).
template <NoargsFn F>
PyMethodDef method_noargs(const char* name, const char* doc, int flags = 0) noexcept {
  return {name, &detail::noargs_entry<F>, METH_NOARGS | flags, doc};
}

constexpr PyMethodDef end_of_methods() noexcept { return {nullptr, nullptr, 0, nullptr}; }

// A new str from UTF-8 text (invalid sequences are replaced).
PyObject* str(std::string_view text) noexcept;

// A new list of str from a sized range of texts.
template <class Range>
PyObject* str_list(const Range& texts) noexcept {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(texts))));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& text : texts) {
    PyObject* item = str(std::string_view(text));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), i++, item);
  }
  return list.release();
}

}  // namespace zelk_native::py
