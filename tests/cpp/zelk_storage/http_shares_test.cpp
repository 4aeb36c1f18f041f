#include "zelk_storage/http_shares.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk_storage::http {
namespace {

TEST(ShareKey, OneKeyPerSchemeHostAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/x", "http://h:80"},
      {"HTTP://Host:80/x?y#z", "http://host:80"},
      {"https://h", "https://h:443"},
      {"https://user:pw@h:8443/x", "https://h:8443"},
      {"http://[::1]/x", "http://[::1]:80"},
      {"http://[::1]:8080?q", "http://[::1]:8080"},
      {"http://127.0.0.1:9000#f", "http://127.0.0.1:9000"},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(share_key(url), key) << url;
}

// A request as the model sees it.
struct Request {
  ConnectionShares::Entry entry;
  std::string host;
  std::uint64_t seq = 0;
  bool waiting = true;
  bool holding = false;
  bool gone = false;  // its caller gave up while it waited
};

// The shares under a sequence of arrivals, ends and callers giving up,
// against the plain truth of which requests hold a connection and which
// wait.
class Model {
 public:
  Model(std::size_t pool, std::size_t ceiling) : shares_(pool, ceiling) {}

  Request& arrive(const std::string& host) {
    auto r = std::make_unique<Request>();
    r->host = host;
    r->seq = next_seq_++;
    EXPECT_TRUE(shares_.want(r->entry, r.get(), host));
    Request& out = *r;
    all_.push_back(std::move(r));
    admit();
    return out;
  }

  // A request holding a connection ends.
  void end(Request& r) {
    ASSERT_TRUE(r.holding);
    shares_.leave(r.entry);
    r.holding = false;
    admit();
  }

  // A waiting request's caller gives up: noticed at once (`at_once`, the
  // abandoned queue) or only when its turn comes.
  void give_up(Request& r, bool at_once) {
    ASSERT_TRUE(r.waiting);
    r.gone = true;
    if (at_once) {
      shares_.leave(r.entry);
      r.waiting = false;
    }
    admit();
  }

  void admit() {
    shares_.admit(
        [&](ConnectionShares::Entry& e) {
          auto* r = static_cast<Request*>(e.owner);
          EXPECT_FALSE(r->gone) << "a request whose caller gave up started";
          EXPECT_TRUE(r->waiting);
          // Each host's requests start in the order they came.
          EXPECT_GT(r->seq + 1, last_started_[r->host]) << r->host;
          last_started_[r->host] = r->seq + 1;
          // Past the pool, only a host below its share gets a connection,
          // and past the ceiling only a host that held none.
          if (shares_.admitted() > shares_.pool()) {
            EXPECT_LE(shares_.host(r->host)->open, shares_.share()) << r->host;
          }
          if (shares_.admitted() > shares_.ceiling()) {
            EXPECT_EQ(shares_.host(r->host)->open, 1u) << r->host;
          }
          r->waiting = false;
          r->holding = true;
        },
        [](const ConnectionShares::Entry& e) { return static_cast<const Request*>(e.owner)->gone; },
        [](ConnectionShares::Entry& e) {
          auto* r = static_cast<Request*>(e.owner);
          EXPECT_TRUE(r->gone);
          r->waiting = false;
        });
    check();
  }

  // What must hold after every admission.
  void check() {
    std::map<std::string, std::size_t> holding, waiting;
    std::size_t held = 0, waits = 0;
    for (const auto& r : all_) {
      if (r->holding) ++holding[r->host], ++held;
      if (r->waiting) ++waiting[r->host], ++waits;
    }
    ASSERT_EQ(shares_.admitted(), held);
    ASSERT_EQ(shares_.waiting(), waits);
    std::map<std::string, bool> wanting;
    for (auto& [h, n] : holding) wanting[h] = true;
    for (auto& [h, n] : waiting) wanting[h] = true;
    ASSERT_EQ(shares_.hosts(), wanting.size());
    std::size_t holding_one = 0;
    for (auto& [h, n] : holding) {
      ASSERT_EQ(shares_.host(h)->open, n) << h;
      holding_one += n == 1 ? 1 : 0;
    }
    // Past the ceiling only by the first connections of hosts that hold
    // one: the descriptors stay within the ceiling and one per host.
    ASSERT_LE(held, shares_.ceiling() + holding_one);
    // Nothing wasted: below the pool, nobody waits (but a caller that gave
    // up, whose turn has not come).
    std::size_t live_waits = 0;
    for (const auto& r : all_) live_waits += r->waiting && !r->gone ? 1 : 0;
    if (held < shares_.pool()) {
      ASSERT_EQ(live_waits, 0u);
    }
    // Nobody starves: a host that waits holds its share, or the ceiling is
    // reached and it holds a connection of its own, whatever the others
    // hold.
    const std::size_t share = std::max<std::size_t>(1, shares_.pool() / std::max<std::size_t>(1, wanting.size()));
    for (const auto& r : all_) {
      if (!r->waiting || r->gone) continue;
      ASSERT_TRUE(holding[r->host] >= share || (held >= shares_.ceiling() && holding[r->host] >= 1))
          << r->host << " holds " << holding[r->host] << " of its share " << share;
    }
  }

