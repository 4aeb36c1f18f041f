#include "zelk_storage/http_store.hpp"

#include <stdlib.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "zelk_storage/support/await_on.hpp"
#include "zelk_storage/support/http_test_server.hpp"

namespace zelk_storage::http {
namespace {

using testing::HttpTestServer;
using testing::TestReply;
using namespace std::chrono_literals;

using ReadResult = zelk::Result<Bytes, StorageError>;

class HttpReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientOptions o;
    o.use_env_proxy = false;
    o.timeout = 10s;
    auto c = Client::create(o);
    ASSERT_TRUE(c.has_value());
    client = std::move(*c);
    // For the time-outs, and only there: a loaded machine may take longer
    // than this to answer anything.
    o.timeout = 200ms;
    auto h = Client::create(o);
    ASSERT_TRUE(h.has_value());
    hasty = std::move(*h);

    server.on("/ok", TestReply::ok("hello"));
    server.on("/empty", TestReply::with_status(204, "No Content"));
    server.on("/odd", TestReply::with_status(299, "", "odd"));
    server.on("/partial", TestReply::with_status(206, "Partial Content", "hal").header("Content-Range", "bytes 0-2/6"));
    server.on("/missing", TestReply::with_status(404, "Not Found", "no such"));
    server.on("/unknown", TestReply::with_status(599, "Whatever"));
    server.on("/teapot", TestReply::with_status(418, ""));
    // Its body never ends: only a client that does not read it answers.
    server.on("/endless-refusal",
              TestReply::with_status(500, "Internal Server Error", "partial").claiming_length(1 << 30));
    // A redirect's own body is no refusal: the read goes on to the target.
    TestReply moved = TestReply::redirect(302, server.url("/ok"));
    moved.body = "see /ok";
    server.on("/moved", std::move(moved));
    server.on("/slow", TestReply::ok("late").after(10s));
  }

  ReadResult read_with(std::shared_ptr<Client> c, std::string url) {
    return testing::await_on(pool.get_executor(), read(std::move(c), std::move(url)));
  }

  HttpTestServer server;
  asio::thread_pool pool{2};
  std::shared_ptr<Client> client;
  std::shared_ptr<Client> hasty;
};

TEST_F(HttpReadTest, SuccessfulStatusesGiveTheWholeBody) {
  const std::pair<const char*, const char*> cases[] = {
      {"/ok", "hello"},
      {"/ok?q=1", "hello"},
      {"/moved", "hello"},  // the read follows redirects
      {"/empty", ""},       // 204: the object is empty
      {"/odd", "odd"},      // every 2xx status is a success
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path);
    auto r = read_with(client, server.url(path));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->view(), body);
  }
}

TEST_F(HttpReadTest, RefusedStatusNamesCodeStandardReasonAndUrl) {
  // The reason comes from the code, never from the server's status line.
  const std::pair<const char*, const char*> cases[] = {
      {"/missing", "404 Not Found"},
      {"/unknown", "599 <unknown status code>"},
      {"/teapot", "418 I'm a teapot"},
      {"/endless-refusal", "500 Internal Server Error"},
      {"/nothing-here?x=%20", "404 Not Found"},
      // A success, but part of the object, which the read never asks for.
      {"/partial", "206 Partial Content"},
  };
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    const auto url = server.url(path);
    auto r = read_with(client, url);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<StorageError::Http>());
    EXPECT_EQ(r.error().to_string(), "HTTP error: HTTP " + std::string(status) + " for " + url);
    EXPECT_FALSE(r.error().is_not_found());
    EXPECT_FALSE(r.error().is_permission_denied());
    EXPECT_FALSE(r.error().is_timeout());
  }
}

TEST_F(HttpReadTest, TransportFailuresCarryTheClientText) {
  struct Case {
    std::string url;
    const char* needle;
  };
  const Case cases[] = {
      {server.url("/slow"), "timed out"},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", "not http or https"},
      {"not a url", "not an absolute URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = read_with(hasty, c.url);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<StorageError::Http>());
    const auto& msg = r.error().get_if<StorageError::Http>()->message;
    EXPECT_NE(msg.find(c.needle), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.url), std::string::npos) << msg;
    // An HTTP failure is only text: a time-out included, it never classifies.
    EXPECT_FALSE(r.error().is_timeout());
  }
}

// A signed URL is a credential: no error text repeats its signature, its
// key id or its token, whatever the failure; the rest of the URL stays.
TEST_F(HttpReadTest, ErrorsNeverCarryASignatureOrCredentialOfTheUrl) {
  server.on("/forbidden", TestReply::with_status(403, "Forbidden", "no"));
  const std::string query =
      "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDSECRETKEYID%2F20240101&X-Amz-Expires=60"
      "&X-Amz-Security-Token=SESSIONSECRET&X-Amz-Signature=feedfacesignature&sig=azuresecretsig"
      "&X-Goog-Signature=googsecretsig";
  std::string refused;
  {
    HttpTestServer gone;
    refused = gone.url("/k") + query;  // nothing listens there once it is gone
  }
  const std::string cases[] = {
      server.url("/forbidden") + query,
      server.url("/missing") + query,
      server.url("/slow") + query,  // the client's time-out
      refused,
      "http://user:passwordsecret@127.0.0.1:" + std::to_string(server.port()) + "/missing" + query,
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    auto r = read_with(url.find("/slow") != std::string::npos ? hasty : client, url);
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().to_string();
    for (const char* secret : {"AKIDSECRETKEYID", "SESSIONSECRET", "feedfacesignature", "azuresecretsig",
                               "googsecretsig", "passwordsecret"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    EXPECT_NE(text.find("X-Amz-Expires=60"), std::string::npos) << text;
    EXPECT_NE(text.find("X-Amz-Signature=<redacted>"), std::string::npos) << text;
  }
}

// The process-wide client honours proxy settings: keep them off loopback.
// Set before main, while the process has one thread.
const bool kNoProxyForLoopback = ::setenv("no_proxy", "127.0.0.1", 0) == 0;

TEST_F(HttpReadTest, ProcessClientServesReads) {
  ASSERT_TRUE(kNoProxyForLoopback);
  // The process client outlives this test: it may post into a pool a moment
  // after the answer is taken, so that pool lives as long (as the runtime's).
  static auto* const process_pool = new asio::thread_pool(1);
  auto r = testing::await_on(process_pool->get_executor(), read(server.url("/ok")));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->view(), "hello");
}

// A capped read is refused at the announced length: the server gets out no
// more than the sockets' buffers hold of a body far past the cap.
TEST_F(HttpReadTest, ACappedReadRefusesALongerBodyBeforeTakingItIn) {
  ASSERT_TRUE(kNoProxyForLoopback);
  static auto* const process_pool = new asio::thread_pool(1);
  constexpr std::size_t kLong = 96u << 20;
  HttpTestServer big;
  big.on("/big", TestReply::ok(std::string(kLong, 'b')));
  big.on("/small", TestReply::ok("fits"));
  auto small = testing::await_on(process_pool->get_executor(), read_at_most(big.url("/small"), 4));
  ASSERT_TRUE(small.has_value()) << small.error();
  ASSERT_TRUE(small->has_value());
  EXPECT_EQ((*small)->view(), "fits");
  auto r = testing::await_on(process_pool->get_executor(), read_at_most(big.url("/big"), 16u << 20));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->has_value());
  for (int i = 0; i < 100 && big.bytes_sent() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_LT(big.bytes_sent(), kLong / 4);
}

}  // namespace
}  // namespace zelk_storage::http
