// The shared runtime as the module uses it: the Python surface of its
// lifecycle, the blocking-call guard and bridge, and the awaitable bridge.
//
// Calling conventions: every function here that takes the interpreter lock as
// given says so; `block_on` must be called with the lock released.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>

#include "errors.hpp"
#include "py/py.hpp"
#include "zelk_native_core/first_wins.hpp"
#include "zelk_native_core/guards.hpp"
#include "zelk_native_core/runtime_state.hpp"

namespace zelk_native::runtime {

using zelk_native_core::AsyncHandles;
using zelk_native_core::Outcome;
using zelk_native_core::Pool;
using zelk_native_core::run_cancellable;
using zelk_native_core::with_timeout;

// Adds ZelkRuntime, init_runtime, shutdown_runtime, storage_concurrency,
// configure_storage_concurrency, set_strict_sync_context,
// strict_sync_context, _test_call_from_worker and _reset_after_fork.
py::Status register_in(PyObject* module);

// With the interpreter lock held; each answers null/false/nullopt with a
// Python exception set on failure.
std::shared_ptr<zelk_native_core::StorageRegistry> storage();
const Pool* handle();
bool ensure_not_on_runtime_thread(std::string_view op);
bool ensure_sync_context(std::string_view op);
std::optional<AsyncHandles> enter_async();

// True on the thread that runs the interpreter's signal handlers (the main
// thread; subinterpreters are not supported). Needs no interpreter lock.
bool handles_signals() noexcept;
// Call with the interpreter lock released: takes it briefly to run the
// pending signal handlers and answers the exception one of them raised.
std::optional<zelk_native_core::PyErr> run_signal_handlers();

// The poll of the calling thread's waits: `run_signal_handlers` on the
// thread that runs signal handlers, none elsewhere.
inline zelk_native_core::SignalPoll signal_poll() noexcept {
  return handles_signals() ? &run_signal_handlers : nullptr;
}

// Runs `work()` on the calling thread with the interpreter lock released,
// for a blocking call `op` whose work runs right there (a service call, a
// local file's short job). On the thread that runs signal handlers, a system
// call of `work` that a signal cuts short runs them, and so does every stop
// point of its long work at least every 100 ms; what a handler raises ends
// the work and is raised here in place of its value (nullopt). A call that
// would have waited on shared work its own thread owns (made by a handler
// run at that work's stop point) ends the same way, with the "nested"
// RuntimeError. With the lock held.
template <class Work>
std::optional<std::invoke_result_t<Work&>> run_interruptibly(std::string_view op, Work&& work) {
  std::optional<std::invoke_result_t<Work&>> out;
  std::optional<zelk_native_core::PyErr> raised;
  bool refused = false;
  {
    zelk_native_core::InterruptScope interrupts(signal_poll());
    py::AllowThreads nogil;
    out.emplace(work());
    raised = interrupts.take_raised();
    refused = interrupts.refused();
  }
  if (!raised && refused) raised = zelk_native_core::runtime_error(zelk_native_core::nested_refusal(op));
  if (raised) {
    errors::raise(*raised);
    return std::nullopt;
  }
  return out;
}

// Runs `op` to completion on the runtime, parking the calling thread. Call
// it with the interpreter lock released. On the main thread the wait lets
// signal handlers run every 100 ms; one that raises (KeyboardInterrupt)
// abandons `op` and its exception is the outcome.
template <class T>
Outcome<T> block_on(asio::awaitable<T> op) {
  auto pool = zelk_native_core::handle();
  if (!pool) return zelk::unexpected(std::move(pool).error());
  return zelk_native_core::block_on_executor((*pool)->worker_executor(), std::move(op), signal_poll());
}

namespace detail {

// What the done callback, the completing task and the settlement share.
struct Completion {
  std::atomic<bool> finished{false};  // the Python future is done, by anyone
  std::uint32_t pid = 0;              // the process whose pool runs the task
  std::mutex mu;
  std::shared_ptr<zelk_native_core::Abandon> abandon;
  // A weak reference to the future (the future itself if it takes none):
  // nothing native keeps a future alive, so a future nobody holds any more
  // is freed with its done callback, which abandons the task.
  py::PyRef future;
  bool future_is_weak = true;

