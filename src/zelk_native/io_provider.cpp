/*
 * Runs each storage operation of a Python adapter object as a blocking task: the provider method
 * copies what the operation needs into a `Call`, `run_call` hands it to `run_with_gil` on a
 * blocking-pool thread, and a per-operation body calls the adapter under the interpreter lock and
 * turns its answer into a storage value or error. The conversions turn Python results and
 * exceptions into bytes, integers, booleans, directory entries, modification times and typed
 * storage errors. A lookup or call failure becomes an I/O error, while a result of the wrong shape
 * becomes a wrong-type error. The provider and every call in flight share the adapter reference,
 * so it lives as long as any of them.
 */
#include "io_provider.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "dir_entry.hpp"
#include "zelk_storage/default_signal.hpp"
#include "zelk_storage/exec.hpp"

namespace zelk_native::io_provider {

namespace {

template <class T>
using StorageResult = zelk::Result<T, StorageError>;

StorageError task_failed(std::string_view what) {
  // Builds an I/O error of kind Other whose text is `kTaskFailed` followed by `what`; for example,
  // "out of memory" becomes "python adapter task failed: out of memory".
  return StorageError::io(zelk_storage::IoErrorKind::Other, fmt::format("{}{}", kTaskFailed, what));
}

// The UTF-8 text of a str, or nullopt with the exception set.
std::optional<std::string> utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (!text) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(size));
}

// The UTF-8 text of a str, each lone surrogate (which has no UTF-8 form)
// written as U+FFFD, so that a message keeps the rest of its text.
std::string lossy_utf8_of(PyObject* str) {
  // The fast path works for any str without lone surrogates; otherwise the conversion error is
  // cleared and the string is encoded by hand below.
  if (auto text = utf8_of(str)) return std::move(*text);
  PyErr_Clear();
  std::string out;
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    // The surrogate range has no UTF-8 form, so U+D800 is written as U+FFFD, the bytes EF BF BD.
    // By the branches below, U+00E9 takes the two-byte form C3 A9.
    if (ch >= 0xD800 && ch <= 0xDFFF) ch = 0xFFFD;
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else if (ch < 0x800) {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
      out += static_cast<char>(0xE0 | (ch >> 12));
      out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (ch >> 18));
      out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

// Takes the pending exception (there always is one when a C API call failed;
// a stand-in SystemError otherwise).
py::Ref take_exception() {
  // This takes the exception and clears the error indicator, so later C API calls start clean.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) {
    py::raise(PyExc_SystemError, "adapter call failed without an exception");
    exc = PyErr_GetRaisedException();
  }
  return py::Ref::steal(exc);
}

// Any exception raised by the adapter's call becomes an I/O error, with its kind chosen by
// `py_err_to_storage_error`.
StorageError pending_as_io() {
  py::Ref exc = take_exception();
  return py_err_to_storage_error(exc.get());
}

// Used when the adapter answered but its result could not be converted: the conversion's exception
// becomes the method's wrong-type error.
StorageError pending_as_wrong_type(const std::string& scheme, std::string_view method) {
  py::Ref exc = take_exception();
  return contract_err(scheme, std::string(method), exc.get());
}

// Tests the pending exception without taking it, so the caller can still pass it on unchanged when
// it does not match.
bool pending_matches(PyObject* type) {
  PyObject* exc = PyErr_Occurred();
  return exc && PyErr_GivenExceptionMatches(exc, type);
}

// Raises TypeError "expected {what}, got {type}"; returns false.
bool wrong_result(const char* what, PyObject* got) {
  py::raise_format(PyExc_TypeError, "expected %s, got %s", what, Py_TYPE(got)->tp_name);
  return false;
}

bool to_bool(PyObject* obj, bool& out) {
  // Converts through `py::LenientBool`; on failure its own message is dropped and replaced by the
  // uniform "expected bool, got ..." TypeError.
  py::LenientBool b;
  if (!py::convert(obj, b, py::Where{"adapter", "result"})) {
    PyErr_Clear();
    return wrong_result("bool", obj);
  }
  out = b.value;
  return true;
}

