// The Python class `IndexEngine` and the indexing functions.
//
// Methods that wait on the shared runtime (`add_source` with its registration
// read, `remove_source`, `stop`) refuse runtime threads and release the
// interpreter lock while they wait; `notify_change` refuses them too, but
// waits on nothing. Every other method answers at once with the lock held,
// taking the engine's own locks only for a copy. No engine lock is ever held
// while Python runs.
#include "indexing.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "aliases.hpp"
#include "errors.hpp"
#include "io_registry.hpp"
#include "runtime.hpp"
#include "zelk_indexing/config_set.hpp"
#include "zelk_indexing/filter.hpp"
#include "zelk_indexing/root_configs.hpp"
#include "zelk_indexing/scheduler.hpp"
#include "zelk_indexing/skips.hpp"
#include "zelk_indexing/source_fs.hpp"
#include "zelk_indexing/store.hpp"
#include "zelk_indexing/test_hooks.hpp"
#include "zelk_io/registry.hpp"
#include "zelk_log/log.hpp"
#include "zelk_native_core/runtime_state.hpp"
#include "zelk_storage/async_signal.hpp"

namespace zelk_native::indexing {

using zelk_indexing::Json;
using zelk_url::Url;
namespace zi = zelk_indexing;
namespace skips = zelk_indexing::skips;

namespace {

// ---- JSON to Python ---------------------------------------------------------------

PyObject* json_to_py(const Json& v) {
  // Converts a JSON tree recursively. Each case returns a new reference, or null with an exception
  // set after a failed allocation at any depth.
  switch (v.type()) {
    case Json::value_t::null: Py_RETURN_NONE;
    case Json::value_t::boolean: return PyBool_FromLong(v.get<bool>());
    case Json::value_t::number_integer: return PyLong_FromLongLong(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case Json::value_t::number_float: return PyFloat_FromDouble(v.get<double>());
    case Json::value_t::string: return py::str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      // The list has one slot per element; a failed element drops the partly filled list through
      // its Ref.
      py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const auto& e : v) {
        PyObject* item = json_to_py(e);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), i++, item);
      }
      return list.release();
    }
    case Json::value_t::object: {
      py::Ref dict = py::Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, value] : v.items()) {
        py::Ref item = py::Ref::steal(json_to_py(value));
        if (!item) return nullptr;
        py::Ref k = py::Ref::steal(py::str(key));
        // PyDict_SetItem adds its own references, so the Refs of the key and the value release
        // theirs at the end of each pass.
        if (!k || PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    // Any other JSON type (binary, discarded) becomes None.
    default: Py_RETURN_NONE;
  }
}

// Builds Python objects from the parser's events over a document's text:
// the same values json_to_py gives for the tree that text parses to (a
// repeated key keeps its first place and its last value, as a dict's does).
class PyBuilder {
 public:
  bool null() { return put(Py_NewRef(Py_None)); }
  bool boolean(bool v) { return put(PyBool_FromLong(v)); }
  bool number_integer(std::int64_t v) { return put(PyLong_FromLongLong(v)); }
  bool number_unsigned(std::uint64_t v) { return put(PyLong_FromUnsignedLongLong(v)); }
  // The number's raw text is ignored; only the parsed double is used.
  bool number_float(double v, const std::string&) { return put(PyFloat_FromDouble(v)); }
  bool string(std::string& v) { return put(py::str(v)); }
  // Returning false from any event stops the build, so a document with binary data does not
  // convert.
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(PyDict_New()); }
  // The key waits for the next value that `put` stores into the open dict; a failed str conversion
  // stops the build.
  bool key(std::string& k) {
    key_ = py::Ref::steal(py::str(k));
    return static_cast<bool>(key_);
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(PyList_New(0)); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }
  // Moves the finished root out; after that the builder holds nothing.
  py::Ref take() { return std::move(root_); }

 private:
  // Steals `v` into the open container, or makes it the root.
  bool put(PyObject* v) {
    // A null value means its constructor failed with an exception set, which ends the build.
    if (!v) return false;
    if (open_.empty()) {
      root_ = py::Ref::steal(v);
      return true;
    }
    PyObject* top = open_.back();
    // Neither call takes over `v`, so it is released after the call. A repeated key replaces its
    // value in place, keeping the key's first position.
    const int rc = PyList_Check(top) ? PyList_Append(top, v) : PyDict_SetItem(top, key_.get(), v);
    Py_DECREF(v);
    return rc == 0;
  }
  // The container is held by its parent (or as the root) while it fills.
  bool open(PyObject* container) {
    // The extra reference goes to the parent (or to root_) through `put`; on failure `container`
    // may be null, which Py_XDECREF accepts.
    if (!container || !put(Py_NewRef(container))) {
      Py_XDECREF(container);
      return false;
    }
    // The stack keeps a borrowed pointer. The decref leaves the parent or root_ as the only owner,
    // and it stays alive while it is open.
    open_.push_back(container);
    Py_DECREF(container);
    return true;
  }
  bool close() {
    // Closing only pops the container; it remains owned by its parent or by root_.
    open_.pop_back();
    return true;
  }

  // Owns the top-level value, which keeps every nested container alive.
  py::Ref root_;
  // Borrowed pointers to the containers still being filled, innermost last.
  std::vector<PyObject*> open_;
  py::Ref key_;
};

// A stored document's text as Python objects; null with the error set when
// building failed.
PyObject* text_to_py(std::string_view text) {
  PyBuilder build;
  if (!zi::build_document(text, build)) {
    // A stop with no Python error set, such as a parse error or binary data, is reported as a
    // ValueError.
    if (!PyErr_Occurred()) py::raise(PyExc_ValueError, "stored document does not parse");
    return nullptr;
  }
  return build.take().release();
}

