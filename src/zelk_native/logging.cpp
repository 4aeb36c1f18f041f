/*
 * Bridges native log events into Python `logging` and exposes the Python functions that steer that
 * bridge. `install` hands a PythonSink to the log bridge, whose drain thread calls `deliver` with
 * batches of packets and `report_drops` with overflow counts; each enabled packet becomes a
 * `logging.LogRecord` passed to the logger named by its target. The module functions parse their
 * arguments and then call the bridge: replacing the filter, waiting for queued records with the
 * interpreter lock released, and two diagnostics that queue events. `register_in` adds those four
 * functions to the module in a fixed order.
 */
#include "logging.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "errors.hpp"
#include "runtime.hpp"
#include "zelk_native_core/log_bridge.hpp"
#include "zelk_native_core/runtime_state.hpp"
#include "zelk_storage/error.hpp"

namespace zelk_native::logging {

namespace lb = zelk_native_core::log_bridge;

namespace {

// Delivers batches on the drain thread. Every Python error is discarded: a
// record that cannot be delivered is skipped, never reported to a caller.
//
// Handlers run Python code, so the interpreter may end the drain thread
// anywhere in here: its forced unwind leaves through these calls to the drain
// loop, which closes its queue and lets the thread end. Records and the rest
// are freed by `drops.flush()`, where that unwind can pass.
class PythonSink final : public zelk_native_core::BatchSink {
 public:
  // Looks up `logging`, `LogRecord`, `getLogger` and `_startTime` once per batch, then delivers
  // each packet in turn. Returns false only when the interpreter lock cannot be taken or
  // `logging`, `LogRecord` or `getLogger` cannot be found; otherwise true, even when every record
  // was skipped.
  bool deliver(std::vector<zelk_native_core::LogPacket>& batch) override {
    auto gil = py::Gil::enter();
    if (!gil) return false;  // the interpreter is going away
    py::DropScope drops;
    py::Ref logging = py::Ref::steal(PyImport_ImportModule("logging"));
    py::Ref record_type = logging ? py::Ref::steal(PyObject_GetAttrString(logging.get(), "LogRecord"))
                                  : py::Ref();
    if (!record_type) {
      PyErr_Clear();
      return false;
    }
    py::Ref get_logger = py::Ref::steal(PyObject_GetAttrString(logging.get(), "getLogger"));
    // `_startTime` is optional: its lookup error is cleared on the next line together with any
    // from `getLogger`, and a missing value only leaves `relativeCreated` as LogRecord set it.
    py::Ref start = py::Ref::steal(PyObject_GetAttrString(logging.get(), "_startTime"));
    PyErr_Clear();
    if (!get_logger) return false;
    for (auto& p : batch) {
      deliver_one(p, get_logger.get(), record_type.get(), start.get());
      // Clearing and flushing after each packet keeps one failed record's error and objects from
      // reaching the next packet.
      PyErr_Clear();
      drops.flush();
    }
    // The batch-wide references are dropped before the last flush so they are freed inside it,
    // where the forced unwind can pass.
    logging.drop();
    record_type.drop();
    get_logger.drop();
    start.drop();
    drops.flush();
    return true;
  }

  // The thread state this thread kept between batches.
  void thread_ends() override { py::release_thread_state(); }

  // Logs one warning on the `zelk.native.runtime` logger naming how many records overflowed; any
  // failure, including a missing `logging` module, is cleared and nothing else is reported.
  void report_drops(std::uint64_t count) override {
    auto gil = py::Gil::enter();
    if (!gil) return;
    py::DropScope drops;
    py::Ref logging = py::Ref::steal(PyImport_ImportModule("logging"));
    py::Ref logger = logging ? py::Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s",
                                                                  "zelk.native.runtime"))
                             : py::Ref();
    if (logger) {
      std::string text =
          fmt::format("zelk-native logging bridge dropped {} record(s) due to overflow", count);
      py::Ref r = py::Ref::steal(PyObject_CallMethod(logger.get(), "warning", "s", text.c_str()));
      r.drop();
    }
    PyErr_Clear();
    logger.drop();
    logging.drop();
    drops.flush();
  }

