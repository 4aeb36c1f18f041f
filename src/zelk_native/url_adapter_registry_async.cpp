// The awaitable methods of `UrlAdapterRegistry`.
//
// The call step runs on the caller's thread with the interpreter lock held
// and does no I/O: it converts the arguments, resolves aliases, applies the
// static-scope rule, checks the provider, parses the URLs and hands one task
// to the shared runtime. Every failure found there is raised by the call
// itself; failures of the operation are raised by awaiting.
//
// Apart from the write, operations run directly on the storage back end that
// the instance took at construction, and only for schemes whose provider is
// the native one: an adapter call would need a blocking-pool thread and the
// interpreter lock, which the awaitable road is meant to stay clear of.
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dir_entry.hpp"
#include "errors.hpp"
#include "runtime.hpp"
#include "url_adapter_registry.hpp"
#include "zelk_storage/scopes.hpp"
#include "zelk_url/url.hpp"

namespace zelk_native::url_adapter_registry {

namespace {

using zelk_native_core::AsyncHandles;
using zelk_native_core::Outcome;
using zelk_storage::StorageError;
using zelk_storage::registry::StorageRegistry;
using zelk_url::Url;

template <class V>
using StorageResult = zelk::Result<V, StorageError>;

template <class V>
using Task = asio::awaitable<Outcome<StorageResult<V>>>;

constexpr const char* kAdapterScheme =
    "_async variants are only implemented for native schemes; route custom-adapter schemes through the sync "
    "path";

// What the messages of one operation need.
struct Labels {
  std::string scheme;    // scheme key, for storage errors
  const char* op;        // the blocking twin's name, for storage errors
  const char* short_op;  // for the time-limit message
  std::string url;       // alias-resolved URL (or "{source} -> {dest}")
};

// A negative, NaN, infinite or too large limit never reaches the runtime.
bool check_timeout(const std::optional<double>& timeout) {
  if (!timeout || zelk_native_core::timeout_duration(*timeout)) return true;
  py::raise_fmt(PyExc_ValueError, "timeout must be a number of seconds from 0 to below 2^64, got {}", *timeout);
  return false;
}

// The static-scope rule of a write: refused into a static scope, and with
// `reach` (a delete, a copy's destination) also above one. `at` is the
// location pinned at the call.
bool refuse_static(const char* op, const std::string& url, const zelk_storage::LocationKey& at, bool reach = false) {
  auto refusal = reach ? zelk_storage::scopes::reject_if_reaches_static(op, url, at)
                       : zelk_storage::scopes::reject_if_static(op, url, at);
  if (!refusal) return true;
  if (PyObject* exc = errors::static_scope_write_to_py(std::move(*refusal))) PyErr_SetRaisedException(exc);
  return false;
}

// Passes when the native provider serves the key of the URL text `url`.
bool require_native(const std::string& key, const std::string& url) {
  auto provider = resolve(key, url);
  if (!provider) return false;
  if (is_python_adapter(*provider)) {
    py::raise(PyExc_NotImplementedError, kAdapterScheme);
    return false;
  }
  return true;
}

// ---- tasks (the storage back end or the provider is held by the frame) -----

template <class V, auto Method, class... A>
Task<V> storage_task(std::shared_ptr<StorageRegistry> storage, A... args) {
  StorageResult<V> r = co_await ((*storage).*Method)(std::move(args)...);
  co_return Outcome<StorageResult<V>>(std::move(r));
}

// A large payload is made the `bytes` object the caller gets here, on a
// runtime thread, so that the loop thread only hands it over.
Task<zelk_storage::Bytes> read_task(std::shared_ptr<StorageRegistry> storage, Url url) {
  StorageResult<zelk_storage::Bytes> r = co_await storage->read(std::move(url), &bytes_buffer);
  if (r) r = as_bytes_object(std::move(*r));
  co_return Outcome<StorageResult<zelk_storage::Bytes>>(std::move(r));
}

Task<bool> is_writable_task(std::shared_ptr<StorageRegistry> storage, Url url) {
  const bool writable = co_await storage->is_writable(std::move(url));
  co_return Outcome<StorageResult<bool>>(StorageResult<bool>(writable));
}

Task<std::string> write_task(std::shared_ptr<zelk_io::ObjectProvider> provider, Url url, zelk_storage::Bytes data) {
  StorageResult<std::string> r = co_await provider->write(url, std::move(data));
  co_return Outcome<StorageResult<std::string>>(std::move(r));
}

// Runs `task` under the time limit and the shutdown token and returns the
// asyncio future it completes; `to_py` builds the value under the lock.
template <class V, class ToPy>
PyObject* spawn(const AsyncHandles& handles, Task<V> task, Labels labels, std::optional<double> timeout,
                ToPy to_py) {
  auto timed = zelk_native_core::with_timeout<StorageResult<V>>(std::move(task), timeout, labels.short_op,
                                                                labels.url);
  auto run = zelk_native_core::run_cancellable<StorageResult<V>>(handles.shutdown, handles.tracker,
                                                                  std::move(timed));
  auto convert = [scheme = std::move(labels.scheme), op = labels.op, to_py](StorageResult<V>&& result) -> PyObject* {
    if (!result) {
      if (PyObject* exc = errors::storage_err_to_py(std::move(result).error(), scheme, op)) {
        PyErr_SetRaisedException(exc);
      }
      return nullptr;
    }
    if constexpr (std::is_void_v<V>) {
      Py_RETURN_NONE;
    } else {
      return to_py(std::move(*result));
    }
  };
  return runtime::future_into_py<StorageResult<V>>(std::move(run), std::move(convert));
}

struct NoValue {
  PyObject* operator()() const { Py_RETURN_NONE; }
};

PyObject* bytes_to_py(zelk_storage::Bytes&& data) { return bytes_object(std::move(data)); }
PyObject* bool_to_py(bool&& value) { return PyBool_FromLong(value); }
PyObject* text_to_py(std::string&& text) { return py::str(text); }
PyObject* entry_to_py(zelk_storage::adapter::DirEntry&& entry) { return dir_entry::from_storage(entry); }
PyObject* entries_to_py(std::vector<zelk_storage::adapter::DirEntry>&& entries) {
  return dir_entry::list_from_storage(entries);
}
PyObject* optional_text_to_py(std::optional<std::string>&& text) {
  if (!text) Py_RETURN_NONE;
  return py::str(*text);
}

// An asyncio future on the running loop, already resolved to `value`.
PyObject* resolved_future(PyObject* value) {
  py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  py::Ref loop = py::Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  py::Ref future = py::Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  py::Ref done = py::Ref::steal(PyObject_CallMethod(future.get(), "set_result", "O", value));
  if (!done) return nullptr;
  return future.release();
}

// The answer of an operation for a local URL, computed on the calling thread.
template <class V>
using NowFn = std::optional<StorageResult<V>> (*)(StorageRegistry&, const Url&);

bool is_local(const Url& url) noexcept {
  return url.scheme().kind() == zelk_url::Scheme::File || url.scheme().kind() == zelk_url::Scheme::Relative;
}

// Runs `now` for a local URL as one blocking-pool job whose thread delivers
// the outcome (`runtime::future_from_job`).
template <class V, class ToPy>
PyObject* spawn_job(const AsyncHandles& handles, std::shared_ptr<StorageRegistry> storage, Url url, NowFn<V> now,
                    Labels labels, ToPy to_py) {
  auto convert = [scheme = std::move(labels.scheme), op = labels.op, to_py](StorageResult<V>&& result) -> PyObject* {
    if (!result) {
      if (PyObject* exc = errors::storage_err_to_py(std::move(result).error(), scheme, op)) {
        PyErr_SetRaisedException(exc);
      }
      return nullptr;
    }
    return to_py(std::move(*result));
  };
  auto work = [storage = std::move(storage), url = std::move(url), now]() -> Outcome<StorageResult<V>> {
    return Outcome<StorageResult<V>>(*now(*storage, url));
  };
  auto failed = [] {
    return Outcome<StorageResult<V>>(StorageResult<V>(zelk::unexpected(StorageError::background_task_failed())));
  };
  return runtime::future_from_job<StorageResult<V>>(handles, std::move(work), failed, std::move(convert));
}

// The common shape of the single-URL operations on the storage back end:
// aliases, the optional static refusal (which pins the location the task
// then works on), native check, parse, runtime, task. With `now` and no time
// limit, a local URL takes the blocking-pool job instead of the task.
template <class V, class ToPy>
PyObject* single_url_task(PyObject* self, const std::string& url, std::optional<double> timeout,
                          const char* refuse_as, const char* op, const char* short_op, ToPy to_py,
                          Task<V> (*make_task)(std::shared_ptr<StorageRegistry>, Url), NowFn<V> now = nullptr) {
  UrlAdapterRegistry* registry = registry_of(self);
  if (!registry) return nullptr;
  if (!check_timeout(timeout)) return nullptr;
  auto checked = resolve_url(*registry, url, op);
  if (!checked) return nullptr;
  std::string resolved = std::move(*checked);
  std::optional<zelk_storage::Location> pinned;
  if (refuse_as) {
    pinned = locate(resolved, op);
    if (!pinned || !refuse_static(refuse_as, resolved, pinned->key, true)) return nullptr;
  }
  std::string key = scheme_key(resolved);
  if (!require_native(key, resolved)) return nullptr;
  Url parsed = pinned ? std::move(pinned->url) : Url::parse(resolved);
  auto handles = runtime::enter_async();
  if (!handles) return nullptr;
  if constexpr (!std::is_void_v<V>) {
    if (now && !timeout && is_local(parsed)) {
      return spawn_job<V>(*handles, registry->storage, std::move(parsed), now,
                          Labels{std::move(key), op, short_op, std::move(resolved)}, to_py);
    }
  }
  return spawn<V>(*handles, make_task(registry->storage, std::move(parsed)),
                  Labels{std::move(key), op, short_op, std::move(resolved)}, timeout, to_py);
}

template <class V, auto Method, class ToPy>
PyObject* single_url_op(PyObject* self, const std::string& url, std::optional<double> timeout,
                        const char* refuse_as, const char* op, const char* short_op, ToPy to_py,
                        NowFn<V> now = nullptr) {
  return single_url_task<V>(self, url, timeout, refuse_as, op, short_op, to_py, &storage_task<V, Method, Url>, now);
}

std::optional<StorageResult<zelk_storage::Bytes>> read_now(StorageRegistry& s, const Url& u) {
  return s.read_now(u, &bytes_buffer);
}
std::optional<StorageResult<bool>> exists_now(StorageRegistry& s, const Url& u) {
  if (auto known = s.exists_now(u)) return StorageResult<bool>(*known);
  return std::nullopt;
}
std::optional<StorageResult<zelk_storage::adapter::DirEntry>> stat_now(StorageRegistry& s, const Url& u) {
  return s.stat_now(u);
}

}  // namespace

PyObject* read_binary_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("read_binary_async", py::arg("url"), py::opt("timeout"));
  std::string url;
  std::optional<double> timeout;
  if (!sig.parse(args, nargs, kwnames, url, timeout)) return nullptr;
  return single_url_task<zelk_storage::Bytes>(self, url, timeout, nullptr, "read_binary", "read", &bytes_to_py,
                                              &read_task, &read_now);
}