// An interned key made once per call site and kept for the process: a listing
// of thousands of rows sets the same few keys again and again.
#define KEY(text)                                                  \
  ([]() -> PyObject* {                                             \
    static PyObject* interned = PyUnicode_InternFromString(text); \
    return interned;                                               \
  }())

// A dict built key by key in a fixed order; each setter steals `value`.
class DictBuilder {
 public:
  // A failed PyDict_New leaves ok_ false, so every later `set` only releases its value and `take`
  // gives null.
  DictBuilder() : dict_(py::Ref::steal(PyDict_New())) { ok_ = static_cast<bool>(dict_); }
  // `key` is an interned str that lives for the process (see KEY).
  DictBuilder& set(PyObject* key, PyObject* value) {
    // Once any step has failed, later values are still released, so a chain of `set` calls never
    // leaks and needs no checks between calls.
    if (!ok_) {
      Py_XDECREF(value);
      return *this;
    }
    // A null key (a failed intern) or a null value (a failed constructor) marks the whole dict as
    // failed.
    if (!key || !value || PyDict_SetItem(dict_.get(), key, value) < 0) ok_ = false;
    Py_XDECREF(value);
    return *this;
  }
  // Null when any step failed; the failing constructor left its exception set.
  PyObject* take() { return ok_ ? dict_.release() : nullptr; }

 private:
  py::Ref dict_;
  bool ok_ = false;
};

// An absent string becomes None.
PyObject* opt_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return py::str(*s);
}

// Follows the same pattern as list_from_storage: a pre-sized list whose unset slots are dropped
// with it on failure.
PyObject* str_list(const std::vector<std::string>& items) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = py::str(items[i]);
    if (!s) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// ---- the engine ---------------------------------------------------------------------

constexpr const char* kForkedText =
    "zelk-native runtime of this IndexEngine belongs to the parent process; it cannot be used after fork. "
    "Call _zelknative._core._reset_after_fork() and create a new IndexEngine in this process";

}  // namespace

// The engine's store, scheduler and storage registry are shared with the work the scheduler runs.
// `pid` is the process that created the engine.
struct PyIndexEngine {
  std::shared_ptr<zi::IndexStore> store;
  std::shared_ptr<zi::Scheduler> scheduler;
  std::shared_ptr<zelk_storage::registry::StorageRegistry> storage;
  std::uint32_t pid = 0;

  // In the process that created the engine, the members are destroyed as usual.
  ~PyIndexEngine() {
    // In a forked child the scheduler's tasks, locks and executors belong to
    // threads that do not exist here: tearing it down could hang, so it is
    // left in place.
    if (pid != zelk_native_core::current_pid()) {
      // Each pointer is moved into a heap-allocated shared_ptr that is never freed. Its count
      // cannot reach zero here, so no destructor runs in the child.
      new std::shared_ptr<zi::Scheduler>(std::move(scheduler));
      new std::shared_ptr<zi::IndexStore>(std::move(store));
      new std::shared_ptr<zelk_storage::registry::StorageRegistry>(std::move(storage));
    }
  }
};

namespace {

// Checks whether the target and level are enabled before building the event, so disabled levels
// cost no allocation; `__LINE__` is this line's, whoever calls it.
void emit_event(std::string_view target, zelk_log::Level level, const char* message,
                std::vector<zelk_log::Field> fields) {
  if (!zelk_log::enabled(target, level)) return;
  zelk_log::dispatch(zelk_log::Event{target, level, __FILE__, __LINE__, "indexing", message, std::move(fields)});
}

PyIndexEngine& engine(PyObject* self) { return *py::payload<PyIndexEngine>(self); }

// Methods that would wait on the runtime refuse in a child the engine was
// not created in, instead of waiting on its parent's threads.
bool ensure_same_process(const PyIndexEngine& e) {
  // A pid that differs from the current one means the call runs in a forked child; the text tells
  // the caller how to recover.
  if (e.pid == zelk_native_core::current_pid()) return true;
  py::raise(PyExc_RuntimeError, kForkedText);
  return false;
}

// Blocks on the runtime with the interpreter lock released, then reacquires the lock before
// raising. On failure it returns none with the exception set.
template <class T>
std::optional<T> wait_on_runtime(asio::awaitable<T> op) {
  std::optional<runtime::Outcome<T>> out;
  {
    py::AllowThreads nogil;
    out.emplace(runtime::block_on(std::move(op)));
  }
  // A failed outcome is converted only after `nogil` has ended, because errors::raise needs the
  // interpreter lock.
  if (!*out) {
    errors::raise(out->error());
    return std::nullopt;
  }
  return std::move(**out);
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr auto sig = py::signature("IndexEngine", py::opt("aliases"));
    py::Object aliases{Py_None};
    if (!sig.parse_tuple(args, kwargs, aliases)) return nullptr;
    std::shared_ptr<zi::config_set::ConfigSet> configs;
    // With an AliasRegistry the engine gets its own ConfigSet built from that registry. Without
    // one (None or omitted), it shares the process-wide global set.
    if (aliases.ptr && aliases.ptr != Py_None) {
      if (!py::class_of<aliases::AliasRegistry>().is_instance(aliases.ptr)) {
        return py::raise_fmt(PyExc_TypeError, "IndexEngine() argument 'aliases' must be AliasRegistry or None, not {}",
                             py::type_name(aliases.ptr));
      }
      auto* handle = py::payload<aliases::AliasRegistry>(aliases.ptr);
      // A null payload gives null, which relies on `payload` having set the exception.
      if (!handle) return nullptr;
      configs = std::make_shared<zi::config_set::ConfigSet>(handle->inner);
    } else {
      configs = zi::config_set::ConfigSet::global();
    }
    // Both the runtime and its storage registry must exist before any engine state is built; a
    // failure here gives null before the store or scheduler exist.
    if (!runtime::handle()) return nullptr;
    auto storage = runtime::storage();
    if (!storage) return nullptr;
    auto store = zi::IndexStore::with_configs(std::move(configs));
    // The scheduler shares the same store and storage that the engine keeps, and uses the
    // process-wide I/O registry.
    auto scheduler = std::make_shared<zi::Scheduler>(store, storage, io_registry::global());
    // Records the creating process, which ensure_same_process and the destructor compare against.
    return py::construct<PyIndexEngine>(type, PyIndexEngine{std::move(store), std::move(scheduler), std::move(storage),
                                                            zelk_native_core::current_pid()});
  });
}

