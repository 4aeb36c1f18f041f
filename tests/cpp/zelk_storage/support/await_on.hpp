// Runs one awaitable on an executor and blocks the calling thread for its
// result. Unlike asio::use_future, needs no default-constructible result.
#pragma once

#include <exception>
#include <future>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace zelk_storage::testing {

template <class Executor, class T>
T await_on(const Executor& ex, asio::awaitable<T> aw) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      ex,
      [&promise, aw = std::move(aw)]() mutable -> asio::awaitable<void> {
        try {
          promise.set_value(co_await std::move(aw));
        } catch (...) {
          promise.set_exception(std::current_exception());
        }
      },
      asio::detached);
  return future.get();
}

// Starts it now; the future answers later.
template <class Executor, class T>
std::future<T> start_on(const Executor& ex, asio::awaitable<T> aw) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(
      ex,
      [promise, aw = std::move(aw)]() mutable -> asio::awaitable<void> {
        try {
          promise->set_value(co_await std::move(aw));
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      },
      asio::detached);
  return future;
}

// A pool that lives as long as the process: the process HTTP client
// outlives every test and may still post into the executors it was given.
inline asio::thread_pool& process_pool() {
  static auto* const p = new asio::thread_pool(2);
  return *p;
}

// An io_context that lives as long as the process, for a test to run (or
// leave standing still) by hand: the runtime's pools may still be posting
// into it when the test ends. Made ready to run again on each call.
inline asio::io_context& process_context() {
  static auto* const c = new asio::io_context(1);
  c->restart();
  return *c;
}

// `await_on` the process pool.
template <class T>
T run(asio::awaitable<T> aw) {
  return await_on(process_pool().get_executor(), std::move(aw));
}

}  // namespace zelk_storage::testing
