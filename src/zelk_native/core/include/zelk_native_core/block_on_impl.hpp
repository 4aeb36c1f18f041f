#pragma once

#include <condition_variable>
#include <functional>
#include <type_traits>
#include <mutex>
#include <optional>

#include "zelk_native_core/guards.hpp"

namespace zelk_native_core {

template <class T, class Executor>
Outcome<T> block_on_executor(Executor ex, asio::awaitable<T> op) {
  static_assert(!std::is_void_v<T>, "a blocking operation yields a value");
  BlockOnScope in_block_on;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Outcome<T>> value;
  };
  auto w = std::make_shared<Wait>();
  auto finish = [w](Outcome<T> v) {
    {
      std::lock_guard lock(w->mu);
      w->value.emplace(std::move(v));
      w->done = true;
    }
    w->cv.notify_all();
  };
  auto sink = std::make_shared<std::function<void(T)>>([finish](T v) mutable {
    finish(Outcome<T>(std::move(v)));
  });
  asio::co_spawn(ex, await_into<T>(std::move(op), sink), [finish](std::exception_ptr e) {
    if (e) finish(Outcome<T>(zelk::unexpected(exception_to_error(e))));
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
  return std::move(*w->value);
}

}  // namespace zelk_native_core