std::optional<std::chrono::nanoseconds> interval_of(std::optional<double> seconds) {
  // None means one hour.
  const double s = seconds.value_or(3600.0);
  // Rejects NaN, infinities, zero, negatives and anything at or above 2^64 seconds.
  if (!std::isfinite(s) || !(s > 0.0) || s >= 18446744073709551616.0) {
    py::raise_fmt(PyExc_ValueError, "interval must be a number of seconds greater than 0 and below 2^64, got {}", s);
    return std::nullopt;
  }
  // Nanoseconds in 64 bits cover about 292 years; longer intervals never end
  // within any process's life either.
  const double ns = s * 1e9;
  // The value is clamped just below the int64 maximum (about 9.22e18) so the cast stays in range:
  // 1e10 s gives 1e19 ns, which becomes 9.2e18; 0.5 s gives 500000000 ns.
  if (ns >= 9.2e18) return std::chrono::nanoseconds(static_cast<std::int64_t>(9.2e18));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// Reads the root's configuration files, then seeds its change marker.
asio::awaitable<zelk_storage::StorageResult<bool>> registration_read(
    Url root, std::shared_ptr<zelk_storage::registry::StorageRegistry> storage,
    std::shared_ptr<zi::config_set::ConfigSet> configs, skips::SharedSkips skips) {
  // The configuration files are read first, then the marker is seeded. The result is true when a
  // marker was written, false when one was already there, or a storage error.
  co_await zi::config_ingest::ingest_root_configs_into(root, storage, configs, skips);
  co_return co_await zelk_storage::async_signal::seed_if_unmarked(storage, std::move(root));
}

// Everything that can be checked from the arguments (process, object types, interval, layout,
// location) is checked before any read or any registration.
PyObject* add_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("add_source", py::arg("layout"), py::arg("url"), py::arg("object_types"),
                                            py::opt("interval"));
  std::string layout, url;
  std::vector<std::string> type_names;
  std::optional<double> interval_secs;
  if (!sig.parse(args, nargs, kwnames, layout, url, type_names, interval_secs)) return nullptr;
  auto& e = engine(self);
  if (!ensure_same_process(e)) return nullptr;
  std::vector<zi::ObjectType> types;
  for (const auto& t : type_names) {
    if (t == "table") {
      types.push_back(zi::ObjectType::Table);
    } else if (t == "run") {
      types.push_back(zi::ObjectType::Run);
    } else if (t == "configfile") {
      types.push_back(zi::ObjectType::ConfigFile);
    } else {
      // The accepted names are exactly "table", "run" and "configfile"; repeated names are kept as
      // given.
      return py::raise_fmt(PyExc_ValueError, "unknown object type: {}, expected 'table', 'run', or 'configfile'", t);
    }
  }
  auto interval = interval_of(interval_secs);
  if (!interval) return nullptr;
  if (layout != "file" && layout != "project" && layout != "single_dir") {
    return py::raise_fmt(PyExc_ValueError, "unknown layout: {}", layout);
  }
  // The one place the source reads for its life, located at this call as
  // the I/O calls locate theirs; a text they would refuse is refused here,
  // before anything is read or written.
  auto place = zi::root_place(url);
  // Errors from `root_place` go through the storage conversion with an empty scheme, so an invalid
  // path becomes a ValueError in the refusal's own words.
  if (!place) return errors::raise(errors::storage_error_value(std::move(place).error(), "", "add_source"));
  const Url& parsed = *place;
  std::shared_ptr<zi::ObjectSource> source;
  if (layout == "file") {
    // A file source skips the registration read, and `object_types` is not passed to it.
    source = std::make_shared<zi::FsFileSource>(parsed, *interval);
  } else {
    // The registration read and its marker seeding run only for native schemes; other schemes go
    // straight to building the source.
    if (zelk_io::is_native_scheme(parsed.scheme().name())) {
      // Checked before blocking, because the read waits on the shared runtime.
      if (!runtime::ensure_not_on_runtime_thread("add_source")) return nullptr;
      const std::string root = parsed.to_str();
      auto seeded = wait_on_runtime(registration_read(parsed, e.storage, e.store->configs(), e.scheduler->skips()));
      // None means the wait itself raised. A storage error inside the result does not stop the
      // registration: it is logged as a warning below.
      if (!seeded) return nullptr;
      if (*seeded) {
        if (**seeded) {
          emit_event("zelk.native.indexing.signal", zelk_log::Level::Debug,
                     "seeded signal marker for unmarked scope at source registration", {{"url", root}});
        }
      } else {
        emit_event("zelk.native.indexing.signal", zelk_log::Level::Warn,
                   "failed to seed signal marker; the scope rescans every tick until a marker exists",
                   {{"url", root}, {"error", seeded->error().to_string()}});
      }
    }
    if (layout == "project") {
      source = std::make_shared<zi::FsProjectSource>(parsed, std::move(types), *interval);
    } else {
      // A single-directory source takes only the first of the given types.
      if (types.empty()) return py::raise(PyExc_ValueError, "single_dir requires at least one object type");
      source = std::make_shared<zi::FsSingleDirSource>(parsed, types.front(), *interval);
    }
  }
  const auto* pool = runtime::handle();
  if (!pool) return nullptr;
  // The scheduler gives the new source's id and runs it on the runtime's worker executor.
  const std::uint64_t id = e.scheduler->add_source(std::move(source), pool->worker_executor());
  return PyLong_FromUnsignedLongLong(id);
}

