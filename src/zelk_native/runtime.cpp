#include "runtime.hpp"

#include <variant>

#include <fmt/format.h>

#include "zelk_native_core/guards.hpp"
#include "zelk_storage/io_concurrency.hpp"

namespace zelk_native::runtime {

namespace core = zelk_native_core;

namespace {

// ---- awaitable bridge helpers ------------------------------------------------

// The loop-thread end of a completion: sets the outcome unless the future
// finished meanwhile (a cancelled future must not raise InvalidStateError).
PyObject* complete_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) Py_RETURN_NONE;
  PyObject* future = args[0];
  py::Ref done = py::Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (done && PyObject_IsTrue(done.get()) == 1) Py_RETURN_NONE;
  PyErr_Clear();
  const char* setter = args[1] == Py_True ? "set_result" : "set_exception";
  py::Ref r = py::Ref::steal(PyObject_CallMethod(future, setter, "O", args[2]));
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef complete_on_loop_def = {"_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete_on_loop)),
                                    METH_FASTCALL, nullptr};

const char* kCompletionCapsule = "zelk_native.runtime.Completion";

void free_completion_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<detail::Completion>*>(
      PyCapsule_GetPointer(capsule, kCompletionCapsule));
}

PyObject* future_done(PyObject* capsule, PyObject*) {
  auto* completion = static_cast<std::shared_ptr<detail::Completion>*>(
      PyCapsule_GetPointer(capsule, kCompletionCapsule));
  if (completion) (*completion)->on_future_done();
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef future_done_def = {"_done", &future_done, METH_O, nullptr};

PyObject* raise_core(const core::PyErr& e) { return errors::raise(e); }

// ---- ZelkRuntime -----------------------------------------------------------------

struct RuntimeHandle {
  std::uint32_t pid;
};

PyObject* do_shutdown(std::optional<double> timeout) {
  zelk::Result<void, core::PyErr> r;
  {
    py::AllowThreads nogil;
    r = core::shutdown_inner(timeout);
  }
  if (!r) return raise_core(r.error());
  Py_RETURN_NONE;
}

PyObject* do_storage_concurrency() {
  zelk::Result<void, core::PyErr> r;
  {
    py::AllowThreads nogil;
    r = core::ensure_initialized_with(std::nullopt);
  }
  if (!r) return raise_core(r.error());
  return PyLong_FromSize_t(zelk_storage::io_concurrency::cloud_concurrency_limit());
}

PyObject* handle_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("shutdown", py::opt("timeout"));
  std::optional<double> timeout;
  if (!sig.parse(args, nargs, kwnames, timeout)) return nullptr;
  return do_shutdown(timeout);
}

PyObject* handle_is_current(PyObject* self) {
  auto* h = py::payload<RuntimeHandle>(self);
  if (!h) return nullptr;
  return PyBool_FromLong(h->pid == core::current_pid());
}

PyObject* handle_storage_concurrency(PyObject*) { return do_storage_concurrency(); }

PyObject* handle_repr(PyObject* self) {
  auto* h = py::payload<RuntimeHandle>(self);
  if (!h) return nullptr;
  return py::str(fmt::format("ZelkRuntime(pid={}, current={})", h->pid,
                             h->pid == core::current_pid() ? "true" : "false"));
}

PyMethodDef handle_methods[] = {
    py::method<&handle_shutdown>(
        "shutdown",
        "shutdown($self, timeout=None)\n--\n\n"
        "Shut the runtime state down, as shutdown_runtime(timeout) does."),
    py::method_noargs<&handle_is_current>(
        "is_current",
        "is_current($self)\n--\n\n"
        "Whether this handle was issued in the current process (False in a forked child)."),
    py::method_noargs<&handle_storage_concurrency>(
        "storage_concurrency",
        "storage_concurrency($self)\n--\n\n"
        "The cloud scan concurrency limit; builds the runtime if needed."),
    py::end_of_methods(),
};

PyType_Slot handle_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A handle on the process's shared native runtime, issued by init_runtime().")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<RuntimeHandle>)},
    {Py_tp_methods, handle_methods},
    {Py_tp_repr, reinterpret_cast<void*>(handle_repr)},
    {0, nullptr},
};

PyType_Spec handle_spec = {"_zelknative._core.ZelkRuntime", 0, 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, handle_slots};

