/*
 * Checks how the HTTP agent reads answers: a stray extra answer sent after a kept-alive response
 * must never be taken as a later request's answer, two disagreeing Content-Length headers must
 * fail the send with an error naming that header, and "localhost" must reach a server bound on
 * either loopback address. Each test starts an HttpTestServer, registers a reply per path, and
 * sends GET requests built by get() through an http::Agent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "zelk_auth/http.hpp"
#include "zelk_storage/support/http_test_server.hpp"

namespace zelk_auth {
namespace {

using zelk_storage::testing::HttpTestServer;
using zelk_storage::testing::ReceivedRequest;
using zelk_storage::testing::TestReply;
using namespace std::chrono_literals;

// Only the URL is set; every other field keeps the default of http::Request.
http::Request get(std::string url) {
  http::Request rq;
  rq.url = std::move(url);
  return rq;
}

// A server that answers twice: the unasked answer never passes for the
// next request's, on a kept connection of the handle pool.
TEST(HttpAnswersTest, AnAnswerNobodyAskedForNeverReachesTheNextRequest) {
  const std::string unasked = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nunasked";
  // The stray answer is queued with a wait of 0 ms and then 100 ms, so both an immediate and a
  // delayed stray are covered.
  for (auto wait : {0ms, 100ms}) {
    SCOPED_TRACE(wait.count());
    HttpTestServer server;
    server.on("/first", TestReply::ok("first").followed_by(unasked, wait));
    server.on("/n", [](const ReceivedRequest& rq) { return TestReply::ok("answer to " + rq.target); });
    http::AgentOptions options;
    // Keeping idle connections means the stray bytes sit on the very connection the next sends may
    // reuse.
    options.keep_idle = true;
    http::Agent agent(zelk_storage::service_call::kAccountService, options);
    auto first = agent.send(get(server.url("/first")));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->body, "first");
    // Sleeping wait plus 200 ms lets the stray answer reach the client before the next send.
    std::this_thread::sleep_for(wait + 200ms);
    // Each request gets a body naming its own target, so a body of "unasked" or one shifted by a
    // request fails the check.
    for (int i = 0; i < 4; ++i) {
      auto r = agent.send(get(server.url("/n?" + std::to_string(i))));
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body, "answer to /n?" + std::to_string(i));
    }
  }
}

TEST(HttpAnswersTest, ContentLengthLinesThatDisagreeAreAnError) {
  HttpTestServer server;
  // The body has 12 bytes, so reading by either length could pass silently; the agent must refuse
  // the answer instead.
  server.on("/x", TestReply::verbatim("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Length: 5\r\n\r\nhello world!"));
  http::Agent agent(zelk_storage::service_call::kKeyDocument, http::AgentOptions{});
  auto r = agent.send(get(server.url("/x")));
  ASSERT_FALSE(r.has_value()) << r->body;
  EXPECT_NE(r.error().message.find("Content-Length"), std::string::npos) << r.error().message;
}

TEST(HttpAnswersTest, LocalhostReachesAServerOnEitherLoopbackAddress) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    HttpTestServer server(address);
    server.on("/ok", TestReply::ok("hello"));
    http::Agent agent(zelk_storage::service_call::kKeyDocument, http::AgentOptions{});
    // The name, not the address, is used, so the agent must try the family the server listens on.
    auto r = agent.send(get("http://localhost:" + std::to_string(server.port()) + "/ok"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body, "hello");
  }
}

}  // namespace
}  // namespace zelk_auth