bool to_u64(PyObject* obj, std::uint64_t& out) {
  // `PyNumber_Index` accepts ints and objects with `__index__` but refuses floats with a
  // TypeError. A negative int makes `PyLong_AsUnsignedLongLong` raise OverflowError, so -1 never
  // arrives as 2^64 - 1.
  py::Ref index = py::Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is also a real value (2^64 - 1), so only a pending exception marks failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Content of a read: bytes or bytearray, or a sequence of integers 0 to 255
// (never a str); false with an exception set otherwise.
bool to_bytes(PyObject* obj, Bytes& out) {
  if (PyBytes_Check(obj)) {
    out = Bytes::copy_of(std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    out = Bytes::copy_of(
        std::string_view(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj))));
    return true;
  }
  // A str is refused even though it is a sequence; anything else that is not a sequence is also
  // refused.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return wrong_result("bytes", obj);
  // A list or tuple is used as it is; any other sequence is copied into one, so `items` can be
  // read by index.
  py::Ref fast = py::Ref::steal(PySequence_Fast(obj, "expected bytes"));
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  std::string data(static_cast<std::size_t>(n), '\0');
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Booleans pass this check as ints, so True is stored as byte 1. A sequence [104, 105] gives
    // the two bytes "hi".
    if (!PyLong_Check(items[i])) return wrong_result("a byte value (int)", items[i]);
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(items[i], &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // Values that do not fit a long set `overflow` instead of raising, so 2^70 and 256 both end
    // here with the index in the message.
    if (overflow != 0 || v < 0 || v > 255) {
      py::raise_format(PyExc_TypeError, "byte value at index %zd is outside 0 to 255", i);
      return false;
    }
    data[static_cast<std::size_t>(i)] = static_cast<char>(v);
  }
  out = Bytes(std::move(data));
  return true;
}

// What one operation needs of the provider and its arguments, copied when
// the operation is created so that the caller may drop everything.
struct Call {
  // Each operation holds its own share of the adapter, so the provider may go away while the call
  // runs; `run_with_gil` drops this share under the lock.
  std::shared_ptr<const py::PyRef> adapter;
  // Chosen once in `create`; it selects both the method names (`method_name`) and the URL
  // argument's type (`url_arg`).
  bool legacy = false;
  std::string url;      // canonical text
  std::string dest;     // copy's destination, canonical text
  std::string scheme;   // the URL's scheme name, for adapter errors
  Bytes data;           // write
  bool exist_ok = false;
  std::uint64_t seconds = 0;  // signed_url's expiry
};

// Only the fields every operation needs are set here; the provider methods fill `dest`, `data`,
// `exist_ok` or `seconds` for the operations that use them.
Call make_call(const std::shared_ptr<const py::PyRef>& adapter, bool legacy, const Url& url) {
  Call c;
  c.adapter = adapter;
  c.legacy = legacy;
  c.url = url.to_str();
  c.scheme = std::string(url.scheme().name());
  return c;
}