// ---- module functions --------------------------------------------------------------

PyObject* init_runtime(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("init_runtime", py::opt("worker_threads"), py::opt("blocking_threads"));
  std::optional<std::size_t> workers, blocking;
  if (!sig.parse(args, nargs, kwnames, workers, blocking)) return nullptr;
  core::RuntimeConfig requested{workers, blocking};
  zelk::Result<void, core::PyErr> r;
  {
    py::AllowThreads nogil;
    r = core::init_runtime(requested);
  }
  if (!r) return raise_core(r.error());
  return py::new_object<RuntimeHandle>(RuntimeHandle{core::current_pid()});
}

PyObject* shutdown_runtime(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("shutdown_runtime", py::opt("timeout"));
  std::optional<double> timeout;
  if (!sig.parse(args, nargs, kwnames, timeout)) return nullptr;
  return do_shutdown(timeout);
}

PyObject* storage_concurrency(PyObject*) { return do_storage_concurrency(); }

PyObject* configure_storage_concurrency(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("configure_storage_concurrency", py::arg("cloud"), py::arg("local"));
  std::size_t cloud = 0, local = 0;
  if (!sig.parse(args, nargs, kwnames, cloud, local)) return nullptr;
  zelk_storage::io_concurrency::configure(cloud, local);
  Py_RETURN_NONE;
}

PyObject* set_strict_sync_context(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static constexpr auto sig = py::signature("set_strict_sync_context", py::arg("enabled"));
  bool enabled = false;
  if (!sig.parse(args, nargs, kwnames, enabled)) return nullptr;
  core::strict_sync_context()->set(enabled);
  Py_RETURN_NONE;
}

PyObject* strict_sync_context(PyObject*) {
  return PyBool_FromLong(core::strict_sync_context()->enabled());
}

// Runs `callable` on a blocking-pool thread of the pool that runs this
// coroutine, under the interpreter lock.
asio::awaitable<Outcome<std::monostate>> call_on_blocking_pool(std::shared_ptr<py::PyRef> callable) {
  const Pool* pool = core::current_leaked();
  if (!pool) co_return zelk::unexpected(core::runtime_error(core::kNotInitialized));
  auto shot = std::make_shared<core::OneShot<std::monostate>>();
  struct CallJob final : zelk_storage::exec::Job {
    std::shared_ptr<core::OneShot<std::monostate>> shot;
    std::shared_ptr<py::PyRef> callable;
    void run() noexcept override {
      Outcome<std::monostate> out = std::monostate{};
      {
        auto gil = py::Gil::acquire();
        if (!gil) {
          out = zelk::unexpected(core::runtime_error("join error: the interpreter is shutting down"));
        } else {
          py::Ref r = py::Ref::steal(PyObject_CallNoArgs(callable->get()));
          if (!r) out = zelk::unexpected(errors::capture_pending());
          callable->reset();
        }
      }
      shot->decide(std::move(out));
    }
    void abandon() noexcept override {
      shot->decide(zelk::unexpected(
          core::runtime_error("join error: the blocking pool could not start a thread")));
    }
  };
  auto* job = new CallJob();
  job->shot = shot;
  job->callable = std::move(callable);
  pool->blocking().submit(std::unique_ptr<zelk_storage::exec::Job>(job));
  co_return co_await shot->wait();
}

PyObject* test_call_from_worker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_test_call_from_worker", py::arg("callable"));
  py::Object callable;
  if (!sig.parse(args, nargs, kwnames, callable)) return nullptr;
  auto held = std::make_shared<py::PyRef>(py::PyRef::borrow(callable.ptr));
  return future_into_py<std::monostate>(call_on_blocking_pool(std::move(held)),
                                        [](std::monostate) { return Py_NewRef(Py_None); });
}

PyObject* reset_after_fork(PyObject*) {
  {
    py::AllowThreads nogil;
    core::reset_after_fork();
  }
  Py_RETURN_NONE;
}

PyMethodDef init_runtime_def = py::method<&init_runtime>(
    "init_runtime",
    "init_runtime($module, worker_threads=None, blocking_threads=None)\n--\n\n"
    "Build the shared native runtime if needed and return a ZelkRuntime handle.\n\n"
    "The worker pool keeps the thread counts of its first build for the life of the\n"
    "process; asking for other counts raises RuntimeError.");
