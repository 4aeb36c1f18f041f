// The blocking road of `UrlAdapterRegistry`, in this order; a failing step
// ends the call with its exception:
//   1. argument conversion (binding layer);
//   2. blocking-call guard;
//   3. alias expansion of each URL, and the refusal (ValueError) of a text
//      the stores would read as another object (a query on a local or cloud
//      location, a NUL byte in a local path);
//   4. writes: the one location of the call (locate; ValueError when there
//      is none) and the static-scope refusal, for `delete` and `copy`'s
//      destination also of a scope below the target;
//   5. scheme key; 6. provider resolution; 7. adapter counting;
//   8. URL parsing;
//   9. the wait on the runtime with the interpreter lock released;
//  10. the result, or the storage error as a Python exception.
// `is_writable` answers static scopes and fresh cache entries before the
// guard; `mark_changed` leaves static scopes with a warning after step 3;
// `write_string` encodes between steps 5 and 6.
#include "url_adapter_registry.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dir_entry.hpp"
#include "errors.hpp"
#include "io_provider.hpp"
#include "io_registry.hpp"
#include "runtime.hpp"
#include "zelk_aliases/registry.hpp"
#include "zelk_common/interrupted.hpp"
#include "zelk_io/native_provider.hpp"
#include "zelk_native_core/signal_poll.hpp"
#include "zelk_storage/local_location.hpp"
#include "zelk_storage/object_store/cloud_request.hpp"
#include "zelk_storage/registry.hpp"
#include "zelk_storage/scopes.hpp"
#include "zelk_url/normalize.hpp"
#include "zelk_url/prefix_index.hpp"
#include "zelk_url/scheme.hpp"
#include "zelk_url/url.hpp"

