/*
 * Tests the execution layer: run_blocking sends a job from a coroutine on the worker pool to a
 * blocking-pool thread, then resumes the coroutine on a worker with the job's value, error or a
 * background-task failure. current() builds one Pools per process id; set_config only shapes pools
 * built after it. BlockingPool grows up to its maximum, lets idle threads go, and frees a thread's
 * slot when that thread calls leave_pool. run_on_workers spawns a coroutine on worker_executor and
 * blocks the test thread until its promise is set. PoolsTest changes the pid source and config, so
 * it restores both before it ends.
 */
#include "zelk_storage/exec.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "zelk_storage/parked_pools.hpp"

namespace zelk_storage::exec {
namespace {

// Runs a coroutine on the worker pool of the current process and waits for it.
template <class T>
T run_on_workers(std::function<asio::awaitable<T>()> body) {
  // The promise lives on this stack frame while the coroutine captures it by reference; fut.get()
  // keeps the frame alive until set_value has run.
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(worker_executor(), [&]() -> asio::awaitable<void> {
    done.set_value(co_await body());
  }, asio::detached);
  return fut.get();
}

// Each flag starts at the value its check rejects, so a step that never ran fails the test instead
// of passing by default.
struct Where {
  bool before_on_worker = false;
  bool task_on_worker = true;
  bool task_on_pool_thread = false;
  bool after_on_worker = false;
};

TEST(RunBlockingTest, RunsOffTheWorkersAndResumesOnThem) {
  Where w;
  auto r = run_on_workers<zelk::Result<int, StorageError>>([&]() -> asio::awaitable<zelk::Result<int, StorageError>> {
    // The worker pool's io executor answers true only on its own threads, so this separates worker
    // threads from blocking threads.
    w.before_on_worker = current().io().get_executor().running_in_this_thread();
    auto r = co_await run_blocking([&] {
      w.task_on_worker = current().io().get_executor().running_in_this_thread();
      w.task_on_pool_thread = is_pool_thread();
      return 42;
    });
    w.after_on_worker = current().io().get_executor().running_in_this_thread();
    co_return r;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(w.before_on_worker);
  EXPECT_FALSE(w.task_on_worker);
  EXPECT_TRUE(w.task_on_pool_thread);
  EXPECT_TRUE(w.after_on_worker);
}

TEST(RunBlockingTest, ResultsErrorsAndExceptions) {
  using R = zelk::Result<std::string, StorageError>;
  auto value = run_on_workers<R>([]() -> asio::awaitable<R> {
    co_return co_await run_blocking([] { return std::string("x"); });
  });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "x");

  // An error result passes through unchanged.
  auto passed = run_on_workers<R>([]() -> asio::awaitable<R> {
    co_return co_await run_blocking([]() -> R { return zelk::unexpected(StorageError::http("boom")); });
  });
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error(), StorageError::http("boom"));

  auto thrown = run_on_workers<R>([]() -> asio::awaitable<R> {
    co_return co_await run_blocking([]() -> std::string { throw std::runtime_error("disk on fire"); });
  });
  ASSERT_FALSE(thrown.has_value());
  // A thrown exception does not propagate: it comes back as an Io error of kind Other with a fixed
  // text, and its message is dropped.
  EXPECT_EQ(thrown.error().to_string(), "I/O error: background task failed");
  ASSERT_TRUE(thrown.error().is<StorageError::Io>());
  EXPECT_EQ(thrown.error().get_if<StorageError::Io>()->error.kind, IoErrorKind::Other);

  // The callable and its arguments are owned exactly once: a const capture
  // cannot be moved from, so a lost or doubled copy shows in the use count.
  const auto token = std::make_shared<int>(5);
  // Worked numbers: a is the captured 5, and b is 5 * 10 = 50, so the sum is 55. A use count of 1
  // afterwards shows that neither job kept a copy of token.
  auto owned = run_on_workers<zelk::Result<int, StorageError>>(
      [&]() -> asio::awaitable<zelk::Result<int, StorageError>> {
        auto job = [token] { return *token; };
        auto a = co_await run_blocking(std::move(job));
        auto b = co_await run_blocking([](const std::shared_ptr<int>& t, int k) { return *t * k; },
                                       token, 10);
        co_return (a && b) ? zelk::Result<int, StorageError>(*a + *b) : zelk::unexpected(StorageError::http("lost"));
      });
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned, 55);
  EXPECT_EQ(token.use_count(), 1);

