/*
 * Runs an awaitable on an executor and parks the calling thread until its outcome arrives through
 * a shared mutex, condition variable and slot. Without a poll the operation is spawned plainly;
 * with one it is spawned abandonable, and the wait wakes every kSignalPollInterval to call the
 * poll, abandoning the operation when the poll answers an error.
 */
#pragma once

#include <condition_variable>
#include <functional>
#include <type_traits>
#include <mutex>
#include <optional>

#include "zelk_native_core/guards.hpp"
#include "zelk_native_core/signal_poll.hpp"

namespace zelk_native_core {

template <class T>
asio::awaitable<Outcome<T>> as_outcome(asio::awaitable<T> op) {
  co_return Outcome<T>(co_await std::move(op));
}

template <class T, class Executor>
Outcome<T> block_on_executor(Executor ex, asio::awaitable<T> op, SignalPoll poll) {
  static_assert(!std::is_void_v<T>, "a blocking operation yields a value");
  BlockOnScope in_block_on;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Outcome<T>> value;
  };
  // Shared with the callbacks, which may run after this function has returned once the operation
  // is abandoned.
  auto w = std::make_shared<Wait>();
  auto finish = [w](Outcome<T> v) {
    {
      std::lock_guard lock(w->mu);
      w->value.emplace(std::move(v));
      w->done = true;
    }
    w->cv.notify_all();
  };
  if (!poll) {
    auto sink = std::make_shared<std::function<void(T)>>([finish](T v) mutable {
      finish(Outcome<T>(std::move(v)));
    });
    // A value already reached finish through the sink, so this handler only reports exceptions.
    asio::co_spawn(ex, await_into<T>(std::move(op), sink), [finish](std::exception_ptr e) {
      if (e) finish(Outcome<T>(zelk::unexpected(exception_to_error(e))));
    });
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->done; });
    return std::move(*w->value);
  }
  // Abandonable, so that a signal handler's exception can end the wait at
  // once; the operation then runs on detached and its result is dropped.
  auto abandon = spawn_abandonable<T>(ex, as_outcome<T>(std::move(op)), finish);
  std::unique_lock lock(w->mu);
  while (!w->cv.wait_for(lock, kSignalPollInterval, [&] { return w->done; })) {
    // The poll runs unlocked, so a finishing operation is not held up meanwhile.
    lock.unlock();
    auto raised = poll();
    lock.lock();
    // A result that arrived during the poll wins: the loop's predicate then ends the wait and
    // returns it.
    if (raised && !w->done) {
      lock.unlock();
      (*abandon)();
      return zelk::unexpected(std::move(*raised));
    }
  }
  return std::move(*w->value);
}

}  // namespace zelk_native_core
