// The shared runtime as the module uses it: the Python surface of its
// lifecycle, the blocking-call guard and bridge, and the awaitable bridge.
//
// Calling conventions: every function here that takes the interpreter lock as
// given says so; `block_on` must be called with the lock released.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "errors.hpp"
#include "py/py.hpp"
#include "zelk_native_core/first_wins.hpp"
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

// Runs `op` to completion on the runtime, parking the calling thread. Call
// it with the interpreter lock released.
template <class T>
Outcome<T> block_on(asio::awaitable<T> op) {
  auto pool = zelk_native_core::handle();
  if (!pool) return zelk::unexpected(std::move(pool).error());
  return zelk_native_core::block_on_executor((*pool)->worker_executor(), std::move(op));
}

namespace detail {

// What the done callback and the completing task share.
struct Completion {
  std::atomic<bool> finished{false};  // the Python future is done, by anyone
  std::mutex mu;
  std::shared_ptr<zelk_native_core::Abandon> abandon;
  py::PyRef future;
  py::PyRef loop;

  void set_abandon(std::shared_ptr<zelk_native_core::Abandon> a);
  void on_future_done();
};

struct Prepared {
  const Pool* pool = nullptr;
  py::Ref future;
  std::shared_ptr<Completion> completion;
};

// Picks the pool of this process, makes the future on the running loop and
// registers its done callback. With the lock held; nullopt with an exception.
std::optional<Prepared> prepare_future();
// On a runtime thread, without the interpreter lock: hands a value (ok) or an
// exception to the loop, unless the future is done already. Takes `value`.
void deliver(const std::shared_ptr<Completion>& completion, bool ok, PyObject* value);
void deliver_error(const std::shared_ptr<Completion>& completion,
                   const zelk_native_core::PyErr& error);

}  // namespace detail

// Turns `op` into an asyncio future on the calling thread's running loop and
// runs it as one task on the pool of this process. `convert(T&&)` makes the
// Python value under the interpreter lock (a new reference, or null with an
// exception set). Cancelling the future abandons the operation at its next
// step. With the interpreter lock held; null with an exception on failure.
template <class T, class Convert>
PyObject* future_into_py(asio::awaitable<Outcome<T>> op, Convert convert) {
  auto prepared = detail::prepare_future();
  if (!prepared) return nullptr;
  auto completion = prepared->completion;
  auto abandon = zelk_native_core::spawn_abandonable<T>(
      prepared->pool->worker_executor(), std::move(op),
      [completion, convert = std::move(convert)](Outcome<T> result) mutable {
        if (completion->finished.load(std::memory_order_acquire)) return;
        if (!result) {
          detail::deliver_error(completion, result.error());
          return;
        }
        auto gil = py::Gil::acquire();
        if (!gil) return;
        PyObject* value = convert(std::move(*result));
        if (!value) {
          auto error = errors::capture_pending();
          detail::deliver_error(completion, error);
          return;
        }
        detail::deliver(completion, true, value);
      });
  completion->set_abandon(std::move(abandon));
  return prepared->future.release();
}

}  // namespace zelk_native::runtime
