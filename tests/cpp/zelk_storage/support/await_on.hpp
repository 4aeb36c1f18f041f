// Runs one awaitable on an executor and blocks the calling thread for its
// result. Unlike asio::use_future, needs no default-constructible result.
#pragma once

#include <exception>
#include <future>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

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

}  // namespace zelk_storage::testing