namespace zelk_native::url_adapter_registry {

using zelk_io::ObjectProvider;
using zelk_storage::OpKind;
using zelk_storage::StorageError;
using zelk_storage::StorageResult;
using zelk_url::Url;

namespace {

// Raises a ready-made exception object; a null one means making it failed
// and that failure is already set.
PyObject* raise_exc(PyObject* exc) noexcept {
  if (exc) PyErr_SetRaisedException(exc);
  return nullptr;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool equals_utf8_name(std::string_view encoding) {
  if (encoding.size() != 5 && encoding.size() != 4) return false;
  const std::string lower = ascii_lower(std::string(encoding));
  return lower == "utf-8" || lower == "utf8";
}

// ---- the steps of the road ----------------------------------------------------

// What a call resolved: the alias-expanded URL text, its scheme key and the
// provider that serves it.
struct Target {
  std::string url;
  // For a write or a writability question, where `url` acts, fixed at the
  // call (locate). None otherwise.
  std::optional<zelk_storage::Location> pinned;
  std::string key;
  std::shared_ptr<ObjectProvider> provider;
  bool adapter = false;

  // The URL the provider is given.
  Url operation_url() const { return pinned ? pinned->url : Url::parse(url); }
  // Fixes where `url` acts; false with ValueError set when it cannot be.
  bool pin(std::string_view op) {
    pinned = locate(url, op);
    return pinned.has_value();
  }
};

// Steps 5 to 7: scheme key, provider, adapter counter (when `counted`).
// `parsed` is the parse of `t.url`.
bool resolve_target(Target& t, std::optional<OpKind> counted, const Url& parsed) {
  t.key = scheme_key(t.url, parsed);
  t.provider = resolve(t.key, t.url);
  if (!t.provider) return false;
  t.adapter = is_python_adapter(*t.provider);
  if (t.adapter && counted) count_adapter_op(t.key, *counted);
  return true;
}

// What step 4 checks.
enum class Guard {
  None,
  Write,  // the target must not lie in a static scope
  Reach,  // nor may a static scope lie below it (a delete, a copy's destination)
};

// Step 4: fixes the location of `t.url` and raises PermissionError for a
// write into a static scope (or one that reaches a scope below it).
bool allowed_to_write(std::string_view op, Target& t, Guard guard) {
  if (guard == Guard::None) return true;
  if (!t.pin(op)) return false;
  const zelk_storage::LocationKey& at = t.pinned->key;
  auto refusal = guard == Guard::Reach ? zelk_storage::scopes::reject_if_reaches_static(op, t.url, at)
                                       : zelk_storage::scopes::reject_if_static(op, t.url, at);
  if (refusal) {
    raise_exc(errors::static_scope_write_to_py(std::move(*refusal)));
    return false;
  }
  return true;
}

// The calling thread's context for `drive`, made on first use. It is never
// driven twice at once: the thread runs no Python code while it drives
// (inline jobs are the storage layer's own; a signal handler runs between
// turns of the context, never inside one, and a blocking call it makes is
// refused as nested), so no second blocking call can start on it meanwhile.
std::unique_ptr<asio::io_context>& driver_slot() {
  thread_local std::unique_ptr<asio::io_context> context;
  return context;
}

asio::io_context& driver_context() {
  auto& context = driver_slot();
  if (!context) context = std::make_unique<asio::io_context>(1);
  return *context;
}

// How long an operation told to stop by an interrupt may take to do so
// before the calling thread leaves it behind.
constexpr std::chrono::milliseconds kAbandonGrace{20};

// Gives the calling thread's context, with an abandoned operation still in
// it, to a thread of its own that runs it to its end (it drops the result);
// the calling thread makes a fresh context on its next call. `keep` holds what
// the operation reports into until then.
void hand_off_driver_context(std::shared_ptr<void> keep) {
  std::shared_ptr<asio::io_context> context(driver_slot().release());
  auto finish = [context, keep = std::move(keep)] {
    context->restart();
    context->run();
  };
  try {
    std::thread(finish).detach();
  } catch (const std::system_error&) {
    finish();  // no thread to hand it to: it ends here
  }
}

// Runs `op` to completion with the calling thread as its driver: the
// operation's own steps run here, and what it hands to the runtime (network
// I/O, blocking-pool jobs) runs there and resumes it here. With `inline_jobs`
// the storage layer's blocking jobs run here too: this thread waits for them
// anyway, and each hand-over to the pool costs two thread wake-ups, which
// dominate a small local read. Python adapters' providers never get
// `inline_jobs`: adapter calls belong on the pool's threads. Marks the thread
// as inside a blocking call. Call without the interpreter lock.
//
// With a `poll` (the thread runs signal handlers), the wait turns to it at
// least every 100 ms; an exception it answers (KeyboardInterrupt) abandons
// the operation as a time-out does, told to stop at its next step (an HTTP
// transfer is dropped at once), and is the outcome. A system call of a job
// run here that a signal cuts short runs the handlers too: it goes on when
// they return, and what they raise ends it and is the outcome.
template <class T>
runtime::Outcome<T> drive(asio::awaitable<T> op, bool inline_jobs, zelk_native_core::SignalPoll poll) {
  auto pool = zelk_native_core::handle();
  if (!pool) return zelk::unexpected(std::move(pool).error());
  // A call without the guard (reset_cloud_cache) made by a signal handler
  // while this thread drives another operation gets a context of its own,
  // and no interruption of its own.
  std::optional<asio::io_context> nested;
  if (zelk_native_core::in_block_on()) {
    nested.emplace(1);
    poll = nullptr;
  }
  zelk_native_core::BlockOnScope in_block_on;
  zelk_native_core::InterruptScope interrupts(poll);
  std::optional<zelk_storage::exec::InlineBlockingScope> inline_scope;
  if (inline_jobs) inline_scope.emplace();
  asio::io_context& local = nested ? *nested : driver_context();
  local.restart();
  // What the operation reports into. Shared with it: an operation left
  // behind by an interrupt reports after this call returned.
  struct Driven {
    explicit Driven(asio::io_context& context) : work(asio::make_work_guard(context)) {}
    void operator()(T v) {
      out.emplace(std::move(v));
      work.reset();
    }
    void fail(std::exception_ptr e) {
      out.emplace(zelk::unexpected(zelk_native_core::exception_to_error(e)));
      work.reset();
    }
    std::optional<runtime::Outcome<T>> out;
    // Held until the operation ends, so the loop keeps waiting even while
    // the operation's pending work is not tracked by the context.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::cancellation_signal cancel;
  };
  auto driven = std::make_shared<Driven>(local);
  auto spawned = zelk_native_core::await_into<T>(std::move(op), driven);
  if (!poll) {
    asio::co_spawn(local, std::move(spawned), [driven](std::exception_ptr e) {
      if (e) driven->fail(e);
    });
    local.run();
    return std::move(*driven->out);
  }
  // A handler that raised inside a system call of the operation: what it
  // raised is the outcome, whatever the operation made of the cut call.
  auto outcome = [&]() -> runtime::Outcome<T> {
    if (auto raised = interrupts.take_raised()) return zelk::unexpected(std::move(*raised));
    return std::move(*driven->out);
  };
  asio::co_spawn(local, std::move(spawned),
                 asio::bind_cancellation_slot(driven->cancel.slot(), [driven](std::exception_ptr e) {
                   if (e) driven->fail(e);
                 }));
  while (!driven->out) {
    local.run_for(zelk_native_core::kSignalPollInterval);
    if (driven->out) break;
    auto raised = interrupts.take_raised();
    if (!raised) raised = poll();
    if (!raised) continue;
    // Only this thread runs the context, and it is not running now.
    driven->cancel.emit(asio::cancellation_type::terminal);
    local.run_for(kAbandonGrace);
    if (!driven->out) hand_off_driver_context(driven);
    return zelk::unexpected(std::move(*raised));
  }
  return outcome();
}

// Step 9: waits for `op` with the interpreter lock released. Nullopt, with
// the runtime's RuntimeError set, when the runtime cannot be reached.
template <class T>
std::optional<T> wait(asio::awaitable<T> op, bool inline_jobs) {
  const zelk_native_core::SignalPoll poll = runtime::signal_poll();
  std::optional<runtime::Outcome<T>> out;
  {
    py::AllowThreads nogil;
    out.emplace(drive(std::move(op), inline_jobs, poll));
  }
  if (!*out) {
    errors::raise(out->error());
    return std::nullopt;
  }
  return std::move(**out);
}

// The wait for an operation of `t`'s provider.
template <class T>
std::optional<T> wait(const Target& t, asio::awaitable<T> op) {
  return wait(std::move(op), !t.adapter);
}

// Step 10: the value converted by `convert`, or the storage error raised.
template <class T, class Convert>
PyObject* finish(std::optional<StorageResult<T>> result, const Target& t, std::string_view op,
                 Convert convert) {
  if (!result) return nullptr;
  if (!*result) return raise_exc(errors::storage_err_to_py(std::move(*result).error(), t.key, op));
  return convert(std::move(**result));
}

PyObject* finish_unit(std::optional<StorageResult<void>> result, const Target& t, std::string_view op) {
  if (!result) return nullptr;
  if (!*result) return raise_exc(errors::storage_err_to_py(std::move(*result).error(), t.key, op));
  Py_RETURN_NONE;
}

UrlAdapterRegistry& self_of(PyObject* self) { return *py::payload<UrlAdapterRegistry>(self); }

// Steps 2 to 8 of a one-URL operation.
std::optional<Target> prepare(PyObject* self, std::string_view op, const std::string& url, Guard guard,
                              std::optional<OpKind> counted, Url& parsed) {
  if (!runtime::ensure_sync_context(op)) return std::nullopt;
  Target t;
  auto resolved = resolve_url(self_of(self), url, op);
  if (!resolved) return std::nullopt;
  t.url = std::move(*resolved);
  if (!allowed_to_write(op, t, guard)) return std::nullopt;
  parsed = t.operation_url();
  if (!resolve_target(t, counted, parsed)) return std::nullopt;
  return t;
}

PyObject* bool_value(bool v) { return PyBool_FromLong(v); }
PyObject* text_value(const std::string& text) { return py::str(text); }

// ---- native UTF-8 decoding ------------------------------------------------------

// Where strict UTF-8 validation stops: the offset of the first bad sequence
// and, unless the input merely ends early, the length of that sequence.
struct Utf8Fault {
  std::size_t index;
  std::optional<std::size_t> length;
};

std::optional<Utf8Fault> validate_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (c >= 0xC2 && c <= 0xDF) width = 2;
    else if (c >= 0xE0 && c <= 0xEF) width = 3;
    else if (c >= 0xF0 && c <= 0xF4) width = 4;
    if (width == 0) return Utf8Fault{i, 1};
    // The second byte's range depends on the lead (no overlongs, no
    // surrogates, nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
    else if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
    if (i + 1 >= n) return Utf8Fault{i, std::nullopt};
    if (s[i + 1] < lo || s[i + 1] > hi) return Utf8Fault{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      if (!cont(s[i + k])) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

PyObject* decode_text(std::string_view content, PyObject* encoding_obj, const std::string& encoding) {
  if (equals_utf8_name(encoding)) {
    if (auto fault = validate_utf8(content)) {
      if (fault->length) {
        return py::raise_fmt(PyExc_ValueError, "invalid utf-8 sequence of {} bytes from index {}", *fault->length,
                             fault->index);
      }
      return py::raise_fmt(PyExc_ValueError, "incomplete utf-8 byte sequence from index {}", fault->index);
    }
    return PyUnicode_DecodeUTF8(content.data(), static_cast<Py_ssize_t>(content.size()), "strict");
  }
  py::Ref bytes = py::Ref::steal(PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size())));
  if (!bytes) return nullptr;
  py::Ref text = py::Ref::steal(PyObject_CallMethod(bytes.get(), "decode", "O", encoding_obj));
  if (!text) return nullptr;
  if (!PyUnicode_Check(text.get())) {
    py::type_error(py::Where{"read_string", "encoding"}, "a codec that decodes to str", text.get());
    return nullptr;
  }
  return text.release();
}

// ---- construction and repr ----------------------------------------------------

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr auto sig = py::signature("UrlAdapterRegistry");
    if (!sig.parse_tuple(args, kwargs)) return nullptr;
    auto storage = runtime::storage();
    if (!storage) return nullptr;
    return py::construct<UrlAdapterRegistry>(
        type, UrlAdapterRegistry{std::move(storage), zelk_aliases::global_registry()});
  });
}

