#include "zelk_storage/io_concurrency.hpp"

#include <atomic>
#include <future>
#include <map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace zelk_storage {
namespace {

using exec::Semaphore;
using zelk_url::Scheme;

TEST(IoConcurrencyTest, LimitsAreReadWhenEachSemaphoreIsFirstMade) {
  // The semaphores are process-wide and made once; this test needs to be the
  // first to touch them in its process.
  if (io_concurrency::cloud_concurrency_limit() != io_concurrency::kDefaultCloudPermits) {
    GTEST_SKIP() << "scan limits already configured in this process";
  }
  io_concurrency::configure(0, 0);
  EXPECT_EQ(io_concurrency::cloud_concurrency_limit(), 16u);
  io_concurrency::configure(32, 0);
  EXPECT_EQ(io_concurrency::cloud_concurrency_limit(), 32u);

  Semaphore& cloud = io_concurrency::cloud_semaphore();
  EXPECT_EQ(cloud.capacity(), 32u);
  EXPECT_EQ(&io_concurrency::cloud_semaphore(), &cloud);

  io_concurrency::configure(64, 8);
  EXPECT_EQ(io_concurrency::cloud_concurrency_limit(), 64u);
  EXPECT_EQ(io_concurrency::cloud_semaphore().capacity(), 32u);
  // The local one is made only now, so it takes the newer count.
  EXPECT_EQ(io_concurrency::local_semaphore().capacity(), 8u);
}

TEST(IoConcurrencyTest, SchemesMapToSemaphoreAndFanOut) {
  struct C { Scheme scheme; bool cloud; std::size_t fan_out; };
  for (const auto& c : std::vector<C>{{Scheme::S3, true, 8},
                                      {Scheme::Gs, true, 8},
                                      {Scheme::Abfs, true, 8},
                                      {Scheme::Abfss, true, 8},
                                      {Scheme::File, false, 1},
                                      {Scheme::Relative, false, 1},
                                      {Scheme::Http, false, 1},
                                      {Scheme::Https, false, 1},
                                      {Scheme::Api, false, 1},
                                      {Scheme::Alias, false, 1},
                                      {Scheme::custom("myproto"), false, 1}}) {
    SCOPED_TRACE(std::string(c.scheme.name()));
    EXPECT_EQ(&io_concurrency::io_semaphore(c.scheme),
              c.cloud ? &io_concurrency::cloud_semaphore() : &io_concurrency::local_semaphore());
    EXPECT_EQ(io_concurrency::scan_concurrency(c.scheme), c.fan_out);
  }
}

// Permits held and waiters queued by the parent of a fork belong to tasks
// that do not exist in the child: the child gets semaphores of its own, full
// and without waiters, so its scans can run.
std::atomic<std::uint32_t> g_fake_pid{0};
std::uint32_t fake_pid() { return g_fake_pid.load(); }

TEST(IoConcurrencyTest, AForkedChildMakesItsOwnSemaphores) {
  for (Scheme scheme : {Scheme::File, Scheme::S3}) {
    SCOPED_TRACE(std::string(scheme.name()));
    g_fake_pid = 0x7fff0001;
    exec::testing::set_pid_source(&fake_pid);
    Semaphore& parent = io_concurrency::io_semaphore(scheme);
    std::vector<Semaphore::Permit> held;
    while (auto p = parent.try_acquire()) held.push_back(std::move(*p));
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await parent.acquire(); }, asio::detached);
    io.poll();
    ASSERT_EQ(parent.waiting(), 1u);

    g_fake_pid = 0x7fff0002;
    Semaphore& child = io_concurrency::io_semaphore(scheme);
    EXPECT_NE(&child, &parent);
    EXPECT_EQ(&io_concurrency::io_semaphore(scheme), &child);
    EXPECT_EQ(child.available(), child.capacity());
    EXPECT_EQ(child.waiting(), 0u);
    exec::testing::set_pid_source(nullptr);
    held.clear();
    io.poll();
  }
}

TEST(SemaphoreTest, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  Semaphore sem(2);
  std::vector<int> order;
  std::map<int, Semaphore::Permit> held;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      Semaphore::Permit p = co_await sem.acquire();
      order.push_back(i);
      held[i] = std::move(p);
    }, asio::detached);
  }
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_EQ(sem.waiting(), 3u);

  held[1].release();
  // A freed permit goes to the oldest waiter, never to a newcomer.
  EXPECT_FALSE(sem.try_acquire().has_value());
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  held[0].release();
  held[2].release();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.waiting(), 0u);

  held.clear();
  EXPECT_EQ(sem.available(), 2u);
  auto p = sem.try_acquire();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(sem.available(), 1u);
}

TEST(SemaphoreTest, PermitHandedToAVanishedWaiterComesBack) {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held.has_value());
  bool resumed = false;
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire();
      resumed = true;
    }, asio::detached);
    io.poll();
    EXPECT_EQ(sem.waiting(), 1u);
    held->release();  // hands the permit to the waiter's queued completion
  }  // the context goes without ever running that completion
  EXPECT_FALSE(resumed);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(SemaphoreTest, BoundsConcurrencyAcrossThreads) {
  asio::thread_pool pool(4);
  Semaphore sem(3);
  std::atomic<int> active{0}, peak{0}, done{0};
  constexpr int kTasks = 200;
  std::promise<void> all_done;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      auto permit = co_await sem.acquire();
      int now = ++active;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --active;
      permit.release();
      if (++done == kTasks) all_done.set_value();
    }, asio::detached);
  }
  all_done.get_future().wait();
  pool.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace
}  // namespace zelk_storage
