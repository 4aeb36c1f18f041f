// Raising Python exceptions and carrying a raised one as a value.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "py/gil.hpp"
#include "py/ref.hpp"
#include "zelk_common/result.hpp"

namespace zelk_native::py {

// The message of an exception the module makes, as a new str: the one door
// through which an exception text leaves for Python, so that no password of
// a URL's user part and no signature of a signed URL goes along, whoever
// wrote the text (zelk_url::redact_credentials). Invalid UTF-8 is replaced.
// Null with MemoryError set when memory runs out.
PyObject* exception_text(std::string_view text) noexcept;
// The same for a text that CPython formatted (a str argument put in with
// "%U" may hold lone surrogates; they stay as they are).
PyObject* exception_text(PyObject* text) noexcept;

// A new exception of `type` whose single argument is `text`, not raised.
PyObject* new_exception(PyObject* type, std::string_view text);

// Sets `type` with the message `text` and returns nullptr, so a function can
// `return py::raise(PyExc_ValueError, msg);`.
PyObject* raise(PyObject* type, std::string_view text) noexcept;
// PyErr_Format through the same door.
PyObject* raise_format(PyObject* type, const char* format, ...) noexcept;

template <class... A>
PyObject* raise_fmt(PyObject* type, fmt::format_string<A...> f, A&&... a) noexcept {
  try {
    return raise(type, fmt::format(f, std::forward<A>(a)...));
  } catch (...) {
    return PyErr_NoMemory();
  }
}

// The name of an object's type as CPython's argument errors print it ("int",
// "list", "None" for None itself). Needs the lock.
std::string type_name(PyObject* obj);

// A raised Python exception taken out of the error indicator, so that it can
// be kept, passed along and raised again later, with the name of the step
// that failed. Lives under the interpreter lock (it holds a `Ref`).
class Error {
 public:
  Error() = default;
  // Takes the pending exception (PyErr_GetRaisedException) and records
  // `what` as the failing step. When none is pending (a C API call failed
  // without setting one), stands in with SystemError naming `what`.
  static Error fetch(std::string_view what = "native call") noexcept;
  static Error make(PyObject* type, std::string_view text) noexcept;

  // Puts the exception back into the error indicator; the Error is empty after.
  void restore() noexcept;
  PyObject* exception() const noexcept { return exc_.get(); }
  // The step named when the error was fetched ("adding a class", ...).
  const std::string& step() const noexcept { return step_; }
  explicit operator bool() const noexcept { return static_cast<bool>(exc_); }

 private:
  Ref exc_;
  std::string step_;
};

// Outcome of a step that talks to Python (a module registration, an import).
// On failure it carries the step's exception: `restore()` it to raise.
using Status = zelk::Result<void, Error>;

// A failed Status holding the pending exception.
inline zelk::Unexpected<Error> failed(std::string_view what = "native call") noexcept {
  return zelk::unexpected(Error::fetch(what));
}

// Turns a C API status (0 / -1 convention, or null result) into a Status.
inline Status check(int rc, std::string_view what = "native call") noexcept {
  if (rc < 0) return failed(what);
  return {};
}
inline Status check(PyObject* result_ref, std::string_view what = "native call") noexcept {
  if (!result_ref) return failed(what);
  drop_safely(result_ref);
  return {};
}

// Raises the error of a failed Status and returns nullptr (or -1 through
// `raise_status_int`).
inline PyObject* raise_status(Status&& status) noexcept {
  std::move(status).error().restore();
  return nullptr;
}

// Runs a C++ callable at the C API boundary: a C++ exception escaping it
// (allocation failure, a bug) becomes a Python exception instead of
// terminating the interpreter. Returns what the callable returns, or
// `on_error` after setting MemoryError / SystemError. A thread that Python
// code run under `f` hands to a finalising interpreter is ended with a forced
// unwind, which cannot leave this frame: that thread is parked here instead.
// The objects that `f`'s handles could not free on this thread are freed
// here, inside the same shelter, with what the shared queue holds (ref.hpp).
template <class R, class F>
R guard(R on_error, F&& f) noexcept {
  DropScope drops;
  try {
    R r = f();
    drops.flush_all();
    return r;
  } catch (abi::__forced_unwind&) {
    park_until_exit();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_format(PyExc_SystemError, "internal error in native code: %s", e.what());
  } catch (...) {
    raise(PyExc_SystemError, "internal error in native code");
  }
  return on_error;
}

}  // namespace zelk_native::py