PyObject* remove_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("remove_source", py::arg("id"));
  std::uint64_t id = 0;
  if (!sig.parse(args, nargs, kwnames, id)) return nullptr;
  auto& e = engine(self);
  if (!ensure_same_process(e)) return nullptr;
  if (!runtime::ensure_not_on_runtime_thread("remove_source")) return nullptr;
  // The copy keeps the scheduler alive while the interpreter lock is released, whatever happens to
  // the engine object meanwhile.
  auto scheduler = e.scheduler;
  auto removed = wait_on_runtime(scheduler->remove_source(id));
  if (!removed) return nullptr;
  // An empty result means no source had this id; otherwise it carries the source's completed-cycle
  // count.
  if (!*removed) {
    return py::raise_fmt(PyExc_KeyError, "no indexing source with id={} is registered", id);
  }
  return PyLong_FromUnsignedLongLong(**removed);
}

PyObject* has_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("has_source", py::arg("id"));
  std::uint64_t id = 0;
  if (!sig.parse(args, nargs, kwnames, id)) return nullptr;
  // Answers at once with the lock held, with no process check: it does not wait on the runtime.
  return PyBool_FromLong(engine(self).scheduler->has_source(id));
}

PyObject* source_count(PyObject* self) {
  return PyLong_FromSize_t(engine(self).scheduler->source_count());
}

// The scheduler's shutdown, bounded by `limit` when there is one.
asio::awaitable<bool> shutdown_within(std::shared_ptr<zi::Scheduler> scheduler,
                                      std::optional<std::chrono::nanoseconds> limit) {
  if (!limit) {
    co_await scheduler->shutdown();
    co_return true;
  }
  // The timer and the shutdown both report to one shared race, and `wait` gives its outcome: true
  // for a finished shutdown, false for the timer.
  auto race = std::make_shared<zi::Race<bool>>();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The nanosecond limit is converted to the timer's own duration type.
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(*limit));
  timer.async_wait([race](const asio::error_code& ec) {
    // A cancelled timer calls back with an error code, so only a real expiry reports false.
    if (!ec) race->decide(false);
  });
  // The scheduler and race are passed as parameters, not captures: a coroutine lambda's parameters
  // are copied into its frame, whereas its captures would not outlive the temporary lambda.
  auto work = [](std::shared_ptr<zi::Scheduler> s, std::shared_ptr<zi::Race<bool>> r) -> asio::awaitable<void> {
    co_await s->shutdown();
    r->decide(true);
  }(scheduler, race);
  // Detached: after a timeout the shutdown keeps running on the executor, and this coroutine
  // returns without it.
  asio::co_spawn(ex, std::move(work), asio::detached);
  const bool finished = co_await race->wait();
  // Cancelling the timer ends its pending wait once the race is settled.
  timer.cancel();
  co_return finished;
}

PyObject* stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("stop", py::opt("timeout"));
  double timeout = 5.0;
  if (!sig.parse(args, nargs, kwnames, timeout)) return nullptr;
  auto& e = engine(self);
  if (!ensure_same_process(e)) return nullptr;
  if (!runtime::ensure_not_on_runtime_thread("stop")) return nullptr;
  std::optional<std::chrono::nanoseconds> limit;
  // Zero, negatives and NaN (which fails `> 0.0`) leave no limit, so the wait lasts until the
  // shutdown ends.
  if (timeout > 0.0) {
    if (timeout >= 18446744073709551616.0) {
      return py::raise_fmt(PyExc_ValueError, "timeout must be below 2^64 seconds, got {}", timeout);
    }
    const double ns = timeout * 1e9;
    // Clamped as in interval_of: 5.0 gives 5000000000 ns, and anything from about 9.2e9 s up gives
    // 9.2e18 ns.
    limit = std::chrono::nanoseconds(ns >= 9.2e18 ? static_cast<std::int64_t>(9.2e18) : static_cast<std::int64_t>(ns));
  }
  // Only a failed wait raises; a timeout still returns None.
  if (!wait_on_runtime(shutdown_within(e.scheduler, limit))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* notify_change(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("notify_change", py::arg("url"), py::arg("op"));
  std::string url, op;
  if (!sig.parse(args, nargs, kwnames, url, op)) return nullptr;
  // The op is only checked against the two names; both lead to the same notify call below.
  if (op != "write" && op != "delete") {
    return py::raise_fmt(PyExc_ValueError, "unknown op: {}, expected 'write' or 'delete'", op);
  }
  auto& e = engine(self);
  if (!ensure_same_process(e)) return nullptr;
  if (!runtime::ensure_not_on_runtime_thread("notify_change")) return nullptr;
  const auto* pool = runtime::handle();
  if (!pool) return nullptr;
  // Wakes the owners and returns: a listing it starts runs in the engine's
  // background, so no store or adapter holds the caller.
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // The URL is normalized with place_of, and the scheduler gets the worker executor for any
    // listing it starts.
    e.scheduler->notify(zi::place_of(url), pool->worker_executor());
    Py_RETURN_NONE;
  });
}

