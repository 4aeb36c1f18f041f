// PythonAdapterProvider: the ObjectProvider that serves the schemes of one
// registered Python adapter object, and the conversions between the
// adapter's Python answers and the storage layer's values.
//
// Every adapter call runs on a blocking-pool thread of the shared runtime,
// holding the interpreter lock only for the call and the conversion of its
// result; runtime worker threads never wait for the lock. Whoever waits for
// an operation must not hold the interpreter lock meanwhile, or the blocking
// task could never take it. Once the interpreter is finalising no adapter
// call is attempted: the operation fails instead.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/py.hpp"
#include "zelk_common/result.hpp"
#include "zelk_io/provider.hpp"
#include "zelk_storage/adapter.hpp"
#include "zelk_storage/error.hpp"

namespace zelk_native::io_provider {

using zelk_io::AnyProvider;
using zelk_io::Async;
using zelk_io::Bytes;
using zelk_io::DirEntry;
using zelk_io::StorageError;
using zelk_io::Url;

// Prefix of the I/O error of an operation whose blocking task did not end
// normally (cancelled, no thread, an unusable modification time).
inline constexpr std::string_view kTaskFailed = "python adapter task failed: ";

class PythonAdapterProvider final : public zelk_io::ObjectProvider {
  struct Token {};

 public:
  // With the interpreter lock held. Decides once whether the adapter uses
  // the older method names (it has `read_binary_content_from_url`; a
  // raising attribute test counts as no).
  static std::shared_ptr<PythonAdapterProvider> create(PyObject* adapter);

  PythonAdapterProvider(Token, std::shared_ptr<const py::PyRef> adapter, bool legacy) noexcept
      : adapter_(std::move(adapter)), legacy_(legacy) {}

  bool legacy() const noexcept { return legacy_; }
  // Borrowed; use it only with the interpreter lock held.
  PyObject* adapter() const noexcept { return adapter_->get(); }

  Async<Bytes> read(const Url& url) override;
  Async<std::string> write(const Url& url, Bytes data) override;
  Async<bool> exists(const Url& url) override;
  Async<void> delete_(const Url& url) override;
  Async<std::vector<DirEntry>> list_dir(const Url& url) override;
  Async<std::uint64_t> file_size(const Url& url) override;
  Async<DirEntry> stat(const Url& url) override;
  Async<bool> is_dir(const Url& url) override;
  Async<void> make_dirs(const Url& url, bool exist_ok) override;
  Async<void> copy(const Url& source, const Url& destination) override;
  Async<void> touch(const Url& url) override;
  Async<bool> is_writable(const Url& url) override;
  Async<std::optional<std::string>> signed_url(const Url& url,
                                               std::chrono::nanoseconds expiry) override;
  // As `signed_url`, with the expiry in whole seconds: the I/O API accepts
  // expiries up to 2^64 - 1 seconds, beyond what a nanosecond duration holds,
  // and an adapter receives the caller's number unchanged.
  Async<std::optional<std::string>> signed_url_seconds(const Url& url, std::uint64_t seconds);
  Async<std::string> change_token(const Url& url) override;
  Async<void> mark_changed(const Url& url) override;
  AnyProvider as_any() noexcept override { return AnyProvider(typeid(PythonAdapterProvider), this); }

 private:
  // Shared with every operation in flight, so the adapter outlives them; the
  // last holder may drop it on a thread without the interpreter lock.
  std::shared_ptr<const py::PyRef> adapter_;
  bool legacy_;
};

// ---- conversions (all with the interpreter lock held) ----------------------

// The adapter's name for a method: for legacy adapters copy, delete,
// file_size, read_binary and write_binary become copy_url, delete_url,
// get_file_size, read_binary_content_from_url and
// write_binary_content_to_url; every other name is kept.
std::string_view method_name(bool legacy, std::string_view name) noexcept;

// The URL argument of an adapter call: a str of the canonical text, or for a
// legacy adapter `zelkurl.url.Url(text)`. Null with the exception set when
// the module, its class or the constructor fails.
py::Ref url_arg(bool legacy, std::string_view text);

// "{qualified class name}: {str(exc)}", or "{name}: <exception str() failed>".
std::string exception_text(PyObject* exc);

// An I/O error of kind not found (FileNotFoundError and subclasses),
// permission denied (PermissionError and subclasses) or other, carrying
// `exception_text`.
StorageError py_err_to_storage_error(PyObject* exc);

// The wrong-type error of `method` for a URL of scheme `scheme`.
StorageError contract_err(std::string scheme, std::string method, PyObject* exc);

// How reading an entry failed: the exception that made the object unusable,
// or (exception null) a modification time that cannot be a time point.
struct EntryFailure {
  py::Ref exception;
  std::string unusable_time;
};

// A storage entry from a `DirEntry` or from any object with `name`, `path`
// and `is_dir()` (then `size` and the modification time are best effort).
zelk::Result<DirEntry, EntryFailure> extract_dir_entry(PyObject* obj);

// The modification time from `mtime_secs`, else `mtime_datetime().timestamp()`,
// else none. Fails only for seconds that cannot be a time point.
zelk::Result<std::optional<zelk_storage::adapter::Time>, std::string> extract_mtime(PyObject* obj);

}  // namespace zelk_native::io_provider
