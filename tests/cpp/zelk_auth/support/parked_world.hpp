// A world for the models of service access's shared work (tests of a fork,
// of interrupted calls): a local server playing the identity provider and
// the account service, a verifier and an ingress over it, and the gates that
// park a thread's key fetch, key check or binding decision until the model
// lets it go.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/stop_points.hpp"
#include "zelk_auth/jwt.hpp"
#include "zelk_auth/request_auth.hpp"
#include "zelk_auth/support/signing_key.hpp"
#include "zelk_storage/support/http_test_server.hpp"

namespace zelk_auth::test_world {

using namespace std::chrono_literals;
using zelk_storage::testing::HttpTestServer;
using zelk_storage::testing::ReceivedRequest;
using zelk_storage::testing::TestReply;
using Json = nlohmann::json;
using test_keys::kAudience;
using test_keys::Key;

// The three pieces of shared work of service access that a thread may have
// under way while another thread's call comes to wait for it.
enum class Work { Fetch, Check, Bind };
inline const char* name(Work w) { return w == Work::Fetch ? "fetch" : w == Work::Check ? "check" : "bind"; }

// One scenario's world: a server playing the identity provider and the
// account service, a verifier and an ingress warmed up, and the gates that
// hold each piece of a "parent" thread's work where a model wants it.
class World {
 public:
  World(const Key& warm, const Key& check, const Key& fetch, const Key& bind)
      : warm_(warm), check_(check), fetch_(fetch), bind_(bind) {
    document_ = {warm.jwk(), check.jwk(), bind.jwk()};
    server_.on("/jwks", [this](const ReceivedRequest&) {
      std::lock_guard lock(mu_);
      TestReply r = TestReply::ok(Json{{"keys", document_}}.dump());
      if (hold_fetch_.exchange(false)) r = std::move(r).held_until([this] { return released_.load(); });
      return r;
    });
    for (const char* user : {"warm", "held"}) {
      server_.on(std::string("/api/user/") + user + "/info", [this, user](const ReceivedRequest&) {
        TestReply r = TestReply::ok(Json{{"fullName", std::string("Full ") + user}, {"email", "e"}}.dump());
        if (std::string_view(user) == "held" && hold_binding_.exchange(false)) {
          r = std::move(r).held_until([this] { return released_.load(); });
        }
        return r;
      });
    }
    jwt::testing::set_key_check_hook([this] {
      if (!hold_check_.exchange(false)) return;
      in_check_ = true;
      // Where a signal handler would run if the check had a stop point: the
      // re-entrant model's handler calls back in here.
      if (stop_point_in_check_) (void)zelk::stop_requested();
      // Asleep until let go: a real fork waits for every other thread to sleep.
      std::unique_lock lock(mu_);
      let_go_.wait(lock, [this] { return released_.load(); });
    });
    verifier_ = std::make_unique<jwt::JwtVerifier>(server_.url("/jwks"), kAudience);
    RuntimeConfig config;
    config.jwks_url = server_.url("/jwks");
    config.jwt_audience = kAudience;
    config.account_service_url = server_.url("/api");
    ingress_ = std::move(request_auth::RequestIngress::open({"key", "tenant", "Tenant", "test"}, "", config)).value();
    // The parent's caches hold the warm keys, made, and a decision; the
    // check key is in the verifier's cache, not yet checked.
    EXPECT_EQ(warm_calls(), kWarmAnswers);
  }

  static constexpr const char* kWarmAnswers = "user w; authorized warm Full warm";
  std::string warm_calls() { return verify(tokens_.warm) + "; " + authorize(tokens_.warm_binding); }

  ~World() {
    release();
    for (auto& t : parents_) t.join();
    jwt::testing::set_key_check_hook({});
  }

  std::string verify(const std::string& token) {
    auto v = verifier_->verify(token);
    return v ? "user " + v->user_id : "none";
  }
  std::string authorize(const std::string& token) {
    auto o = ingress_->authorize(token);
    if (auto* a = std::get_if<request_auth::Authorized>(&o)) {
      return "authorized " + a->principal.user_id + " " + a->principal.user_full_name;
    }
    if (auto* r = std::get_if<request_auth::Rejected>(&o)) return "rejected " + r->reason;
    if (auto* u = std::get_if<request_auth::Unavailable>(&o)) return "unavailable " + u->reason;
    return "skew";
  }

  // The call that `w` makes, and what it must answer.
  std::string call(Work w) {
    switch (w) {
      case Work::Fetch: return verify(tokens_.fetch);
      case Work::Check: return verify(tokens_.check);
      case Work::Bind: return authorize(tokens_.held);
    }
    return {};
  }
  static std::string expected(Work w) {
    return w == Work::Fetch ? "user f" : w == Work::Check ? "user c" : "authorized held Full held";
  }

  // Starts `w` on a parent's thread and returns once it is parked. With a
  // `stop` flag, that thread's stop points ask it.
  void start(Work w, zelk::testing::StopFlag* stop = nullptr) {
    if (w == Work::Fetch) {
      // The fetch key is new, and the last fetch is out of the throttle.
      std::lock_guard lock(mu_);
      document_.push_back(fetch_.jwk());
      clock::advance(61s);
      hold_fetch_ = true;
    } else if (w == Work::Check) {
      hold_check_ = true;
    } else {
      hold_binding_ = true;
    }
    const std::size_t before = server_.request_count();
    ++busy_;
    parents_.emplace_back([this, w, stop] {
      std::optional<zelk::testing::ThreadStops::Adopt> adopt;
      if (stop != nullptr) adopt.emplace(*stop);
      parent_answers_[static_cast<int>(w)] = call(w);
      --busy_;
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto parked = [&] {
      return w == Work::Check ? in_check_.load() : server_.request_count() > before;
    };
    while (!parked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(parked()) << name(w);
  }

  // Lets every parked parent's work go on.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    let_go_.notify_all();
  }

  // Makes a held key check ask a stop point before it parks.
  void ask_a_stop_point_in_the_check() { stop_point_in_check_ = true; }

  // Whether a parent's thread is still in its call.
  bool parent_busy() const { return busy_.load() > 0; }

  void join_parents() {
    for (auto& t : parents_) t.join();
    parents_.clear();
  }
  const std::string& parent_answer(Work w) const { return parent_answers_[static_cast<int>(w)]; }
  // Requests the server has had: key fetches and binding lookups.
  std::size_t requests() const { return server_.request_count(); }

 private:
  const Key &warm_, &check_, &fetch_, &bind_;
  // Each made once: a token made again in another second is another bearer.
  struct Tokens {
    std::string warm, warm_binding, fetch, check, held;
  } tokens_{warm_.token("w"), bind_.token("warm"), fetch_.token("f"), check_.token("c"), bind_.token("held")};
  HttpTestServer server_;
  std::mutex mu_;
  std::condition_variable let_go_;
  Json document_;
  std::atomic<bool> hold_fetch_{false}, hold_check_{false}, hold_binding_{false};
  std::atomic<bool> in_check_{false}, released_{false}, stop_point_in_check_{false};
  std::unique_ptr<jwt::JwtVerifier> verifier_;
  std::shared_ptr<request_auth::RequestIngress> ingress_;
  std::vector<std::thread> parents_;
  std::atomic<int> busy_{0};  // parents' threads still in their calls
  std::string parent_answers_[3];  // each written by its own thread
};

}  // namespace zelk_auth::test_world