  std::vector<Request*> matching(bool holding_one) {
    std::vector<Request*> out;
    for (auto& r : all_) {
      if (holding_one ? r->holding : (r->waiting && !r->gone)) out.push_back(r.get());
    }
    return out;
  }

  std::size_t holding(const std::string& host) {
    const auto* h = shares_.host(host);
    return h == nullptr ? 0 : h->open;
  }

 private:
  ConnectionShares shares_;
  std::vector<std::unique_ptr<Request>> all_;
  std::map<std::string, std::uint64_t> last_started_;
  std::uint64_t next_seq_ = 0;
};

// Arrivals, ends and callers giving up in every order a seeded generator
// makes of them, over a few hosts and small pools, each step checked.
TEST(ConnectionSharesModel, EveryInterleavingKeepsTheShares) {
  const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1}, {1, 3}, {2, 3}, {4, 4}, {4, 12}, {7, 9}, {8, 24}};
  for (const auto& [pool, ceiling] : sizes) {
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
      SCOPED_TRACE(::testing::Message() << "pool " << pool << " ceiling " << ceiling << " seed " << seed);
      std::mt19937 rng(seed);
      Model m(pool, ceiling);
      // Up to more hosts than the ceiling has connections.
      const int hosts = 1 + static_cast<int>(rng() % (ceiling + 4));
      for (int step = 0; step < 300 && !::testing::Test::HasFatalFailure(); ++step) {
        const unsigned what = rng() % 10;
        if (what < 5) {
          m.arrive("http://h" + std::to_string(rng() % hosts) + ":80");
        } else if (what < 8) {
          auto holding = m.matching(true);
          if (!holding.empty()) m.end(*holding[rng() % holding.size()]);
        } else {
          auto waiting = m.matching(false);
          if (!waiting.empty()) m.give_up(*waiting[rng() % waiting.size()], rng() % 2 == 0);
        }
      }
    }
  }
}

// Hosts that hold every connection they get, each coming after the ones
// before took what they could: each gets its whole share past the pool
// until the ceiling leaves less.
TEST(ConnectionSharesModel, HeldHostsEachGetTheirShareUpToTheCeiling) {
  Model m(64, 192);
  std::vector<std::size_t> got;
  for (int k = 1; k <= 12; ++k) {
    const std::string host = "http://held" + std::to_string(k) + ":80";
    for (int i = 0; i < 64; ++i) m.arrive(host);
    got.push_back(m.holding(host));
  }
  EXPECT_EQ(got, (std::vector<std::size_t>{64, 32, 21, 16, 12, 10, 9, 8, 7, 6, 5, 2}));
  // At the ceiling a thirteenth still gets a connection at once, past it;
  // its second waits for held connections to end, and once they are back
  // below the ceiling, those that do go to the hosts below their share (it
  // and the twelfth, in turns).
  Request& late = m.arrive("http://late:80");
  EXPECT_TRUE(late.holding);
  Request& later = m.arrive("http://late:80");
  EXPECT_TRUE(later.waiting);
  for (int ended = 0; ended < 3 && !later.holding; ++ended) m.end(*m.matching(true).front());
  EXPECT_TRUE(later.holding);
}

// More held hosts than the ceiling has connections, each holding what it
// got: a healthy host coming after them still gets a connection at once,
// and once its request ends, its next one does too.
TEST(ConnectionSharesModel, MoreHeldHostsThanTheCeilingLeaveAHealthyHostAConnection) {
  for (int requests_each : {1, 3}) {
    SCOPED_TRACE(requests_each);
    Model m(64, 192);
    for (int k = 1; k <= 200; ++k) {
      for (int i = 0; i < requests_each; ++i) m.arrive("http://held" + std::to_string(k) + ":80");
    }
    for (int round = 0; round < 2; ++round) {
      Request& healthy = m.arrive("http://healthy:80");
      ASSERT_TRUE(healthy.holding) << round;
      m.end(healthy);
    }
  }
}

}  // namespace
}  // namespace zelk_storage::http