PyObject* request_rescan(PyObject* self) {
  // It posts to the scheduler's executor, which in a forked child is the
  // parent's: it could wait for ever on a lock a parent thread held.
  PyIndexEngine& e = engine(self);
  if (!ensure_same_process(e)) return nullptr;
  // Gives the scheduler's new rescan generation.
  return PyLong_FromUnsignedLongLong(e.scheduler->request_rescan());
}

// ---- queries ---------------------------------------------------------------------

PyObject* table_dict(const zi::TableRow& r) {
  // Both the parsed fields and the project and dataset names come from the row before the dict is
  // built.
  const auto fields = zi::table_fields(r.document());
  const auto [project, dataset] = zi::extract_project_dataset(r.url());
  return DictBuilder()
      .set(KEY("url"), py::str(r.url()))
      .set(KEY("created"), opt_str(fields.created))
      .set(KEY("row_count"), fields.row_count ? PyLong_FromLongLong(*fields.row_count) : Py_NewRef(Py_None))
      .set(KEY("project_name"), py::str(project))
      .set(KEY("dataset_name"), py::str(dataset))
      .set(KEY("input_table_urls"), str_list(fields.input_table_urls))
      .set(KEY("description"), py::str(fields.description))
      .set(KEY("is_url_writable"), PyBool_FromLong(r.url_writable()))
      .set(KEY("object_type"), py::str(fields.type_name))
      .set(KEY("row_cache_url"), py::str(fields.row_cache_url))
      .set(KEY("source_index"), PyLong_FromUnsignedLongLong(r.source_index()))
      .take();
}

PyObject* run_dict(const zi::RunRow& r) {
  // PyBuilder as the template argument builds `metrics` and `constants` as Python objects straight
  // from the stored text, with no JSON tree in between.
  auto fields = zi::run_fields<PyBuilder>(r.document());
  if (!fields) {
    if (!PyErr_Occurred()) py::raise(PyExc_ValueError, "stored document does not parse");
    return nullptr;
  }
  return DictBuilder()
      .set(KEY("url"), py::str(r.url()))
      .set(KEY("created"), opt_str(fields->created))
      .set(KEY("last_modified"), opt_str(fields->last_modified))
      .set(KEY("description"), py::str(fields->description))
      .set(KEY("project_name"), py::str(zi::extract_run_project(r.url())))
      .set(KEY("is_url_writable"), PyBool_FromLong(r.url_writable()))
      .set(KEY("status"), fields->status ? PyFloat_FromDouble(*fields->status) : Py_NewRef(Py_None))
      .set(KEY("metrics"), fields->metrics.release())
      .set(KEY("constants"), fields->constants.release())
      .set(KEY("source_index"), PyLong_FromUnsignedLongLong(r.source_index()))
      .take();
}