PyMethodDef shutdown_runtime_def = py::method<&shutdown_runtime>(
    "shutdown_runtime",
    "shutdown_runtime($module, timeout=None)\n--\n\n"
    "Shut the runtime state down: pending awaitables fail with RuntimeError\n"
    "\"zelk-native runtime shutting down\". With a positive timeout, wait at most\n"
    "min(timeout, 60) seconds for them to end. The next call that needs the\n"
    "runtime starts a fresh state on the same worker pool.");
PyMethodDef storage_concurrency_def = py::method_noargs<&storage_concurrency>(
    "storage_concurrency",
    "storage_concurrency($module)\n--\n\n"
    "The cloud scan concurrency limit; builds the runtime if needed.");
PyMethodDef configure_storage_concurrency_def = py::method<&configure_storage_concurrency>(
    "configure_storage_concurrency",
    "configure_storage_concurrency($module, cloud, local)\n--\n\n"
    "Set the cloud and local scan concurrency limits for limits not yet in use;\n"
    "zero leaves a limit unchanged.");
PyMethodDef set_strict_sync_context_def = py::method<&set_strict_sync_context>(
    "set_strict_sync_context",
    "set_strict_sync_context($module, enabled)\n--\n\n"
    "Turn strict sync-context mode on or off for this process.\n\n"
    "In strict mode the blocking native I/O entry points raise RuntimeError on a\n"
    "thread that hosts a running asyncio event loop instead of blocking that loop.\n"
    "A service that hosts an event loop turns the mode on at startup; scripts and\n"
    "notebooks leave it off.");
PyMethodDef strict_sync_context_def = py::method_noargs<&strict_sync_context>(
    "strict_sync_context",
    "strict_sync_context($module)\n--\n\n"
    "Whether strict sync-context mode is on.\n\n"
    "In strict mode the blocking native I/O entry points raise RuntimeError on a\n"
    "thread that hosts a running asyncio event loop instead of blocking that loop.\n"
    "A service that hosts an event loop turns the mode on at startup; scripts and\n"
    "notebooks leave it off.");
PyMethodDef test_call_from_worker_def = py::method<&test_call_from_worker>(
    "_test_call_from_worker",
    "_test_call_from_worker($module, callable)\n--\n\n"
    "Diagnostic: an awaitable that calls `callable()` on a blocking-pool thread of\n"
    "the runtime.");
PyMethodDef reset_after_fork_def = py::method_noargs<&reset_after_fork>(
    "_reset_after_fork",
    "_reset_after_fork($module)\n--\n\n"
    "Set aside runtime state inherited from a parent process and restart the log\n"
    "bridge; meant for os.register_at_fork(after_in_child=...).");

}  // namespace

// ---- awaitable bridge ------------------------------------------------------------

