// run_blocking inside an InlineBlockingScope: the job runs on the thread that
// drives the coroutine, and the scope ends with the thread's previous state.
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk_storage/exec.hpp"

namespace zelk_storage::exec {
namespace {

// Drives one run_blocking call on a context run by this thread; answers
// whether the job ran on this thread and what it yielded.
std::pair<bool, int> drive_one(bool inline_jobs) {
  asio::io_context local(1);
  const auto me = std::this_thread::get_id();
  bool same_thread = false;
  int value = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto job = [&] {
      same_thread = std::this_thread::get_id() == me;
      return 7;
    };
    auto r = co_await run_blocking(std::move(job));
    value = r ? *r : -1;
  };
  std::optional<InlineBlockingScope> scope;
  if (inline_jobs) scope.emplace();
  asio::co_spawn(local, body, asio::detached);
  local.run();
  return {same_thread, value};
}

TEST(InlineBlockingTest, JobsRunOnTheDrivingThreadOnlyInsideTheScope) {
  EXPECT_EQ(drive_one(true), std::make_pair(true, 7));
  EXPECT_EQ(drive_one(false), std::make_pair(false, 7));
}

TEST(InlineBlockingTest, NestedScopesRestoreThePreviousState) {
  {
    InlineBlockingScope outer;
    { InlineBlockingScope inner; }
    EXPECT_TRUE(detail::t_inline_blocking);
  }
  EXPECT_FALSE(detail::t_inline_blocking);
}

TEST(InlineBlockingTest, AThrowingInlineJobIsABackgroundTaskFailure) {
  asio::io_context local(1);
  std::optional<StorageResult<int>> got;
  auto body = [&]() -> asio::awaitable<void> {
    auto job = []() -> int { throw std::runtime_error("boom"); };
    got.emplace(co_await run_blocking(std::move(job)));
  };
  InlineBlockingScope scope;
  asio::co_spawn(local, body, asio::detached);
  local.run();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(), StorageError::background_task_failed());
}

}  // namespace
}  // namespace zelk_storage::exec