// Rows become dicts by the thousand: a collection started in the middle of
// that finds nothing to free, and with a large index each one walks every
// object built so far again. The collector is paused while the list is built
// (the interpreter lock is held throughout) and resumed as it was.
class CollectorPause {
 public:
  // PyGC_Disable gives the collector's previous state, so a collector that was already off stays
  // off after the pause.
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

// `each` gets an `add` callback that takes over each item. After a failure, later items are only
// released, so the caller's loop needs no error checks.
template <class Each>
PyObject* build_list(Each&& each) {
  CollectorPause pause;
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  bool ok = true;
  each([&](PyObject* item) {
    if (!ok) {
      Py_XDECREF(item);
      return;
    }
    if (!item || PyList_Append(list.get(), item) < 0) ok = false;
    Py_XDECREF(item);
  });
  // Null when an item failed to build or append; its exception is left set.
  return ok ? list.release() : nullptr;
}

PyObject* list_tables(PyObject* self) {
  // The rows are a copy taken from the store, so the dicts are built with no store lock held.
  auto rows = engine(self).store->list_tables();
  return build_list([&](auto add) {
    for (const auto& r : rows) add(table_dict(r));
  });
}

PyObject* list_runs(PyObject* self) {
  auto rows = engine(self).store->list_runs();
  return build_list([&](auto add) {
    for (const auto& r : rows) add(run_dict(r));
  });
}

PyObject* list_configs(PyObject* self) {
  auto rows = engine(self).store->list_configs();
  return build_list([&](auto add) {
    for (const auto& r : rows) {
      // `r.config` is a JSON tree, converted with json_to_py; a missing source index becomes None.
      add(DictBuilder()
              .set(KEY("url"), py::str(r.url))
              .set(KEY("config"), json_to_py(*r.config))
              .set(KEY("tier"), PyLong_FromUnsignedLong(r.tier))
              .set(KEY("source_index"), r.source_index ? PyLong_FromUnsignedLongLong(*r.source_index) : Py_NewRef(Py_None))
              .take());
    }
  });
}

PyObject* get_by_url(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("get_by_url", py::arg("url"));
  std::string url;
  if (!sig.parse(args, nargs, kwnames, url)) return nullptr;
  auto& store = *engine(self).store;
  // The same normalization as notify_change, so a URL matches the key it was stored under.
  const std::string at = zi::place_of(url).to_str();
  // The index rows come first: a row's stored text is converted directly. A configuration document
  // is looked up only when no row matches, and neither gives None.
  if (auto row = store.row(at)) return text_to_py(row.document());
  auto doc = store.configs()->get(at);
  if (!doc) Py_RETURN_NONE;
  return json_to_py(*doc);
}

PyObject* get_removed_urls(PyObject* self) {
  // Draining: each call gives the URLs removed since the previous call, then forgets them.
  return py::guard<PyObject*>(nullptr, [&] { return str_list(engine(self).store->take_removed_urls()); });
}

PyObject* source_status(PyObject* self) {
  auto status = engine(self).scheduler->source_status();
  return build_list([&](auto add) {
    for (const auto& s : status) add(json_to_py(s));
  });
}

PyObject* counter(PyObject* self) { return PyLong_FromUnsignedLongLong(engine(self).store->counter()); }

// Seconds since the epoch, with a fraction, on the wall clock.
double to_epoch_seconds(skips::WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

PyObject* skipped_urls(PyObject* self, void*) {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto& store = engine(self).scheduler->skips();
    std::vector<std::pair<skips::SkipScope, skips::SkipEntry>> entries;
    skips::Instant mono;
    skips::WallTime wall;
    {
      // The entries and both clocks are read under one shared lock, so every monotonic instant is
      // converted with the same pair of readings.
      std::shared_lock lock(store->mu);
      entries = store->skips.snapshot();
      mono = store->skips.now();
      wall = store->skips.wall_now();
    }
    // 50 * 365 * 86400 seconds.
    const auto fifty_years = std::chrono::seconds(1'576'800'000);
    return build_list([&](auto add) {
      for (const auto& [scope, entry] : entries) {
        // The entry's age on the monotonic clock; subtracting it from the wall time gives when it
        // was recorded.
        const auto since = std::chrono::duration_cast<skips::WallTime::duration>(mono - entry.recorded_at);
        double recorded = to_epoch_seconds(wall - since);
        // An age that reaches back before the epoch shows as 0.
        if (recorded < 0.0) recorded = 0.0;
        PyObject* retry_at = nullptr;
        // A retry time already past is converted back from the current wall time, like
        // `recorded_at`.
        if (entry.retry_at <= mono) {
          retry_at = PyFloat_FromDouble(
              to_epoch_seconds(wall - std::chrono::duration_cast<skips::WallTime::duration>(mono - entry.retry_at)));
        } else if (entry.retry_at - mono < fifty_years) {
          retry_at = PyFloat_FromDouble(
              to_epoch_seconds(wall + std::chrono::duration_cast<skips::WallTime::duration>(entry.retry_at - mono)));
        } else {
          // A retry further off than that shows as None.
          retry_at = Py_NewRef(Py_None);
        }
        add(DictBuilder()
                .set(KEY("url"), py::str(scope.text))
                .set(KEY("scope"), py::str(scope.kind == skips::SkipScope::Kind::Leaf ? "leaf" : "prefix"))
                .set(KEY("class_"), py::str(skips::class_label(entry.reason.skip_class())))
                .set(KEY("reason"), py::str(entry.reason.name()))
                .set(KEY("recorded_at"), PyFloat_FromDouble(recorded))
                .set(KEY("retry_at"), retry_at)
                .set(KEY("retries"), PyLong_FromUnsignedLong(entry.retries))
                .take());
      }
    });
  });
}

PyObject* retry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("retry", py::arg("url"));
  std::string url;
  if (!sig.parse(args, nargs, kwnames, url)) return nullptr;
  const std::string at = zi::place_of(url).to_str();
  const auto& store = engine(self).scheduler->skips();
  // An exclusive lock, because retry changes the skip store.
  std::unique_lock lock(store->mu);
  return PyBool_FromLong(store->skips.retry(at));
}

PyObject* retry_under(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("retry_under", py::arg("prefix"));
  std::string prefix;
  if (!sig.parse(args, nargs, kwnames, prefix)) return nullptr;
  // The prefix is normalized like a URL before it becomes a prefix key, and the count of entries
  // cleared under it is returned.
  const zelk_url::PrefixKey key(zi::place_of(prefix));
  const auto& store = engine(self).scheduler->skips();
  std::unique_lock lock(store->mu);
  return PyLong_FromSize_t(store->skips.retry_under(key));
}

PyObject* set_backoff_multiplier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("set_backoff_multiplier", py::arg("multiplier"));
  double m = 1.0;
  if (!sig.parse(args, nargs, kwnames, m)) return nullptr;
  // NaN, infinities and negatives become 1.0 rather than an error; zero is kept.
  if (!std::isfinite(m) || m < 0.0) m = 1.0;
  const auto& store = engine(self).scheduler->skips();
  std::unique_lock lock(store->mu);
  store->skips.set_multiplier(m);
  Py_RETURN_NONE;
}

PyObject* backoff_multiplier(PyObject* self) {
  const auto& store = engine(self).scheduler->skips();
  std::shared_lock lock(store->mu);
  return PyFloat_FromDouble(store->skips.multiplier());
}

PyObject* forget_unregistered_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("forget_unregistered_type", py::arg("type_name"));
  std::string type_name;
  if (!sig.parse(args, nargs, kwnames, type_name)) return nullptr;
  // The process-wide memory of warned types is cleared first, then this engine's skip entries of
  // that type; the count is of the latter.
  skips::warned_types::forget(type_name);
  const auto& store = engine(self).scheduler->skips();
  std::unique_lock lock(store->mu);
  return PyLong_FromSize_t(store->skips.forget_by_type(type_name));
}

Py_ssize_t engine_len(PyObject* self) {
  // -1 is the failure value that the sequence-length slot expects.
  return py::guard<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(engine(self).store->len()); });
}

