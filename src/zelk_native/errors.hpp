// Errors of the native layers as Python exceptions: each conversion returns
// a new exception object (not raised) and needs the interpreter lock.
#pragma once

#include <Python.h>

#include <string_view>

#include "zelk_native_core/py_error.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_storage/scopes.hpp"

namespace zelk_native::errors {

// A storage failure of the Python method `op` on a URL of scheme key `scheme`.
PyObject* storage_err_to_py(zelk_storage::StorageError error, std::string_view scheme,
                            std::string_view op);
// The same as a plain error value, for awaitable bodies that run without the
// interpreter lock; `to_py` makes the exception later.
zelk_native_core::PyErr storage_error_value(zelk_storage::StorageError error, std::string_view scheme,
                                            std::string_view op);
// PermissionError with the refusal text.
PyObject* static_scope_write_to_py(zelk_storage::scopes::StaticScopeWrite refusal);
// TimeoutError "zelk-native {short_op} on {url} exceeded {seconds:.3}s timeout".
PyObject* timeout_err_to_py(std::string_view short_op, std::string_view url, double seconds);

// The exception an error value stands for (a captured exception is returned
// as it is).
PyObject* to_py(const zelk_native_core::PyErr& error);
// Raises it; returns nullptr for `return errors::raise(e);`.
PyObject* raise(const zelk_native_core::PyErr& error);
// The pending Python exception as an error value that any thread may hold and
// drop. Clears the indicator.
zelk_native_core::PyErr capture_pending();

}  // namespace zelk_native::errors
