#include "runtime.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "zelk_common/platform.hpp"
#include "zelk_common/shared_work.hpp"
#include "zelk_native_core/fork_locks.hpp"
#include "zelk_native_core/graveyard.hpp"
#include "zelk_native_core/guards.hpp"
#include "zelk_storage/io_concurrency.hpp"

namespace zelk_native::runtime {

namespace core = zelk_native_core;

namespace {

// ---- awaitable bridge helpers ------------------------------------------------

const char* kCompletionCapsule = "zelk_native.runtime.Completion";
const char* kInboxCapsule = "zelk_native.runtime.Inbox";
const char* kWatchCapsule = "zelk_native.runtime.InboxWatch";
const char* kLoopGoneCapsule = "zelk_native.runtime.LoopGone";

// The bridge's callbacks are called from C. A C++ exception must not leave
// them (it becomes a Python exception, or is discarded where the callback's
// answer is ignored); the forced unwind by which the interpreter ends a
// thread must go on.
template <class F>
PyObject* guarded(F f) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    py::raise(PyExc_RuntimeError, e.what());
    return nullptr;
  } catch (...) {
    py::raise(PyExc_RuntimeError, "unknown failure in the awaitable bridge");
    return nullptr;
  }
}

// Drops references where the interpreter's forced unwind can pass: a drop
// may run Python code (a `__del__`), inside which the interpreter may end
// any thread but the main one. A destructor or a `noexcept` frame would turn
// that unwind into an abort, so the bridge never leaves such a drop to one.
template <class... Refs>
void drop(Refs&... refs) {
  (refs.drop(), ...);
}

// Calls `f`, one of the core calls that build the runtime on first use. Once
// this process has its pool, what is left takes only short native locks
// whose holders never wait for the interpreter lock, so the lock is kept:
// giving it up on every call hands it to a waiting thread and parks this one.
template <class F>
auto call_core(F f) {
  if (core::current_leaked()) return f();
  py::AllowThreads nogil;
  return f();
}

// What the bridge calls on every future, made once per process image and
// never freed.
struct Bridge {
  PyObject* get_running_loop;  // asyncio.get_running_loop
  PyObject* by_loop;           // weakref.WeakKeyDictionary: loop -> inbox capsule
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* call_soon_threadsafe;
  PyObject* done;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* get;
  PyObject* add_reader;
  PyObject* is_closed;
  PyObject* call_later;
};

