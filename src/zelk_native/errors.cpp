#include "errors.hpp"

#include <fmt/format.h>

#include "py/py.hpp"
#include "zelk_native_core/first_wins.hpp"

namespace zelk_native::errors {

namespace {

// An exception of the OSError family that carries `os_errno` as its errno
// (its class stays `type`: the class Python would pick for EMFILE is OSError).
PyObject* make_os_error(PyObject* type, int os_errno, std::string_view text) {
  py::Ref message = py::Ref::steal(py::exception_text(text));
  if (!message) return nullptr;
  py::Ref code = py::Ref::steal(PyLong_FromLong(os_errno));
  if (!code) return nullptr;
  py::Ref args = py::Ref::steal(PyTuple_Pack(2, code.get(), message.get()));
  if (!args) return nullptr;
  return PyObject_Call(type, args.get(), nullptr);
}

PyObject* type_of(zelk_native_core::PyExc kind) {
  using zelk_native_core::PyExc;
  switch (kind) {
    case PyExc::RuntimeError: return PyExc_RuntimeError;
    case PyExc::ValueError: return PyExc_ValueError;
    case PyExc::TypeError: return PyExc_TypeError;
    case PyExc::TimeoutError: return PyExc_TimeoutError;
    case PyExc::NotImplementedError: return PyExc_NotImplementedError;
    case PyExc::FileNotFoundError: return PyExc_FileNotFoundError;
    case PyExc::PermissionError: return PyExc_PermissionError;
    case PyExc::FileExistsError: return PyExc_FileExistsError;
    case PyExc::OSError: return PyExc_OSError;
    case PyExc::Captured: break;
  }
  return PyExc_RuntimeError;
}

}  // namespace

zelk_native_core::PyErr storage_error_value(zelk_storage::StorageError error, std::string_view scheme,
                                            std::string_view op) {
  using E = zelk_storage::StorageError;
  using zelk_native_core::PyExc;
  if (const auto* refused = error.get_if<E::AdapterRefused>()) {
    return {PyExc::NotImplementedError, refused->detail, nullptr};
  }
  if (error.is<E::AdapterNotImplemented>()) {
    return {PyExc::NotImplementedError, error.to_string(), nullptr};
  }
  if (error.is<E::AdapterWrongType>()) return {PyExc::TypeError, error.to_string(), nullptr};
  // A location refused before anything was touched is a bad argument, told in
  // the refusal's own words (as Python's open() says "embedded null byte").
  if (const auto* bad = error.get_if<E::InvalidPath>()) {
    return {PyExc::ValueError, bad->message, nullptr};
  }
  PyExc kind = PyExc::OSError;
  if (error.is_not_found()) {
    kind = PyExc::FileNotFoundError;
  } else if (error.is_permission_denied()) {
    kind = PyExc::PermissionError;
  } else if (error.is_timeout()) {
    kind = PyExc::TimeoutError;
  } else if (const auto* io = error.get_if<E::Io>();
             io && io->error.kind == zelk_storage::IoErrorKind::AlreadyExists) {
    kind = PyExc::FileExistsError;
  }
  // Out of descriptors, whichever store or request it was: an OSError with
  // that errno, its text naming the limit.
  const int os_errno = error.out_of_descriptors().value_or(0);
  if (os_errno != 0) kind = PyExc::OSError;
  return {kind, fmt::format("{} {} failed: {}", scheme, op, error.to_string()), nullptr, os_errno};
}

PyObject* storage_err_to_py(zelk_storage::StorageError error, std::string_view scheme,
                            std::string_view op) {
  // A system call cut short by a signal (Ctrl-C while the calling thread
  // opens a pipe, say): the handler's own exception is the outcome, as
  // Python's os functions give it, never an OSError that carries it.
  if (const auto* io = error.get_if<zelk_storage::StorageError::Io>();
      io && io->error.kind == zelk_storage::IoErrorKind::Interrupted && PyErr_CheckSignals() < 0) {
    return PyErr_GetRaisedException();
  }
  return to_py(storage_error_value(std::move(error), scheme, op));
}

PyObject* static_scope_write_to_py(zelk_storage::scopes::StaticScopeWrite refusal) {
  return py::new_exception(PyExc_PermissionError, refusal.to_string());
}

PyObject* timeout_err_to_py(std::string_view short_op, std::string_view url, double seconds) {
  return to_py(zelk_native_core::timeout_error(short_op, url, seconds));
}

PyObject* to_py(const zelk_native_core::PyErr& error) {
  if (error.kind == zelk_native_core::PyExc::Captured && error.object) {
    PyObject* exc = static_cast<PyObject*>(error.object.get());
    return Py_NewRef(exc);
  }
  if (error.os_errno != 0) return make_os_error(type_of(error.kind), error.os_errno, error.message);
  return py::new_exception(type_of(error.kind), error.message);
}

PyObject* raise(const zelk_native_core::PyErr& error) {
  py::Ref exc = py::Ref::steal(to_py(error));
  if (!exc) return nullptr;
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

zelk_native_core::PyErr capture_pending() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return zelk_native_core::runtime_error("native call failed without an exception");
  return zelk_native_core::PyErr{
      zelk_native_core::PyExc::Captured, std::string(),
      std::shared_ptr<void>(exc, [](void* p) { py::decref_anywhere(static_cast<PyObject*>(p)); })};
}

}  // namespace zelk_native::errors