PyObject* exists_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("exists_async", py::arg("url"), py::opt("timeout"));
  std::string url;
  std::optional<double> timeout;
  if (!sig.parse(args, nargs, kwnames, url, timeout)) return nullptr;
  return single_url_op<bool, &StorageRegistry::exists>(self, url, timeout, nullptr, "exists", "exists",
                                                       &bool_to_py, &exists_now);
}

PyObject* stat_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("stat_async", py::arg("url"), py::opt("timeout"));
  std::string url;
  std::optional<double> timeout;
  if (!sig.parse(args, nargs, kwnames, url, timeout)) return nullptr;
  return single_url_op<zelk_storage::adapter::DirEntry, &StorageRegistry::stat>(self, url, timeout, nullptr, "stat",
                                                                                "stat", &entry_to_py, &stat_now);
}

PyObject* list_dir_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("list_dir_async", py::arg("url"), py::opt("timeout"));
  std::string url;
  std::optional<double> timeout;
  if (!sig.parse(args, nargs, kwnames, url, timeout)) return nullptr;
  return single_url_op<std::vector<zelk_storage::adapter::DirEntry>, &StorageRegistry::list_dir>(
      self, url, timeout, nullptr, "list_dir", "list_dir", &entries_to_py);
}

PyObject* delete_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("delete_async", py::arg("url"), py::opt("timeout"));
  std::string url;
  std::optional<double> timeout;
  if (!sig.parse(args, nargs, kwnames, url, timeout)) return nullptr;
  return single_url_op<void, &StorageRegistry::delete_>(self, url, timeout, "delete", "delete", "delete",
                                                        NoValue{});
}

