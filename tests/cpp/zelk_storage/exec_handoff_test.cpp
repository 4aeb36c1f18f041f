// run_blocking hands its result back two ways: taken on the awaiting thread
// when the job ends at once, or posted to the awaiting coroutine's executor
// once it has suspended. Both must yield the value exactly once, on the
// coroutine's own thread.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk_storage/exec.hpp"

namespace zelk_storage::exec {
namespace {

TEST(RunBlockingHandoffTest, ImmediateAndSuspendedCompletionsBothResumeOnTheOwnThread) {
  asio::io_context local(1);
  const auto me = std::this_thread::get_id();
  std::atomic<bool> release{false};
  std::vector<std::string> got;
  std::vector<bool> on_own_thread;
  const auto token = std::make_shared<int>(0);

  // Many quick jobs back to back: most end while their coroutine still
  // waits on its thread.
  auto quick = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto job = [token, i] { return std::to_string(i); };
      auto r = co_await run_blocking(std::move(job));
      if (!r || *r != std::to_string(i)) got.push_back("bad quick " + std::to_string(i));
    }
    on_own_thread.push_back(std::this_thread::get_id() == me);
  };
  // A job that can only end after its coroutine suspended: the release
  // comes from a second coroutine on the same single thread.
  auto held = [&]() -> asio::awaitable<void> {
    auto job = [&release, token] {
      while (!release.load()) std::this_thread::yield();
      return std::string("held");
    };
    auto r = co_await run_blocking(std::move(job));
    got.push_back(r ? *r : "error");
    on_own_thread.push_back(std::this_thread::get_id() == me);
  };
  auto releaser = [&]() -> asio::awaitable<void> {
    release.store(true);
    co_return;
  };
  asio::co_spawn(local, quick, asio::detached);
  asio::co_spawn(local, held, asio::detached);
  asio::co_spawn(local, releaser, asio::detached);
  local.run();

  EXPECT_EQ(got, std::vector<std::string>{"held"});
  EXPECT_EQ(on_own_thread, (std::vector<bool>{true, true}));
  EXPECT_EQ(token.use_count(), 1);
}

TEST(RunBlockingHandoffTest, ConcurrentCallersEachGetTheirOwnResult) {
  // More callers than spinning pool threads, so hand-offs, wake-ups and new
  // threads all take part.
  constexpr int kThreads = 8, kCalls = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      asio::io_context local(1);
      auto body = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kCalls; ++i) {
          const int want = t * 100000 + i;
          auto job = [want] { return want; };
          auto r = co_await run_blocking(std::move(job));
          if (!r || *r != want) ++wrong;
        }
      };
      asio::co_spawn(local, body, asio::detached);
      local.run();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zelk_storage::exec