PyObject* registry_repr(PyObject* self) {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto names = io_registry::global()->schemes();
    std::string text = "UrlAdapterRegistry(schemes=[";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) text += ", ";
      text += names[i];
    }
    text += "])";
    return py::str(text);
  });
}

// ---- blocking reads and queries ------------------------------------------------

// Steps 2 to 10 of a method whose one argument is a URL: `call` picks the
// provider operation, `convert` makes its value a Python object.
template <class Sig, class Call, class Convert>
PyObject* url_method(const Sig& sig, std::string_view op, std::optional<OpKind> counted,
                     PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Call call, Convert convert) {
  std::string url;
  if (!sig.parse(args, nargs, kwnames, url)) return nullptr;
  Url parsed;
  auto t = prepare(self, op, url, Guard::None, counted, parsed);
  if (!t) return nullptr;
  return finish(wait(*t, call(*t->provider, parsed)), *t, op, convert);
}

// `url_method` for an operation that the native provider answers for a local
// URL on the calling thread (`now` gives nullopt for other URLs): its one
// short job runs here with the lock released, as `os.stat` does, without a
// driver or a hand-over.
template <class Sig, class Now, class Call, class Convert>
PyObject* url_method_now(const Sig& sig, std::string_view op, OpKind counted, PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, Now now, Call call, Convert convert) {
  std::string url;
  if (!sig.parse(args, nargs, kwnames, url)) return nullptr;
  Url parsed;
  auto t = prepare(self, op, url, Guard::None, counted, parsed);
  if (!t) return nullptr;
  if (auto* native = t->provider->as_any().get<zelk_io::NativeProvider>()) {
    auto& storage = *native->storage();
    auto answer = runtime::run_interruptibly(op, [&] { return now(storage, parsed); });
    if (!answer) return nullptr;
    if (*answer) return finish(std::move(*answer), *t, op, convert);
  }
  return finish(wait(*t, call(*t->provider, parsed)), *t, op, convert);
}

// The same for a write whose value is nothing (None in Python).
template <class Sig, class Call>
PyObject* url_unit_method(const Sig& sig, std::string_view op, Guard guard, OpKind counted, PyObject* self,
                          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Call call) {
  std::string url;
  if (!sig.parse(args, nargs, kwnames, url)) return nullptr;
  Url parsed;
  auto t = prepare(self, op, url, guard, counted, parsed);
  if (!t) return nullptr;
  return finish_unit(wait(*t, call(*t->provider, parsed)), *t, op);
}

// A native provider reads straight into the `bytes` object that the caller
// gets (local files that the calling thread does not read itself).
zelk_io::Async<zelk_storage::Bytes> read_op(ObjectProvider& p, const Url& u) {
  if (auto* native = p.as_any().get<zelk_io::NativeProvider>()) return native->storage()->read(u, &bytes_buffer);
  return p.read(u);
}

PyObject* read_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("read_binary", py::arg("url"));
  return url_method_now(
      sig, "read_binary", OpKind::Read, self, args, nargs, kwnames,
      [](zelk_storage::registry::StorageRegistry& s, const Url& u) { return s.read_now(u, &bytes_buffer); },
      &read_op, &bytes_object);
}

