// The token cache of the Google Cloud Storage and Azure stores against the
// plain truth of one shared fetch, over interleavings that a seeded
// generator makes of callers arriving, fetches answering (a token, a token
// whose life cannot be read, a failure), the clock moving, callers giving
// up and tokens refused by the service.
//
// Every interleaving is deterministic: callers run on the test's own
// context, which only the test drives, so a caller that has not finished
// once that context is idle waits for a fetch; a fetch is parked at a known
// point (it waits for the answer the test hands it); after an answer the
// test waits for that fetch's waiters, never for a time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "zelk_common/hand_back.hpp"
#include "zelk_storage/object_store/cloud_request.hpp"
#include "zelk_storage/object_store/renewal.hpp"

namespace zelk_storage::object_store {
namespace {

using namespace std::chrono_literals;
using cloud_request::AccessToken;
using cloud_request::TokenCache;
using Clock = std::chrono::system_clock;
using Fetched = zelk::Result<AccessToken, Error>;

// How long the test waits for an event it knows is coming (a fetch to
// start, a fetch's waiters to be answered) before it calls the cache stuck.
constexpr auto kEventBound = 20s;

// Fetches that wait until the test answers them.
class ScriptedFetches {
 public:
  using Back = zelk_common::HandBack<Fetched>;

  std::function<Async<AccessToken>()> fetch() {
    return [this]() -> Async<AccessToken> {
      auto back = Back::make(co_await asio::this_coro::executor);
      // Named: GCC 12 destroys the captures of a lambda written inside a
      // co_await expression twice.
      auto park = [this, back](Back&) noexcept {
        std::lock_guard lock(mu_);
        ++started_;
        parked_.push_back(back);
        cv_.notify_all();
      };
      co_return co_await back->wait(std::move(park));
    };
  }

  // Answers the fetch that is parked (one is, or is about to be).
  bool answer(Fetched a) {
    std::shared_ptr<Back> back;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kEventBound, [&] { return !parked_.empty(); })) return false;
      back = parked_.front();
      parked_.pop_front();
    }
    back->deliver(std::move(a));
    return true;
  }

  // The fetches started, once at least `n` have (a fetch starts on the
  // runtime's workers, after the caller that started it parked).
  int started(int n = 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kEventBound, [&] { return started_ >= n; });
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Back>> parked_;
  int started_ = 0;
};

// One call of get() on the test's context.
struct Caller {
  asio::cancellation_signal cancel;
  std::optional<zelk::Result<std::string, Error>> answer;
  bool done() const { return answer.has_value(); }
  std::string text() const {
    if (!answer) return "(waiting)";
    return *answer ? **answer : "error: " + answer->error().to_string();
  }
};

// The test's own context, for the life of the process: a fetch's task may
// still be inside its post of an answer to it (waking it) when the test has
// taken that answer and moved on.
asio::io_context& test_context() {
  static auto* const io = new asio::io_context(1);
  return *io;
}

std::shared_ptr<Caller> call(asio::io_context& io, TokenCache& cache, ScriptedFetches& fetches) {
  auto c = std::make_shared<Caller>();
  auto body = [c, &cache, &fetches]() -> asio::awaitable<void> {
    auto fetch = fetches.fetch();
    auto r = co_await cache.get("GCS", std::move(fetch));
    c->answer.emplace(std::move(r));
  };
  asio::co_spawn(io, std::move(body), asio::bind_cancellation_slot(c->cancel.slot(), asio::detached));
  io.restart();
  io.poll();
  return c;
}

// Runs the test's context until every caller of `waiting` is answered.
bool answered(asio::io_context& io, const std::vector<std::shared_ptr<Caller>>& waiting) {
  const auto until = std::chrono::steady_clock::now() + kEventBound;
  auto all = [&] {
    for (const auto& c : waiting) {
      if (!c->done()) return false;
    }
    return true;
  };
  while (!all() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_one_for(10ms);
  }
  return all();
}

// The plain truth: the token held and its expiry, whether its renewal is
// claimed (and until when), the callers waiting for the one fetch in flight.
struct Truth {
  struct Held {
    std::string token;
    Clock::time_point expires_at;
  };
  std::optional<Held> held;
  std::optional<Clock::time_point> claimed_until;
  std::optional<Clock::time_point> dropped_at;
  bool in_flight = false;
  std::vector<std::shared_ptr<Caller>> waiting;
  int fetches = 0;

  bool valid(Clock::time_point now) const { return held && now < held->expires_at; }
  bool fresh(Clock::time_point now) const { return held && now + 60s < held->expires_at; }
};