PyObject* is_writable_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("is_writable_async", py::arg("url"), py::opt("timeout"));
  std::string url;
  std::optional<double> timeout;
  if (!sig.parse(args, nargs, kwnames, url, timeout)) return nullptr;
  UrlAdapterRegistry* registry = registry_of(self);
  if (!registry) return nullptr;
  if (!check_timeout(timeout)) return nullptr;
  auto checked = resolve_url(*registry, url, "is_writable");
  if (!checked) return nullptr;
  std::string resolved = std::move(*checked);
  auto pinned = locate(resolved, "is_writable");
  if (!pinned) return nullptr;
  // Nothing written into a static scope is ever picked up, so it is never
  // writable; answered without the runtime or the provider table.
  if (zelk_storage::scopes::holding_write(pinned->key)) return resolved_future(Py_False);
  // The runtime comes first here, so its failure is reported ahead of a
  // scheme error.
  auto handles = runtime::enter_async();
  if (!handles) return nullptr;
  std::string key = scheme_key(resolved);
  if (!require_native(key, resolved)) return nullptr;
  Url parsed = std::move(pinned->url);
  return spawn<bool>(*handles, is_writable_task(registry->storage, std::move(parsed)),
                     Labels{std::move(key), "is_writable", "is_writable", std::move(resolved)}, timeout,
                     &bool_to_py);
}