PyObject* read_string(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("read_string", py::arg("url"), py::opt("encoding"));
  std::string url;
  std::string encoding = "utf-8";
  if (!sig.parse(args, nargs, kwnames, url, encoding)) return nullptr;
  Url parsed;
  auto t = prepare(self, "read_string", url, Guard::None, OpKind::Read, parsed);
  if (!t) return nullptr;
  return finish(wait(*t, t->provider->read(parsed)), *t, "read_string", [&](zelk_storage::Bytes data) -> PyObject* {
    py::Ref name = py::Ref::steal(py::str(encoding));
    if (!name) return nullptr;
    return decode_text(data.view(), name.get(), encoding);
  });
}

PyObject* exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("exists", py::arg("url"));
  return url_method_now(
      sig, "exists", OpKind::Exists, self, args, nargs, kwnames,
      [](zelk_storage::registry::StorageRegistry& s, const Url& u) -> std::optional<StorageResult<bool>> {
        if (auto known = s.exists_now(u)) return StorageResult<bool>(*known);
        return std::nullopt;
      },
      [](ObjectProvider& p, const Url& u) { return p.exists(u); }, bool_value);
}

PyObject* is_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("is_dir", py::arg("url"));
  return url_method(sig, "is_dir", OpKind::IsDir, self, args, nargs, kwnames,
                    [](ObjectProvider& p, const Url& u) { return p.is_dir(u); }, bool_value);
}

PyObject* list_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("list_dir", py::arg("url"));
  return url_method(sig, "list_dir", OpKind::ListDir, self, args, nargs, kwnames,
                    [](ObjectProvider& p, const Url& u) { return p.list_dir(u); },
                    [](std::vector<zelk_io::DirEntry> entries) { return dir_entry::list_from_storage(entries); });
}

PyObject* stat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("stat", py::arg("url"));
  return url_method_now(
      sig, "stat", OpKind::Stat, self, args, nargs, kwnames,
      [](zelk_storage::registry::StorageRegistry& s, const Url& u) { return s.stat_now(u); },
      [](ObjectProvider& p, const Url& u) { return p.stat(u); },
      [](zelk_io::DirEntry entry) { return dir_entry::from_storage(entry); });
}

PyObject* file_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("file_size", py::arg("url"));
  return url_method(sig, "file_size", OpKind::Stat, self, args, nargs, kwnames,
                    [](ObjectProvider& p, const Url& u) { return p.file_size(u); },
                    [](std::uint64_t size) { return PyLong_FromUnsignedLongLong(size); });
}

PyObject* is_writable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("is_writable", py::arg("url"));
  std::string url;
  if (!sig.parse(args, nargs, kwnames, url)) return nullptr;
  UrlAdapterRegistry& reg = self_of(self);
  Target t;
  auto resolved = resolve_url(reg, url, "is_writable");
  if (!resolved) return nullptr;
  t.url = std::move(*resolved);
  // Answers from memory come first, with no guard: a static scope that
  // holds back a write there, then a fresh writability record of the native
  // back end.
  if (!t.pin("is_writable")) return nullptr;
  if (zelk_storage::scopes::holding_write(t.pinned->key)) Py_RETURN_FALSE;
  const Url parsed = t.operation_url();
  if (!resolve_target(t, std::nullopt, parsed)) return nullptr;
  if (!t.adapter) {
    if (auto cached = reg.storage->cached_writability(parsed)) return bool_value(*cached);
  }
  if (!runtime::ensure_sync_context("is_writable")) return nullptr;
  if (t.adapter) count_adapter_op(t.key, OpKind::IsWritable);
  return finish(wait(t, t.provider->is_writable(parsed)), t, "is_writable", bool_value);
}

PyObject* change_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("change_token", py::arg("url"));
  return url_method(sig, "change_token", std::nullopt, self, args, nargs, kwnames,
                    [](ObjectProvider& p, const Url& u) { return p.change_token(u); }, text_value);
}

// Expiries beyond this many seconds do not fit a nanosecond duration.
constexpr std::uint64_t kMaxExpirySeconds =
    static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000'000);

PyObject* generate_self_authenticated_url(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("generate_self_authenticated_url", py::arg("url"), py::arg("expiration_seconds"));
  std::string url;
  std::uint64_t expiration_seconds = 0;
  if (!sig.parse(args, nargs, kwnames, url, expiration_seconds)) return nullptr;
  Url parsed;
  auto t = prepare(self, "generate_self_authenticated_url", url, Guard::None, OpKind::SignedUrl, parsed);
  if (!t) return nullptr;
  auto to_py = [](std::optional<std::string> signed_url) -> PyObject* {
    if (!signed_url) Py_RETURN_NONE;
    return py::str(*signed_url);
  };
  if (auto* adapter = t->provider->as_any().get<io_provider::PythonAdapterProvider>()) {
    return finish(wait(*t, adapter->signed_url_seconds(parsed, expiration_seconds)), *t,
                  "generate_self_authenticated_url", to_py);
  }
  // No native signer accepts an expiry near 292 years, so a longer one is
  // clamped rather than refused.
  const std::chrono::nanoseconds expiry = expiration_seconds > kMaxExpirySeconds
                                              ? std::chrono::nanoseconds::max()
                                              : std::chrono::nanoseconds(std::chrono::seconds(expiration_seconds));
  return finish(wait(*t, t->provider->signed_url(parsed, expiry)), *t, "generate_self_authenticated_url", to_py);
}

// ---- blocking writes ----------------------------------------------------------

// Steps 6 to 10 of a write whose payload is ready.
PyObject* write_payload(std::string_view op, Target t, zelk_storage::Bytes payload) {
  const Url parsed = t.operation_url();
  if (!resolve_target(t, OpKind::Write, parsed)) return nullptr;
  return finish(wait(t, t.provider->write(parsed, std::move(payload))), t, op, text_value);
}

