// A verifier and a request ingress used across a fork. Whatever the parent's
// threads had under way at the fork (a key-document fetch, a key check, a
// tenant-binding decision) never ends in the child: the child must answer
// within the fetch's deadline, and correctly, and go on doing so.
//
// The model runs every order of those three in flight, a fork (the process
// id changed under the code, as a fork changes it), the child's calls and
// the parent's threads let go, on deterministic interleavings: each piece of
// parent work is parked at a known point (the server holds its answer, or a
// hook holds the key check) until the model lets it go. A real fork with all
// three in flight checks the same in a child process.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelk_auth/jwt.hpp"
#include "zelk_auth/request_auth.hpp"
#include "zelk_auth/support/signing_key.hpp"
#include "zelk_storage/service_call.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/support/http_test_server.hpp"
#include "zelk_storage/support/quiet_fork.hpp"

namespace zelk_auth {
namespace {

using namespace std::chrono_literals;
using zelk_storage::testing::HttpTestServer;
using zelk_storage::testing::ReceivedRequest;
using zelk_storage::testing::TestReply;
using Json = nlohmann::json;
using test_keys::kAudience;
using test_keys::Key;

// The key document's deadline: the longest a child may take to answer.
constexpr auto kBound = zelk_storage::service_call::kKeyDocument.deadline;


// The three pieces of work a parent's thread may have under way at a fork.
enum class Work { Fetch, Check, Bind };
const char* name(Work w) { return w == Work::Fetch ? "fetch" : w == Work::Check ? "check" : "bind"; }

std::atomic<std::uint32_t> g_fake_pid{0};
std::uint32_t fake_pid() { return g_fake_pid.load(); }

// One scenario's world: a server playing the identity provider and the
// account service, a verifier and an ingress warmed up in the parent, and
// the gates that hold each piece of parent work where the model wants it.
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
  std::string warm_calls() { return verify(warm_.token("w")) + "; " + authorize(bind_.token("warm")); }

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
      case Work::Fetch: return verify(fetch_.token("f"));
      case Work::Check: return verify(check_.token("c"));
      case Work::Bind: return authorize(bind_.token("held"));
    }
    return {};
  }
  static std::string expected(Work w) {
    return w == Work::Fetch ? "user f" : w == Work::Check ? "user c" : "authorized held Full held";
  }

  // Starts `w` on a parent's thread and returns once it is parked.
  void start(Work w) {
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
    parents_.emplace_back([this, w] { parent_answers_[static_cast<int>(w)] = call(w); });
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

  void join_parents() {
    for (auto& t : parents_) t.join();
    parents_.clear();
  }
  const std::string& parent_answer(Work w) const { return parent_answers_[static_cast<int>(w)]; }

 private:
  const Key &warm_, &check_, &fetch_, &bind_;
  HttpTestServer server_;
  std::mutex mu_;
  std::condition_variable let_go_;
  Json document_;
  std::atomic<bool> hold_fetch_{false}, hold_check_{false}, hold_binding_{false};
  std::atomic<bool> in_check_{false}, released_{false};
  std::unique_ptr<jwt::JwtVerifier> verifier_;
  std::shared_ptr<request_auth::RequestIngress> ingress_;
  std::vector<std::thread> parents_;
  std::string parent_answers_[3];  // each written by its own thread
};

class ForkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new std::vector<Key>();
    for (const char* kid : {"warm", "check", "fetch", "bind"}) keys_->emplace_back(kid);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  std::unique_ptr<World> world() {
    const auto& k = *keys_;
    return std::make_unique<World>(k[0], k[1], k[2], k[3]);
  }
  static inline std::vector<Key>* keys_ = nullptr;
};

// Runs `f` on a thread of its own and answers what it answered, or "still
// waiting" when it did not answer within the bound; such a thread is kept in
// `stragglers`, to be joined once the parent's work is let go.
std::string within_bound(std::function<std::string()> f, std::vector<std::future<std::string>>& stragglers) {
  auto answer = std::async(std::launch::async, std::move(f));
  if (answer.wait_for(kBound) != std::future_status::ready) {
    stragglers.push_back(std::move(answer));
    return "still waiting";
  }
  return answer.get();
}

TEST_F(ForkTest, TheChildNeverWaitsForWorkItsParentHadUnderWay) {
  const Work all[] = {Work::Fetch, Work::Check, Work::Bind};
  int scenarios = 0;
  for (unsigned mask = 0; mask < 8; ++mask) {
    std::vector<Work> in_flight;
    for (unsigned i = 0; i < 3; ++i) {
      if (mask & (1u << i)) in_flight.push_back(all[i]);
    }
    for (bool released_before_the_child : {false, true}) {
      std::vector<Work> order = in_flight;
      do {
        std::string label = released_before_the_child ? "released first;" : "released last;";
        for (Work w : order) label += std::string(" ") + name(w);
        SCOPED_TRACE(label);
        ++scenarios;
        auto w = world();
        for (Work work : in_flight) w->start(work);
        // The fork: from here the code runs as the child.
        g_fake_pid = 1'000'000 + static_cast<std::uint32_t>(scenarios);
        zelk_storage::exec::testing::set_pid_source(&fake_pid);
        if (released_before_the_child) w->release();
        std::vector<std::future<std::string>> stragglers;
        for (Work work : order) {
          EXPECT_EQ(within_bound([&w, work] { return w->call(work); }, stragglers), World::expected(work))
              << name(work);
        }
        // What the parent had cached serves the child, and so do the child's
        // own answers.
        EXPECT_EQ(within_bound([&] { return w->warm_calls(); }, stragglers), World::kWarmAnswers);
        for (Work work : order) {
          EXPECT_EQ(within_bound([&w, work] { return w->call(work); }, stragglers), World::expected(work))
              << name(work) << " again";
        }
        // The parent's threads end, in the parent, as they would have.
        zelk_storage::exec::testing::set_pid_source(nullptr);
        w->release();
        for (auto& s : stragglers) s.wait();
        w->join_parents();
        for (Work work : in_flight) EXPECT_EQ(w->parent_answer(work), World::expected(work)) << name(work);
      } while (std::next_permutation(order.begin(), order.end()));
    }
  }
  EXPECT_EQ(scenarios, 32);
}

// A real fork with all three under way: the child answers each within the
// fetch's deadline, correctly, and exits; the parent's threads then end as
// they would have.
TEST_F(ForkTest, ARealChildAnswersWhatItsParentHadUnderWay) {
  auto w = world();
  for (Work work : {Work::Fetch, Work::Check, Work::Bind}) w->start(work);
  const pid_t child = zelk_storage::testing::fork_while_others_sleep();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Whatever waits for ever here is ended by the alarm.
    ::alarm(static_cast<unsigned>(3 * std::chrono::duration_cast<std::chrono::seconds>(kBound).count()));
    int failed = 0;
    for (Work work : {Work::Bind, Work::Check, Work::Fetch}) {
      const auto start = std::chrono::steady_clock::now();
      failed |= (w->call(work) != World::expected(work)) << static_cast<int>(work);
      failed |= (std::chrono::steady_clock::now() - start > kBound) << 4;
    }
    failed |= (w->warm_calls() != World::kWarmAnswers) << 5;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  w->release();
  w->join_parents();
  for (Work work : {Work::Fetch, Work::Check, Work::Bind}) {
    EXPECT_EQ(w->parent_answer(work), World::expected(work)) << name(work);
  }
}

}  // namespace
}  // namespace zelk_auth