PyObject* write_binary_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("write_binary_async", py::arg("url"), py::arg("data"), py::opt("timeout"));
  std::string url;
  py::Bytes data;
  std::optional<double> timeout;
  if (!sig.parse(args, nargs, kwnames, url, data, timeout)) return nullptr;
  UrlAdapterRegistry* registry = registry_of(self);
  if (!registry) return nullptr;
  if (!check_timeout(timeout)) return nullptr;
  auto checked = resolve_url(*registry, url, "write_binary");
  if (!checked) return nullptr;
  std::string resolved = std::move(*checked);
  auto pinned = locate(resolved, "write_binary");
  if (!pinned || !refuse_static("write_binary", resolved, pinned->key)) return nullptr;
  std::string key = scheme_key(resolved);
  // The write goes through whichever provider serves the scheme, adapters
  // included; the provider is kept, so a later registration does not change
  // a pending write.
  auto provider = resolve(key, resolved);
  if (!provider) return nullptr;
  if (is_python_adapter(*provider)) count_adapter_op(key, zelk_storage::OpKind::Write);
  Url parsed = std::move(pinned->url);
  zelk_storage::Bytes payload = bytes_payload(data.obj);
  auto handles = runtime::enter_async();
  if (!handles) return nullptr;
  return spawn<std::string>(*handles, write_task(std::move(provider), std::move(parsed), std::move(payload)),
                            Labels{std::move(key), "write_binary", "write", std::move(resolved)}, timeout,
                            &text_to_py);
}