PyObject* engine_repr(PyObject* self) {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    auto& e = engine(self);
    // For example "IndexEngine(sources=2, objects=15)".
    return py::str(fmt::format("IndexEngine(sources={}, objects={})", e.scheduler->source_count(), e.store->len()));
  });
}

// ---- module functions ---------------------------------------------------------

PyObject* register_indexer_table_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("register_indexer_table_type", py::arg("type_name"));
  std::string type_name;
  if (!sig.parse(args, nargs, kwnames, type_name)) return nullptr;
  // The registration is process-wide, not tied to this or any other engine.
  zi::filter::register_table_type(type_name);
  Py_RETURN_NONE;
}

#ifdef ZELK_TEST_HOOKS
// Test builds only: deterministic interleavings of the drive tasks.
PyObject* test_wake_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_test_wake_source", py::arg("id"));
  std::uint64_t id = 0;
  if (!sig.parse(args, nargs, kwnames, id)) return nullptr;
  // The wake posts to the executor of the engine's process.
  if (!ensure_same_process(engine(self))) return nullptr;
  return PyBool_FromLong(engine(self).scheduler->wake_source(id));
}

// What removals the engine holds for a source's sake: the records of the
// removal log and the notices waiting for source `id`. Their locks are the
// drive tasks' own, which no fork handler holds: refused in a forked child.
PyObject* test_held_removals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_test_held_removals", py::arg("id"));
  std::uint64_t id = 0;
  if (!sig.parse(args, nargs, kwnames, id)) return nullptr;
  // Refused in a forked child: the counts read locks of the drive tasks.
  if (!ensure_same_process(engine(self))) return nullptr;
  const auto& store = engine(self).store;
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(store->removals()->remembered()),
                       static_cast<Py_ssize_t>(store->pending_forgotten(id)));
}

// The directories whose settling listing is yet to start (but those waiting
// for a listing of theirs under way), and the listings under way.
PyObject* test_settling_listings(PyObject* self) {
  if (!ensure_same_process(engine(self))) return nullptr;
  // Gives two counts: directories waiting for a listing to start, and listings under way.
  const auto [waiting, listing] = engine(self).scheduler->settling();
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(waiting), static_cast<Py_ssize_t>(listing));
}

PyObject* test_index_gate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_test_index_gate", py::arg("source"), py::arg("step"), py::arg("closed"),
                                            py::opt("passes"));
  std::uint64_t source = 0;
  std::string step;
  bool closed = false;
  std::optional<std::uint64_t> passes;
  if (!sig.parse(args, nargs, kwnames, source, step, closed, passes)) return nullptr;
  // Only these three steps have gates.
  if (step != "scan" && step != "apply" && step != "settle") {
    return py::raise(PyExc_ValueError, "step must be \"scan\", \"apply\" or \"settle\"");
  }
  // An omitted `passes` means 0.
  zi::test_hooks::set_gate(source, step, closed, static_cast<std::size_t>(passes.value_or(0)));
  Py_RETURN_NONE;
}

PyObject* test_index_gate_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_test_index_gate_counts", py::arg("source"), py::arg("step"));
  std::uint64_t source = 0;
  std::string step;
  if (!sig.parse(args, nargs, kwnames, source, step)) return nullptr;
  const auto [waiting, passed] = zi::test_hooks::gate_counts(source, step);
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(waiting), static_cast<Py_ssize_t>(passed));
}

PyObject* test_index_gates_clear(PyObject*) {
  zi::test_hooks::clear_gates();
  Py_RETURN_NONE;
}

// The settle interval of the indexer's configuration reads, in seconds (None:
// the built-in one).
PyObject* test_config_settle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_test_config_settle", py::arg("seconds"));
  std::optional<double> seconds;
  if (!sig.parse(args, nargs, kwnames, seconds)) return nullptr;
  // The upper bound keeps the product in range: 1e9 s is 1e18 ns, below the int64 maximum.
  if (seconds && !(std::isfinite(*seconds) && *seconds >= 0.0 && *seconds < 1e9)) {
    return py::raise(PyExc_ValueError, "seconds must be a number from 0 to 1e9, or None");
  }
  std::optional<std::chrono::nanoseconds> interval;
  // None leaves no interval, which restores the built-in one.
  if (seconds) interval = std::chrono::nanoseconds(static_cast<std::int64_t>(*seconds * 1e9));
  zi::test_hooks::set_config_settle(interval);
  Py_RETURN_NONE;
}

// How many configuration files the engine's reads hold back now.
PyObject* test_settling(PyObject* self) {
  return PyLong_FromSize_t(engine(self).store->configs()->settling());
}

// The test functions are added to the module one by one in register_in, so this array has no end
// marker.
PyMethodDef test_gate_defs[] = {
    py::method<&test_index_gate>("_test_index_gate",
                                 "_test_index_gate($module, source, step, closed, passes=0)\n--\n\nTest builds only."),
    py::method<&test_index_gate_counts>("_test_index_gate_counts",
                                        "_test_index_gate_counts($module, source, step)\n--\n\nTest builds only."),
    py::method_noargs<&test_index_gates_clear>("_test_index_gates_clear",
                                               "_test_index_gates_clear($module)\n--\n\nTest builds only."),
    py::method<&test_config_settle>("_test_config_settle",
                                    "_test_config_settle($module, seconds)\n--\n\nTest builds only."),
};
#endif