namespace detail {

void Completion::set_abandon(std::shared_ptr<zelk_native_core::Abandon> a) {
  bool now;
  {
    std::lock_guard lock(mu);
    abandon = a;
    now = finished.load(std::memory_order_acquire);
  }
  if (now) (*a)();
}

void Completion::on_future_done() {
  std::shared_ptr<zelk_native_core::Abandon> a;
  {
    std::lock_guard lock(mu);
    finished.store(true, std::memory_order_release);
    a = abandon;
  }
  if (a) (*a)();
}

std::optional<Prepared> prepare_future() {
  const std::uint32_t bridge_pid = core::asyncio_bridge_pid();
  const std::uint32_t pid = core::current_pid();
  const Pool* pool = nullptr;
  if (bridge_pid == 0 || bridge_pid == pid) {
    zelk::Result<const Pool*, core::PyErr> r = nullptr;
    {
      py::AllowThreads nogil;
      r = core::handle();
    }
    if (!r) {
      errors::raise(r.error());
      return std::nullopt;
    }
    pool = *r;
  } else {
    // A child of the process whose pool the bridge took: only a pool this
    // process built itself has threads.
    pool = core::current_leaked();
    if (!pool) {
      errors::raise(core::runtime_error(core::kNotInitializedPostFork));
      return std::nullopt;
    }
  }
  py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return std::nullopt;
  py::Ref loop = py::Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return std::nullopt;
  py::Ref future = py::Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return std::nullopt;
  auto completion = std::make_shared<Completion>();
  auto* boxed = new std::shared_ptr<Completion>(completion);
  py::Ref capsule = py::Ref::steal(PyCapsule_New(boxed, kCompletionCapsule, free_completion_capsule));
  if (!capsule) {
    delete boxed;
    return std::nullopt;
  }
  py::Ref callback = py::Ref::steal(PyCFunction_New(&future_done_def, capsule.get()));
  if (!callback) return std::nullopt;
  py::Ref added = py::Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return std::nullopt;
  completion->future = py::PyRef::borrow(future.get());
  completion->loop = py::PyRef::borrow(loop.get());
  return Prepared{pool, std::move(future), std::move(completion)};
}

void deliver(const std::shared_ptr<Completion>& completion, bool ok, PyObject* value) {
  auto gil = py::Gil::acquire();
  if (!gil) return;  // the interpreter is going away; the value is leaked with it
  py::Ref held = py::Ref::steal(value);
  if (completion->finished.load(std::memory_order_acquire)) return;
  PyObject* future = completion->future.get();
  py::Ref done = py::Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (done && PyObject_IsTrue(done.get()) == 1) return;
  PyErr_Clear();
  py::Ref setter = py::Ref::steal(PyCFunction_New(&complete_on_loop_def, nullptr));
  if (setter) {
    py::Ref r = py::Ref::steal(PyObject_CallMethod(completion->loop.get(), "call_soon_threadsafe", "OOOO",
                                                   setter.get(), future, ok ? Py_True : Py_False,
                                                   held.get()));
  }
  PyErr_Clear();
  // The future holds the done callback, which holds this completion: let go
  // of the future so that a future nobody completes does not keep a cycle.
  completion->future.reset();
  completion->loop.reset();
}

void deliver_error(const std::shared_ptr<Completion>& completion, const zelk_native_core::PyErr& error) {
  auto gil = py::Gil::acquire();
  if (!gil) return;
  PyObject* exc = errors::to_py(error);
  if (!exc) {
    PyErr_Clear();
    return;
  }
  deliver(completion, false, exc);
}

}  // namespace detail

// ---- accessors for the other Python-facing files -------------------------------------

std::shared_ptr<zelk_native_core::StorageRegistry> storage() {
  zelk::Result<std::shared_ptr<zelk_native_core::StorageRegistry>, core::PyErr> r = nullptr;
  {
    py::AllowThreads nogil;
    r = core::storage();
  }
  if (!r) {
    errors::raise(r.error());
    return nullptr;
  }
  return *r;
}

const Pool* handle() {
  zelk::Result<const Pool*, core::PyErr> r = nullptr;
  {
    py::AllowThreads nogil;
    r = core::handle();
  }
  if (!r) {
    errors::raise(r.error());
    return nullptr;
  }
  return *r;
}

bool ensure_not_on_runtime_thread(std::string_view op) {
  if (auto r = core::ensure_not_on_runtime_thread(op); !r) {
    errors::raise(r.error());
    return false;
  }
  return true;
}

bool ensure_sync_context(std::string_view op) {
  if (auto r = core::ensure_not_on_runtime_thread_or_nested(op); !r) {
    errors::raise(r.error());
    return false;
  }
  if (!core::strict_sync_context()->enabled()) return true;
  py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) {
    PyErr_Clear();
    return true;
  }
  py::Ref loop = py::Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) {
    PyErr_Clear();
    return true;
  }
  errors::raise(core::runtime_error(core::running_loop_refusal(op)));
  return false;
}

std::optional<AsyncHandles> enter_async() {
  zelk::Result<AsyncHandles, core::PyErr> r = zelk::unexpected(core::runtime_error(""));
  {
    py::AllowThreads nogil;
    r = core::enter_async();
  }
  if (!r) {
    errors::raise(r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

py::Status register_in(PyObject* module) {
  if (auto s = py::add_class<RuntimeHandle>(module, handle_spec); !s) return s;
  for (PyMethodDef* def : {&init_runtime_def, &shutdown_runtime_def, &storage_concurrency_def,
                           &configure_storage_concurrency_def, &set_strict_sync_context_def,
                           &strict_sync_context_def, &test_call_from_worker_def,
                           &reset_after_fork_def}) {
    if (auto s = py::add_function(module, *def); !s) return s;
  }
  return {};
}

}  // namespace zelk_native::runtime
