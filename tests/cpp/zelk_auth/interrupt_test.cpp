// Service access told to stop (a signal handler raised on the calling
// thread): an attempt against a silent service, the sleep between attempts,
// and a wait for another thread's key fetch, key check or binding decision
// each end within the poll bound; the shared work goes on for the others,
// and nothing that was cut short is kept.
//
// The model runs every piece of shared work with either thread told to stop,
// on deterministic interleavings: the owner's work is parked at a known point
// (the server holds its answer, a hook holds the key check) and the waiter is
// known to wait once its stop point has been asked.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/stop_points.hpp"
#include "zelk_auth/account_service.hpp"
#include "zelk_auth/jwt.hpp"
#include "zelk_auth/request_auth.hpp"
#include "zelk_auth/support/signing_key.hpp"
#include "zelk_storage/support/http_test_server.hpp"

namespace zelk_auth {
namespace {

using namespace std::chrono_literals;
using zelk::testing::StopFlag;
using zelk::testing::ThreadStops;
using zelk_storage::testing::HttpTestServer;
using zelk_storage::testing::ReceivedRequest;
using zelk_storage::testing::TestReply;
using Json = nlohmann::json;
using test_keys::kAudience;
using test_keys::Key;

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

// Waits until `done()` or 20 s passed; answers done().
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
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

// The shared work of service access.
enum class Work { Fetch, Check, Bind };
const char* name(Work w) { return w == Work::Fetch ? "fetch" : w == Work::Check ? "check" : "bind"; }

// A verifier and an ingress over one server, with the gates that park the
// first key fetch, the first key check and the first binding request.
class World {
 public:
  explicit World(const Key& key) : key_(key) {
    server_.on("/jwks", [this](const ReceivedRequest&) {
      TestReply r = TestReply::ok(Json{{"keys", {key_.jwk()}}}.dump());
      if (hold_fetch_.exchange(false)) r = std::move(r).held_until([this] { return released_.load(); });
      return r;
    });
    server_.on("/api/user/u/info", [this](const ReceivedRequest&) {
      TestReply r = TestReply::ok(Json{{"fullName", "Full"}, {"email", "e"}}.dump());
      if (hold_binding_.exchange(false)) r = std::move(r).held_until([this] { return released_.load(); });
      return r;
    });
    jwt::testing::set_key_check_hook([this] {
      if (!hold_check_.exchange(false)) return;
      in_check_ = true;
      std::unique_lock lock(mu_);
      let_go_.wait(lock, [this] { return released_.load(); });
    });
    verifier_ = std::make_unique<jwt::JwtVerifier>(server_.url("/jwks"), kAudience);
    RuntimeConfig config;
    config.jwks_url = server_.url("/jwks");
    config.jwt_audience = kAudience;
    config.account_service_url = server_.url("/api");
    ingress_ = std::move(request_auth::RequestIngress::open({"key", "tenant", "Tenant", "test"}, "", config)).value();
  }
  ~World() {
    release();
    jwt::testing::set_key_check_hook({});
  }

  // The call that waits for `w`, or does it.
  std::string call(Work w) {
    if (w != Work::Bind) {
      auto v = verifier_->verify(key_.token("u"));
      return v ? "user " + v->user_id : "none";
    }
    auto o = ingress_->authorize(key_.token("u"));
    if (auto* a = std::get_if<request_auth::Authorized>(&o)) return "authorized " + a->principal.user_full_name;
    if (auto* u = std::get_if<request_auth::Unavailable>(&o)) return "unavailable " + u->reason;
    if (auto* r = std::get_if<request_auth::Rejected>(&o)) return "rejected " + r->reason;
    return "skew";
  }
  static std::string expected(Work w) { return w == Work::Bind ? "authorized Full" : "user u"; }