TEST(TokenCacheModel, EveryInterleavingSharesOneFetchAndKeepsAValidToken) {
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const Clock::time_point t0 = Clock::time_point(std::chrono::hours(500'000));
    auto now = std::make_shared<Clock::time_point>(t0);
    TokenCache cache([now] { return *now; });
    ScriptedFetches fetches;
    asio::io_context& io = test_context();
    Truth truth;
    int made = 0;
    for (int step = 0; step < 120 && !::testing::Test::HasFatalFailure(); ++step) {
      const unsigned what = rng() % 12;
      if (what < 5) {
        // A caller arrives.
        auto c = call(io, cache, fetches);
        if (truth.fresh(*now) || (truth.valid(*now) && truth.claimed_until && *now < *truth.claimed_until)) {
          ASSERT_TRUE(c->done()) << "a caller with a valid token waited";
          ASSERT_EQ(c->text(), truth.held->token);
          continue;
        }
        ASSERT_FALSE(c->done()) << "a caller without a fresh token went on: " << c->text();
        if (truth.valid(*now)) truth.claimed_until = *now + renewal::kRetryAfter;
        if (!truth.in_flight) {
          truth.in_flight = true;
          ++truth.fetches;
        }
        truth.waiting.push_back(c);
      } else if (what < 8 && truth.in_flight) {
        // The fetch answers: a token of some life, one whose life cannot be
        // read, or a failure.
        const unsigned kind = rng() % 4;
        const std::string name = "t" + std::to_string(++made);
        const Clock::duration life = std::chrono::seconds(static_cast<int>(rng() % 200) - 20);
        Fetched a = zelk::unexpected(Error::generic("GCS", "token request refused: 429"));
        if (kind == 0 || kind == 1) a = AccessToken{name, *now + life, true};
        if (kind == 2) a = AccessToken{name, *now + cloud_request::kUnreadLifetime, false};
        // What every waiter takes: the answer when the rule takes it, else
        // the valid token held, else an error.
        std::string expected;
        const bool held_valid = truth.valid(*now);
        if (kind == 3) {
          expected = held_valid ? truth.held->token : "error: Generic GCS error: token request refused: 429";
        } else {
          const AccessToken& got = *a;
          const auto due = got.expires_at > *now ? got.expires_at - 60s : got.expires_at;
          const bool refused =
              renewal::failed(*now, got.expires_at, due,
                              truth.held ? std::optional(truth.held->expires_at) : std::nullopt) ||
              (!got.lifetime_read && held_valid);
          if (!refused) {
            truth.held = Truth::Held{got.token, got.expires_at};
            truth.claimed_until.reset();
            expected = got.token;
          } else {
            expected = held_valid ? truth.held->token
                                  : "error: Generic GCS error: the token endpoint answered a token that has expired";
          }
        }
        ASSERT_TRUE(fetches.answer(std::move(a))) << "no fetch was started";
        ASSERT_TRUE(answered(io, truth.waiting)) << "a waiter was never answered";
        for (const auto& c : truth.waiting) {
          if (c->text().find("cancelled") != std::string::npos) continue;
          EXPECT_EQ(c->text(), expected);
        }
        truth.waiting.clear();
        truth.in_flight = false;
      } else if (what < 10) {
        // The clock moves: within a token's life, into the renewal window,
        // or past it.
        *now += std::chrono::seconds(rng() % 90);
      } else if (what < 11) {
        // A waiter gives up (its caller's time-out, Ctrl-C): it ends at
        // once, and the fetch goes on for the others. One waiter stays, so
        // that the fetch's end is seen.
        std::vector<std::shared_ptr<Caller>> live;
        for (const auto& c : truth.waiting) {
          if (!c->done()) live.push_back(c);
        }
        if (live.size() < 2) continue;
        auto& gone = live[rng() % live.size()];
        gone->cancel.emit(asio::cancellation_type::terminal);
        io.restart();
        io.poll();
        ASSERT_TRUE(gone->done()) << "a cancelled waiter went on waiting";
        EXPECT_NE(gone->text().find("cancelled"), std::string::npos) << gone->text();
      } else {
        // The service refuses the token held (or an older one) as not
        // authenticating: the held one is dropped, once per interval.
        const bool current = truth.held && rng() % 3 != 0;
        const std::string token = current ? truth.held->token : "stale";
        cache.refused(token);
        if (current && (!truth.dropped_at || *now >= *truth.dropped_at + renewal::kRetryAfter)) {
          truth.dropped_at = *now;
          truth.held.reset();
          truth.claimed_until.reset();
        }
      }
      ASSERT_EQ(fetches.started(truth.fetches), truth.fetches) << "fetches started";
    }
    // The one in flight, if any, ends, and nothing is left waiting.
    if (truth.in_flight && !::testing::Test::HasFatalFailure()) {
      ASSERT_TRUE(fetches.answer(zelk::unexpected(Error::generic("GCS", "closing"))));
      ASSERT_TRUE(answered(io, truth.waiting));
    }
    EXPECT_EQ(fetches.started(), truth.fetches) << "fetches started";
  }
}

// Every caller of a fetch gives up: the fetch still ends, and what it
// brought serves the next caller without another fetch.
TEST(TokenCacheModel, AFetchWhoseCallersAllGaveUpStillServesTheNext) {
  auto now = std::make_shared<Clock::time_point>(Clock::time_point(std::chrono::hours(500'000)));
  TokenCache cache([now] { return *now; });
  ScriptedFetches fetches;
  asio::io_context& io = test_context();
  std::vector<std::shared_ptr<Caller>> gone;
  for (int i = 0; i < 3; ++i) gone.push_back(call(io, cache, fetches));
  for (auto& c : gone) c->cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  for (auto& c : gone) EXPECT_NE(c->text().find("cancelled"), std::string::npos) << c->text();
  ASSERT_TRUE(fetches.answer(AccessToken{"kept", *now + 1h, true}));
  // Joins the fetch if it has not ended yet, or finds its token held.
  auto next = call(io, cache, fetches);
  ASSERT_TRUE(answered(io, {next}));
  EXPECT_EQ(next->text(), "kept");
  EXPECT_EQ(fetches.started(1), 1);
}

}  // namespace
}  // namespace zelk_storage::object_store