const Bridge* bridge() {
  static std::atomic<const Bridge*> cell{nullptr};
  if (const Bridge* b = cell.load(std::memory_order_acquire)) return b;
  py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  py::Ref weakref = py::Ref::steal(PyImport_ImportModule("weakref"));
  if (!weakref) return nullptr;
  py::Ref get_running_loop = py::Ref::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  if (!get_running_loop) return nullptr;
  py::Ref by_loop = py::Ref::steal(PyObject_CallMethod(weakref.get(), "WeakKeyDictionary", nullptr));
  if (!by_loop) return nullptr;
  constexpr int kNames = 10;
  py::Ref names[kNames];
  const char* texts[kNames] = {"create_future", "add_done_callback", "call_soon_threadsafe",
                               "done",          "set_result",        "set_exception",
                               "get",           "add_reader",        "is_closed",
                               "call_later"};
  for (int i = 0; i < kNames; ++i) {
    names[i] = py::Ref::steal(PyUnicode_InternFromString(texts[i]));
    if (!names[i]) return nullptr;
  }
  auto* made = new Bridge{get_running_loop.release(), by_loop.release(), names[0].release(),
                          names[1].release(),         names[2].release(), names[3].release(),
                          names[4].release(),         names[5].release(), names[6].release(),
                          names[7].release(),         names[8].release(), names[9].release()};
  const Bridge* expected = nullptr;
  if (cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  // Another thread published first (the imports above can switch threads).
  for (PyObject* o : {made->get_running_loop, made->by_loop, made->create_future, made->add_done_callback,
                      made->call_soon_threadsafe, made->done, made->set_result, made->set_exception, made->get,
                      made->add_reader, made->is_closed, made->call_later}) {
    Py_DECREF(o);
  }
  delete made;
  return expected;
}

// The done callback is freed with the future, after it ran or without ever
// running (a future nobody holds any more): either way nobody will take the
// outcome, and the operation is abandoned (a transfer in flight ends and
// gives its connection up).
void free_completion_capsule(PyObject* capsule) {
  auto* completion = static_cast<std::shared_ptr<detail::Completion>*>(
      PyCapsule_GetPointer(capsule, kCompletionCapsule));
  if (!completion) return;
  try {
    (*completion)->give_up();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  delete completion;
}

PyObject* future_done(PyObject* capsule, PyObject*) {
  PyObject* r = guarded([&]() -> PyObject* {
    auto* completion = static_cast<std::shared_ptr<detail::Completion>*>(
        PyCapsule_GetPointer(capsule, kCompletionCapsule));
    if (completion) (*completion)->give_up();
    Py_RETURN_NONE;
  });
  if (r) return r;
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef future_done_def = {"_done", &future_done, METH_O, nullptr};

void free_inbox_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<detail::Inbox>*>(PyCapsule_GetPointer(capsule, kInboxCapsule));
}

PyObject* inbox_capsule(const std::shared_ptr<detail::Inbox>& inbox) {
  auto* boxed = new std::shared_ptr<detail::Inbox>(inbox);
  PyObject* capsule = PyCapsule_New(boxed, kInboxCapsule, free_inbox_capsule);
  if (!capsule) delete boxed;
  return capsule;
}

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
      try {
        auto gil = py::Gil::acquire();
        if (!gil) {
          out = zelk::unexpected(core::runtime_error("join error: the interpreter is shutting down"));
        } else {
          py::DropScope drops;
          py::Ref r = py::Ref::steal(PyObject_CallNoArgs(callable->get()));
          if (!r) out = zelk::unexpected(errors::capture_pending());
          r.drop();
          callable->reset();
          drops.flush();
        }
      } catch (abi::__forced_unwind&) {
        // The callable gave the lock up and finalisation began before it
        // took it back: the interpreter ends this thread, which must not
        // unwind out of a noexcept frame. The process is ending.
        py::park_until_exit();
      } catch (...) {
        out = zelk::unexpected(core::runtime_error("join error: the call failed in native code"));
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

// The drain of the binding layer's full shared queue: one blocking-pool job
// of this process's pool that takes the lock and frees what the queue holds,
// where the interpreter's unwind ends in a park. The pool's lock, the only
// one taken here, is a leaf: nothing waits for another lock while holding it.
bool request_deferred_drain() noexcept {
  struct DrainJob final : zelk_storage::exec::Job {
    void run() noexcept override {
      try {
        auto gil = py::Gil::acquire();
        if (!gil) {
          py::deferred_drain_lost();
          return;
        }
        py::DropScope drops;
        drops.flush_all();
      } catch (abi::__forced_unwind&) {
        py::park_until_exit();
      } catch (...) {
        py::deferred_drain_lost();
      }
    }
    void abandon() noexcept override { py::deferred_drain_lost(); }
  };
  try {
    const Pool* pool = core::current_leaked();
    if (!pool) return false;
    pool->blocking().submit(std::unique_ptr<zelk_storage::exec::Job>(new DrainJob));
    return true;
  } catch (...) {
    return false;
  }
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
  py::learn_main_thread();
  Py_RETURN_NONE;
}

#ifdef ZELK_TEST_HOOKS
// Test builds only: a thread holding lock families of the fork list when a
// fork starts (see zelk_native_core::testing::hold_at_fork).
PyObject* test_hold_at_fork(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("_test_hold_at_fork", py::arg("families"), py::opt("then"), py::opt("limit"));
  std::vector<std::string> families;
  std::vector<std::string> then;
  double limit = 10.0;
  if (!sig.parse(args, nargs, kwnames, families, then, limit)) return nullptr;
  zelk::Result<void, std::string> held;
  {
    py::AllowThreads nogil;
    held = core::testing::hold_at_fork(families, then, limit);
  }
  if (!held) return py::raise(PyExc_ValueError, held.error());
  Py_RETURN_NONE;
}

PyObject* test_join_fork_holder(PyObject*) {
  bool saw = false;
  {
    py::AllowThreads nogil;
    saw = core::testing::join_holder();
  }
  return PyBool_FromLong(saw);
}

PyObject* test_fork_lock_families(PyObject*) {
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& f : core::fork_lock_families()) {
    if (f.safety != core::ForkSafety::Held) continue;
    py::Ref name = py::Ref::steal(py::str(f.name));
    if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
  }
  return list.release();
}

PyMethodDef test_fork_defs[] = {
    py::method<&test_hold_at_fork>("_test_hold_at_fork",
                                   "_test_hold_at_fork($module, families, then=None, limit=None)\n--\n\n"
                                   "Test builds only."),
    py::method_noargs<&test_join_fork_holder>("_test_join_fork_holder",
                                              "_test_join_fork_holder($module)\n--\n\nTest builds only."),
    py::method_noargs<&test_fork_lock_families>("_test_fork_lock_families",
                                                "_test_fork_lock_families($module)\n--\n\nTest builds only."),
};
#endif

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

struct Inbox {
  explicit Inbox(std::uint32_t p) : pid(p) {}
  const std::uint32_t pid;
  // A wake-up that the loop watches (`add_reader`): a runtime thread wakes
  // the loop through it without the interpreter lock. Empty for a loop that
  // cannot watch one; its drains are scheduled under the lock. Set before the
  // inbox is shared, then only read.
  zelk::platform::WakeChannel wake;
  // A weak reference to the loop, whose callback closes the inbox when the
  // loop is gone; or the loop itself for a loop that takes none (such an
  // inbox serves one future and is never shared). Set before the inbox is
  // shared, then only read.
  py::PyRef loop;
  bool loop_is_weak = true;

  std::mutex mu;  // guards what follows; never held while waiting for the interpreter lock
  std::vector<std::unique_ptr<Settlement>> items;
  bool scheduled = false;  // a drain is on its way, or running
  // The loop closed or is gone: nothing is queued any more.
  bool closed = false;
  // The completions whose tasks may still deliver here, abandoned when the
  // inbox closes. Finished and freed ones are pruned as the list grows.
  std::vector<std::weak_ptr<Completion>> pending;
  std::size_t prune_at = 64;
};

}  // namespace detail

namespace {

// An inbox made in another process image is never freed: a thread of the
// parent may have held its lock, or been half way through its queue, at the
// fork.
void free_inbox(detail::Inbox* inbox) {
  if (inbox->pid != core::current_pid()) {
    zelk_native_core::bury(inbox);
    return;
  }
  delete inbox;
}

std::shared_ptr<detail::Inbox> make_inbox(std::uint32_t pid) {
  return std::shared_ptr<detail::Inbox>(new detail::Inbox(pid), &free_inbox);
}

// The object behind a weak-or-strong handle as a new reference; null (with
// no exception) once it is gone.
py::Ref target(const py::PyRef& handle, bool weak) {
  if (!handle) return {};
  if (!weak) return py::Ref::borrow(handle.get());
  PyObject* obj = nullptr;
  if (PyWeakref_GetRef(handle.get(), &obj) < 0) PyErr_Clear();
  return py::Ref::steal(obj);
}

bool serves(const detail::Inbox& inbox, PyObject* loop, std::uint32_t pid) {
  if (inbox.pid != pid || !inbox.loop_is_weak) return false;
  py::Ref found = target(inbox.loop, true);
  const bool same = found.get() == loop;
  drop(found);
  return same;
}

bool is_closed(detail::Inbox& inbox) {
  std::lock_guard lock(inbox.mu);
  return inbox.closed;
}

// Nothing will drain `inbox` any more (its loop closed or is gone): what it
// holds is dropped, the tasks still on their way to it are abandoned, and
// what arrives later is dropped on arrival. An inbox of another process
// image is left alone.
void close_inbox(detail::Inbox& inbox) {
  if (inbox.pid != core::current_pid()) return;
  std::vector<std::unique_ptr<detail::Settlement>> dropped;
  std::vector<std::weak_ptr<detail::Completion>> pending;
  {
    std::lock_guard lock(inbox.mu);
    if (inbox.closed) return;
    inbox.closed = true;
    inbox.scheduled = false;
    dropped.swap(inbox.items);
    pending.swap(inbox.pending);
  }
  for (auto& weak : pending) {
    if (auto completion = weak.lock()) completion->give_up();
  }
}

// The ticket of an inbox's wake-up reader, or of a timer set for a time that
// never comes. The loop drops both when it closes (with its selector and its
// timers) or when it is gone, and with them this ticket, which closes the
// inbox.
struct Watch {
  std::shared_ptr<detail::Inbox> inbox;
  bool installed = false;  // the loop took the reader
};

void free_watch_capsule(PyObject* capsule) {
  auto* watch = static_cast<Watch*>(PyCapsule_GetPointer(capsule, kWatchCapsule));
  if (!watch) return;
  try {
    if (watch->installed) close_inbox(*watch->inbox);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  delete watch;
}

// The callback of an inbox's weak reference to its loop.
PyObject* loop_gone(PyObject* capsule, PyObject*) {
  PyObject* r = guarded([&]() -> PyObject* {
    auto* held = static_cast<std::weak_ptr<detail::Inbox>*>(PyCapsule_GetPointer(capsule, kLoopGoneCapsule));
    if (!held) return nullptr;
    if (auto inbox = held->lock()) close_inbox(*inbox);
    Py_RETURN_NONE;
  });
  if (r) return r;
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef loop_gone_def = {"_loop_gone", &loop_gone, METH_O, nullptr};

void free_loop_gone_capsule(PyObject* capsule) {
  delete static_cast<std::weak_ptr<detail::Inbox>*>(PyCapsule_GetPointer(capsule, kLoopGoneCapsule));
}

// A weak reference to `loop` that closes `inbox` when the loop is gone; null
// (with an exception) when the loop takes none.
PyObject* weak_loop(PyObject* loop, const std::shared_ptr<detail::Inbox>& inbox) {
  auto* boxed = new std::weak_ptr<detail::Inbox>(inbox);
  py::Ref capsule = py::Ref::steal(PyCapsule_New(boxed, kLoopGoneCapsule, free_loop_gone_capsule));
  if (!capsule) delete boxed;
  py::Ref callback = capsule ? py::Ref::steal(PyCFunction_New(&loop_gone_def, capsule.get())) : py::Ref();
  if (!callback) PyErr_Clear();
  PyObject* weak = PyWeakref_NewRef(loop, callback.get());
  drop(callback, capsule);
  return weak;
}

// The inbox found last: one loop per process is the common case. Held
// weakly: an inbox lives no longer than its loop and its tasks.
struct LastInbox {
  PyMutex mu{};  // held only to copy the pointer
  std::weak_ptr<detail::Inbox> inbox;
};

LastInbox& last_inbox() {
  static auto* last = new LastInbox();
  return *last;
}

void watch_wake_fd(const Bridge& b, PyObject* loop, const std::shared_ptr<detail::Inbox>& inbox);
void watch_close(const Bridge& b, PyObject* loop, const std::shared_ptr<detail::Inbox>& inbox);

// The inbox of `loop` in this process. A loop that takes no weak reference
// gets an inbox of its own for each future. Never fails.
std::shared_ptr<detail::Inbox> inbox_for(const Bridge& b, PyObject* loop, std::uint32_t pid) {
  LastInbox& last = last_inbox();
  std::shared_ptr<detail::Inbox> inbox;
  PyMutex_Lock(&last.mu);
  inbox = last.inbox.lock();
  PyMutex_Unlock(&last.mu);
  if (inbox && serves(*inbox, loop, pid) && !is_closed(*inbox)) return inbox;
  inbox.reset();

  py::Ref found = py::Ref::steal(PyObject_CallMethodOneArg(b.by_loop, b.get, loop));
  if (!found) PyErr_Clear();
  if (found && PyCapsule_IsValid(found.get(), kInboxCapsule)) {
    auto& held = *static_cast<std::shared_ptr<detail::Inbox>*>(PyCapsule_GetPointer(found.get(), kInboxCapsule));
    // An inbox of the parent, met in a forked child, is replaced.
    if (held->pid == pid && !is_closed(*held)) inbox = held;
  }
  drop(found);
  if (!inbox) {
    inbox = make_inbox(pid);
    py::Ref weak = py::Ref::steal(weak_loop(loop, inbox));
    if (!weak) {
      PyErr_Clear();
      inbox->loop = py::PyRef::borrow(loop);
      inbox->loop_is_weak = false;
      return inbox;
    }
    inbox->loop = py::PyRef::from(std::move(weak));
    // A forked child may run a loop it inherited, whose selector it shares
    // with its parent: nothing of the child's may be added to it.
    const std::uint32_t bridge_pid = core::asyncio_bridge_pid();
    if (bridge_pid == 0 || bridge_pid == pid) watch_wake_fd(b, loop, inbox);
    if (!inbox->wake) watch_close(b, loop, inbox);
    py::Ref capsule = py::Ref::steal(inbox_capsule(inbox));
    if (!capsule || PyObject_SetItem(b.by_loop, loop, capsule.get()) < 0) PyErr_Clear();
    drop(capsule);
  }
  PyMutex_Lock(&last.mu);
  last.inbox = inbox;
  PyMutex_Unlock(&last.mu);
  return inbox;
}

// The Python value of `s`, a new reference, or null with the exception set.
PyObject* value_of(detail::Settlement& s) {
  return guarded([&] { return s.value(); });
}

// On the loop thread with the lock: completes the future unless it is gone
// or done already (a cancelled future must not raise InvalidStateError).
// Answers whether the future took the outcome; one it did not take may hold
// the last reference to what the outcome made.
bool settle(const Bridge& b, detail::Settlement& s) {
  detail::Completion& c = *s.completion;
  if (c.finished.load(std::memory_order_acquire)) return false;
  py::Ref future = target(c.future, c.future_is_weak);
  // A future held strongly holds the done callback, which holds this
  // completion: let go of it whatever happens next.
  py::Ref handle = py::Ref::steal(c.future.release());
  drop(handle);
  if (!future) return false;
  py::Ref done = py::Ref::steal(PyObject_CallMethodNoArgs(future.get(), b.done));
  const bool pending = done && PyObject_IsTrue(done.get()) == 0;
  drop(done);
  if (!pending) {
    PyErr_Clear();
    drop(future);
    return false;
  }
  // The task has ended: the done callback that setting the future runs
  // must not abandon it.
  c.finished.store(true, std::memory_order_release);
  py::Ref value = py::Ref::steal(value_of(s));
  py::Ref set;
  if (value) {
    set = py::Ref::steal(PyObject_CallMethodOneArg(future.get(), b.set_result, value.get()));
  } else {
    py::Ref exc = py::Ref::steal(PyErr_GetRaisedException());
    if (!exc) {
      py::raise(PyExc_SystemError, "a result conversion failed without setting an exception");
      exc = py::Ref::steal(PyErr_GetRaisedException());
    }
    set = py::Ref::steal(PyObject_CallMethodOneArg(future.get(), b.set_exception, exc.get()));
    drop(exc);
  }
  const bool taken = static_cast<bool>(set);
  if (!taken) PyErr_Clear();
  drop(set, value, future);
  return taken;
}

// Settles what `inbox` holds, and what arrives meanwhile, until it finds it
// empty. On the loop thread with the lock.
void drain(const Bridge& b, detail::Inbox& inbox) {
  std::vector<std::unique_ptr<detail::Settlement>> batch;
  std::vector<std::unique_ptr<detail::Settlement>> untaken;
  try {
    for (;;) {
      {
        std::lock_guard lock(inbox.mu);
        if (inbox.items.empty()) {
          inbox.scheduled = false;
          break;
        }
        batch.swap(inbox.items);
      }
      untaken.reserve(batch.size());
      for (auto& s : batch) {
        if (!settle(b, *s)) untaken.push_back(std::move(s));
      }
      // What a taken settlement still holds, its future holds too.
      batch.clear();
      // Their references go to the caller's scope when freeing them could
      // run Python code.
      untaken.clear();
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Out of memory: what this round held is lost, but the next settlement
    // schedules a drain again.
    std::lock_guard lock(inbox.mu);
    inbox.scheduled = false;
    throw;
  }
}

// A settlement on the loop's thread, called by the loop: a place where the
// interpreter's unwind passes (it ends the loop's thread as it ends any Python
// thread), so what the settlements leave, and what the binding layer's shared
// queue holds (the payloads of the writes that ended meanwhile), is freed
// here, whatever the freeing runs.
void settle_all(const Bridge& b, detail::Inbox& inbox) {
  py::DropScope drops;
  drain(b, inbox);
  drops.flush_all();
}

// Scheduled on the loop by `post`.
PyObject* drain_inbox(PyObject* ticket, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto* held = static_cast<std::shared_ptr<detail::Inbox>*>(PyCapsule_GetPointer(ticket, kInboxCapsule));
    const Bridge* b = bridge();
    if (!held || !b) {
      PyErr_Clear();
      Py_RETURN_NONE;
    }
    // A drain the parent scheduled, run by a forked child: the inbox is not
    // this process's to touch.
    if ((*held)->pid != core::current_pid()) Py_RETURN_NONE;
    settle_all(*b, **held);
    Py_RETURN_NONE;
  });
}

PyMethodDef drain_inbox_def = {"_drain", &drain_inbox, METH_NOARGS, nullptr};

// The loop's reader of an inbox's wake-up: consumes the wake-ups, then
// drains.
PyObject* wake_inbox(PyObject* ticket, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto* watch = static_cast<Watch*>(PyCapsule_GetPointer(ticket, kWatchCapsule));
    const Bridge* b = bridge();
    if (!watch || !b) {
      PyErr_Clear();
      Py_RETURN_NONE;
    }
    detail::Inbox& inbox = *watch->inbox;
    // A forked child that runs the loop it inherited shares the counter (and
    // the loop's selector) with its parent: it must not take the parent's
    // wake-ups. The wake-up stays readable until the parent drains it.
    if (inbox.pid != core::current_pid()) Py_RETURN_NONE;
    inbox.wake.drain();
    settle_all(*b, inbox);
    Py_RETURN_NONE;
  });
}

PyMethodDef wake_inbox_def = {"_wake", &wake_inbox, METH_NOARGS, nullptr};

// Makes the loop watch a new wake-up of `inbox`, so that runtime
// threads wake it without the interpreter lock. A loop without `add_reader`
// (or that refuses the descriptor) keeps the scheduling under the lock. With
// the lock, on the loop's thread, before the inbox is shared.
void watch_wake_fd(const Bridge& b, PyObject* loop, const std::shared_ptr<detail::Inbox>& inbox) {
  auto opened = zelk::platform::WakeChannel::open();
  if (!opened) return;
  inbox->wake = std::move(*opened);
  const int fd = inbox->wake.fd();
  auto* watch = new Watch{inbox};
  py::Ref ticket = py::Ref::steal(PyCapsule_New(watch, kWatchCapsule, free_watch_capsule));
  if (!ticket) delete watch;
  py::Ref wake = ticket ? py::Ref::steal(PyCFunction_New(&wake_inbox_def, ticket.get())) : py::Ref();
  py::Ref fd_obj = py::Ref::steal(PyLong_FromLong(fd));
  py::Ref added;
  if (wake && fd_obj) {
    PyObject* call_args[] = {loop, fd_obj.get(), wake.get()};
    added = py::Ref::steal(
        PyObject_VectorcallMethod(b.add_reader, call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  if (added) {
    watch->installed = true;
  } else {
    PyErr_Clear();
    inbox->wake = zelk::platform::WakeChannel();
  }
  drop(added, fd_obj, wake, ticket);
}

PyObject* never_called(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef never_called_def = {"_closed_watch", &never_called, METH_NOARGS, nullptr};

// A loop without the wake-up reader still learns that it closed: it drops the
// timer set here when it does.
void watch_close(const Bridge& b, PyObject* loop, const std::shared_ptr<detail::Inbox>& inbox) {
  constexpr double kNever = 1e9;  // seconds: about thirty years
  auto* watch = new Watch{inbox};
  py::Ref ticket = py::Ref::steal(PyCapsule_New(watch, kWatchCapsule, free_watch_capsule));
  if (!ticket) delete watch;
  py::Ref callback = ticket ? py::Ref::steal(PyCFunction_New(&never_called_def, ticket.get())) : py::Ref();
  py::Ref delay = py::Ref::steal(PyFloat_FromDouble(kNever));
  py::Ref timer;
  if (callback && delay) {
    PyObject* call_args[] = {loop, delay.get(), callback.get()};
    timer = py::Ref::steal(
        PyObject_VectorcallMethod(b.call_later, call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  if (timer) {
    watch->installed = true;
  } else {
    PyErr_Clear();
  }
  drop(timer, delay, callback, ticket);
}

// With the interpreter lock, on a runtime thread: schedules a drain of
// `inbox` on its loop. A loop that is gone or closed closes the inbox; one
// that refuses for another reason drops what is queued, and the next
// settlement tries again. Answers the settlements to drop, which the caller
// drops without the lock.
std::vector<std::unique_ptr<detail::Settlement>> schedule_drain(const std::shared_ptr<detail::Inbox>& inbox) {
  const Bridge* b = bridge();
  py::Ref loop = target(inbox->loop, inbox->loop_is_weak);
  bool scheduled = false;
  bool closed = !loop;
  if (b && loop) {
    py::Ref ticket = py::Ref::steal(inbox_capsule(inbox));
    py::Ref drain = ticket ? py::Ref::steal(PyCFunction_New(&drain_inbox_def, ticket.get())) : py::Ref();
    if (drain) {
      py::Ref r = py::Ref::steal(PyObject_CallMethodOneArg(loop.get(), b->call_soon_threadsafe, drain.get()));
      scheduled = static_cast<bool>(r);
      drop(r);
    }
    drop(drain, ticket);
    if (!scheduled) {
      PyErr_Clear();
      py::Ref answer = py::Ref::steal(PyObject_CallMethodNoArgs(loop.get(), b->is_closed));
      closed = answer && PyObject_IsTrue(answer.get()) == 1;
      drop(answer);
    }
  }
  PyErr_Clear();
  drop(loop);
  std::vector<std::unique_ptr<detail::Settlement>> dropped;
  if (scheduled) return dropped;
  if (closed) {
    close_inbox(*inbox);
    return dropped;
  }
  std::lock_guard lock(inbox->mu);
  dropped.swap(inbox->items);
  inbox->scheduled = false;
  return dropped;
}

}  // namespace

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

void Completion::give_up() {
  std::shared_ptr<zelk_native_core::Abandon> a;
  {
    std::lock_guard lock(mu);
    // Finished already: its own task settled it, and has nothing left to
    // stop (abandoning it would only wake a worker).
    if (finished.exchange(true, std::memory_order_acq_rel)) return;
    a = abandon;
  }
  // A forked child must not post to its parent's executors.
  if (a && pid == core::current_pid()) (*a)();
}

std::optional<Prepared> prepare_future() {
  const std::uint32_t bridge_pid = core::asyncio_bridge_pid();
  const std::uint32_t pid = core::current_pid();
  const Pool* pool = nullptr;
  if (bridge_pid == 0 || bridge_pid == pid) {
    zelk::Result<const Pool*, core::PyErr> r = call_core([] { return core::handle(); });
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
  const Bridge* b = bridge();
  if (!b) return std::nullopt;
  py::Ref loop = py::Ref::steal(PyObject_CallNoArgs(b->get_running_loop));
  if (!loop) return std::nullopt;
  py::Ref future = py::Ref::steal(PyObject_CallMethodNoArgs(loop.get(), b->create_future));
  if (!future) return std::nullopt;
  auto completion = std::make_shared<Completion>();
  completion->pid = pid;
  auto* boxed = new std::shared_ptr<Completion>(completion);
  py::Ref capsule = py::Ref::steal(PyCapsule_New(boxed, kCompletionCapsule, free_completion_capsule));
  if (!capsule) {
    delete boxed;
    return std::nullopt;
  }
  py::Ref callback = py::Ref::steal(PyCFunction_New(&future_done_def, capsule.get()));
  if (!callback) return std::nullopt;
  py::Ref added = py::Ref::steal(PyObject_CallMethodOneArg(future.get(), b->add_done_callback, callback.get()));
  if (!added) return std::nullopt;
  if (PyObject* weak = PyWeakref_NewRef(future.get(), nullptr)) {
    completion->future = py::PyRef::steal(weak);
  } else {
    PyErr_Clear();
    completion->future = py::PyRef::borrow(future.get());
    completion->future_is_weak = false;
  }
  auto inbox = inbox_for(*b, loop.get(), pid);
  {
    std::lock_guard lock(inbox->mu);
    if (inbox->pending.size() >= inbox->prune_at) {
      std::erase_if(inbox->pending, [](const std::weak_ptr<Completion>& w) {
        auto c = w.lock();
        return !c || c->finished.load(std::memory_order_acquire);
      });
      inbox->prune_at = std::max<std::size_t>(64, 2 * inbox->pending.size());
    }
    inbox->pending.push_back(completion);
  }
  drop(added, callback, capsule, loop);
  return Prepared{pool, std::move(future), std::move(completion), std::move(inbox)};
}

void post(const std::shared_ptr<Inbox>& inbox, std::unique_ptr<Settlement> settlement) {
  std::vector<std::unique_ptr<Settlement>> dropped;
  bool first = false;
  {
    std::lock_guard lock(inbox->mu);
    if (inbox->closed) {
      dropped.push_back(std::move(settlement));
    } else {
      inbox->items.push_back(std::move(settlement));
      first = !std::exchange(inbox->scheduled, true);
    }
  }
  if (first) {
    if (inbox->wake) {
      inbox->wake.signal();
      return;
    }
    auto gil = py::Gil::acquire();
    if (!gil) return;  // the interpreter is going away; the queue goes with it
    // Scheduling calls into the loop, and dropping references frees Python
    // objects: the interpreter may end this thread in either, and the callers
    // above (runtime tasks, cancellation callbacks) cannot let that unwind pass.
    try {
      py::DropScope drops;
      dropped = schedule_drain(inbox);
      dropped.clear();
      drops.flush();
    } catch (abi::__forced_unwind&) {
      py::park_until_exit();
    }
  }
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
  zelk::Result<AsyncHandles, core::PyErr> r = call_core([] { return core::enter_async(); });
  if (!r) {
    errors::raise(r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

bool handles_signals() noexcept { return py::on_main_thread(); }

std::optional<core::PyErr> run_signal_handlers() {
  PyGILState_STATE state = PyGILState_Ensure();
  std::optional<core::PyErr> raised;
  if (PyErr_CheckSignals() < 0) raised = errors::capture_pending();
  PyGILState_Release(state);
  return raised;
}

py::Status register_in(PyObject* module) {
  py::learn_main_thread();
  // A local system call that a signal cuts short, and a stop point of long
  // work, while a blocking call runs them on the calling thread ask that
  // call's scope (see `run_interruptibly`).
  zelk::set_interrupt_check(&core::interrupted_call_ends_in_scope);
  zelk::set_stop_check(&core::stop_requested_in_scope);
  // A wait on shared work that the calling thread owns (a handler's call
  // back in) ends that call with the "nested" RuntimeError.
  zelk::set_own_work_refusal(&core::refuse_in_scope);
  // A blocking-pool thread parked for good no longer counts as the pool's, and
  // one that ends frees the thread state it kept.
  py::set_park_hook(&zelk_storage::exec::leave_pool);
  py::set_deferred_drain(&request_deferred_drain);
  zelk_storage::exec::set_thread_exit_hook(&py::release_thread_state);
  // After the deferred references' queue made its fork handlers, so that
  // those of the list run first at a fork.
  core::register_fork_locks();
  if (auto s = py::add_class<RuntimeHandle>(module, handle_spec); !s) return s;
  for (PyMethodDef* def : {&init_runtime_def, &shutdown_runtime_def, &storage_concurrency_def,
                           &configure_storage_concurrency_def, &set_strict_sync_context_def,
                           &strict_sync_context_def, &test_call_from_worker_def,
                           &reset_after_fork_def}) {
    if (auto s = py::add_function(module, *def); !s) return s;
  }
#ifdef ZELK_TEST_HOOKS
  for (PyMethodDef& def : test_fork_defs) {
    if (auto s = py::add_function(module, def); !s) return s;
  }
#endif
  return {};
}

}  // namespace zelk_native::runtime
