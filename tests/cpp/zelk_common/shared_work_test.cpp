// Shared work and its waiters: a waiter on the owner's own thread is refused
// before it waits, a waiter elsewhere waits until the work is done or its
// own call is told to stop, and an awaited answer reaches every waiter
// through its own executor, whichever executor stands still.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support/stop_points.hpp"
#include "zelk_common/shared_work.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::SharedWait;
using zelk::WorkOwner;
using zelk::testing::StopFlag;
using zelk::testing::ThreadStops;

// A piece of work that a thread takes on and ends when the test says.
struct Work {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  WorkOwner owner;

  void finish() {
    {
      std::lock_guard lock(mu);
      done = true;
      owner.clear();
    }
    cv.notify_all();
  }
  SharedWait wait() {
    std::unique_lock lock(mu);
    return zelk::wait_for_shared_work(cv, lock, owner, [this] { return done; });
  }
};

TEST(SharedWorkWait, AWaiterOnTheOwnersThreadIsRefusedAndOthersWaitForTheWork) {
  ThreadStops stops;
  enum class Owner { ThisThread, AnotherThread, ThisThreadThatLeftIt };
  enum class Then { Finishes, WaiterToldToStop };
  struct Case {
    const char* name;
    Owner owner;
    Then then;
    SharedWait expected;
  };
  const Case cases[] = {
      {"its owner's thread calls back in", Owner::ThisThread, Then::Finishes, SharedWait::Refused},
      {"another thread's work ends", Owner::AnotherThread, Then::Finishes, SharedWait::Done},
      {"the waiter is told to stop", Owner::AnotherThread, Then::WaiterToldToStop, SharedWait::Stopped},
      // The thread that started it left it to go on elsewhere (its call was
      // told to stop): a later call of that thread waits like any other.
      {"its starter left it", Owner::ThisThreadThatLeftIt, Then::Finishes, SharedWait::Done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Work work;
    std::thread owner;
    if (c.owner == Owner::AnotherThread) {
      std::promise<void> claimed;
      owner = std::thread([&] {
        work.owner.claim();
        claimed.set_value();
      });
      claimed.get_future().wait();
    }
    StopFlag flag;
    std::optional<SharedWait> got;
    std::thread waiter([&] {
      if (c.owner != Owner::AnotherThread) {
        std::lock_guard lock(work.mu);
        work.owner.claim();
        if (c.owner == Owner::ThisThreadThatLeftIt) work.owner.clear();
      }
      ThreadStops::Adopt adopt(flag);
      got = work.wait();
    });
    // A refused waiter ends before the work does; any other waits, and
    // asks its stop point once per pass.
    if (c.expected == SharedWait::Refused) waiter.join();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (waiter.joinable() && flag.asked.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    if (c.then == Then::WaiterToldToStop) {
      flag.raised = true;
    } else {
      work.finish();
    }
    if (waiter.joinable()) waiter.join();
    if (owner.joinable()) owner.join();
    EXPECT_EQ(got, c.expected);
    // Only the refused call ends as refused; the others never asked for it.
    EXPECT_EQ(flag.refused.load(), c.expected == SharedWait::Refused);
    if (c.expected == SharedWait::Refused) {
      EXPECT_EQ(flag.asked.load(), 0);
    }
  }
}

TEST(SharedWorkWait, ACallRefusedIsToldToStopForTheRestOfIt) {
  ThreadStops stops;
  StopFlag flag;
  ThreadStops::Adopt adopt(flag);
  Work work;
  work.owner.claim();
  EXPECT_FALSE(zelk::stopped());
  EXPECT_EQ(work.wait(), SharedWait::Refused);
  EXPECT_TRUE(zelk::stopped());
  EXPECT_TRUE(zelk::stop_requested());
  EXPECT_FALSE(zelk::sleep_unless_stopped(10s));
}

// Runs a coroutine that awaits `outcome` on `context`, into a future.
std::future<std::string> await_on(asio::io_context& context,
                                  const std::shared_ptr<zelk_common::SharedOutcome<std::string>>& outcome) {
  auto wait = [](std::shared_ptr<zelk_common::SharedOutcome<std::string>> o) -> asio::awaitable<std::string> {
    co_return co_await o->wait();
  };
  return asio::co_spawn(context, wait(outcome), asio::use_future);
}

TEST(SharedOutcomeTest, EveryWaiterGetsTheAnswerThroughItsOwnExecutorWhicheverStandsStill) {
  auto outcome = zelk_common::SharedOutcome<std::string>::make();
  // The executor of the call that started the work: it stands still, as a
  // blocking call's driver does while its thread runs a signal handler.
  asio::io_context still;
  auto on_still = await_on(still, outcome);
  still.run_for(20ms);
  asio::io_context running;
  auto guard = asio::make_work_guard(running);
  std::thread runner([&] { running.run(); });
  auto on_running = await_on(running, outcome);
  EXPECT_EQ(on_running.wait_for(50ms), std::future_status::timeout);
  std::thread([&] { outcome->publish("answer"); }).join();
  ASSERT_EQ(on_running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(on_running.get(), "answer");
  // Only the first answer counts, for waiters queued and waiters to come.
  outcome->publish("another");
  EXPECT_TRUE(outcome->published());
  EXPECT_EQ(await_on(running, outcome).get(), "answer");
  EXPECT_EQ(on_still.wait_for(0s), std::future_status::timeout);
  still.run();
  EXPECT_EQ(on_still.get(), "answer");
  guard.reset();
  runner.join();
}

}  // namespace