  // Parks the next `w`: the fetch or the binding request in the server, the
  // key check in the hook. A key check needs the key fetched first.
  void hold(Work w) {
    if (w == Work::Check) {
      StopFlag none;
      ThreadStops::Adopt adopt(none);
      // Fetches the key without checking it: a token of a kid the document
      // lacks makes the fetch, and the key's check waits for a token of its own.
      EXPECT_EQ(verifier_->verify(Key("absent").token("u")), std::nullopt);
      hold_check_ = true;
    } else if (w == Work::Fetch) {
      hold_fetch_ = true;
    } else {
      hold_binding_ = true;
    }
  }
  bool parked(Work w, std::size_t requests_before) const {
    return w == Work::Check ? in_check_.load() : server_.request_count() > requests_before;
  }
  std::size_t requests() const { return server_.request_count(); }

  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    let_go_.notify_all();
  }

 private:
  const Key& key_;
  HttpTestServer server_;
  std::mutex mu_;
  std::condition_variable let_go_;
  std::atomic<bool> hold_fetch_{false}, hold_check_{false}, hold_binding_{false};
  std::atomic<bool> in_check_{false}, released_{false};
  std::unique_ptr<jwt::JwtVerifier> verifier_;
  std::shared_ptr<request_auth::RequestIngress> ingress_;
};

TEST(InterruptedSharedWork, TheCallToldToStopEndsAloneAndNothingCutShortIsKept) {
  ThreadStops stops;
  const Key key("k");
  int scenarios = 0;
  for (Work w : {Work::Fetch, Work::Check, Work::Bind}) {
    for (bool owner_stops : {false, true}) {
      // A key check is a bounded computation with no stop point: only its
      // waiter can be told to stop.
      if (w == Work::Check && owner_stops) continue;
      SCOPED_TRACE(std::string(name(w)) + (owner_stops ? ", its owner told to stop" : ", its waiter told to stop"));
      ++scenarios;
      World world(key);
      world.hold(w);
      StopFlag owner_flag, waiter_flag;
      const std::size_t before = world.requests();
      auto owner = on_thread(owner_flag, [&] { return world.call(w); });
      ASSERT_TRUE(eventually([&] { return world.parked(w, before); }));
      auto waiter = on_thread(waiter_flag, [&] { return world.call(w); });
      // The waiter waits once its stop point is asked.
      ASSERT_TRUE(eventually([&] { return waiter_flag.asked.load() > 0; }));
      auto& stopped = owner_stops ? owner : waiter;
      (owner_stops ? owner_flag : waiter_flag).raised = true;
      ASSERT_EQ(stopped.wait_for(kPrompt), std::future_status::ready);
      stopped.get();  // what it answers, its caller never sees: it raises
      world.release();
      auto& other = owner_stops ? waiter : owner;
      const std::string other_answer = other.get();
      const std::size_t after = world.requests();
      StopFlag none;
      const std::string next = on_thread(none, [&] { return world.call(w); }).get();
      // The next call gets the truth, and whatever served it is kept.
      EXPECT_EQ(next, World::expected(w));
      EXPECT_EQ(on_thread(none, [&] { return world.call(w); }).get(), World::expected(w));
      if (!owner_stops) {
        // The shared work went on for the others, and serves the next call.
        EXPECT_EQ(other_answer, World::expected(w));
        EXPECT_EQ(world.requests(), after);
      } else if (w == Work::Fetch) {
        // The dropped fetch took no throttle: the waiter fetched again.
        EXPECT_EQ(other_answer, World::expected(w));
        EXPECT_EQ(after - before, 2u);
        EXPECT_EQ(world.requests(), after);
      } else {
        // The cut decision is unavailable for now and was not kept: the
        // next call decides afresh.
        EXPECT_EQ(other_answer, "unavailable tenant_binding_unavailable");
        EXPECT_EQ(world.requests(), after + 1);
      }
    }
  }
  EXPECT_EQ(scenarios, 5);
}

}  // namespace
}  // namespace zelk_auth