// The attribute `name` of the adapter, called with `args`; null with the
// exception set.
template <class... A>
py::Ref call_method(const Call& c, std::string_view name, A*... args) {
  // The attribute is looked up on each call, so a missing method fails here with the lookup's
  // AttributeError.
  py::Ref attr = py::Ref::steal(PyObject_GetAttrString(c.adapter->get(), std::string(name).c_str()));
  if (!attr) return {};
  // The null first slot, together with `PY_VECTORCALL_ARGUMENTS_OFFSET`, lets the callee use the
  // slot before the arguments, for example to prepend a bound `self` without copying.
  PyObject* argv[] = {nullptr, args...};
  return py::Ref::steal(PyObject_Vectorcall(attr.get(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            nullptr));
}

// hasattr(adapter, name): 1, 0, or -1 with the exception set.
int has_method(const Call& c, const char* name) {
  // Tells a missing optional method, answered with a default, apart from an attribute lookup that
  // itself raised, which the callers report as an I/O error.
  return PyObject_HasAttrStringWithError(c.adapter->get(), name);
}

// ---- operation bodies, run on a blocking-pool thread with the lock held ----

StorageResult<Bytes> read_body(const Call& c) {
  // Every body first builds the URL argument; if that fails (for example, the legacy `zelkurl.url`
  // import fails), the operation ends as an I/O error before the adapter is called.
  py::Ref url = url_arg(c.legacy, c.url);
  if (!url) return zelk::unexpected(pending_as_io());
  // The legacy name is used when `c.legacy` is set, for example `read_binary_content_from_url`.
  py::Ref result = call_method(c, method_name(c.legacy, "read_binary"), url.get());
  if (!result) return zelk::unexpected(pending_as_io());
  Bytes out;
  // An adapter that answers with a str or an int fails here as a wrong-type error of
  // "read_binary", not as an I/O error.
  if (!to_bytes(result.get(), out)) return zelk::unexpected(pending_as_wrong_type(c.scheme, "read_binary"));
  return out;
}

StorageResult<std::string> write_body(const Call& c) {
  py::Ref url = url_arg(c.legacy, c.url);
  if (!url) return zelk::unexpected(pending_as_io());
  py::Ref data = py::Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(c.data.data()),
                                                          static_cast<Py_ssize_t>(c.data.size())));
  if (!data) return zelk::unexpected(pending_as_io());
  py::Ref result = call_method(c, method_name(c.legacy, "write_binary"), url.get(), data.get());
  if (!result) {
    // NotImplementedError means the adapter declines to write; it becomes an AdapterRefused error
    // that names "write_binary" even for a legacy adapter, carrying str(exc) as its detail.
    if (pending_matches(PyExc_NotImplementedError)) {
      py::Ref exc = take_exception();
      std::string detail;
      py::Ref text = py::Ref::steal(PyObject_Str(exc.get()));
      if (text) {
        detail = lossy_utf8_of(text.get());
      } else {
        // Reports the error raised by str(exc) as unraisable, so that it does not stay pending,
        // and keeps a readable detail.
        PyErr_WriteUnraisable(exc.get());
        const char* name = Py_TYPE(exc.get())->tp_name;
        // Only the last dotted part of the type name is kept, so "pkg.mod.Refused" gives
        // "<unprintable Refused object>".
        if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
        detail = fmt::format("<unprintable {} object>", name);
      }
      return zelk::unexpected(StorageError(StorageError::AdapterRefused{c.scheme, "write_binary", std::move(detail)}));
    }
    return zelk::unexpected(pending_as_io());
  }
  // A None result means the data was stored at the requested URL, so its canonical text is the
  // answer.
  if (result.get() == Py_None) return c.url;
  py::Ref text = py::Ref::steal(PyObject_Str(result.get()));
  // Any other result is taken through str(); if that fails or gives text without a UTF-8 form, the
  // write still counts as done at the requested URL.
  std::optional<std::string> utf8 = text ? utf8_of(text.get()) : std::nullopt;
  if (!utf8) {
    PyErr_Clear();
    return c.url;
  }
  return std::move(*utf8);
}

// Serves exists, is_dir and is_writable. These names are the same for legacy adapters, so
// `method_name` is not applied.
StorageResult<bool> bool_body(const Call& c, std::string_view method) {
  py::Ref url = url_arg(c.legacy, c.url);
  if (!url) return zelk::unexpected(pending_as_io());
  py::Ref result = call_method(c, method, url.get());
  if (!result) return zelk::unexpected(pending_as_io());
  bool out = false;
  // `to_bool` accepts whatever `py::LenientBool` accepts; anything else becomes a wrong-type error
  // that names the method.
  if (!to_bool(result.get(), out)) return zelk::unexpected(pending_as_wrong_type(c.scheme, method));
  return out;
}
StorageResult<bool> exists_body(const Call& c) { return bool_body(c, "exists"); }
StorageResult<bool> is_dir_body(const Call& c) { return bool_body(c, "is_dir"); }
StorageResult<bool> is_writable_body(const Call& c) { return bool_body(c, "is_writable"); }

// The adapter's return value is ignored; only whether the call raised matters.
StorageResult<void> unit_body(const Call& c, std::string_view method) {
  py::Ref url = url_arg(c.legacy, c.url);
  if (!url) return zelk::unexpected(pending_as_io());
  py::Ref result = call_method(c, method_name(c.legacy, method), url.get());
  if (!result) return zelk::unexpected(pending_as_io());
  return {};
}
StorageResult<void> delete_body(const Call& c) { return unit_body(c, "delete"); }
StorageResult<void> touch_body(const Call& c) { return unit_body(c, "touch"); }

// With no exception, the entry was readable but its modification time could not be a time point,
// and that text becomes the task-failure I/O error.
StorageError entry_error(EntryFailure failure, const std::string& scheme, std::string_view method) {
  if (!failure.exception) return task_failed(failure.unusable_time);
  return contract_err(scheme, std::string(method), failure.exception.get());
}