PyObject* write_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("write_binary", py::arg("url"), py::arg("data"));
  std::string url;
  py::Bytes data;
  if (!sig.parse(args, nargs, kwnames, url, data)) return nullptr;
  if (!runtime::ensure_sync_context("write_binary")) return nullptr;
  Target t;
  auto resolved = resolve_url(self_of(self), url, "write_binary");
  if (!resolved) return nullptr;
  t.url = std::move(*resolved);
  if (!allowed_to_write("write_binary", t, Guard::Write)) return nullptr;
  return write_payload("write_binary", std::move(t), bytes_payload(data.obj));
}

PyObject* write_string(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("write_string", py::arg("url"), py::arg("content"), py::opt("encoding"));
  std::string url, content;
  std::string encoding = "utf-8";
  if (!sig.parse(args, nargs, kwnames, url, content, encoding)) return nullptr;
  if (!runtime::ensure_sync_context("write_string")) return nullptr;
  Target t;
  auto resolved = resolve_url(self_of(self), url, "write_string");
  if (!resolved) return nullptr;
  t.url = std::move(*resolved);
  if (!allowed_to_write("write_string", t, Guard::Write)) return nullptr;
  zelk_storage::Bytes payload;
  if (equals_utf8_name(encoding)) {
    payload = zelk_storage::Bytes(std::move(content));
  } else {
    py::Ref text = py::Ref::steal(
        PyUnicode_DecodeUTF8(content.data(), static_cast<Py_ssize_t>(content.size()), "strict"));
    py::Ref name = text ? py::Ref::steal(py::str(encoding)) : py::Ref();
    if (!name) return nullptr;
    py::Ref encoded = py::Ref::steal(PyObject_CallMethod(text.get(), "encode", "O", name.get()));
    if (!encoded) return nullptr;
    if (!PyBytes_Check(encoded.get())) {
      py::type_error(py::Where{"write_string", "encoding"}, "a codec that encodes to bytes", encoded.get());
      return nullptr;
    }
    payload = bytes_payload(encoded.get());
  }
  return write_payload("write_string", std::move(t), std::move(payload));
}

PyObject* delete_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("delete", py::arg("url"));
  return url_unit_method(sig, "delete", Guard::Reach, OpKind::Delete, self, args, nargs, kwnames,
                         [](ObjectProvider& p, const Url& u) { return p.delete_(u); });
}

PyObject* make_dirs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("make_dirs", py::arg("url"), py::arg("exist_ok"));
  std::string url;
  bool exist_ok = false;
  if (!sig.parse(args, nargs, kwnames, url, exist_ok)) return nullptr;
  Url parsed;
  auto t = prepare(self, "make_dirs", url, Guard::Write, OpKind::MakeDirs, parsed);
  if (!t) return nullptr;
  return finish_unit(wait(*t, t->provider->make_dirs(parsed, exist_ok)), *t, "make_dirs");
}

PyObject* touch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("touch", py::arg("url"));
  return url_unit_method(sig, "touch", Guard::Write, OpKind::Touch, self, args, nargs, kwnames,
                         [](ObjectProvider& p, const Url& u) { return p.touch(u); });
}

PyObject* copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("copy", py::arg("source"), py::arg("dest"));
  std::string source, dest;
  if (!sig.parse(args, nargs, kwnames, source, dest)) return nullptr;
  if (!runtime::ensure_sync_context("copy")) return nullptr;
  UrlAdapterRegistry& reg = self_of(self);
  Target t;
  auto resolved_source = resolve_url(reg, source, "copy");
  if (!resolved_source) return nullptr;
  t.url = std::move(*resolved_source);
  auto resolved = resolve_url(reg, dest, "copy");
  if (!resolved) return nullptr;
  Target to;
  to.url = std::move(*resolved);
  // Only the destination is refused: copying out of a static scope is fine,
  // and copying a tree onto a parent of one is not.
  if (!allowed_to_write("copy", to, Guard::Reach)) return nullptr;
  // The source is read where it lies at the call, as the destination is
  // written there.
  if (!t.pin("copy")) return nullptr;
  const Url from = t.pinned->url;
  if (!resolve_target(t, OpKind::Copy, from)) return nullptr;
  return finish_unit(wait(t, t.provider->copy(from, to.pinned->url)), t, "copy");
}

PyObject* mark_changed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("mark_changed", py::arg("url"));
  std::string url;
  if (!sig.parse(args, nargs, kwnames, url)) return nullptr;
  if (!runtime::ensure_sync_context("mark_changed")) return nullptr;
  Target t;
  auto resolved = resolve_url(self_of(self), url, "mark_changed");
  if (!resolved) return nullptr;
  t.url = std::move(*resolved);
  if (!t.pin("mark_changed")) return nullptr;
  const zelk_url::PrefixKey& key = t.pinned->key.prefix;
  if (zelk_storage::scopes::is_set(key)) {
    // Other processes park static scopes and will never see the marker, so
    // nothing is written; the caller is warned once per scope.
    zelk_storage::scopes::warn_static_notify(key);
    Py_RETURN_NONE;
  }
  const Url parsed = t.pinned->url;
  if (!resolve_target(t, std::nullopt, parsed)) return nullptr;
  return finish_unit(wait(t, t.provider->mark_changed(parsed)), t, "mark_changed");
}

// ---- registration and statistics -------------------------------------------------

PyObject* register_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("register", py::arg("adapter"));
  py::Object adapter;
  if (!sig.parse(args, nargs, kwnames, adapter)) return nullptr;
  py::Ref claimed = py::Ref::steal(PyObject_CallMethod(adapter.ptr, "schemes", nullptr));
  if (!claimed) return nullptr;
  std::vector<std::string> names;
  if (!py::convert(claimed.get(), names, py::Where{"register", "adapter.schemes()"})) return nullptr;
  for (auto& name : names) name = ascii_lower(std::move(name));
  io_registry::register_python_adapter(names, adapter.ptr);
  Py_RETURN_NONE;
}

