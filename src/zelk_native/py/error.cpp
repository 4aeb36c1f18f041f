#include "py/error.hpp"

namespace zelk_native::py {

PyObject* raise(PyObject* type, std::string_view text) noexcept {
  PyObject* msg = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!msg) return nullptr;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  return nullptr;
}

std::string type_name(PyObject* obj) {
  if (obj == Py_None) return "None";
  PyTypeObject* type = Py_TYPE(obj);
  // Heap types carry "module.Name" in tp_name; messages read better with the
  // qualified name alone, as classes defined in Python print.
  const char* name = type->tp_name;
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
    if (PyObject* qual = PyType_GetQualName(type)) {
      const char* utf8 = PyUnicode_AsUTF8(qual);
      std::string out = utf8 ? utf8 : name;
      Py_DECREF(qual);
      PyErr_Clear();
      return out;
    }
    PyErr_Clear();
  }
  return name;
}

Error Error::fetch(std::string_view what) noexcept {
  Error e;
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) {
    raise_fmt(PyExc_SystemError, "{} failed without setting an exception", what);
    exc = PyErr_GetRaisedException();
  }
  e.exc_ = Ref::steal(exc);
  try {
    e.step_.assign(what);
  } catch (...) {
    // The exception matters more than the name of the step.
  }
  return e;
}

Error Error::make(PyObject* type, std::string_view text) noexcept {
  raise(type, text);
  return fetch();
}

void Error::restore() noexcept {
  if (exc_) {
    PyErr_SetRaisedException(exc_.release());
  } else {
    PyErr_SetString(PyExc_SystemError, "an empty native error was raised");
  }
}

}  // namespace zelk_native::py
