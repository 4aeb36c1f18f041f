#include "runtime.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "zelk_common/platform.hpp"
#include "zelk_native_core/graveyard.hpp"
#include "zelk_native_core/guards.hpp"
#include "zelk_storage/io_concurrency.hpp"

namespace zelk_native::runtime {

namespace core = zelk_native_core;

namespace {

// ---- awaitable bridge helpers ------------------------------------------------

const char* kCompletionCapsule = "zelk_native.runtime.Completion";
const char* kInboxCapsule = "zelk_native.runtime.Inbox";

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
  py::Ref names[8];
  const char* texts[8] = {"create_future", "add_done_callback", "call_soon_threadsafe", "done",
                          "set_result",    "set_exception",     "get",                  "add_reader"};
  for (int i = 0; i < 8; ++i) {
    names[i] = py::Ref::steal(PyUnicode_InternFromString(texts[i]));
    if (!names[i]) return nullptr;
  }
  auto* made = new Bridge{get_running_loop.release(), by_loop.release(), names[0].release(), names[1].release(),
                          names[2].release(),         names[3].release(), names[4].release(), names[5].release(),
                          names[6].release(),         names[7].release()};
  const Bridge* expected = nullptr;
  if (cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  // Another thread published first (the imports above can switch threads).
  for (PyObject* o : {made->get_running_loop, made->by_loop, made->create_future, made->add_done_callback,
                      made->call_soon_threadsafe, made->done, made->set_result, made->set_exception, made->get,
                      made->add_reader}) {
    Py_DECREF(o);
  }
  delete made;
  return expected;
}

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

// The thread ident of the interpreter's main thread, the one that runs signal
// handlers; 0 while unknown (then no wait polls for signals).
std::atomic<unsigned long> g_signal_thread{0};

// With the interpreter lock held: learns the main thread from `threading`
// (the importing thread need not be it; after a fork it is the forking one).
void note_signal_thread() {
  py::Ref threading = py::Ref::steal(PyImport_ImportModule("threading"));
  py::Ref main = threading ? py::Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : py::Ref();
  py::Ref ident = main ? py::Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : py::Ref();
  const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return;
  }
  g_signal_thread.store(value, std::memory_order_relaxed);
}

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
  note_signal_thread();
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

struct Inbox {
  explicit Inbox(std::uint32_t p) : pid(p) {}
  const std::uint32_t pid;
  // A wake-up that the loop watches (`add_reader`): a runtime thread wakes
  // the loop through it without the interpreter lock. Empty for a loop that
  // cannot watch one; its drains are scheduled under the lock. Set before the
  // inbox is shared, then only read.
  zelk::platform::WakeChannel wake;
  // A weak reference to the loop, or the loop itself for a loop that takes
  // none (such an inbox serves one future and is never shared). Set before
  // the inbox is shared, then only read.
  py::PyRef loop;
  bool loop_is_weak = true;

