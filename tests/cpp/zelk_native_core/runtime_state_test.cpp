/*
 * Tests the process-wide runtime state. This covers the worker pool, the live state built on it
 * and the remembered configuration, how init_runtime, shutdown_inner and ensure_initialized_with
 * check parameters against them, and what each of these cells does after a fork. The pid source is
 * replaced by fake_pid, so become can make a test act as a forked child without forking. Each test
 * starts from a pid that no earlier test used, followed by reset_after_fork, so whatever other
 * tests left is treated as inherited state and cleared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "zelk_native_core/first_wins.hpp"
#include "zelk_native_core/guards.hpp"
#include "zelk_native_core/runtime_state.hpp"
#include "zelk_native_core/test_hooks.hpp"

namespace znc = zelk_native_core;

namespace {

// Read by fake_pid, which SetUp and become install as the pid source.
std::atomic<std::uint32_t> g_pid{0};
std::uint32_t fake_pid() { return g_pid.load(); }

// Each test runs as if in a process of its own: a pid no other test used,
// so the cells treat whatever earlier tests left as inherited state.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pids start at 4,000,000 and step by 10. This leaves room for become(pid() + 1) inside a test
    // without reaching the next test's pid.
    static std::atomic<std::uint32_t> next{4'000'000};
    become(next.fetch_add(10));
    znc::reset_after_fork();
  }
  void become(std::uint32_t pid) {
    g_pid = pid;
    znc::testing::set_pid_source(&fake_pid);
  }
  std::uint32_t pid() const { return g_pid.load(); }
};

const std::string kShutdownFirst =
    "zelk-native runtime already initialized with different parameters; call shutdown() first";
const std::string kReshape =
    "zelk-native runtime already initialized with different parameters; the worker pool cannot "
    "be reshaped after shutdown (leaked-runtime invariant)";

// Success maps to "ok", so a result and an expected refusal text can be compared with one
// EXPECT_EQ.
std::string message(const zelk::Result<void, znc::PyErr>& r) { return r ? "ok" : r.error().message; }

}  // namespace

TEST_F(Runtime, InitChecksLiveThenRememberedConfiguration) {
  const znc::RuntimeConfig two{2, std::nullopt};
  struct Step {
    const char* what;
    std::function<zelk::Result<void, znc::PyErr>()> run;
    std::string expected;
  };
  // While the state is live, a different config is refused with kShutdownFirst. After shutdown the
  // config is remembered, and a different one is refused with kReshape because the pool stays.
  // ensure_initialized_with(nullopt) rebuilds from the remembered config, which makes it live
  // again, so the next refusal is kShutdownFirst once more.
  const Step steps[] = {
      {"first", [] { return znc::init_runtime({}); }, "ok"},
      {"same again", [] { return znc::init_runtime({}); }, "ok"},
      {"other live", [&] { return znc::init_runtime(two); }, kShutdownFirst},
      {"shutdown", [] { return znc::shutdown_inner(std::nullopt); }, "ok"},
      {"other remembered", [&] { return znc::init_runtime(two); }, kReshape},
      {"implicit rebuild", [] { return znc::ensure_initialized_with(std::nullopt); }, "ok"},
      {"other live again", [&] { return znc::init_runtime(two); }, kShutdownFirst},
  };
  for (const auto& s : steps) EXPECT_EQ(message(s.run()), s.expected) << s.what;
}

TEST_F(Runtime, SameShapeRebuildsOnTheSamePoolWithFreshState) {
  const znc::RuntimeConfig two{2, 3};
  ASSERT_TRUE(znc::init_runtime(two));
  auto pool = *znc::handle();
  auto before = *znc::storage();
  auto handles = *znc::enter_async();
  // Shutting down cancels the live state's shutdown token and closes its task tracker.
  ASSERT_TRUE(znc::shutdown_inner(0.0));
  EXPECT_TRUE(handles.shutdown.is_cancelled());
  EXPECT_TRUE(handles.tracker.is_closed());
  EXPECT_FALSE(znc::inspect_cells().live);
  ASSERT_TRUE(znc::init_runtime(two));
  // Re-initialising with the same shape reuses the pool, as the same pointer shows, but builds new
  // storage and an uncancelled shutdown token.
  EXPECT_EQ(*znc::handle(), pool);
  EXPECT_NE(*znc::storage(), before);
  EXPECT_FALSE(znc::enter_async()->shutdown.is_cancelled());
  EXPECT_TRUE(znc::shutdown_inner(std::nullopt));
  EXPECT_TRUE(znc::shutdown_inner(std::nullopt));  // nothing live: nothing to do
}

TEST_F(Runtime, ConcurrentInitWithDifferentCountsHasOneWinner) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      // The threads ask for 1 or 2 workers in turn and start together after the spin. Whichever
      // init wins sets the live config. The others succeed only if they asked for the same worker
      // count.
      results[i] = message(znc::init_runtime({std::size_t(1 + i % 2), std::nullopt}));
    });
  }
  for (auto& t : ts) t.join();
  auto live = znc::inspect_cells().live_config;
  ASSERT_TRUE(live);
  for (int i = 0; i < kThreads; ++i) {
    const bool same = live->worker_threads == std::size_t(1 + i % 2);
    EXPECT_EQ(results[i], same ? "ok" : kShutdownFirst) << i;
  }
}

TEST_F(Runtime, ForkedChildBuildsItsOwnPoolAndForgetsTheParentsShape) {
  ASSERT_TRUE(znc::init_runtime({2, std::nullopt}));
  const znc::Pool* parent_pool = *znc::handle();
  const std::uint32_t parent = pid();

  // The pid changes with no reset. The state now belongs to another pid, so current_leaked returns
  // null and the child may initialise with a different worker count, getting a pool of its own.
  become(parent + 1);  // the child, before any reset
  EXPECT_EQ(znc::current_leaked(), nullptr);
  ASSERT_TRUE(znc::init_runtime({3, std::nullopt}));  // other counts are fine in a child
  const znc::Pool* child_pool = *znc::handle();
  EXPECT_NE(child_pool, parent_pool);
  auto cells = znc::inspect_cells();
  EXPECT_EQ(cells.live_pid, parent + 1);
  EXPECT_EQ(cells.leaked->pid, parent + 1);
  EXPECT_EQ(cells.remembered->worker_threads, 3u);

  // The reset changes nothing in the process that owns the state.
  znc::reset_after_fork();
  auto after = znc::inspect_cells();
  EXPECT_TRUE(after.live);
  EXPECT_EQ(after.leaked->runtime, child_pool);
  EXPECT_EQ(after.remembered, cells.remembered);
}

TEST_F(Runtime, ResetInAChildEmptiesInheritedCells) {
  ASSERT_TRUE(znc::init_runtime({2, std::nullopt}));
  become(pid() + 1);
  // In a process that does not own the cells, the reset empties the live state, the leaked pool
  // and the remembered config.
  znc::reset_after_fork();
  auto cells = znc::inspect_cells();
  EXPECT_FALSE(cells.live);
  EXPECT_FALSE(cells.leaked);
  EXPECT_FALSE(cells.remembered);
}

TEST_F(Runtime, ShutdownInAChildThatHasNotRebuiltDoesNotWait) {
  ASSERT_TRUE(znc::init_runtime({}));
  auto handles = *znc::enter_async();
  // The tracked task never ends. In the owning process, shutdown would wait on it for up to the
  // given 1000.
  auto pending = handles.tracker.track();  // a task that never ends
  bool callback_ran = false;
  auto on_cancel = handles.shutdown.on_cancel([&] { callback_ran = true; });
  become(pid() + 1);
  // With nothing to finish the task in this process, a wait would only sleep;
  // and the parent's state is set aside untouched: its callbacks would post
  // to the parent's executors, its locks may be held by vanished threads.
  ASSERT_TRUE(znc::shutdown_inner(1000.0));
  EXPECT_FALSE(znc::inspect_cells().live);
  EXPECT_FALSE(handles.shutdown.is_cancelled());
  EXPECT_FALSE(handles.tracker.is_closed());
  EXPECT_FALSE(callback_ran);
  // After shutdown the child builds its own live state, owned by its own pid.
  ASSERT_TRUE(znc::enter_async());  // the child then builds its own state
  EXPECT_EQ(znc::inspect_cells().live_pid, pid());
}

TEST_F(Runtime, ShutdownWaitEndsWhenTheLastTaskEnds) {
  ASSERT_TRUE(znc::init_runtime({}));
  auto handles = *znc::enter_async();
  auto pending = handles.tracker.track();
  std::thread finisher([&] {
    while (!handles.shutdown.is_cancelled()) std::this_thread::yield();
    pending.reset();
  });
  ASSERT_TRUE(znc::shutdown_inner(1000.0));  // returns when the task ends, not after 60 s
  finisher.join();
  EXPECT_EQ(handles.tracker.len(), 0u);
}

TEST_F(Runtime, ZeroCountsAreRefusedBeforeAnyLock) {
  // A zero in either field is refused with ValueError, and no live state is built.
  for (znc::RuntimeConfig c : {znc::RuntimeConfig{0, std::nullopt}, znc::RuntimeConfig{std::nullopt, 0}}) {
    auto r = znc::init_runtime(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, znc::PyExc::ValueError);
  }
  EXPECT_FALSE(znc::inspect_cells().live);
  EXPECT_TRUE(znc::init_runtime({}));
}

// The build of the state fails (an allocation) after the slot was found
// empty: nothing had changed, so the lock stays usable and the next call
// builds the state.
TEST_F(Runtime, AFailedBuildOfAnEmptySlotLeavesTheLockUsable) {
  ASSERT_FALSE(znc::inspect_cells().live);
  // The hook throws at the build step, once the slot has been found empty. Both
  // ensure_initialized_with and init_runtime pass the exception on.
  znc::test_hooks::set_locked_step([](std::string_view step) {
    if (step == "runtime_state.build") throw std::bad_alloc();
  });
  EXPECT_THROW((void)znc::ensure_initialized_with(std::nullopt), std::bad_alloc);
  EXPECT_THROW((void)znc::init_runtime({}), std::bad_alloc);
  znc::test_hooks::set_locked_step(nullptr);
  EXPECT_FALSE(znc::inspect_cells().live);
  // With the hook removed, the next call builds the state normally.
  EXPECT_EQ(message(znc::init_runtime({})), "ok");
  EXPECT_TRUE(znc::storage().has_value());
  EXPECT_TRUE(znc::inspect_cells().live);
}

TEST_F(Runtime, ForkResetStepsRunInOrderAfterTheCells) {
  std::vector<std::string> ran;
  // The steps run in ascending order of their number, 39 then 51, whatever order they were
  // registered in. They run after the cells are reset, so the first step already sees no live
  // state.
  znc::register_fork_reset_step(51, "test.second", [&] { ran.push_back("second"); });
  znc::register_fork_reset_step(39, "test.first", [&] {
    ran.push_back(znc::inspect_cells().live ? "first-saw-live" : "first");
  });
  ASSERT_TRUE(znc::init_runtime({}));
  become(pid() + 1);
  znc::reset_after_fork();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  // The same names are registered again with empty bodies, so later fork resets do not run lambdas
  // that hold a reference to this test's local ran.
  znc::register_fork_reset_step(51, "test.second", [] {});
  znc::register_fork_reset_step(39, "test.first", [] {});
}

namespace {
// Reports the runtime-thread flag and the name of whichever thread runs the coroutine.
asio::awaitable<std::pair<bool, std::string>> where_am_i() {
  co_return std::make_pair(znc::is_zelk_runtime_thread_flag(), znc::current_thread_name());
}
}  // namespace

TEST_F(Runtime, BlockOnRunsOnNamedMarkedRuntimeThreads) {
  auto pool = znc::handle();
  ASSERT_TRUE(pool);
  // The coroutine runs on a pool worker, which is named and marked. The calling thread itself
  // stays unmarked and is out of block_on once the call returns.
  auto r = znc::block_on_executor((*pool)->worker_executor(), where_am_i());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first);
  EXPECT_EQ(r->second, "zelk-native-worker");
  EXPECT_FALSE(znc::is_runtime_thread());
  EXPECT_FALSE(znc::in_block_on());
}