  using V = zelk::Result<void, StorageError>;
  int touched = 0;
  auto none = run_on_workers<V>([&]() -> asio::awaitable<V> {
    co_return co_await run_blocking([&] { ++touched; });
  });
  EXPECT_TRUE(none.has_value());
  EXPECT_EQ(touched, 1);
}

// thread_local, so it is true only on threads that ran on_thread_start themselves; the worker and
// blocking checks read it on their own threads.
thread_local bool t_hooked = false;
// While this is the pid source, current() sees an id with no pools and builds new ones for it.
std::uint32_t fake_pid() { return 0x7fff0001u; }

TEST(PoolsTest, OtherPidBuildsNewPoolsWithNextConfig) {
  const Pools& before = current();
  EXPECT_EQ(&current(), &before);
  EXPECT_EQ(before.pid(), static_cast<std::uint32_t>(::getpid()));

  PoolConfig cfg;
  cfg.worker_threads = 2;
  cfg.blocking_threads = 3;
  cfg.on_thread_start = [] { t_hooked = true; };
  set_config(cfg);
  // Nothing already built changes shape.
  EXPECT_EQ(&current(), &before);

  // No pools exist yet for the new id, so existing() is null until current() builds them with the
  // 2 workers and 3 blocking threads set above.
  testing::set_pid_source(&fake_pid);
  EXPECT_EQ(existing(), nullptr);
  const Pools& child = current();
  EXPECT_EQ(existing(), &child);
  EXPECT_NE(&child, &before);
  EXPECT_EQ(child.pid(), fake_pid());
  EXPECT_EQ(child.worker_threads(), 2u);
  EXPECT_EQ(child.blocking().max_threads(), 3u);

  struct Hooks { bool worker, blocking; };
  auto hooks = run_on_workers<Hooks>([]() -> asio::awaitable<Hooks> {
    bool worker = t_hooked;
    auto r = co_await run_blocking([] { return t_hooked; });
    co_return Hooks{worker, r.has_value() && *r};
  });
  EXPECT_TRUE(hooks.worker);
  EXPECT_TRUE(hooks.blocking);

  // Later tests expect the process's real pid and default sizes from current().
  testing::set_pid_source(nullptr);
  set_config(PoolConfig{});
  EXPECT_EQ(current().pid(), static_cast<std::uint32_t>(::getpid()));
}

TEST(PoolsTest, ForkedChildBuildsItsOwnPoolsAndCompletesWork) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#endif
  const Pools& parent = current();
  // Make sure the parent's pools are busy-capable before the fork.
  auto warm = run_on_workers<zelk::Result<int, StorageError>>(
      []() -> asio::awaitable<zelk::Result<int, StorageError>> {
        co_return co_await run_blocking([] { return 1; });
      });
  ASSERT_TRUE(warm.has_value());

  pid_t child = -1;
  {
    // The threads that just ran `warm` may still be freeing its job and
    // frames; see ParkedPools for why that matters to an instrumented child.
    test_support::ParkedPools quiet(parent);
    // The fork happens inside the ParkedPools scope, so the child starts while the parent's pool
    // threads are parked.
    child = ::fork();
    if (child == 0) {
      alarm(60);  // a hang in the child must not hang the suite
      const Pools& mine = current();
      // Each exit code names the check that failed, and the parent reads it through WEXITSTATUS.
      if (&mine == &parent || mine.pid() != static_cast<std::uint32_t>(::getpid())) _exit(2);
      auto r = run_on_workers<zelk::Result<int, StorageError>>(
          []() -> asio::awaitable<zelk::Result<int, StorageError>> {
            co_return co_await run_blocking([] { return 7; });
          });
      _exit(r.has_value() && *r == 7 ? 0 : 3);
    }
  }
  ASSERT_NE(child, -1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child died, status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BlockingPoolTest, AThreadThatLeavesNoLongerHoldsItsSlot) {
  // Leaked: the thread that leaves stays inside its job for good.
  auto* pool = new BlockingPool(1, std::chrono::seconds(10), nullptr);
  std::promise<void> left, later_ran;
  pool->submit([&] {
    leave_pool();
    left.set_value();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  left.get_future().wait();
  // Right after leave_pool the leaving thread no longer counts, so the pool's only slot is free
  // for the next submit.
  EXPECT_EQ(pool->thread_count(), 0u);
  pool->submit([&] { later_ran.set_value(); });
  EXPECT_EQ(later_ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Off the pool's threads it does nothing.
  leave_pool();
  // At most 1, because the thread that ran later_ran may still be waiting out its 10 s idle time.
  EXPECT_LE(pool->thread_count(), 1u);
}

TEST(BlockingPoolTest, GrowsToTheMaximumRunsEverythingAndShrinksWhenIdle) {
  // At most 2 threads, and an idle thread leaves after 1 ms, which lets the end of the test see
  // the count drop to zero.
  BlockingPool pool(2, std::chrono::milliseconds(1), nullptr);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, finished = 0;
  bool open = false;
  for (int i = 0; i < 5; ++i) {
    pool.submit([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    // Only 2 jobs can run at once; the other 3 stay queued while the gate is closed, so running
    // stays at 2.
    cv.wait(lock, [&] { return running == 2; });
  }
  EXPECT_EQ(pool.thread_count(), 2u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(running, 2);
    // open is set under the mutex so no waiter can check it and then miss the notify.
    open = true;
  }
  cv.notify_all();
  {
    std::unique_lock lock(mu);
    // Once the gate opens, the two threads take the three queued jobs, which brings finished to 5.
    cv.wait(lock, [&] { return finished == 5; });
  }
  while (pool.thread_count() != 0) std::this_thread::yield();
}

}  // namespace
}  // namespace zelk_storage::exec