  std::mutex mu;  // guards what follows; never held while waiting for the interpreter lock
  std::vector<std::unique_ptr<Settlement>> items;
  bool scheduled = false;  // a drain is on its way, or running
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
  return target(inbox.loop, true).get() == loop;
}

// The inbox found last: one loop per process is the common case.
struct LastInbox {
  PyMutex mu{};  // held only to copy the pointer
  std::shared_ptr<detail::Inbox> inbox;
};

LastInbox& last_inbox() {
  static auto* last = new LastInbox();
  return *last;
}

void watch_wake_fd(const Bridge& b, PyObject* loop, const std::shared_ptr<detail::Inbox>& inbox);

// The inbox of `loop` in this process. A loop that takes no weak reference
// gets an inbox of its own for each future. Never fails.
std::shared_ptr<detail::Inbox> inbox_for(const Bridge& b, PyObject* loop, std::uint32_t pid) {
  LastInbox& last = last_inbox();
  std::shared_ptr<detail::Inbox> inbox;
  PyMutex_Lock(&last.mu);
  inbox = last.inbox;
  PyMutex_Unlock(&last.mu);
  if (inbox && serves(*inbox, loop, pid)) return inbox;
  inbox.reset();

  py::Ref found = py::Ref::steal(PyObject_CallMethodOneArg(b.by_loop, b.get, loop));
  if (!found) PyErr_Clear();
  if (found && PyCapsule_IsValid(found.get(), kInboxCapsule)) {
    auto& held = *static_cast<std::shared_ptr<detail::Inbox>*>(PyCapsule_GetPointer(found.get(), kInboxCapsule));
    // An inbox of the parent, met in a forked child, is replaced.
    if (held->pid == pid) inbox = held;
  }
  if (!inbox) {
    inbox = make_inbox(pid);
    py::Ref weak = py::Ref::steal(PyWeakref_NewRef(loop, nullptr));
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
    py::Ref capsule = py::Ref::steal(inbox_capsule(inbox));
    if (!capsule || PyObject_SetItem(b.by_loop, loop, capsule.get()) < 0) PyErr_Clear();
  }
  std::shared_ptr<detail::Inbox> replaced = inbox;
  PyMutex_Lock(&last.mu);
  last.inbox.swap(replaced);
  PyMutex_Unlock(&last.mu);
  return inbox;
}

// On the loop thread with the lock: completes the future unless it is gone
// or done already (a cancelled future must not raise InvalidStateError).
void settle(const Bridge& b, detail::Settlement& s) {
  detail::Completion& c = *s.completion;
  if (c.finished.load(std::memory_order_acquire)) return;
  py::Ref future = target(c.future, c.future_is_weak);
  // A future held strongly holds the done callback, which holds this
  // completion: let go of it whatever happens next.
  c.future.reset();
  if (!future) return;
  py::Ref done = py::Ref::steal(PyObject_CallMethodNoArgs(future.get(), b.done));
  if (!done || PyObject_IsTrue(done.get()) != 0) {
    PyErr_Clear();
    return;
  }
  // The task has ended: the done callback that setting the future runs
  // must not abandon it.
  c.finished.store(true, std::memory_order_release);
  py::Ref value = py::Ref::steal(s.value());
  py::Ref set;
  if (value) {
    set = py::Ref::steal(PyObject_CallMethodOneArg(future.get(), b.set_result, value.get()));
  } else {
    py::Ref exc = py::Ref::steal(PyErr_GetRaisedException());
    if (!exc) {
      PyErr_SetString(PyExc_SystemError, "a result conversion failed without setting an exception");
      exc = py::Ref::steal(PyErr_GetRaisedException());
    }
    set = py::Ref::steal(PyObject_CallMethodOneArg(future.get(), b.set_exception, exc.get()));
  }
  if (!set) PyErr_Clear();
}

// Scheduled on the loop by `post`: settles what the inbox holds, and what
// arrives meanwhile, until it finds the inbox empty.
PyObject* drain_inbox(PyObject* ticket, PyObject*) {
  auto* held = static_cast<std::shared_ptr<detail::Inbox>*>(PyCapsule_GetPointer(ticket, kInboxCapsule));
  const Bridge* b = bridge();
  if (!held || !b) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  detail::Inbox& inbox = **held;
  // A drain the parent scheduled, run by a forked child: the inbox is not
  // this process's to touch.
  if (inbox.pid != core::current_pid()) Py_RETURN_NONE;
  std::vector<std::unique_ptr<detail::Settlement>> batch;
  for (;;) {
    {
      std::lock_guard lock(inbox.mu);
      if (inbox.items.empty()) {
        inbox.scheduled = false;
        break;
      }
      batch.swap(inbox.items);
    }
    for (auto& s : batch) settle(*b, *s);
    batch.clear();
  }
  Py_RETURN_NONE;
}

PyMethodDef drain_inbox_def = {"_drain", &drain_inbox, METH_NOARGS, nullptr};

// The loop's reader of an inbox's wake-up: consumes the wake-ups, then
// drains.
PyObject* wake_inbox(PyObject* ticket, PyObject*) {
  auto* held = static_cast<std::shared_ptr<detail::Inbox>*>(PyCapsule_GetPointer(ticket, kInboxCapsule));
  if (!held) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  // A forked child that runs the loop it inherited shares the counter (and
  // the loop's selector) with its parent: it must not take the parent's
  // wake-ups. The wake-up stays readable until the parent drains it.
  if ((*held)->pid != core::current_pid()) Py_RETURN_NONE;
  (*held)->wake.drain();
  return drain_inbox(ticket, nullptr);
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
  py::Ref ticket = py::Ref::steal(inbox_capsule(inbox));
  py::Ref wake = ticket ? py::Ref::steal(PyCFunction_New(&wake_inbox_def, ticket.get())) : py::Ref();
  py::Ref fd_obj = py::Ref::steal(PyLong_FromLong(fd));
  py::Ref added;
  if (wake && fd_obj) {
    PyObject* call_args[] = {loop, fd_obj.get(), wake.get()};
    added = py::Ref::steal(
        PyObject_VectorcallMethod(b.add_reader, call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  if (!added) {
    PyErr_Clear();
    inbox->wake = zelk::platform::WakeChannel();
  }
}

// With the interpreter lock. A loop that is gone or closed never takes the
// queued settlements: they are dropped, and the next one tries again.
void schedule_drain(const std::shared_ptr<detail::Inbox>& inbox) {
  const Bridge* b = bridge();
  py::Ref loop = target(inbox->loop, inbox->loop_is_weak);
  bool scheduled = false;
  if (b && loop) {
    py::Ref ticket = py::Ref::steal(inbox_capsule(inbox));
    py::Ref drain = ticket ? py::Ref::steal(PyCFunction_New(&drain_inbox_def, ticket.get())) : py::Ref();
    if (drain) {
      py::Ref r = py::Ref::steal(PyObject_CallMethodOneArg(loop.get(), b->call_soon_threadsafe, drain.get()));
      scheduled = static_cast<bool>(r);
    }
  }
  PyErr_Clear();
  if (scheduled) return;
  std::vector<std::unique_ptr<detail::Settlement>> dropped;
  std::lock_guard lock(inbox->mu);
  dropped.swap(inbox->items);
  inbox->scheduled = false;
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

void Completion::on_future_done() {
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
  return Prepared{pool, std::move(future), std::move(completion), std::move(inbox)};
}

void post(const std::shared_ptr<Inbox>& inbox, std::unique_ptr<Settlement> settlement) {
  bool first;
  {
    std::lock_guard lock(inbox->mu);
    inbox->items.push_back(std::move(settlement));
    first = !std::exchange(inbox->scheduled, true);
  }
  if (!first) return;
  if (inbox->wake) {
    inbox->wake.signal();
    return;
  }
  auto gil = py::Gil::acquire();
  if (!gil) return;  // the interpreter is going away; the queue goes with it
  // Scheduling calls into the loop, and dropping settlements frees Python
  // objects: the interpreter may end this thread in either, and the callers
  // above (runtime tasks, cancellation callbacks) cannot let that unwind pass.
  try {
    py::DropScope drops;
    schedule_drain(inbox);
    drops.flush();
  } catch (abi::__forced_unwind&) {
    py::park_until_exit();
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

bool handles_signals() noexcept {
  const unsigned long main = g_signal_thread.load(std::memory_order_relaxed);
  return main != 0 && PyThread_get_thread_ident() == main;
}

std::optional<core::PyErr> run_signal_handlers() {
  PyGILState_STATE state = PyGILState_Ensure();
  std::optional<core::PyErr> raised;
  if (PyErr_CheckSignals() < 0) raised = errors::capture_pending();
  PyGILState_Release(state);
  return raised;
}

py::Status register_in(PyObject* module) {
  note_signal_thread();
  py::learn_main_thread();
  // A blocking-pool thread parked for good no longer counts as the pool's, and
  // one that ends frees the thread state it kept.
  py::set_park_hook(&zelk_storage::exec::leave_pool);
  zelk_storage::exec::set_thread_exit_hook(&py::release_thread_state);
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
