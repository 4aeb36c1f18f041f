// Service access told to stop (a signal handler raised on the calling
// thread): an attempt against a silent service, the sleep between attempts,
// and a wait for another thread's key fetch, key check or binding decision
// each end within the poll bound; the shared work goes on for the others,
// and nothing that was cut short is kept.
//
// The model runs every piece of shared work with either thread told to stop,
// and with a handler on the owner's own thread calling back in, on
// deterministic interleavings: the owner's work is parked at a known point
// (the server holds its answer, a hook holds the key check) and the waiter is
// known to wait once its stop point has been asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/stop_points.hpp"
#include "zelk_auth/account_service.hpp"
#include "zelk_auth/jwt.hpp"
#include "zelk_auth/request_auth.hpp"
#include "zelk_auth/support/parked_world.hpp"
#include "zelk_storage/support/http_test_server.hpp"

namespace zelk_auth {
namespace {

using namespace std::chrono_literals;
using zelk::testing::StopFlag;
using zelk::testing::ThreadStops;
using zelk_storage::testing::HttpTestServer;
using zelk_storage::testing::ReceivedRequest;
using zelk_storage::testing::TestReply;
using test_keys::Key;
using test_world::name;
using test_world::Work;
using test_world::World;

// How soon a call told to stop must end: a few poll bounds, with room for a
// loaded machine. What it waited for is held for far longer.
constexpr auto kPrompt = 3s;

// Runs `call` on a thread of its own whose stop points ask `flag`.
std::future<std::string> on_thread(StopFlag& flag, std::function<std::string()> call) {
  return std::async(std::launch::async, [&flag, call = std::move(call)] {
    ThreadStops::Adopt adopt(flag);
    return call();
  });
}

// Waits until `done()` or `within` passed; answers done().
template <class Done>
bool eventually(Done done, std::chrono::milliseconds within = 20s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(InterruptedServiceCall, AnAttemptOrASleepEndsAtOnceAndTheNextCallWorks) {
  ThreadStops stops;
  const ServiceCredential credential{"key", "tenant", "Tenant", "test"};
  HttpTestServer server;
  std::atomic<bool> released{false};
  std::atomic<int> calls{0};
  server.on("/user/u/settings/s/k", [&](const ReceivedRequest&) {
    switch (calls++) {
      case 0: return TestReply::ok("late").held_until([&] { return released.load(); });
      case 1: return TestReply::with_status(503, "Service Unavailable");
      default: return TestReply::ok("v");
    }
  });
  // Sleeps far longer than a call told to stop may take.
  const account_service::RetryDelays long_sleeps{{60s, 60s, 60s}};
  auto get = [&] {
    auto r = account_service::user_setting(credential, server.base_url(), "u", "s", "k", std::nullopt,
                                           account_service::SettingsOp::Get, std::nullopt, long_sleeps);
    return r ? std::to_string(r->status) + " " + r->body : r.error().message;
  };
  for (const char* where : {"an attempt", "the sleep after a 503"}) {
    SCOPED_TRACE(where);
    StopFlag flag;
    const std::size_t before = server.request_count();
    auto answer = on_thread(flag, get);
    // In its attempt, which the server holds, or, once the 503 it got at
    // once is well behind it, in its sleep.
    ASSERT_TRUE(eventually([&] { return server.request_count() > before && flag.asked.load() > 0; }));
    if (calls.load() == 2) std::this_thread::sleep_for(500ms);
    flag.raised = true;
    ASSERT_EQ(answer.wait_for(kPrompt), std::future_status::ready);
    EXPECT_EQ(answer.get(), "AccountService call interrupted");
    EXPECT_EQ(server.request_count(), before + 1);
  }
  released = true;
  StopFlag none;
  EXPECT_EQ(on_thread(none, get).get(), "200 v");
}

TEST(InterruptedSharedWork, TheCallToldToStopEndsAloneAndNothingCutShortIsKept) {
  ThreadStops stops;
  std::vector<Key> keys;
  for (const char* kid : {"warm", "check", "fetch", "bind"}) keys.emplace_back(kid);
  int scenarios = 0;
  for (Work w : {Work::Fetch, Work::Check, Work::Bind}) {
    for (bool owner_stops : {false, true}) {
      // A key check is a bounded computation with no stop point: only its
      // waiter can be told to stop.
      if (w == Work::Check && owner_stops) continue;
      SCOPED_TRACE(std::string(name(w)) + (owner_stops ? ", its owner told to stop" : ", its waiter told to stop"));
      ++scenarios;
      World world(keys[0], keys[1], keys[2], keys[3]);
      StopFlag owner_flag, waiter_flag;
      const std::size_t before = world.requests();
      world.start(w, &owner_flag);
      auto waiter = on_thread(waiter_flag, [&] { return world.call(w); });
      // The waiter waits once its stop point is asked.
      ASSERT_TRUE(eventually([&] { return waiter_flag.asked.load() > 0; }));
      if (owner_stops) {
        owner_flag.raised = true;
        // The owner ends while the server still holds what it asked for.
        ASSERT_TRUE(eventually([&] { return !world.parent_busy(); }, kPrompt));
      } else {
        waiter_flag.raised = true;
        ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
      }
      world.release();
      world.join_parents();
      const std::string waiter_answer = waiter.get();
      const std::size_t after = world.requests();
      StopFlag none;
      // The next calls get the truth, and whatever served them is kept.
      for (int i = 0; i < 2; ++i) EXPECT_EQ(on_thread(none, [&] { return world.call(w); }).get(), World::expected(w));
      if (!owner_stops) {
        // The shared work went on for the others, and serves the next calls.
        EXPECT_EQ(world.parent_answer(w), World::expected(w));
        EXPECT_EQ(world.requests(), after);
      } else {
        // The waiter, never told to stop, gets the truth. A fetch, once
        // sent, went on without the call that started it (the minute's
        // allowance is spent as it goes out) and served the waiter; a
        // binding decision cut short was not kept, and the waiter made it
        // again. What it got serves the next calls.
        EXPECT_EQ(waiter_answer, World::expected(w));
        EXPECT_EQ(after - before, w == Work::Fetch ? 1u : 2u);
        EXPECT_EQ(world.requests(), after);
      }
    }
  }
  EXPECT_EQ(scenarios, 5);
}

// A signal handler run at a stop point of its thread's own shared work calls
// the same object back: a call that would wait for that work is refused at
// once (a key check, which has no effect beyond its answer, is made by the
// handler's call itself), never left waiting for its own thread; the owner's
// call then ends with its right answer, having asked the server once.
TEST(InterruptedSharedWork, AHandlerCallingBackInDuringItsOwnThreadsWorkIsAnsweredOrRefusedAtOnce) {
  ThreadStops stops;
  std::vector<Key> keys;
  for (const char* kid : {"warm", "check", "fetch", "bind"}) keys.emplace_back(kid);
  struct Row {
    Work work;
    const char* handler_answer;
    bool refused;
    std::size_t requests;
  };
  const Row rows[] = {
      {Work::Fetch, "none", true, 1},
      {Work::Check, "user c", false, 0},
      {Work::Bind, "unavailable tenant_binding_unavailable", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(name(row.work));
    World world(keys[0], keys[1], keys[2], keys[3]);
    world.ask_a_stop_point_in_the_check();
    StopFlag owner_flag, handler_flag;
    std::atomic<bool> handled{false};
    std::string handler_answer;
    std::chrono::steady_clock::duration took{};
    // The handler's call is one of its own, with a scope of its own.
    owner_flag.arm([&] {
      ThreadStops::Adopt adopt(handler_flag);
      const auto start = std::chrono::steady_clock::now();
      handler_answer = world.call(row.work);
      took = std::chrono::steady_clock::now() - start;
      handled = true;
    });
    const std::size_t before = world.requests();
    world.start(row.work, &owner_flag);
    // A call left waiting for its own thread would never end: it is told to
    // stop once it overran, so that the test ends either way.
    if (!eventually([&] { return handled.load(); }, kPrompt)) handler_flag.raised = true;
    ASSERT_TRUE(eventually([&] { return handled.load(); }));
    EXPECT_LT(took, kPrompt);
    EXPECT_EQ(handler_answer, row.handler_answer);
    EXPECT_EQ(handler_flag.refused.load(), row.refused);
    world.release();
    world.join_parents();
    EXPECT_EQ(world.parent_answer(row.work), World::expected(row.work));
    EXPECT_EQ(world.requests() - before, row.requests);
  }
}

}  // namespace
}  // namespace zelk_auth