PyObject* unregister(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("unregister", py::arg("scheme_name"));
  std::string scheme_name;
  if (!sig.parse(args, nargs, kwnames, scheme_name)) return nullptr;
  (void)io_registry::global()->unregister(ascii_lower(std::move(scheme_name)));
  Py_RETURN_NONE;
}

PyObject* has_scheme(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("has_scheme", py::arg("scheme_name"));
  std::string scheme_name;
  if (!sig.parse(args, nargs, kwnames, scheme_name)) return nullptr;
  return bool_value(io_registry::global()->has_scheme(ascii_lower(std::move(scheme_name))));
}

PyObject* schemes(PyObject* self) {
  return py::str_list(io_registry::global()->schemes());
}

PyObject* reset_cloud_cache(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("reset_cloud_cache", py::arg("scheme_name"));
  std::string scheme_name;
  if (!sig.parse(args, nargs, kwnames, scheme_name)) return nullptr;
  const auto scheme = zelk_url::Scheme::from_scheme_str(scheme_name);
  // No guard, but the wait gives the interpreter lock up: a bucket builder
  // may hold the client cache across network I/O, and every Python thread
  // would stall behind it otherwise.
  auto dropped = wait(self_of(self).storage->clear_cloud_cache_for_scheme(scheme), true);
  if (!dropped) return nullptr;
  return PyLong_FromSize_t(*dropped);
}

PyObject* stats(PyObject* self) {
  const auto native = self_of(self).storage->stats().snapshot();
  const auto adapters = io_registry::py_op_stats().snapshot();
  std::set<std::string_view> keys;
  for (const auto& [key, _] : native) keys.insert(key);
  for (const auto& [key, _] : adapters) keys.insert(key);
  py::Ref result = py::Ref::steal(PyDict_New());
  if (!result) return nullptr;
  for (std::string_view key : keys) {
    const auto n = native.find(std::string(key));
    const auto a = adapters.find(std::string(key));
    py::Ref ops = py::Ref::steal(PyDict_New());
    if (!ops) return nullptr;
    for (const OpKind kind : zelk_storage::op_stats::kAllOpKinds) {
      const std::size_t i = zelk_storage::op_stats::op_index(kind);
      const std::uint64_t sum = (n != native.end() ? n->second[i] : 0) + (a != adapters.end() ? a->second[i] : 0);
      if (sum == 0) continue;
      py::Ref count = py::Ref::steal(PyLong_FromUnsignedLongLong(sum));
      const auto name = zelk_storage::op_stats::op_name(kind);
      py::Ref name_obj = py::Ref::steal(py::str(name));
      if (!count || !name_obj || PyDict_SetItem(ops.get(), name_obj.get(), count.get()) < 0) return nullptr;
    }
    if (PyDict_GET_SIZE(ops.get()) == 0) continue;
    py::Ref key_obj = py::Ref::steal(py::str(key));
    if (!key_obj || PyDict_SetItem(result.get(), key_obj.get(), ops.get()) < 0) return nullptr;
  }
  return result.release();
}

// ---- the class --------------------------------------------------------------------

constexpr const char* kRegistryDoc =
    "UrlAdapterRegistry()\n--\n\n"
    "The I/O API by URL: read, write, list, stat, copy, delete and sign objects\n"
    "on the built-in schemes (local files, http, https, s3, gs, abfs, abfss)\n"
    "and on schemes served by registered Python adapter objects.\n\n"
    "A URL may begin with an alias token such as ``<DATA>``, expanded first.\n"
    "Writes into a static scope raise PermissionError, and so do a delete and\n"
    "a copy whose target has a static scope below it. A write or writability\n"
    "question takes a relative local path where it leads at the call, awaitable\n"
    "ones included. Blocking methods release the interpreter lock while they\n"
    "wait; the ``*_async`` methods return awaitables for code running on an\n"
    "asyncio event loop.\n\n"
    "Registrations and counters are process-wide: every instance sees them.";

