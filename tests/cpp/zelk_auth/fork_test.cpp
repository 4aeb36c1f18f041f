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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zelk_auth/jwt.hpp"
#include "zelk_auth/request_auth.hpp"
#include "zelk_auth/support/parked_world.hpp"
#include "zelk_storage/service_call.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/support/quiet_fork.hpp"

namespace zelk_auth {
namespace {

using namespace std::chrono_literals;
using test_keys::Key;
using test_world::name;
using test_world::Work;
using test_world::World;

// The key document's deadline: the longest a child may take to answer.
constexpr auto kBound = zelk_storage::service_call::kKeyDocument.deadline;

std::atomic<std::uint32_t> g_fake_pid{0};
std::uint32_t fake_pid() { return g_fake_pid.load(); }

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
