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
#include "zelk_storage/local_location.hpp"
#include "zelk_storage/op_stats.hpp"
#include "zelk_storage/registry.hpp"
#include "zelk_url/url.hpp"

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
// refusal (zelk_storage::refuse_location_text) of a text the stores would
// read as another object (a query on a local or cloud location, a NUL byte
// in a local path), raised as ValueError before anything is resolved,
// counted or touched. Nullopt with the exception set.
std::optional<std::string> resolve_url(const UrlAdapterRegistry& registry, const std::string& url,
                                       std::string_view op);

// Where a call that changes something, or asks whether it may, acts: its
// resolved text made one location at the call (zelk_storage::locate), which
// the static-scope check, the writability cache and the provider all take.
// Nullopt with ValueError set when the text cannot be made one (the empty
// path, a relative path whose working directory is gone).
std::optional<zelk_storage::Location> locate(const std::string& resolved, std::string_view op);

// The provider-table key of a URL text: the text before the first "://",
// ASCII-lower-cased, else the scheme name that URL parsing finds
// ("file", "relative", "alias").
std::string scheme_key(std::string_view url);
// The same for a text whose parse is at hand.
std::string scheme_key(std::string_view url, const zelk_url::Url& parsed);

// The provider serving `scheme_key` (the key of the URL text `url`) in the
// process-wide table; null with ValueError "no URL adapter registered for
// scheme: {scheme_key}" set when none serves it, followed by "; alias not
// registered: <NAME>" when `url` still begins with an alias token. Needs the
// interpreter lock (only to raise).
std::shared_ptr<zelk_io::ObjectProvider> resolve(std::string_view scheme_key, std::string_view url);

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

// ---- payloads read into Python `bytes` ------------------------------------
//
// A large payload becomes the caller's `bytes` without a copy on the thread
// that delivers it: a local read, and a cloud or HTTP read whose answer
// announces a length of 1 MiB or more, fills a `bytes` object made for its size
// (`bytes_buffer`), and any other payload is copied into one off the event
// loop (`as_bytes_object`). Until it is handed out such an object is reachable
// from nowhere but its `Bytes` owner, so filling it needs no interpreter lock;
// afterwards nothing writes to it.

// Payloads from this size on get their own `bytes` object; smaller ones are
// copied where they are delivered, which costs less than taking the lock on
// a runtime thread.
inline constexpr std::size_t kBytesObjectFrom = 64 * 1024;

// A `ReadBufferFn`: an uninitialised `bytes` object of `size` bytes, made
// with the interpreter lock taken for that moment only. Declines sizes below
// `kBytesObjectFrom` and when Python can no longer be entered. Any thread.
zelk_storage::ReadBuffer bytes_buffer(std::size_t size);

// Without the interpreter lock, on any thread: `data` as the content of a
// `bytes` object (copied into one made by `bytes_buffer`, unless it already
// is one or is small).
zelk_storage::Bytes as_bytes_object(zelk_storage::Bytes data);

// With the lock: the `bytes` object for `data`, without a copy when `data`
// is a whole object made by `bytes_buffer`. A new reference, or null with an
// exception.
PyObject* bytes_object(zelk_storage::Bytes data);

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
