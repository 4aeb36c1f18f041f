// The account service's settings calls against a scripted server: whatever
// the service sends, each attempt ends by its deadline and takes in at most
// the cap, and an answer refused for its size is not asked for again.
#include "zelk_auth/account_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "zelk_storage/service_call.hpp"
#include "zelk_storage/support/http_test_server.hpp"

namespace zelk_auth {
namespace {

using namespace std::chrono_literals;
using zelk_storage::service_call::kAccountService;
using zelk_storage::testing::HttpTestServer;
using zelk_storage::testing::TestReply;

// Shrinks every service call's deadline for one test (test builds), and puts
// the variable back.
class ShrunkDeadline {
 public:
  explicit ShrunkDeadline(std::chrono::milliseconds to) {
    if (const char* old = std::getenv(kVar)) saved_ = old;
    ::setenv(kVar, std::to_string(to.count()).c_str(), 1);
  }
  ~ShrunkDeadline() {
    if (saved_) {
      ::setenv(kVar, saved_->c_str(), 1);
    } else {
      ::unsetenv(kVar);
    }
  }

 private:
  static constexpr const char* kVar = "ZELK_TEST_SERVICE_DEADLINE_MS";
  std::optional<std::string> saved_;
};

const ServiceCredential kCredential{"key", "tenant", "Tenant", "test"};
const account_service::RetryDelays kNoSleeps{{0ms, 0ms, 0ms}};

ServiceResult<account_service::SettingsResponse> get(const HttpTestServer& server) {
  return account_service::user_setting(kCredential, server.base_url(), "u", "s", "k", std::nullopt,
                                       account_service::SettingsOp::Get, std::nullopt, kNoSleeps);
}

// An announced 100,000 bytes that come two every half second, or one every
// 10 ms: each attempt ends at its deadline and is retried as a transport
// failure, and the call ends after the last attempt.
TEST(AccountServiceLimitsTest, EachAttemptEndsAtItsDeadlineWhateverTheServiceSends) {
  // The bound of a call at the real limits: four attempts and 7 s of sleeps.
  static_assert(kAccountService.attempts * kAccountService.deadline + 7s <= 167s);
  const ShrunkDeadline deadline(300ms);
  const TestReply replies[] = {
      TestReply::dripping(100'000, 2, 500ms, 8s),
      TestReply::dripping(100'000, 1, 10ms, 8s),
  };
  for (const TestReply& reply : replies) {
    HttpTestServer server;
    server.on("/user/u/settings/s/k", reply);
    const auto start = std::chrono::steady_clock::now();
    auto r = get(server);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << r->status;
    EXPECT_EQ(r.error().kind, ServiceCallError::Kind::Unreachable);
    EXPECT_TRUE(r.error().message.starts_with("AccountService unreachable: ")) << r.error().message;
    EXPECT_EQ(server.request_count(), 4u);
    // Four attempts of 0.3 s; the drip alone would hold each for 8 s.
    EXPECT_LT(took, 6s);
  }
}

TEST(AccountServiceLimitsTest, AnAnswerPastTheCapIsRefusedOnceAndNeverWhole) {
  constexpr std::size_t cap = kAccountService.body_cap;
  struct Case {
    const char* name;
    TestReply reply;
    bool refused;
  };
  const Case cases[] = {
      {"exactly the cap", TestReply::ok(std::string(cap, 'v')), false},
      {"one byte more", TestReply::ok(std::string(cap + 1, 'v')), true},
      // Refused at its head, before any of the body comes.
      {"announced past the cap", TestReply::ok("v").claiming_length(cap + 1), true},
      {"endless", TestReply::endless_chunked(96u << 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    server.on("/user/u/settings/s/k", c.reply);
    const auto start = std::chrono::steady_clock::now();
    auto r = get(server);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    if (!c.refused) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body.size(), cap);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << r->status << " " << r->body.size();
    EXPECT_EQ(r.error().kind, ServiceCallError::Kind::Unreachable);
    EXPECT_NE(r.error().message.find(std::to_string(cap)), std::string::npos) << r.error().message;
    // Not asked for again: it would come again as it was.
    EXPECT_EQ(server.request_count(), 1u);
  }
}

}  // namespace
}  // namespace zelk_auth