PyMethodDef engine_methods[] = {
    py::method<&add_source>("add_source",
                            "add_source($self, layout, url, object_types, interval=None)\n--\n\n"
                            "Adds a source (layout \"project\", \"single_dir\" or \"file\") and returns its id.\n"
                            "A relative `url` is taken against the current directory, for good.\n\n"
                            "Every `interval` seconds (3600 when None) a project or single-directory\n"
                            "source looks at the change marker index.zelk.json in its root, written\n"
                            "here when there is none, and scans again only when the marker moved:\n"
                            "edits are seen after UrlAdapterRegistry.mark_changed(root), notify_change\n"
                            "or request_rescan. A file source reads its file again when its time moved."),
    py::method<&remove_source>("remove_source",
                               "remove_source($self, id)\n--\n\n"
                               "Stops and removes a source; returns its final completed-cycle count."),
    py::method<&has_source>("has_source", "has_source($self, id)\n--\n\nWhether a source with this id is registered."),
    py::method_noargs<&source_count>("source_count", "source_count($self)\n--\n\nThe number of registered sources."),
    py::method<&stop>("stop",
                      "stop($self, timeout=5.0)\n--\n\n"
                      "Stops every source, waiting at most `timeout` seconds (0 or less: until\n"
                      "they end). The index stays readable."),
    py::method<&notify_change>("notify_change",
                               "notify_change($self, url, op)\n--\n\n"
                               "Reports a write or delete at `url`: the owning sources rescan. Returns\n"
                               "at once; a row no source reads is settled by a listing in the background."),
    py::method_noargs<&request_rescan>("request_rescan",
                                       "request_rescan($self)\n--\n\n"
                                       "Forces a rescan of every source; returns the new rescan generation."),
    py::method_noargs<&list_tables>("list_tables", "list_tables($self)\n--\n\nThe indexed tables as dicts."),
    py::method_noargs<&list_runs>("list_runs", "list_runs($self)\n--\n\nThe indexed runs as dicts."),
    py::method_noargs<&list_configs>("list_configs", "list_configs($self)\n--\n\nThe known configuration files."),
    py::method<&get_by_url>("get_by_url", "get_by_url($self, url)\n--\n\nThe metadata document at `url`, or None."),
    py::method_noargs<&get_removed_urls>("get_removed_urls",
                                         "get_removed_urls($self)\n--\n\n"
                                         "The URLs removed since the last call (drained): each once, oldest\n"
                                         "removal first; the oldest go past 100,000."),
    py::method_noargs<&source_status>("source_status", "source_status($self)\n--\n\nOne status dict per source."),
    py::method_noargs<&counter>("counter", "counter($self)\n--\n\nThe index store's mutation counter."),
    py::method<&retry>("retry", "retry($self, url)\n--\n\nClears the skip entries of exactly `url`."),
    py::method<&retry_under>("retry_under", "retry_under($self, prefix)\n--\n\nClears every skip entry under `prefix`."),
    py::method<&set_backoff_multiplier>("set_backoff_multiplier",
                                        "set_backoff_multiplier($self, multiplier)\n--\n\n"
                                        "Scales later transient backoff delays."),
    py::method_noargs<&backoff_multiplier>("backoff_multiplier",
                                           "backoff_multiplier($self)\n--\n\nThe transient backoff multiplier."),
    py::method<&forget_unregistered_type>("forget_unregistered_type",
                                          "forget_unregistered_type($self, type_name)\n--\n\n"
                                          "Forgets the skips of an object type that was unregistered."),
#ifdef ZELK_TEST_HOOKS
    py::method<&test_wake_source>("_test_wake_source", "_test_wake_source($self, id)\n--\n\nTest builds only."),
    py::method<&test_held_removals>("_test_held_removals",
                                    "_test_held_removals($self, id)\n--\n\nTest builds only."),
    py::method_noargs<&test_settling>("_test_settling", "_test_settling($self)\n--\n\nTest builds only."),
    py::method_noargs<&test_settling_listings>("_test_settling_listings",
                                               "_test_settling_listings($self)\n--\n\nTest builds only."),
#endif
    py::end_of_methods(),
};

// A getter with no setter: `skipped_urls` is a read-only property, computed on each access.
PyGetSetDef engine_getset[] = {
    {"skipped_urls", &skipped_urls, nullptr, "Every skip entry of the engine as a dict.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>("IndexEngine(aliases=None)\n--\n\n"
                                  "A background indexer of tables, runs and configuration files.")},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<PyIndexEngine>)},
    {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
    {Py_tp_methods, engine_methods},
    {Py_tp_getset, engine_getset},
    {Py_sq_length, reinterpret_cast<void*>(engine_len)},
    {0, nullptr},
};

PyType_Spec engine_spec = {"_zelknative._core.IndexEngine", 0, 0, Py_TPFLAGS_DEFAULT, engine_slots};

PyMethodDef register_indexer_table_type_def = py::method<&register_indexer_table_type>(
    "register_indexer_table_type",
    "register_indexer_table_type($module, type_name)\n--\n\n"
    "Makes documents of this type count as tables for the indexer.");

}  // namespace

py::Status register_in(PyObject* module) {
  // The step runs in a forked child to empty the process-wide skip registries and warned types. It
  // is registered before the class, so it is in place even if a later step fails.
  zelk_native_core::register_fork_reset_step(zelk_native_core::kForkResetSkipStores, "skip_stores", [] {
    skips::registry::clear_all();
    skips::warned_types::clear_all();
  });
  // Each addition stops at the first failure and returns its status; earlier additions stay in the
  // module.
  if (auto s = py::add_class<PyIndexEngine>(module, engine_spec); !s) return s;
  if (auto s = py::add_function(module, register_indexer_table_type_def); !s) return s;
#ifdef ZELK_TEST_HOOKS
  for (PyMethodDef& def : test_gate_defs) {
    if (auto s = py::add_function(module, def); !s) return s;
  }
#endif
  return {};
}

}  // namespace zelk_native::indexing