PyMethodDef registry_methods[] = {
    py::method<&read_binary>("read_binary",
                             "read_binary($self, url)\n--\n\nRead the whole object at ``url`` as bytes."),
    py::method<&read_string>(
        "read_string",
        "read_string($self, url, encoding='utf-8')\n--\n\n"
        "Read the object at ``url`` as text.\n\n"
        "UTF-8 (spelled utf-8 or utf8, any case) is decoded natively and strictly:\n"
        "invalid content raises ValueError, and a byte-order mark is kept as\n"
        "U+FEFF. Any other encoding goes through ``bytes.decode``."),
    py::method<&write_binary>(
        "write_binary",
        "write_binary($self, url, data)\n--\n\n"
        "Write ``data`` (bytes) to ``url`` and return the written URL.\n\n"
        "The bytes object is handed to storage without a copy."),
    py::method<&write_string>(
        "write_string",
        "write_string($self, url, content, encoding='utf-8')\n--\n\n"
        "Write ``content`` encoded with ``encoding`` to ``url`` and return the\n"
        "written URL."),
    py::method<&exists>("exists", "exists($self, url)\n--\n\nWhether an object or directory exists at ``url``."),
    py::method<&is_dir>("is_dir",
                        "is_dir($self, url)\n--\n\nWhether ``url`` is a directory or a prefix with children."),
    py::method<&is_writable>(
        "is_writable",
        "is_writable($self, url)\n--\n\n"
        "Whether writes to the container of ``url`` are allowed.\n\n"
        "False at once inside a static scope; a fresh cached answer (under 300\n"
        "seconds old) is returned without probing."),
    py::method<&stat>("stat", "stat($self, url)\n--\n\nThe ``DirEntry`` of ``url``."),
    py::method<&file_size>("file_size", "file_size($self, url)\n--\n\nThe size of the object at ``url`` in bytes."),
    py::method<&list_dir>("list_dir",
                          "list_dir($self, url)\n--\n\nThe immediate children of ``url`` as a list of ``DirEntry``."),
    py::method<&delete_>("delete",
                         "delete($self, url)\n--\n\nDelete the object at ``url``, or everything under it."),
    py::method<&make_dirs>("make_dirs",
                           "make_dirs($self, url, exist_ok)\n--\n\nCreate the directory ``url`` with its parents."),
    py::method<&touch>("touch", "touch($self, url)\n--\n\nCreate an empty object at ``url`` or update its time."),
    py::method<&copy>("copy",
                      "copy($self, source, dest)\n--\n\n"
                      "Copy ``source`` to ``dest``; the source's scheme chooses the provider."),
    py::method<&change_token>(
        "change_token",
        "change_token($self, url)\n--\n\n"
        "An opaque change token for the scope at ``url``: equal tokens mean no\n"
        "observed change."),
    py::method<&mark_changed>(
        "mark_changed",
        "mark_changed($self, url)\n--\n\n"
        "Signal a change of the scope at ``url`` to other processes: rewrite the\n"
        "change marker index.zelk.json directly under it. An IndexEngine source\n"
        "watches only the marker in its own root. Inside a static scope nothing\n"
        "is written and a warning is logged once."),
    py::method<&generate_self_authenticated_url>(
        "generate_self_authenticated_url",
        "generate_self_authenticated_url($self, url, expiration_seconds)\n--\n\n"
        "A URL that grants read access to ``url`` for ``expiration_seconds``\n"
        "seconds, or None when the scheme cannot sign."),
    py::method<&register_>(
        "register",
        "register($self, adapter)\n--\n\n"
        "Serve the schemes that ``adapter.schemes()`` names with the Python\n"
        "adapter object, overriding built-in schemes. Names are lower-cased."),
    py::method<&unregister>(
        "unregister",
        "unregister($self, scheme_name)\n--\n\n"
        "Remove a registration; a built-in scheme returns to the native provider."),
    py::method<&has_scheme>("has_scheme",
                            "has_scheme($self, scheme_name)\n--\n\nWhether a provider serves the scheme."),
    py::method_noargs<&schemes>("schemes",
                                "schemes($self)\n--\n\nThe scheme names of the provider table, sorted."),
    py::method<&reset_cloud_cache>(
        "reset_cloud_cache",
        "reset_cloud_cache($self, scheme_name)\n--\n\n"
        "Drop the cached cloud clients of a scheme so the next access builds new\n"
        "ones from the current environment; returns how many were dropped."),
    py::method_noargs<&stats>(
        "stats",
        "stats($self)\n--\n\n"
        "Operation counts by scheme: {scheme: {operation: count}}, native and\n"
        "adapter counts summed; operations never performed are left out."),
    py::method<&read_binary_async>(
        "read_binary_async",
        "read_binary_async($self, url, timeout=None)\n--\n\nThe asynchronous variant of ``read_binary``."),
    py::method<&write_binary_async>(
        "write_binary_async",
        "write_binary_async($self, url, data, timeout=None)\n--\n\nThe asynchronous variant of ``write_binary``."),
    py::method<&exists_async>("exists_async",
                              "exists_async($self, url, timeout=None)\n--\n\nThe asynchronous variant of ``exists``."),
    py::method<&is_writable_async>(
        "is_writable_async",
        "is_writable_async($self, url, timeout=None)\n--\n\nThe asynchronous variant of ``is_writable``."),
    py::method<&stat_async>("stat_async",
                            "stat_async($self, url, timeout=None)\n--\n\nThe asynchronous variant of ``stat``."),
    py::method<&delete_async>("delete_async",
                              "delete_async($self, url, timeout=None)\n--\n\nThe asynchronous variant of ``delete``."),
    py::method<&copy_async>(
        "copy_async", "copy_async($self, source, dest, timeout=None)\n--\n\nThe asynchronous variant of ``copy``."),
    py::method<&list_dir_async>(
        "list_dir_async", "list_dir_async($self, url, timeout=None)\n--\n\nThe asynchronous variant of ``list_dir``."),
    py::method<&generate_self_authenticated_url_async>(
        "generate_self_authenticated_url_async",
        "generate_self_authenticated_url_async($self, url, expiration_seconds)\n--\n\n"
        "The asynchronous variant of ``generate_self_authenticated_url``."),
    py::end_of_methods(),
};

PyType_Slot registry_slots[] = {
    {Py_tp_doc, const_cast<char*>(kRegistryDoc)},
    {Py_tp_new, reinterpret_cast<void*>(registry_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<UrlAdapterRegistry>)},
    {Py_tp_repr, reinterpret_cast<void*>(registry_repr)},
    {Py_tp_methods, registry_methods},
    {0, nullptr},
};

PyType_Spec registry_spec = {"_zelknative._core.UrlAdapterRegistry", 0, 0, Py_TPFLAGS_DEFAULT, registry_slots};

}  // namespace

// ---- shared steps -------------------------------------------------------------------

UrlAdapterRegistry* registry_of(PyObject* self) noexcept { return py::payload<UrlAdapterRegistry>(self); }

std::string resolve_aliases(const UrlAdapterRegistry& registry, const std::string& url) {
  // A text without "<" holds no token: most calls pay one search.
  if (url.find('<') == std::string::npos) return url;
  auto expanded = zelk_aliases::expand_leading_token(*registry.aliases, url);
  return expanded ? std::move(*expanded) : url;
}