 private:
  // Each failing step returns early and leaves its Python error for `deliver` to clear. A record
  // is built only when the logger is enabled for the packet's level.
  static void deliver_one(const zelk_native_core::LogPacket& p, PyObject* get_logger,
                          PyObject* record_type, PyObject* start_time) {
    py::Ref target = py::Ref::steal(py::str(p.target));
    if (!target) return;
    py::Ref logger = py::Ref::steal(PyObject_CallOneArg(get_logger, target.get()));
    if (!logger) return;
    const int level = lb::python_level(p.level);
    py::Ref enabled = py::Ref::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", level));
    if (!enabled) return;
    // PyObject_IsTrue gives 1, 0, or -1 on error; only 0 skips the packet, so -1 falls through.
    int truth = PyObject_IsTrue(enabled.get());
    if (truth == 0) return;
    PyErr_Clear();  // an answer without a truth value counts as enabled
    py::Ref record = py::Ref::steal(PyObject_CallFunction(
        record_type, "OiNIONNN", target.get(), level, py::str(p.file.value_or("")),
        static_cast<unsigned int>(p.line.value_or(0)), py::str(p.message), Py_NewRef(Py_None),
        Py_NewRef(Py_None), py::str(p.module_path.value_or(""))));
    if (!record) return;
    // Times before the epoch keep the clock reading LogRecord took itself.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p.time.time_since_epoch()).count();
    if (ns >= 0) {
      // The same three fields LogRecord derives from its own clock reading.
      py::Ref created = py::Ref::steal(PyFloat_FromDouble(static_cast<double>(ns) / 1e9));
      // Integer division keeps whole milliseconds: for ns = 1'700'000'000'123'456'789, created is
      // about 1700000000.123 and msecs is (123'456'789 / 1'000'000) = 123.0.
      py::Ref msecs = py::Ref::steal(PyFloat_FromDouble(static_cast<double>((ns % 1'000'000'000) / 1'000'000)));
      if (!created || !msecs) return;
      if (PyObject_SetAttrString(record.get(), "created", created.get()) < 0) return;
      if (PyObject_SetAttrString(record.get(), "msecs", msecs.get()) < 0) return;
      // Used only when `_startTime` is an integer, taken as nanoseconds: a packet 2'500'000 ns
      // after it gets relativeCreated 2.5 (milliseconds). A value too large for long long sets an
      // error and leaves the field alone.
      if (start_time && PyLong_Check(start_time)) {
        long long start_ns = PyLong_AsLongLong(start_time);
        if (!PyErr_Occurred()) {
          py::Ref relative = py::Ref::steal(PyFloat_FromDouble(static_cast<double>(ns - start_ns) / 1e6));
          if (relative) PyObject_SetAttrString(record.get(), "relativeCreated", relative.get());
        }
      }
      PyErr_Clear();
    }
    // `handle` runs the logger's filters and handlers; the level was already checked through
    // isEnabledFor.
    py::Ref handled = py::Ref::steal(PyObject_CallMethod(logger.get(), "handle", "O", record.get()));
    handled.drop();
    record.drop();
  }
};

PyObject* raise_core(const zelk_native_core::PyErr& e) { return errors::raise(e); }

// Builds the whole directive list before touching the bridge, so a non-string key or value, or an
// unknown level name, raises and leaves the current filter in place. Directives follow the dict's
// iteration order.
PyObject* set_log_filter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("set_log_filter", py::arg("table"));
  py::Dict table;
  if (!sig.parse(args, nargs, kwnames, table)) return nullptr;
  std::vector<zelk_log::Directive> directives;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(table.ptr, &pos, &key, &value)) {
    std::string target, level_name;
    if (!py::convert(key, target, py::Where{"set_log_filter", "table"})) return nullptr;
    if (!py::convert(value, level_name, py::Where{"set_log_filter", "table"})) return nullptr;
    auto level = lb::level_from_str(level_name);
    if (!level) {
      return py::raise_fmt(PyExc_ValueError, "unknown level {} for target {}",
                           zelk_storage::quote_text(level_name), zelk_storage::quote_text(target));
    }
    directives.push_back(zelk_log::Directive{std::move(target), *level});
  }
  // The bridge's refusal is raised as a Python exception; on success the new filter replaces the
  // old one whole.
  if (auto r = lb::set_filter(std::move(directives)); !r) return raise_core(r.error());
  Py_RETURN_NONE;
}

// The signal poll is taken while the interpreter lock is held; the wait itself then runs with the
// lock released, since delivery on the drain thread needs that lock.
PyObject* flush_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("flush_log", py::opt("timeout"));
  std::optional<double> timeout;
  if (!sig.parse(args, nargs, kwnames, timeout)) return nullptr;
  // On the main thread the wait lets the signal handlers run (Ctrl-C).
  const zelk_native_core::SignalPoll poll = runtime::signal_poll();
  // Initialised to false only so the result can be assigned inside the lock-free scope and read
  // after it.
  zelk::Result<bool, zelk_native_core::PyErr> r = false;
  {
    py::AllowThreads nogil;
    r = lb::flush(timeout, poll);
  }
  if (!r) return raise_core(r.error());
  return PyBool_FromLong(*r);
}

PyObject* emit_test_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_emit_test_event", py::arg("level"), py::arg("target"),
                                            py::arg("message"));
  std::string level_name, target, message;
  if (!sig.parse(args, nargs, kwnames, level_name, target, message)) return nullptr;
  // The level name is checked here, so an unknown name raises ValueError before the bridge is
  // called.
  auto level = lb::level_from_str(level_name);
  if (!level) return py::raise_fmt(PyExc_ValueError, "unknown level {}", zelk_storage::quote_text(level_name));
  if (auto r = lb::emit_test_event(*level, std::move(target), std::move(message)); !r) {
    return raise_core(r.error());
  }
  Py_RETURN_NONE;
}