PyObject* copy_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("copy_async", py::arg("source"), py::arg("dest"), py::opt("timeout"));
  std::string source, dest;
  std::optional<double> timeout;
  if (!sig.parse(args, nargs, kwnames, source, dest, timeout)) return nullptr;
  UrlAdapterRegistry* registry = registry_of(self);
  if (!registry) return nullptr;
  if (!check_timeout(timeout)) return nullptr;
  auto checked_source = resolve_url(*registry, source, "copy");
  if (!checked_source) return nullptr;
  auto checked_dest = resolve_url(*registry, dest, "copy");
  if (!checked_dest) return nullptr;
  std::string resolved_source = std::move(*checked_source);
  std::string resolved_dest = std::move(*checked_dest);
  // Both ends are taken where they lie at the call.
  auto dest_pinned = locate(resolved_dest, "copy");
  if (!dest_pinned || !refuse_static("copy", resolved_dest, dest_pinned->key, true)) return nullptr;
  // Only the source's scheme picks the road; the back end writes the
  // destination whatever serves its scheme in the provider table.
  std::string key = scheme_key(resolved_source);
  if (!require_native(key, resolved_source)) return nullptr;
  auto source_pinned = locate(resolved_source, "copy");
  if (!source_pinned) return nullptr;
  Url parsed_source = std::move(source_pinned->url);
  Url parsed_dest = std::move(dest_pinned->url);
  std::string label = resolved_source + " -> " + resolved_dest;
  auto handles = runtime::enter_async();
  if (!handles) return nullptr;
  return spawn<void>(*handles,
                     storage_task<void, &StorageRegistry::copy, Url, Url>(registry->storage, std::move(parsed_source),
                                                                          std::move(parsed_dest)),
                     Labels{std::move(key), "copy", "copy", std::move(label)}, timeout, NoValue{});
}

PyObject* generate_self_authenticated_url_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  static constexpr auto sig = py::signature("generate_self_authenticated_url_async", py::arg("url"),
                                            py::arg("expiration_seconds"));
  std::string url;
  std::uint64_t expiration_seconds = 0;
  if (!sig.parse(args, nargs, kwnames, url, expiration_seconds)) return nullptr;
  UrlAdapterRegistry* registry = registry_of(self);
  if (!registry) return nullptr;
  auto checked = resolve_url(*registry, url, "generate_self_authenticated_url");
  if (!checked) return nullptr;
  std::string resolved = std::move(*checked);
  std::string key = scheme_key(resolved);
  if (!require_native(key, resolved)) return nullptr;
  Url parsed = Url::parse(resolved);
  // Expiries beyond what a nanosecond count holds (about 292 years) are
  // clamped; no signer accepts anything near that long.
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  const std::chrono::nanoseconds expiry =
      expiration_seconds > kMaxSeconds ? std::chrono::nanoseconds::max()
                                       : std::chrono::nanoseconds(std::chrono::seconds(expiration_seconds));
  auto handles = runtime::enter_async();
  if (!handles) return nullptr;
  return spawn<std::optional<std::string>>(
      *handles,
      storage_task<std::optional<std::string>, &StorageRegistry::signed_url, Url, std::chrono::nanoseconds>(
          registry->storage, std::move(parsed), expiry),
      Labels{std::move(key), "generate_self_authenticated_url", "signed_url", std::move(resolved)}, std::nullopt,
      &optional_text_to_py);
}

}  // namespace zelk_native::url_adapter_registry
