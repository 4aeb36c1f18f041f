// Handing a result back to a coroutine must not allocate: it runs in frames
// that cannot fail (a pool thread's hand-back, a permit's release). Checked
// by failing every allocation of the handing thread while it hands back,
// through replacements of the allocation functions for this binary.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "zelk_common/hand_back.hpp"
#include "zelk_storage/exec.hpp"
#include "support/failing_allocation.hpp"

using zelk_test::t_fail_allocations;

namespace zelk_storage::exec {
namespace {

std::atomic<int> g_hand_backs{0};

void fail_while_handing_back(bool entering) {
  if (entering) g_hand_backs.fetch_add(1, std::memory_order_relaxed);
  t_fail_allocations = entering;
}

class HandBackTest : public ::testing::Test {
 protected:
  void SetUp() override { zelk_common::test_hooks::set_prepared_post(&fail_while_handing_back); }
  void TearDown() override { zelk_common::test_hooks::set_prepared_post(nullptr); }
};

// Blocking calls long enough that their coroutines park, and semaphore
// waiters woken by a release, on the executors coroutines run on: an
// io_context's own, a strand over it, a thread_pool's. Every coroutine gets
// its own result back and every permit comes back.
TEST_F(HandBackTest, ResultsAndPermitsAreHandedBackWithoutAllocating) {
  // Never destroyed: a pool thread may still be leaving its post into them
  // after the coroutine it woke has ended.
  static auto* io = new asio::io_context;
  static auto* keep_running = [] {
    auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
    std::thread([] { io->run(); }).detach();
    return guard;
  }();
  (void)keep_running;
  static auto* pool = new asio::thread_pool(2);
  struct Case {
    const char* name;
    asio::any_io_executor ex;
  };
  const std::vector<Case> cases = {
      {"io_context", io->get_executor()},
      {"strand", asio::make_strand(io->get_executor())},
      {"thread_pool", pool->get_executor()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kCalls = 16;
    const int before = g_hand_backs.load();
    Semaphore sem(1);
    std::vector<std::future<int>> results;
    for (int i = 0; i < kCalls; ++i) {
      auto done = std::make_shared<std::promise<int>>();
      results.push_back(done->get_future());
      auto body = [&sem, done, i]() -> asio::awaitable<void> {
        auto permit = co_await sem.acquire();
        auto job = [i] {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return i * 3;
        };
        auto r = co_await run_blocking(std::move(job));
        permit.release();  // wakes the next waiter
        done->set_value(r ? *r : -1);
      };
      asio::co_spawn(c.ex, std::move(body), asio::detached);
    }
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_EQ(results[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(results[i].get(), i * 3);
    }
    EXPECT_EQ(sem.available(), 1u);
    // Every call outlasts the wait on its own thread, so each was handed back.
    EXPECT_GE(g_hand_backs.load() - before, kCalls);
  }
}

// A hook removed while a thread is between its entering and leaving calls
// (a test's tear-down racing a pool thread that hands back) still gets the
// leaving call on that thread, so the thread sheds what the entering call
// gave it (failing allocations) before it runs anything else.
TEST(HandBackHookTest, AThreadInsideAHandBackWhenTheHookGoesStillLeavesIt) {
  struct Noted final : zelk_common::PreparedPost {
    using PreparedPost::PreparedPost;
    void run() override { ran = true; }
    bool ran = false;
  };
  static std::atomic<int> entered{0};
  static std::atomic<int> left{0};
  static std::atomic<bool> removed{false};
  entered = 0;
  left = 0;
  removed = false;
  zelk_common::test_hooks::set_prepared_post([](bool entering) {
    if (!entering) {
      left.fetch_add(1);
      return;
    }
    entered.fetch_add(1);
    // Bounded: the test removes the hook as soon as it sees this call.
    while (!removed.load()) std::this_thread::yield();
  });
  asio::io_context io;
  auto post = std::make_shared<Noted>(io.get_executor());
  std::thread handing([&] { post->start(); });
  // Bounded: the thread enters at once, and 10 s end the wait in any case.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (entered.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(entered.load(), 1) << "the handing thread never entered";
  zelk_common::test_hooks::set_prepared_post(nullptr);
  removed = true;
  handing.join();
  io.run();
  EXPECT_TRUE(post->ran);
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(left.load(), 1);
}

// A permit handed to a waiter whose context goes before the waiter runs
// comes back, also when the waiter runs on a strand and the hand-back had
// already reached the strand's queue.
TEST(HandBackDropTest, APermitHandedToAWaiterThatNeverRunsComesBack) {
  for (const int steps : {0, 1}) {
    SCOPED_TRACE(steps);
    Semaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held.has_value());
    bool resumed = false;
    {
      asio::io_context io;
      auto body = [&]() -> asio::awaitable<void> {
        auto p = co_await sem.acquire();
        resumed = true;
      };
      asio::co_spawn(asio::make_strand(io.get_executor()), std::move(body), asio::detached);
      io.poll();
      ASSERT_EQ(sem.waiting(), 1u);
      io.restart();
      held->release();  // queues the hand-back on the context
      // One step lets it reach the strand's queue.
      for (int i = 0; i < steps; ++i) io.poll_one();
    }
    EXPECT_FALSE(resumed);
    EXPECT_EQ(sem.available(), 1u);
  }
}

}  // namespace
}  // namespace zelk_storage::exec
