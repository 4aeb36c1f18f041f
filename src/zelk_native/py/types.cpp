/*
 * Makes native classes and attaches functions and constants to a module, reporting each failure as
 * a Status. `TypeSlot::create` builds a heap type from a spec and keeps every earlier generation
 * alive, so `is_instance` still accepts objects made before a re-execution of the module.
 */
#include "py/types.hpp"

#include <cstring>

namespace zelk_native::py {

Status TypeSlot::create(PyObject* module, PyType_Spec& spec, ClassOptions options) noexcept {
  bool has_dealloc = false;
  // Scans up to the zero-slot terminator; a null slots array counts as having no dealloc.
  for (PyType_Slot* s = spec.slots; s && s->slot != 0; ++s) has_dealloc |= s->slot == Py_tp_dealloc;
  if (!has_dealloc) {
    return zelk::unexpected(Error::make(PyExc_SystemError, "native class spec without a dealloc slot"));
  }
  PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
  if (!type) return failed("creating a class");
  try {
    // The previous type's reference moves into `older_` instead of being dropped, keeping old
    // instances recognisable.
    if (type_) older_.push_back(type_);
  } catch (...) {
    // On failure the new type is dropped and the current one stays in place.
    Py_DECREF(type);
    return zelk::unexpected(Error::make(PyExc_MemoryError, "creating a class"));
  }
  type_ = reinterpret_cast<PyTypeObject*>(type);
  thread_bound_ = options.thread_bound;
  return {};
}

bool TypeSlot::is_instance(PyObject* obj) const noexcept {
  if (type_ && PyObject_TypeCheck(obj, type_)) return true;
  for (PyTypeObject* t : older_) {
    if (PyObject_TypeCheck(obj, t)) return true;
  }
  return false;
}

const char* short_name(PyTypeObject* type) noexcept {
  // "_zelknative._core.Handle" gives "Handle"; a name without a dot is returned whole.
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

bool wrong_thread(PyObject* obj) noexcept {
  raise_format(PyExc_RuntimeError,
               "%s is bound to the thread that created it and cannot be used from another thread",
               short_name(Py_TYPE(obj)));
  // Answers false so a converter can return the call's result directly.
  return false;
}

Status add_function(PyObject* module, PyMethodDef& def) noexcept {
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return failed("adding a function");
  PyObject* fn = PyCFunction_NewEx(&def, module, name);
  Py_DECREF(name);
  if (!fn) return failed("adding a function");
  const int rc = PyModule_Add(module, def.ml_name, fn);  // steals fn, even on failure
  return check(rc, "adding a function");
}

Status add_object(PyObject* module, const char* name, Ref value) noexcept {
  if (!value) return failed("adding a module attribute");
  return check(PyModule_Add(module, name, value.release()), "adding a module attribute");
}

PyObject* str(std::string_view text) noexcept {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace zelk_native::py