// Posts one task per worker to the runtime pool; each queues `count` WARN packets straight onto
// the current queue, then the caller waits, without the interpreter lock, for the last task to
// end. With workers=3, count=2 six packets are queued, the first "burst worker=0 i=0"; with
// workers=0 nothing is posted and the wait returns at once.
PyObject* emit_test_event_burst(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static constexpr auto sig = py::signature("_emit_test_event_burst", py::arg("workers"),
                                            py::arg("count"), py::arg("target"));
  std::size_t workers = 0, count = 0;
  std::string target;
  if (!sig.parse(args, nargs, kwnames, workers, count, target)) return nullptr;
  zelk::Result<const zelk_native_core::Pool*, zelk_native_core::PyErr> pool = nullptr;
  {
    py::AllowThreads nogil;
    pool = zelk_native_core::handle();
  }
  if (!pool) return raise_core(pool.error());
  auto queue = lb::current_queue();
  if (!queue) return raise_core(queue.error());
  {
    py::AllowThreads nogil;
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      std::size_t left;
    };
    // Shared ownership keeps the mutex alive while the last task still holds it after notifying,
    // even if the waiter has already woken and left.
    auto done = std::make_shared<Done>();
    done->left = workers;
    for (std::size_t w = 0; w < workers; ++w) {
      asio::post((*pool)->worker_executor(), [q = *queue, w, count, target, done] {
        for (std::size_t i = 0; i < count; ++i) {
          lb::queue_packet(*q, zelk_log::Level::Warn, target, fmt::format("burst worker={} i={}", w, i));
        }
        std::lock_guard lock(done->mu);
        if (--done->left == 0) done->cv.notify_all();
      });
    }
    std::unique_lock lock(done->mu);
    done->cv.wait(lock, [&] { return done->left == 0; });
  }
  Py_RETURN_NONE;
}

// The "name($module, ...)\n--\n\n" opening of each docstring is the text signature that Python's
// inspect reads.
PyMethodDef set_log_filter_def = py::method<&set_log_filter>(
    "set_log_filter",
    "set_log_filter($module, table)\n--\n\n"
    "Replace the native log filter with a {target prefix: level name} dict.\n\n"
    "An event passes when the longest listed prefix of its target allows its level;\n"
    "targets that no entry covers are silent, so an empty dict silences everything.\n"
    "Level names: TRACE, DEBUG, INFO, WARN/WARNING, ERROR/CRITICAL, NOTSET (any case).");
PyMethodDef flush_log_def = py::method<&flush_log>(
    "flush_log",
    "flush_log($module, timeout=None)\n--\n\n"
    "Wait until every native log record queued before the call has been handed to\n"
    "Python logging, at most `timeout` seconds. Returns whether that happened: False\n"
    "when one of them was dropped (a full queue) or lost, each loss answered once;\n"
    "False at once when no log drain thread runs in this process. Called from a\n"
    "handler on the drain thread itself it answers at once, the records being\n"
    "handed over counting as delivered.");
PyMethodDef emit_test_event_def = py::method<&emit_test_event>(
    "_emit_test_event",
    "_emit_test_event($module, level, target, message)\n--\n\n"
    "Diagnostic: queue one native log event after consulting the filter.");
PyMethodDef emit_test_event_burst_def = py::method<&emit_test_event_burst>(
    "_emit_test_event_burst",
    "_emit_test_event_burst($module, workers, count, target)\n--\n\n"
    "Diagnostic: queue `count` WARN events from each of `workers` runtime tasks,\n"
    "bypassing the filter, and wait for the tasks to end.");

}  // namespace

// A bridge failure is raised as a Python exception and then returned as a failed status, which
// aborts the module import.
py::Status install() {
  if (auto r = lb::install(std::make_shared<PythonSink>()); !r) {
    errors::raise(r.error());
    return py::failed("installing the log bridge");
  }
  return {};
}

// Stops at the first function that cannot be added and returns its status; functions added before
// it stay on the module.
py::Status register_in(PyObject* module) {
  for (PyMethodDef* def : {&set_log_filter_def, &flush_log_def, &emit_test_event_def,
                           &emit_test_event_burst_def}) {
    if (auto s = py::add_function(module, *def); !s) return s;
  }
  return {};
}

}  // namespace zelk_native::logging