StorageResult<std::vector<DirEntry>> list_dir_body(const Call& c) {
  py::Ref url = url_arg(c.legacy, c.url);
  if (!url) return zelk::unexpected(pending_as_io());
  py::Ref result = call_method(c, "list_dir", url.get());
  if (!result) return zelk::unexpected(pending_as_io());
  // A result that cannot be iterated is a wrong-type error, whereas an exception raised while
  // iterating (below) is an I/O error.
  py::Ref iter = py::Ref::steal(PyObject_GetIter(result.get()));
  if (!iter) return zelk::unexpected(pending_as_wrong_type(c.scheme, "list_dir"));
  std::vector<DirEntry> entries;
  while (true) {
    py::Ref item = py::Ref::steal(PyIter_Next(iter.get()));
    // Without a pending error, a null from `PyIter_Next` means the iterator is exhausted; with
    // one, the adapter's iterator raised.
    if (!item) {
      if (PyErr_Occurred()) return zelk::unexpected(pending_as_io());
      break;
    }
    // The first unusable entry fails the whole listing; entries already collected are dropped.
    auto entry = extract_dir_entry(item.get());
    if (!entry) return zelk::unexpected(entry_error(std::move(entry).error(), c.scheme, "list_dir"));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

StorageResult<std::uint64_t> file_size_body(const Call& c) {
  py::Ref url = url_arg(c.legacy, c.url);
  if (!url) return zelk::unexpected(pending_as_io());
  py::Ref result = call_method(c, method_name(c.legacy, "file_size"), url.get());
  if (!result) return zelk::unexpected(pending_as_io());
  std::uint64_t size = 0;
  // Floats and negative numbers both fail `to_u64`, so a size of -1 or 3.5 becomes a wrong-type
  // error of "file_size".
  if (!to_u64(result.get(), size)) return zelk::unexpected(pending_as_wrong_type(c.scheme, "file_size"));
  return size;
}

StorageResult<DirEntry> stat_body(const Call& c) {
  py::Ref url = url_arg(c.legacy, c.url);
  if (!url) return zelk::unexpected(pending_as_io());
  py::Ref result = call_method(c, "stat", url.get());
  if (!result) return zelk::unexpected(pending_as_io());
  auto entry = extract_dir_entry(result.get());
  if (!entry) return zelk::unexpected(entry_error(std::move(entry).error(), c.scheme, "stat"));
  return std::move(*entry);
}

StorageResult<void> make_dirs_body(const Call& c) {
  py::Ref url = url_arg(c.legacy, c.url);
  if (!url) return zelk::unexpected(pending_as_io());
  // The flag is passed as the second positional argument, as a real bool.
  py::Ref result = call_method(c, "make_dirs", url.get(), c.exist_ok ? Py_True : Py_False);
  if (!result) {
    // An AttributeError counts as the adapter lacking `make_dirs`, reported as not implemented,
    // not as an I/O error.
    if (pending_matches(PyExc_AttributeError)) {
      PyErr_Clear();
      return zelk::unexpected(StorageError(StorageError::AdapterNotImplemented{c.scheme, "make_dirs"}));
    }
    return zelk::unexpected(pending_as_io());
  }
  return {};
}

StorageResult<void> copy_body(const Call& c) {
  py::Ref source = url_arg(c.legacy, c.url);
  if (!source) return zelk::unexpected(pending_as_io());
  py::Ref dest = url_arg(c.legacy, c.dest);
  if (!dest) return zelk::unexpected(pending_as_io());
  py::Ref result = call_method(c, method_name(c.legacy, "copy"), source.get(), dest.get());
  if (!result) return zelk::unexpected(pending_as_io());
  return {};
}

StorageResult<std::optional<std::string>> signed_url_body(const Call& c) {
  // The method is tested before the URL is built, so an adapter without it never pays for the
  // legacy URL construction.
  const int has = has_method(c, "generate_self_authenticated_url");
  if (has < 0) return zelk::unexpected(pending_as_io());
  // An adapter without the method answers "no signed URL" (an empty optional), not an error.
  if (has == 0) return std::optional<std::string>();
  py::Ref url = url_arg(c.legacy, c.url);
  if (!url) return zelk::unexpected(pending_as_io());
  // The caller's whole seconds are passed as a Python int, up to 2^64 - 1, with no narrowing.
  py::Ref seconds = py::Ref::steal(PyLong_FromUnsignedLongLong(c.seconds));
  if (!seconds) return zelk::unexpected(pending_as_io());
  py::Ref result = call_method(c, "generate_self_authenticated_url", url.get(), seconds.get());
  if (!result) return zelk::unexpected(pending_as_io());
  if (result.get() == Py_None) return std::optional<std::string>();
  // A wrong result here is an ordinary I/O failure, not a wrong-type error.
  if (!PyUnicode_Check(result.get())) {
    wrong_result("str or None", result.get());
    return zelk::unexpected(pending_as_io());
  }
  auto text = utf8_of(result.get());
  if (!text) return zelk::unexpected(pending_as_io());
  return std::optional<std::string>(std::move(*text));
}

StorageResult<std::string> change_token_body(const Call& c) {
  const int has = has_method(c, "change_token");
  if (has < 0) return zelk::unexpected(pending_as_io());
  // Without the method, or when it raises NotImplementedError below, a fresh token from the
  // default signal is returned.
  if (has == 0) return zelk_storage::default_signal::fresh_token();
  py::Ref url = url_arg(c.legacy, c.url);
  if (!url) return zelk::unexpected(pending_as_io());
  py::Ref result = call_method(c, "change_token", url.get());
  if (!result) {
    if (pending_matches(PyExc_NotImplementedError)) {
      PyErr_Clear();
      return zelk_storage::default_signal::fresh_token();
    }
    return zelk::unexpected(pending_as_io());
  }
  // Unlike `signed_url`, a non-str token is a wrong-type error of "change_token".
  if (!PyUnicode_Check(result.get())) {
    wrong_result("str", result.get());
    return zelk::unexpected(pending_as_wrong_type(c.scheme, "change_token"));
  }
  auto text = utf8_of(result.get());
  if (!text) return zelk::unexpected(pending_as_wrong_type(c.scheme, "change_token"));
  return std::move(*text);
}

StorageResult<void> mark_changed_body(const Call& c) {
  const int has = has_method(c, "mark_changed");
  if (has < 0) return zelk::unexpected(pending_as_io());
  // An adapter without `mark_changed` or one that raises NotImplementedError makes this a
  // successful no-op.
  if (has == 0) return {};
  py::Ref url = url_arg(c.legacy, c.url);
  if (!url) return zelk::unexpected(pending_as_io());
  py::Ref result = call_method(c, "mark_changed", url.get());
  if (!result) {
    if (pending_matches(PyExc_NotImplementedError)) {
      PyErr_Clear();
      return {};
    }
    return zelk::unexpected(pending_as_io());
  }
  return {};
}

// ---- running a body -----------------------------------------------------------

// The blocking task's own value, so that a failure of the task itself (no
// thread, a C++ exception) stays apart from the adapter's answer.
template <class T>
struct Done {
  // Wrapping the result keeps it apart from the blocking runner's own error, which `run_call`
  // checks separately.
  StorageResult<T> result;
};

template <class T>
using Body = StorageResult<T> (*)(const Call&);

// The blocking task's shelter for the unwind path: the adapter's Python code
// runs under it, and so does the freeing of what the call leaves behind (the
// adapter's exception and its traceback, results, the adapter itself when the
// call held its last reference).
template <class T>
Done<T> run_with_gil(Body<T> body, Call& call) {
  // Taking the lock fails while the interpreter finalises; the operation then fails without
  // touching the adapter.
  auto gil = py::Gil::acquire();
  if (!gil) return Done<T>{zelk::unexpected(task_failed("the Python interpreter is finalising"))};
  // Starts as a failure, so a C++ exception caught by the last handler below leaves "internal
  // error" as the result.
  Done<T> done{zelk::unexpected(task_failed("internal error"))};
  // Collects the Python objects released during the call, so that `flush` can free them before the
  // lock is given up.
  py::DropScope drops;
  try {
    done.result = body(call);
    // The adapter's exception never outlives the task.
    if (PyErr_Occurred()) PyErr_Clear();
    // Drop this operation's references to Python objects (the adapter, and a
    // written buffer that may be a caller's bytes) while the lock is held.
    call.adapter.reset();
    call.data = Bytes();
    // The references are released here while the lock is held; the lines after the handlers repeat
    // the release for the case where the body threw first.
    drops.flush();
  } catch (abi::__forced_unwind&) {
    // The adapter's Python code may give the lock up at any point; a thread
    // that takes it back while the interpreter finalises is ended by the
    // interpreter with a forced unwind. The pool's frames above must not end
    // a thread (and swallowing the unwind aborts the process), so this
    // thread sleeps until the process is gone instead.
    py::park_until_exit();
  } catch (const std::bad_alloc&) {
    // Only the out-of-memory case gets its own text; every other C++ exception keeps the initial
    // "internal error".
    done.result = zelk::unexpected(task_failed("out of memory"));
  } catch (...) {
  }
  // Runs on every path that reaches it, so neither an exception nor the adapter and buffer
  // references leave this thread after the body threw.
  if (PyErr_Occurred()) PyErr_Clear();
  call.adapter.reset();
  call.data = Bytes();
  return done;
}

template <class T>
Async<T> run_call(Body<T> body, Call call) {
  // `call` is moved into the blocking task, so the caller's copy is empty and the task owns the
  // adapter share and the buffer.
  auto done = co_await zelk_storage::exec::run_blocking(&run_with_gil<T>, body, std::move(call));
  // A failure of the runner itself (for example no thread, or a cancelled task) becomes a
  // task-failure I/O error with the runner's error text.
  if (!done) co_return StorageResult<T>(zelk::unexpected(task_failed(done.error().to_string())));
  co_return std::move(done->result);
}

}  // namespace

// ---- conversions -----------------------------------------------------------------

std::string_view method_name(bool legacy, std::string_view name) noexcept {
  // For example, (true, "read_binary") gives "read_binary_content_from_url", while (true,
  // "exists") and (false, "copy") keep their names.
  if (!legacy) return name;
  if (name == "copy") return "copy_url";
  if (name == "delete") return "delete_url";
  if (name == "file_size") return "get_file_size";
  if (name == "read_binary") return "read_binary_content_from_url";
  if (name == "write_binary") return "write_binary_content_to_url";
  return name;
}

py::Ref url_arg(bool legacy, std::string_view text) {
  if (!legacy) return py::Ref::steal(py::str(text));
  // The import runs on each call; Python's module cache makes repeated imports a lookup rather
  // than a reload.
  py::Ref module = py::Ref::steal(PyImport_ImportModule("zelkurl.url"));
  if (!module) return {};
  py::Ref cls = py::Ref::steal(PyObject_GetAttrString(module.get(), "Url"));
  if (!cls) return {};
  py::Ref arg = py::Ref::steal(py::str(text));
  if (!arg) return {};
  return py::Ref::steal(PyObject_CallOneArg(cls.get(), arg.get()));
}

std::string exception_text(PyObject* exc) {
  std::string name;
  // The qualified name includes enclosing classes, for example "Outer.Error". If it cannot be read
  // as UTF-8, the C-level `tp_name` is used instead.
  py::Ref qualname = py::Ref::steal(PyType_GetQualName(Py_TYPE(exc)));
  std::optional<std::string> q = qualname ? utf8_of(qualname.get()) : std::nullopt;
  if (q) {
    name = std::move(*q);
  } else {
    PyErr_Clear();
    name = Py_TYPE(exc)->tp_name;
  }
  py::Ref text = py::Ref::steal(PyObject_Str(exc));
  if (!text) {
    PyErr_Clear();
    // The message still names the type, so a failure inside __str__ does not hide which exception
    // it was.
    return name + ": <exception str() failed>";
  }
  return name + ": " + lossy_utf8_of(text.get());
}

StorageError py_err_to_storage_error(PyObject* exc) {
  using zelk_storage::IoErrorKind;
  IoErrorKind kind = IoErrorKind::Other;
  // The checks match subclasses too, so an adapter's own subclass of FileNotFoundError still maps
  // to NotFound; every other exception is Other.
  if (PyErr_GivenExceptionMatches(exc, PyExc_FileNotFoundError)) {
    kind = IoErrorKind::NotFound;
  } else if (PyErr_GivenExceptionMatches(exc, PyExc_PermissionError)) {
    kind = IoErrorKind::PermissionDenied;
  }
  return StorageError::io(kind, exception_text(exc));
}

StorageError contract_err(std::string scheme, std::string method, PyObject* exc) {
  return StorageError::AdapterWrongType{std::move(scheme), std::move(method), exception_text(exc)};
}

zelk::Result<std::optional<zelk_storage::adapter::Time>, std::string> extract_mtime(PyObject* obj) {
  using Out = std::optional<zelk_storage::adapter::Time>;
  std::optional<double> seconds;
  // A missing attribute, a None value or a lookup error all fall through to the datetime path; the
  // pending error is cleared below.
  if (py::Ref secs = py::Ref::steal(PyObject_GetAttrString(obj, "mtime_secs")); secs && secs.get() != Py_None) {
    // Only numbers: float() of a str would parse it, which is not wanted here.
    PyNumberMethods* nb = Py_TYPE(secs.get())->tp_as_number;
    // Ints qualify through `nb_index`, so 5 gives 5.0. A str has neither slot and is skipped, not
    // parsed.
    if (nb && (nb->nb_float || nb->nb_index)) {
      const double v = PyFloat_AsDouble(secs.get());
      if (!(v == -1.0 && PyErr_Occurred())) seconds = v;
    }
  }
  // Clears any error from the lookup or conversion, because a missing or unusable `mtime_secs` is
  // not a failure.
  PyErr_Clear();
  if (!seconds) {
    // The fallback is best effort: a missing method, a failing `timestamp()` or a non-number all
    // leave the time unset.
    py::Ref dt = py::Ref::steal(PyObject_CallMethod(obj, "mtime_datetime", nullptr));
    py::Ref ts = dt ? py::Ref::steal(PyObject_CallMethod(dt.get(), "timestamp", nullptr)) : py::Ref();
    if (ts) {
      const double v = PyFloat_AsDouble(ts.get());
      if (!(v == -1.0 && PyErr_Occurred())) seconds = v;
    }
    PyErr_Clear();
  }
  // No usable source means no modification time, which is a success, not an error.
  if (!seconds) return Out();
  // Only here can the function fail, when `time_from_seconds` refuses the number; its text becomes
  // the error.
  auto time = dir_entry::time_from_seconds(*seconds);
  if (!time) return zelk::unexpected(std::move(time).error());
  return Out(*time);
}

zelk::Result<DirEntry, EntryFailure> extract_dir_entry(PyObject* obj) {
  auto fail = [] { return zelk::unexpected(EntryFailure{take_exception(), {}}); };
  // A native entry is converted directly. Its only failure is a text error, so the failure carries
  // no exception.
  if (const dir_entry::PyDirEntry* native = dir_entry::as_dir_entry(obj)) {
    auto entry = native->to_storage();
    // The text error goes into `unusable_time`, and `entry_error` then reports it as a task
    // failure.
    if (!entry) return zelk::unexpected(EntryFailure{py::Ref(), std::move(entry).error()});
    return std::move(*entry);
  }
  DirEntry entry;
  // Both attributes are required and must be str; the first one that is missing or not text ends
  // the extraction with its exception.
  for (auto [attr, field] : {std::pair{"name", &entry.name}, std::pair{"path", &entry.path}}) {
    py::Ref value = py::Ref::steal(PyObject_GetAttrString(obj, attr));
    if (!value) return fail();
    if (!PyUnicode_Check(value.get())) {
      py::raise_format(PyExc_TypeError, "entry attribute '%s' must be str, not %s", attr,
                       Py_TYPE(value.get())->tp_name);
      return fail();
    }
    auto text = utf8_of(value.get());
    if (!text) return fail();
    *field = std::move(*text);
  }
  // `is_dir` is called as a method, not read as an attribute, and its result must convert through
  // `to_bool`.
  py::Ref is_dir = py::Ref::steal(PyObject_CallMethod(obj, "is_dir", nullptr));
  if (!is_dir) return fail();
  if (!to_bool(is_dir.get(), entry.is_dir)) return fail();
  // Size is best effort: a negative, float or failing value leaves `entry.size` unset, and its
  // error is cleared below.
  if (py::Ref size = py::Ref::steal(PyObject_GetAttrString(obj, "size")); size && size.get() != Py_None) {
    std::uint64_t value = 0;
    if (to_u64(size.get(), value)) entry.size = value;
  }
  PyErr_Clear();
  auto mtime = extract_mtime(obj);
  // An unusable modification time fails the entry even though every required field was read.
  if (!mtime) return zelk::unexpected(EntryFailure{py::Ref(), std::move(mtime).error()});
  entry.mtime = *mtime;
  return entry;
}

// ---- the provider ------------------------------------------------------------------

std::shared_ptr<PythonAdapterProvider> PythonAdapterProvider::create(PyObject* adapter) {
  // The presence of this legacy method name alone decides `legacy_` for the provider's whole
  // lifetime.
  const int has = PyObject_HasAttrStringWithError(adapter, "read_binary_content_from_url");
  // A raising attribute test is cleared and, because `has` is then -1, counts as not legacy.
  if (has < 0) PyErr_Clear();
  auto ref = std::make_shared<const py::PyRef>(py::PyRef::borrow(adapter));
  // `Token` is private, so only `create` can supply it to the public constructor that
  // `make_shared` needs.
  return std::make_shared<PythonAdapterProvider>(Token{}, std::move(ref), has == 1);
}

Async<Bytes> PythonAdapterProvider::read(const Url& url) {
  return run_call<Bytes>(&read_body, make_call(adapter_, legacy_, url));
}

Async<std::string> PythonAdapterProvider::write(const Url& url, Bytes data) {
  // Each operation gets its own `Call`, so concurrent operations on one provider share only the
  // adapter reference.
  Call c = make_call(adapter_, legacy_, url);
  // Shares the caller's buffer (it never changes); the adapter gets its own
  // bytes object, made under the lock.
  c.data = std::move(data);
  return run_call<std::string>(&write_body, std::move(c));
}

Async<bool> PythonAdapterProvider::exists(const Url& url) {
  return run_call<bool>(&exists_body, make_call(adapter_, legacy_, url));
}

Async<void> PythonAdapterProvider::delete_(const Url& url) {
  return run_call<void>(&delete_body, make_call(adapter_, legacy_, url));
}

Async<std::vector<DirEntry>> PythonAdapterProvider::list_dir(const Url& url) {
  return run_call<std::vector<DirEntry>>(&list_dir_body, make_call(adapter_, legacy_, url));
}

Async<std::uint64_t> PythonAdapterProvider::file_size(const Url& url) {
  return run_call<std::uint64_t>(&file_size_body, make_call(adapter_, legacy_, url));
}

Async<DirEntry> PythonAdapterProvider::stat(const Url& url) {
  return run_call<DirEntry>(&stat_body, make_call(adapter_, legacy_, url));
}

Async<bool> PythonAdapterProvider::is_dir(const Url& url) {
  return run_call<bool>(&is_dir_body, make_call(adapter_, legacy_, url));
}

Async<void> PythonAdapterProvider::make_dirs(const Url& url, bool exist_ok) {
  Call c = make_call(adapter_, legacy_, url);
  c.exist_ok = exist_ok;
  return run_call<void>(&make_dirs_body, std::move(c));
}

Async<void> PythonAdapterProvider::copy(const Url& source, const Url& destination) {
  Call c = make_call(adapter_, legacy_, source);
  c.dest = destination.to_str();
  return run_call<void>(&copy_body, std::move(c));
}

Async<void> PythonAdapterProvider::touch(const Url& url) {
  return run_call<void>(&touch_body, make_call(adapter_, legacy_, url));
}

Async<bool> PythonAdapterProvider::is_writable(const Url& url) {
  return run_call<bool>(&is_writable_body, make_call(adapter_, legacy_, url));
}

Async<std::optional<std::string>> PythonAdapterProvider::signed_url(const Url& url,
                                                                    std::chrono::nanoseconds expiry) {
  // `duration_cast` truncates toward zero, so 1.9 s gives 1 and -0.5 s gives 0.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(expiry).count();
  // Negative expiries are clamped to 0 seconds before they reach the adapter; -5 s becomes 0.
  return signed_url_seconds(url, whole < 0 ? 0 : static_cast<std::uint64_t>(whole));
}

Async<std::optional<std::string>> PythonAdapterProvider::signed_url_seconds(const Url& url, std::uint64_t seconds) {
  Call c = make_call(adapter_, legacy_, url);
  c.seconds = seconds;
  return run_call<std::optional<std::string>>(&signed_url_body, std::move(c));
}

Async<std::string> PythonAdapterProvider::change_token(const Url& url) {
  return run_call<std::string>(&change_token_body, make_call(adapter_, legacy_, url));
}

Async<void> PythonAdapterProvider::mark_changed(const Url& url) {
  return run_call<void>(&mark_changed_body, make_call(adapter_, legacy_, url));
}

}  // namespace zelk_native::io_provider
