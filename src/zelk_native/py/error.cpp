#include "py/error.hpp"

#include <cstdarg>

#include "zelk_url/redact.hpp"

namespace zelk_native::py {

namespace {

PyObject* decoded(std::string_view text, const char* errors) noexcept {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), errors);
}

// `utf8` redacted and decoded with `errors`; `same` (a new reference) when
// the redaction cannot change it, or a fresh decoding when `same` is null.
PyObject* redacted(std::string_view utf8, const char* errors, PyObject* same) noexcept {
  if (!zelk_url::may_carry_credentials(utf8)) return same ? Py_NewRef(same) : decoded(utf8, errors);
  try {
    return decoded(zelk_url::redact_credentials(utf8), errors);
  } catch (...) {
    return PyErr_NoMemory();
  }
}

}  // namespace

PyObject* exception_text(std::string_view text) noexcept { return redacted(text, "replace", nullptr); }

PyObject* exception_text(PyObject* text) noexcept {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
    return redacted(std::string_view(utf8, static_cast<std::size_t>(size)), "strict", text);
  }
  // Lone surrogates have no UTF-8 form: they are written with
  // "surrogatepass", and as the redaction only cuts at ASCII bytes, they come
  // back whole.
  PyErr_Clear();
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!bytes) return nullptr;
  const std::string_view utf8(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return redacted(utf8, "surrogatepass", text);
}

PyObject* new_exception(PyObject* type, std::string_view text) {
  Ref message = Ref::steal(exception_text(text));
  if (!message) return nullptr;
  return PyObject_CallOneArg(type, message.get());
}

PyObject* raise(PyObject* type, std::string_view text) noexcept {
  Ref message = Ref::steal(exception_text(text));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

PyObject* raise_format(PyObject* type, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  Ref formatted = Ref::steal(PyUnicode_FromFormatV(format, args));
  va_end(args);
  if (!formatted) return nullptr;
  Ref message = Ref::steal(exception_text(formatted.get()));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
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