std::optional<std::string> resolve_url(const UrlAdapterRegistry& registry, const std::string& url,
                                       std::string_view op) {
  std::string resolved = resolve_aliases(registry, url);
  if (auto refusal = zelk_storage::refuse_location_text(resolved)) {
    raise_exc(errors::storage_err_to_py(std::move(*refusal), scheme_key(resolved), op));
    return std::nullopt;
  }
  return resolved;
}

std::optional<zelk_storage::Location> locate(const std::string& resolved, std::string_view op) {
  auto location = zelk_storage::locate(resolved);
  if (location) return std::move(*location);
  raise_exc(errors::storage_err_to_py(std::move(location).error(), scheme_key(resolved), op));
  return std::nullopt;
}

std::string scheme_key(std::string_view url) {
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    return ascii_lower(std::string(url.substr(0, sep)));
  }
  return std::string(Url::parse(url).scheme().name());
}

std::string scheme_key(std::string_view url, const Url& parsed) {
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    return ascii_lower(std::string(url.substr(0, sep)));
  }
  return std::string(parsed.scheme().name());
}

std::shared_ptr<ObjectProvider> resolve(std::string_view scheme_key, std::string_view url) {
  auto provider = io_registry::global()->resolve(scheme_key);
  if (provider) return provider;
  // A leading token that expansion left in place is one that is not
  // registered: the key alone ("alias") would not say which.
  const Url parsed = Url::parse(url);
  const std::string_view path = parsed.path();
  if (parsed.scheme() == zelk_url::Scheme::Alias) {
    if (const std::size_t n = zelk_url::alias_token_prefix_len(path); n != 0) {
      py::raise_fmt(PyExc_ValueError, "no URL adapter registered for scheme: {}; {}", scheme_key,
                    zelk_aliases::AliasError::not_registered(std::string(path.substr(0, n))).message());
      return nullptr;
    }
  }
  py::raise_fmt(PyExc_ValueError, "no URL adapter registered for scheme: {}", scheme_key);
  return nullptr;
}

bool is_python_adapter(ObjectProvider& provider) noexcept { return io_registry::is_python_adapter(provider); }

void count_adapter_op(std::string_view scheme_key, OpKind kind) { io_registry::py_op_stats().bump(scheme_key, kind); }

zelk_storage::Bytes bytes_payload(PyObject* bytes) {
  auto payload = std::make_shared<const PyBytesPayload>(bytes);
  const std::string_view view = payload->view();
  return zelk_storage::Bytes::adopt(std::move(payload), view.data(), view.size());
}

namespace {

// The deleter that marks a `Bytes` owner as a `bytes` object of ours.
struct BytesObjectRelease {
  void operator()(const void* obj) const noexcept { py::decref_anywhere(static_cast<PyObject*>(const_cast<void*>(obj))); }
};

}  // namespace

zelk_storage::ReadBuffer bytes_buffer(std::size_t size) {
  if (size < kBytesObjectFrom || size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return {};
  PyObject* obj = nullptr;
  try {
    auto gil = py::Gil::acquire();
    if (!gil) return {};
    obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!obj) {
      PyErr_Clear();
      return {};
    }
  } catch (abi::__forced_unwind&) {
    // Called from storage jobs that catch everything: a thread that the
    // finalising interpreter ends must not unwind into them (swallowing the
    // unwind aborts the process). The process is ending: this thread stops.
    py::park_until_exit();
  }
  zelk_storage::ReadBuffer out;
  out.data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(obj));
  try {
    out.owner = std::shared_ptr<const void>(obj, BytesObjectRelease{});
  } catch (...) {
    py::decref_anywhere(obj);
    return {};
  }
  return out;
}

namespace {

// The whole `bytes` object that `data` is, or null.
PyObject* whole_object(const zelk_storage::Bytes& data) noexcept {
  if (data.empty() || !std::get_deleter<BytesObjectRelease>(data.owner())) return nullptr;
  auto* obj = static_cast<PyObject*>(const_cast<void*>(data.owner().get()));
  const bool whole = reinterpret_cast<const char*>(data.data()) == PyBytes_AS_STRING(obj) &&
                     data.size() == static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
  return whole ? obj : nullptr;
}

}  // namespace

zelk_storage::Bytes as_bytes_object(zelk_storage::Bytes data) {
  if (data.size() < kBytesObjectFrom || whole_object(data)) return data;
  zelk_storage::ReadBuffer target = bytes_buffer(data.size());
  if (!target.data) return data;
  std::memcpy(target.data, data.data(), data.size());
  return zelk_storage::Bytes::adopt(std::move(target.owner), target.data, data.size());
}

PyObject* bytes_object(zelk_storage::Bytes data) {
  if (PyObject* obj = whole_object(data)) return Py_NewRef(obj);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
}

#ifdef ZELK_TEST_HOOKS
// Test builds only: the clock that cloud token lifetimes are read against,
// set `seconds` ahead of the system's (0: back to it).
PyObject* test_shift_token_clock(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_test_shift_token_clock", py::arg("seconds"));
  long long seconds = 0;
  if (!sig.parse(args, nargs, kwnames, seconds)) return nullptr;
  zelk_storage::object_store::cloud_request::test_hooks::set_token_clock_shift(std::chrono::seconds(seconds));
  Py_RETURN_NONE;
}

PyMethodDef test_shift_token_clock_def = py::method<&test_shift_token_clock>(
    "_test_shift_token_clock",
    "_test_shift_token_clock($module, seconds)\n--\n\n"
    "Test builds only: read cloud token lifetimes against a clock `seconds` ahead.");
#endif

py::Status register_in(PyObject* module) {
#ifdef ZELK_TEST_HOOKS
  if (auto s = py::add_function(module, test_shift_token_clock_def); !s) return s;
#endif
  return py::add_class<UrlAdapterRegistry>(module, registry_spec);
}

}  // namespace zelk_native::url_adapter_registry
