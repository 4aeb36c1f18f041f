/*
 * Tests run_cancellable, with_timeout, block_on_executor, CancellationToken and TaskTracker. Each
 * race lets the first of an operation and a competing event (shutdown, timer or a raising poll)
 * decide the result. The operations come in three kinds. `stuck` ignores cancellation and ends
 * only when the test opens its Gate. `sleeper` waits an hour on a timer and records whether it was
 * cancelled. `ready` answers at once. A test that leaves a stuck operation behind opens its gate
 * at the end, so the Pool's threads can finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "zelk_native_core/first_wins.hpp"

namespace znc = zelk_native_core;
using znc::Outcome;

namespace {

// An io_context run by `n` threads for the life of the fixture.
class Pool {
 public:
  // The work guard keeps `run` from returning while the queue is empty, so the threads stay until
  // the destructor resets it.
  explicit Pool(int n) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Work the test left behind (an abandoned operation whose gate it opened
  // last) is let finish, so its coroutine frames are freed; whatever is still
  // pending after a grace period (a long timer) is stopped.
  ~Pool() {
    // Dropping the guard lets `run` return once the work is done. If the threads have not joined
    // within 2 seconds, e.g. because an hour-long timer is still pending, the watchdog stops the
    // io_context. Otherwise the `joined_` flag and the notify end the watchdog early.
    guard_.reset();
    std::thread watchdog([this] {
      std::unique_lock lock(mutex_);
      if (!done_.wait_for(lock, std::chrono::seconds(2), [this] { return joined_; })) io_.stop();
    });
    for (auto& t : threads_) t.join();
    {
      std::lock_guard lock(mutex_);
      joined_ = true;
    }
    done_.notify_all();
    watchdog.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool joined_ = false;
};

// An operation that cannot be interrupted (like a call on the blocking
// pool): it ends only when the test opens its gate, whatever its caller does.
struct Gate {
  std::mutex mu;
  std::optional<int> value;
  std::function<void(int)> resume;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // Either hands the value to a parked continuation, or stores it for a park that comes later. The
  // mutex decides which happens, and the continuation is invoked outside the lock.
  void open(int v) {
    std::function<void(int)> r;
    {
      std::lock_guard lock(mu);
      if (resume) {
        r = std::move(resume);
      } else {
        value = v;
      }
    }
    if (r) r(v);
  }
};

asio::awaitable<Outcome<int>> stuck(std::shared_ptr<Gate> gate) {
  gate->started = true;
  // The handler is held by shared_ptr so a copyable std::function can carry it. Resumption is
  // posted to the handler's associated executor rather than run on the thread that opens the gate.
  // If the gate was opened first, the stored value resumes it right away, after unlocking.
  auto park = [gate](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto ex = asio::get_associated_executor(*h);
    std::function<void(int)> r = [h, ex](int v) { asio::post(ex, [h, v] { (*h)(v); }); };
    std::unique_lock lock(gate->mu);
    if (gate->value) {
      lock.unlock();
      r(*gate->value);
    } else {
      gate->resume = std::move(r);
    }
  };
  // No cancellation slot is wired into this initiation, so cancellation cannot end this wait.
  int v = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(std::move(park),
                                                                                   asio::use_awaitable);
  // Set only when a value arrives and the coroutine resumes. Tests check it stays false to show
  // the operation was abandoned, not waited for.
  gate->finished = true;
  co_return v;
}

// An operation that stops when it is told to: a long timer wait, which a
// cancellation ends at once.
asio::awaitable<Outcome<int>> sleeper(std::shared_ptr<std::atomic<bool>> stopped) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  *stopped = ec == asio::error::operation_aborted;
  co_return 0;
}

asio::awaitable<Outcome<int>> ready(int v) { co_return v; }

template <class T>
Outcome<T> run(Pool& pool, asio::awaitable<Outcome<T>> op) {
  auto r = znc::block_on_executor(pool.ex(), std::move(op));
  EXPECT_TRUE(r.has_value()) << "the wrapper itself failed";
  return std::move(*r);
}

}  // namespace

// While the operation is parked, the tracker counts it once. After it ends, the count is back to
// 0.
TEST(RunCancellable, PassesTheValueAndTracksWhileRunning) {
  Pool pool(2);
  znc::CancellationToken token;
  znc::TaskTracker tracker;
  auto gate = std::make_shared<Gate>();
  std::thread opener([&] {
    while (!gate->started) std::this_thread::yield();
    EXPECT_EQ(tracker.len(), 1u);
    gate->open(7);
  });
  auto r = run(pool, znc::run_cancellable<int>(token, tracker, stuck(gate)));
  opener.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(tracker.len(), 0u);
}

// Cancelling and closing while the operation is parked yields the shutdown RuntimeError at once.
// The tracker no longer counts the abandoned task, so a zero-length wait already succeeds.
TEST(RunCancellable, ShutdownFailsAStuckOperationAtOnce) {
  Pool pool(2);
  znc::CancellationToken token;
  znc::TaskTracker tracker;
  auto gate = std::make_shared<Gate>();
  std::thread canceller([&] {
    while (!gate->started) std::this_thread::yield();
    token.cancel();
    tracker.close();
  });
  auto r = run(pool, znc::run_cancellable<int>(token, tracker, stuck(gate)));
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, znc::PyExc::RuntimeError);
  EXPECT_EQ(r.error().message, "zelk-native runtime shutting down");
  // The abandoned operation no longer counts, though it has not ended.
  EXPECT_FALSE(gate->finished);
  EXPECT_TRUE(tracker.wait_for(std::chrono::nanoseconds(0)));
  // Releases the abandoned coroutine so its frame is freed before the Pool is destroyed.
  gate->open(1);
}

// The shutdown comes after 20 ms. The test then waits up to 5 seconds for the sleeper to record
// that its timer was aborted.
TEST(RunCancellable, ShutdownReachesAnOperationBehindATimeLimit) {
  // The shutdown abandons the time-limited wrapper, which passes the
  // abandonment on: the operation is told to stop, not left to run out.
  Pool pool(2);
  znc::CancellationToken token;
  znc::TaskTracker tracker;
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
  });
  auto r = run(pool, znc::run_cancellable<int>(token, tracker, znc::with_timeout<int>(sleeper(stopped), 60.0, "read",
                                                                                       "http://h/x")));
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "zelk-native runtime shutting down");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!*stopped && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(*stopped);
}

// With the token already cancelled, the operation never starts and is never tracked.
TEST(RunCancellable, CancelledBeforeTheFirstStepNeverStartsTheOperation) {
  Pool pool(1);
  znc::CancellationToken token;
  token.cancel();
  znc::TaskTracker tracker;
  auto gate = std::make_shared<Gate>();
  auto r = run(pool, znc::run_cancellable<int>(token, tracker, stuck(gate)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "zelk-native runtime shutting down");
  EXPECT_FALSE(gate->started);
  EXPECT_EQ(tracker.len(), 0u);
}

TEST(WithTimeout, TimerFailsAStuckOperationWithoutWaitingForIt) {
  Pool pool(2);
  auto gate = std::make_shared<Gate>();
  // A 0.01 s limit fails while the gate is still closed. The message shows it as "0.010s".
  auto r = run(pool, znc::with_timeout<int>(stuck(gate), 0.01, "read", "s3://bucket/key"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, znc::PyExc::TimeoutError);
  EXPECT_EQ(r.error().message, "zelk-native read on s3://bucket/key exceeded 0.010s timeout");
  EXPECT_FALSE(gate->finished);
  gate->open(1);
}

TEST(WithTimeout, OperationThatIsReadyWinsEvenAtZero) {
  Pool pool(1);
  // An operation that is ready wins even against a zero or negative-zero limit. 1.8e19 is still
  // accepted, unlike 18446744073709551616.0 in the next test.
  for (double t : {0.0, -0.0, 1.5, 1.8e19}) {
    auto r = run(pool, znc::with_timeout<int>(ready(3), t, "exists", "file:///x"));
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_EQ(*r, 3);
  }
  // No limit at all simply runs the operation.
  auto none = run(pool, znc::with_timeout<int>(ready(4), std::nullopt, "exists", "file:///x"));
  EXPECT_EQ(*none, 4);
}

// Negative values (even -1e-9), NaN, infinity and too-large values are refused with ValueError
// before the operation starts. -0.0 is accepted.
TEST(WithTimeout, RefusesTimeoutsOutsideTheRange) {
  Pool pool(1);
  for (double t : {-1.0, -1e-9, std::nan(""), std::numeric_limits<double>::infinity(),
                   18446744073709551616.0}) {
    auto gate = std::make_shared<Gate>();
    auto r = run(pool, znc::with_timeout<int>(stuck(gate), t, "read", "u"));
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().kind, znc::PyExc::ValueError) << t;
    EXPECT_FALSE(gate->started);
  }
}

TEST(WithTimeout, MessageHasThreeDecimals) {
  // Rounds to three decimals: 12.3456 becomes 12.346, 2.0004 becomes 2.000, and -0.0 prints
  // without a sign.
  const std::pair<double, const char*> cases[] = {
      {1.5, "zelk-native read on s3://b/k exceeded 1.500s timeout"},
      {0.0, "zelk-native read on s3://b/k exceeded 0.000s timeout"},
      {-0.0, "zelk-native read on s3://b/k exceeded 0.000s timeout"},
      {2.0004, "zelk-native read on s3://b/k exceeded 2.000s timeout"},
      {12.3456, "zelk-native read on s3://b/k exceeded 12.346s timeout"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(znc::timeout_error("read", "s3://b/k", t).message, text);
}

// With an hour-long limit, the shutdown ends the race long before the timer could.
TEST(WithTimeout, ShutdownStillWinsWhileTheTimerRuns) {
  Pool pool(2);
  znc::CancellationToken token;
  znc::TaskTracker tracker;
  auto gate = std::make_shared<Gate>();
  std::thread canceller([&] {
    while (!gate->started) std::this_thread::yield();
    token.cancel();
  });
  auto r = run(pool, znc::run_cancellable<int>(
                         token, tracker, znc::with_timeout<int>(stuck(gate), 3600.0, "read", "u")));
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "zelk-native runtime shutting down");
  gate->open(1);
}

namespace {

// Hands work on to `inner`, running `hook` first the next time it is handed
// any (once). A contender's new strand hands its first step to the executor
// while the racing frame spawns it, so the hook runs between the spawn and
// the await of the race.
struct HookedExecutor {
  // The executor that does the real work.
  asio::any_io_executor inner;
  // Shared by every executor derived through require or prefer, so the hook fires once, whichever
  // of them is handed work first.
  std::shared_ptr<std::function<void()>> hook;

  template <class F>
  void execute(F&& f) const {
    // std::exchange empties the hook before it runs, so it fires only once, and before the work is
    // passed on.
    if (auto h = std::exchange(*hook, nullptr)) h();
    inner.execute(std::forward<F>(f));
  }
  template <class P>
    requires requires(const asio::any_io_executor& e, const P& p) { asio::query(e, p); }
  // Queries go straight to the inner executor.
  decltype(auto) query(const P& p) const {
    return asio::query(inner, p);
  }
  template <class P>
    requires requires(const asio::any_io_executor& e, const P& p) { asio::require(e, p); }
  HookedExecutor require(const P& p) const {
    // The derived executor keeps the same hook.
    return {asio::require(inner, p), hook};
  }
  template <class P>
    requires requires(const asio::any_io_executor& e, const P& p) { asio::prefer(e, p); }
  HookedExecutor prefer(const P& p) const {
    return {asio::prefer(inner, p), hook};
  }
  // Two executors are equal only if they share both the inner executor and the hook.
  bool operator==(const HookedExecutor& o) const noexcept { return inner == o.inner && hook == o.hook; }
};

}  // namespace

// The awaiting coroutine is cancelled after the race's contender is spawned
// and before the race is awaited, so asio throws at that await instead of
// handing the cancellation to the race. The contender must still be told to
// stop, and nothing of the race may stay pending.
TEST(FirstWins, AnAwaiterCancelledBeforeTheRaceStillAbandonsItsContender) {
  znc::CancellationToken token;
  znc::TaskTracker tracker;
  using Race = std::function<asio::awaitable<Outcome<int>>(asio::awaitable<Outcome<int>>)>;
  const std::pair<const char*, Race> races[] = {
      {"run_cancellable", [&](auto op) { return znc::run_cancellable<int>(token, tracker, std::move(op)); }},
      {"with_timeout", [](auto op) { return znc::with_timeout<int>(std::move(op), 3600.0, "read", "u"); }},
  };
  // Each kind of race gets a fresh io_context, so a race left pending shows up as unfinished work.
  for (const auto& [name, race] : races) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    auto hook = std::make_shared<std::function<void()>>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(
        HookedExecutor{io.get_executor(), hook},
        [&]() -> asio::awaitable<void> {
          *hook = [&] { cancel.emit(asio::cancellation_type::terminal); };
          co_await race(sleeper(stopped));
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
    // `poll` runs ready handlers without blocking. The loop ends once a pass runs none.
    while (io.poll() != 0) {
    }
    EXPECT_FALSE(*hook) << name << ": the cancellation never came";
    ASSERT_TRUE(ended.has_value()) << name;
    EXPECT_TRUE(*ended) << name << ": the awaiter should end by its cancellation";
    EXPECT_TRUE(*stopped) << name << ": the contender runs on";
    // `stopped` is true only when the io_context ran out of work. A live timer or queued handler
    // would keep it false.
    EXPECT_TRUE(io.stopped()) << name << ": work of the race is left pending";
  }
}

// The clone shares the token's state, so cancelling either cancels both, and the second cancel
// runs no callback again. Dropping `rb` detaches its callback. A callback registered after
// cancellation runs at once.
TEST(CancellationToken, CallbacksRunOnceAndRegistrationsDetach) {
  znc::CancellationToken token;
  auto clone = token;
  int a = 0, b = 0, late = 0;
  auto ra = token.on_cancel([&] { ++a; });
  {
    auto rb = token.on_cancel([&] { ++b; });
  }
  clone.cancel();
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  auto rl = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// The wait fails while a task is tracked, whether or not the tracker is closed. It succeeds once
// the last guard is released on another thread after close.
TEST(TaskTracker, WaitEndsWhenClosedAndEmpty) {
  znc::TaskTracker tracker;
  auto r1 = tracker.track();
  EXPECT_FALSE(tracker.wait_for(std::chrono::nanoseconds(0)));
  tracker.close();
  EXPECT_FALSE(tracker.wait_for(std::chrono::nanoseconds(0)));
  std::thread t([r = std::move(r1)]() mutable { r.reset(); });
  EXPECT_TRUE(tracker.wait_for(std::chrono::hours(1)));
  t.join();
  EXPECT_EQ(tracker.len(), 0u);
}

namespace {
// Counts poll calls, so a test can tell how often block_on_executor polled.
std::atomic<int> g_polls{0};
std::optional<znc::PyErr> quiet_poll() {
  ++g_polls;
  return std::nullopt;
}
std::optional<znc::PyErr> raising_poll() {
  ++g_polls;
  return znc::PyErr{znc::PyExc::Captured, "interrupted", nullptr};
}
}  // namespace

// The first poll raises, so block_on_executor returns the poll's error well within a second,
// leaving the operation parked.
TEST(BlockOn, APollThatRaisesAbandonsAStuckOperation) {
  Pool pool(2);
  auto gate = std::make_shared<Gate>();
  g_polls = 0;
  const auto start = std::chrono::steady_clock::now();
  auto r = znc::block_on_executor(pool.ex(), stuck(gate), &raising_poll);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "interrupted");
  EXPECT_EQ(g_polls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(gate->finished);  // left behind, not waited for
  gate->open(1);
}

// A quiet poll keeps being called while the operation waits. The opener waits for two polls, so
// the result arrives only after block_on_executor has polled mid-wait.
TEST(BlockOn, AQuietPollWaitsForTheOperation) {
  Pool pool(2);
  auto gate = std::make_shared<Gate>();
  g_polls = 0;
  std::thread opener([&] {
    while (g_polls < 2) std::this_thread::yield();
    gate->open(5);
  });
  auto r = znc::block_on_executor(pool.ex(), stuck(gate), &quiet_poll);
  opener.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, 5);
}
