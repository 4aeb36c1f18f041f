// The Python class `UrlAdapterRegistry`: the I/O API by URL, blocking and
// awaitable, plus adapter registration and statistics.
//
// The blocking methods and the administration methods live in
// url_adapter_registry.cpp; the awaitable methods in
// url_adapter_registry_async.cpp. Both halves share the URL steps declared
// here (`resolve_aliases`, `scheme_key`, `resolve`), the object layout and the
// zero-copy write payload.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "py/py.hpp"
#include "zelk_aliases/registry.hpp"
#include "zelk_io/provider.hpp"
#include "zelk_storage/bytes.hpp"
#include "zelk_storage/op_stats.hpp"
#include "zelk_storage/registry.hpp"

namespace zelk_native::url_adapter_registry {

// The value inside a Python `UrlAdapterRegistry` (PyUrlAdapterRegistry).
// Immutable after construction, so any number of threads may use one
// instance at once. Everything else the class works on (provider table,
// adapter counters) is process-wide.
struct UrlAdapterRegistry {
  // The storage back end current when the instance was made. Only
  // `is_writable` (its writability cache), `reset_cloud_cache`, `stats` and
  // the awaitables other than the write use it; the blocking operations go
  // through the provider table, whose native provider follows the current
  // runtime state.
  std::shared_ptr<zelk_storage::registry::StorageRegistry> storage;
  std::shared_ptr<zelk_aliases::AliasRegistry> aliases;
};

// The instance's value; `self` must be a `UrlAdapterRegistry` (the `self` of
// its own methods). Null with an exception set on misuse.
UrlAdapterRegistry* registry_of(PyObject* self) noexcept;

// ---- URL steps shared by the blocking and the awaitable road --------------

// The URL with a leading alias token expanded; `url` exactly as given when
// there is nothing to expand or the expansion fails. Never raises.
std::string resolve_aliases(const UrlAdapterRegistry& registry, const std::string& url);

// The step every URL of every operation goes through, blocking and
// awaitable, source and destination alike: `resolve_aliases`, then the
// refusal of a local path that the file system would read as another one (a
// NUL byte, a query), raised as ValueError before anything is resolved,
// counted or touched. Nullopt with the exception set.
std::optional<std::string> resolve_url(const UrlAdapterRegistry& registry, const std::string& url,
                                       std::string_view op);

// The provider-table key of a URL text: the text before the first "://",
// ASCII-lower-cased, else the scheme name that URL parsing finds
// ("file", "relative", "alias").
std::string scheme_key(std::string_view url);

// The provider serving `scheme_key` in the process-wide table; null with
// ValueError "no URL adapter registered for scheme: {scheme_key}" set when
// none serves it. Needs the interpreter lock (only to raise).
std::shared_ptr<zelk_io::ObjectProvider> resolve(std::string_view scheme_key);

// True when `provider` wraps a Python adapter object.
bool is_python_adapter(zelk_io::ObjectProvider& provider) noexcept;

// Counts one operation of a Python adapter's provider under `scheme_key`
// (PY_OP_STATS).
void count_adapter_op(std::string_view scheme_key, zelk_storage::OpKind kind);

// ---- zero-copy write payload ----------------------------------------------

// Owns a strong reference to a caller's `bytes` object. Python `bytes` never
// change, so the buffer can be read without the interpreter lock for as long
// as the payload lives. The last holder may drop it on any thread: the
// reference is released at once when that thread holds the interpreter lock
// and queued for the next holder of the lock otherwise.
class PyBytesPayload {
 public:
  // `bytes` must be a bytes object (or of a subclass); needs the lock.
  explicit PyBytesPayload(PyObject* bytes) noexcept : obj_(py::PyRef::borrow(bytes)) {}
  std::string_view view() const noexcept {
    return {PyBytes_AS_STRING(obj_.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(obj_.get()))};
  }

 private:
  py::PyRef obj_;
};

// A shared byte buffer over the caller's `bytes` object, without copying.
// Needs the interpreter lock; `bytes` must be a bytes object.
zelk_storage::Bytes bytes_payload(PyObject* bytes);

// ---- awaitable methods (url_adapter_registry_async.cpp) -------------------
// Method-table entries of the class, METH_FASTCALL | METH_KEYWORDS. Their
// docstrings sit in the method table (url_adapter_registry.cpp).

PyObject* read_binary_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* write_binary_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* exists_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* is_writable_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* stat_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* delete_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* copy_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* list_dir_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* generate_self_authenticated_url_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames);

// ---- module registration ----------------------------------------------------

// Adds the class `UrlAdapterRegistry`.
py::Status register_in(PyObject* module);

}  // namespace zelk_native::url_adapter_registry