  void set_abandon(std::shared_ptr<zelk_native_core::Abandon> a);
  // Nobody will take the outcome any more (the future is done, or its done
  // callback was freed without being called, or its loop closed): the task
  // is abandoned at its next step, unless it has finished already.
  void give_up();
};

// A finished task on its way to the thread of its future's loop.
struct Settlement {
  explicit Settlement(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
  virtual ~Settlement() = default;
  // On the loop thread, with the interpreter lock: the outcome as a new
  // reference, or null with the exception set.
  virtual PyObject* value() = 0;

  std::shared_ptr<Completion> completion;
};

// The settlements bound for one event loop of this process.
struct Inbox;

struct Prepared {
  const Pool* pool = nullptr;
  py::Ref future;
  std::shared_ptr<Completion> completion;
  std::shared_ptr<Inbox> inbox;
};

// Picks the pool of this process, makes the future on the running loop,
// registers its done callback and finds the loop's inbox. With the lock
// held; nullopt with an exception.
std::optional<Prepared> prepare_future();
// On a runtime thread, without the interpreter lock: queues `settlement`.
// Only a settlement that finds no drain on its way takes the interpreter
// lock, to schedule one on the loop; the drain settles all that queue up
// until it empties the inbox.
void post(const std::shared_ptr<Inbox>& inbox, std::unique_ptr<Settlement> settlement);

}  // namespace detail

namespace detail {

// A task's outcome, converted on the loop thread by `Convert`.
template <class T, class Convert>
struct Finished final : Settlement {
  Finished(std::shared_ptr<Completion> c, Outcome<T> r, Convert cv)
      : Settlement(std::move(c)), result(std::move(r)), convert(std::move(cv)) {}
  PyObject* value() override {
    if (!result) return errors::raise(result.error());
    return convert(std::move(*result));
  }
  Outcome<T> result;
  Convert convert;
};

}  // namespace detail

// Turns `op` into an asyncio future on the calling thread's running loop and
// runs it as one task on the pool of this process. `convert(T&&)` makes the
// Python value on the loop thread under the interpreter lock (a new
// reference, or null with an exception set). Cancelling the future abandons
// the operation at its next step. With the interpreter lock held; null with
// an exception on failure.
template <class T, class Convert>
PyObject* future_into_py(asio::awaitable<Outcome<T>> op, Convert convert) {
  auto prepared = detail::prepare_future();
  if (!prepared) return nullptr;
  using Finished = detail::Finished<T, Convert>;
  auto completion = prepared->completion;
  auto abandon = zelk_native_core::spawn_abandonable<T>(
      prepared->pool->worker_executor(), std::move(op),
      [completion, inbox = std::move(prepared->inbox), convert = std::move(convert)](Outcome<T> result) mutable {
        if (completion->finished.load(std::memory_order_acquire)) return;
        detail::post(inbox, std::make_unique<Finished>(completion, std::move(result), std::move(convert)));
      });
  completion->set_abandon(std::move(abandon));
  return prepared->future.release();
}

// The same for an operation that is one short blocking call (a local file
// read, stat or existence test): `work()` runs as one job on the blocking pool
// of this process, and that thread delivers its outcome, without a task on
// the workers or its hand-overs, which cost more than such a call. The rules
// of an awaitable hold: the job does nothing once the shutdown token is
// cancelled, a cancelled token fails the future at once (a running job's
// outcome is then dropped), the tracker counts the job while it runs or until
// the token fails it, and a cancelled future gets nothing. `failed()` is the
// outcome when the pool cannot run the job. Both are called without the
// interpreter lock. With the lock held; null with an exception on failure.
template <class T, class Work, class Failed, class Convert>
PyObject* future_from_job(const AsyncHandles& handles, Work work, Failed failed, Convert convert) {
  auto prepared = detail::prepare_future();
  if (!prepared) return nullptr;
  using Finished = detail::Finished<T, Convert>;
  // Decides the outcome once, whoever comes first: the job or the token.
  struct Decision {
    Decision(std::shared_ptr<detail::Completion> c, std::shared_ptr<detail::Inbox> i, Convert cv)
        : completion(std::move(c)), inbox(std::move(i)), convert(std::move(cv)) {}
    void decide(Outcome<T> r) {
      if (decided.exchange(true, std::memory_order_acq_rel)) return;
      if (!completion->finished.load(std::memory_order_acquire)) {
        detail::post(inbox, std::make_unique<Finished>(completion, std::move(r), convert));
      }
      std::lock_guard lock(mu);
      tracked.reset();
    }
    std::shared_ptr<detail::Completion> completion;
    std::shared_ptr<detail::Inbox> inbox;
    Convert convert;
    std::atomic<bool> decided{false};
    std::mutex mu;  // guards `tracked`
    zelk_native_core::TaskTracker::Registration tracked;
  };
  struct JobOf final : zelk_storage::exec::Job {
    JobOf(std::shared_ptr<Decision> d, AsyncHandles h, Work w, Failed f)
        : decision(std::move(d)), handles(std::move(h)), work(std::move(w)), failed(std::move(f)) {}
    void run() noexcept override {
      try {
        run_job();
      } catch (abi::__forced_unwind&) {
        // The interpreter ends a thread that waits for its lock while it
        // finalises; that unwind must not leave a noexcept frame (the
        // process would abort). The process is ending: this thread stops.
        py::park_until_exit();
      }
    }
    void run_job() {
      Decision& d = *decision;
      // Nobody waits for it any more (cancelled before it started).
      if (d.completion->finished.load(std::memory_order_acquire)) return;
      {
        std::lock_guard lock(d.mu);
        if (!d.decided.load(std::memory_order_acquire)) d.tracked = handles.tracker.track();
      }
      if (handles.shutdown.is_cancelled()) {
        d.decide(zelk::unexpected(zelk_native_core::shutting_down_error()));
        return;
      }
      Outcome<T> r = [&]() -> Outcome<T> {
        try {
          return work();
        } catch (...) {
          return failed();
        }
      }();
      // A shutdown wins over an outcome that arrives with it.
      if (handles.shutdown.is_cancelled()) r = zelk::unexpected(zelk_native_core::shutting_down_error());
      d.decide(std::move(r));
      on_cancel.reset();
    }
    void abandon() noexcept override {
      try {
        decision->decide(failed());
      } catch (abi::__forced_unwind&) {
        py::park_until_exit();
      } catch (...) {
      }
    }
    std::shared_ptr<Decision> decision;
    AsyncHandles handles;
    Work work;
    Failed failed;
    zelk_native_core::CancellationToken::Registration on_cancel;
  };
  auto decision = std::make_shared<Decision>(prepared->completion, std::move(prepared->inbox), std::move(convert));
  auto job = std::make_unique<JobOf>(decision, handles, std::move(work), std::move(failed));
  // The token is cancelled on the thread that shuts the runtime down, which
  // may be any thread in any state. Deciding may schedule the drain under the
  // interpreter lock, running Python code: that is done on a runtime thread,
  // which is parked if the interpreter ends it there.
  job->on_cancel = handles.shutdown.on_cancel([decision, ex = prepared->pool->worker_executor()] {
    asio::post(ex, [decision] {
      try {
        decision->decide(zelk::unexpected(zelk_native_core::shutting_down_error()));
      } catch (abi::__forced_unwind&) {
        py::park_until_exit();
      }
    });
  });
  prepared->pool->blocking().submit(std::unique_ptr<zelk_storage::exec::Job>(std::move(job)));
  return prepared->future.release();
}

}  // namespace zelk_native::runtime
