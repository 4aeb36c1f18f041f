#include "zelk_storage/http_client.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zelk_storage/http_rules.hpp"
#include "zelk_storage/object_store/checksum.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/support/await_on.hpp"
#include "zelk_storage/support/http_test_server.hpp"
#include "zelk_storage/support/quiet_fork.hpp"

namespace zelk_storage::http {
namespace {

using testing::HttpTestServer;
using testing::TestReply;
using namespace std::chrono_literals;

using SendResult = zelk::Result<Response, Error>;

ClientOptions local_options() {
  ClientOptions o;
  o.use_env_proxy = false;  // only ever talk to the test server directly
  return o;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Client::create(local_options());
    ASSERT_TRUE(c.has_value()) << c.error().message;
    client = std::move(*c);
  }

  // Sends on a worker pool; also checks the answer arrives on that pool.
  SendResult send(Request request, std::shared_ptr<Client> via = nullptr) {
    auto c = via ? via : client;
    auto on_pool = [](asio::thread_pool& pool, std::shared_ptr<Client> c,
                      Request request) -> asio::awaitable<SendResult> {
      auto r = co_await c->send(std::move(request));
      EXPECT_TRUE(pool.get_executor().running_in_this_thread());
      co_return r;
    };
    return testing::await_on(pool.get_executor(), on_pool(pool, c, std::move(request)));
  }

  SendResult get(std::string url) {
    Request r;
    r.url = std::move(url);
    return send(std::move(r));
  }

  HttpTestServer server;
  asio::thread_pool pool{4};
  std::shared_ptr<Client> client;
};

TEST_F(HttpClientTest, StatusReasonHeadersAndBody) {
  server.on("/ok", TestReply::ok("hello").header("X-Test", "yes"));
  server.on("/empty", TestReply::with_status(204, "No Content"));
  server.on("/odd", TestReply::with_status(299, "", "odd"));
  server.on("/gone", TestReply::with_status(599, "", "x"));
  server.on("/custom", TestReply::with_status(404, "Nope", "no"));

  struct Case {
    const char* path;
    std::uint16_t status;
    const char* reason;
    const char* body;
  };
  const Case cases[] = {
      {"/ok", 200, "OK", "hello"},        {"/empty", 204, "No Content", ""},
      {"/odd", 299, "", "odd"},           {"/gone", 599, "", "x"},
      {"/custom", 404, "Nope", "no"},     {"/unscripted", 404, "Not Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(server.url(c.path));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->body.view(), c.body);
  }
  auto r = get(server.url("/ok"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(find_header(r->headers, "x-test"), "yes");
  EXPECT_EQ(find_header(r->headers, "Content-Length"), "5");
}

TEST(HttpStatusText, StandardAndUnknownCodes) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {404, "404 Not Found"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST_F(HttpClientTest, MethodsSendTheirBodyVerbatim) {
  server.on("/obj", TestReply::ok("content"));
  struct Case {
    Method method;
    std::optional<std::string> body;
    Headers headers;
    const char* sent_body;
    const char* response_body;
  };
  const Case cases[] = {
      {Method::Head, std::nullopt, {}, "", ""},
      {Method::Put, std::string(2 << 20, 'p'), {}, nullptr, "content"},  // large: no 100-continue
      {Method::Put, std::nullopt, {}, "", "content"},
      {Method::Post, std::string("a=1"), {{"Content-Type", "text/plain"}}, "a=1", "content"},
      {Method::Delete, std::nullopt, {{"X-Empty", ""}}, "", "content"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(method_name(c.method)));
    Request rq;
    rq.method = c.method;
    rq.url = server.url("/obj");
    rq.headers = c.headers;
    if (c.body) rq.body = Bytes(*c.body);
    auto r = send(std::move(rq));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.view(), c.response_body);

    auto got = server.received().at(n++);
    EXPECT_EQ(got.method, method_name(c.method));
    EXPECT_EQ(got.body, c.sent_body ? std::string(c.sent_body) : *c.body);
    EXPECT_FALSE(got.header("Expect").has_value());
    const bool sends_body = c.method == Method::Put || c.method == Method::Post;
    if (sends_body) {
      EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    }
    // Curl's form content type must not sneak in.
    auto want_type = find_header(c.headers, "Content-Type");
    EXPECT_EQ(got.header("Content-Type"),
              want_type ? std::optional<std::string>(std::string(*want_type)) : std::nullopt);
    for (const auto& h : c.headers) EXPECT_EQ(got.header(h.name), h.value);
  }
}

TEST_F(HttpClientTest, RedirectsFollowedOrNotByPolicy) {
  server.on("/ok", TestReply::ok("hello"));
  server.on("/moved", TestReply::redirect(301, server.url("/ok")));
  server.on("/to-file", TestReply::redirect(302, "file:///etc/passwd"));

  auto followed = get(server.url("/moved"));
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body.view(), "hello");

  Request rq;
  rq.url = server.url("/moved");
  rq.redirects = RedirectPolicy::None;
  auto stayed = send(std::move(rq));
  ASSERT_TRUE(stayed.has_value()) << stayed.error().message;
  EXPECT_EQ(stayed->status, 301);
  EXPECT_EQ(find_header(stayed->headers, "Location"), server.url("/ok"));

  auto c = Client::create([] {
    auto o = local_options();
    o.redirects = RedirectPolicy::None;
    return o;
  }());
  ASSERT_TRUE(c.has_value());
  Request rq2;
  rq2.url = server.url("/moved");
  auto by_client = send(std::move(rq2), *c);
  ASSERT_TRUE(by_client.has_value());
  EXPECT_EQ(by_client->status, 301);

  // A redirect may only lead to http or https.
  auto to_file = get(server.url("/to-file"));
  ASSERT_FALSE(to_file.has_value());
  EXPECT_EQ(to_file.error().kind, Error::Kind::Unsupported) << to_file.error().message;
}

TEST_F(HttpClientTest, NonHttpUrlsAreRefusedBeforeAnyConnection) {
  const std::pair<std::string, Error::Kind> cases[] = {
      {"file:///etc/passwd", Error::Kind::Unsupported},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", Error::Kind::Unsupported},
      {"gopher://127.0.0.1:" + std::to_string(server.port()) + "/x", Error::Kind::Unsupported},
      {"127.0.0.1:" + std::to_string(server.port()) + "/x", Error::Kind::InvalidUrl},
      {"/relative/path", Error::Kind::InvalidUrl},
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/a b", Error::Kind::InvalidUrl},
      {"http://127.0.0.1:" + std::to_string(server.port()) + std::string("/a\0/b", 4),
       Error::Kind::InvalidUrl},
  };
  for (const auto& [url, kind] : cases) {
    SCOPED_TRACE(url);
    auto r = get(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, kind) << r.error().message;
    EXPECT_NE(r.error().message.find(url), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(server.connections(), 0u);
}

// A pinned request reaches the pinned address whatever its URL's host and
// port name: a name no resolver knows, or another server's address.
TEST_F(HttpClientTest, PinnedRequestsConnectOnlyToThePinnedAddress) {
  std::vector<std::string> hosts_seen;
  server.on("/pinned", [&](const testing::ReceivedRequest& r) {
    hosts_seen.push_back(r.header("Host").value_or(""));
    return TestReply::ok("here");
  });
  HttpTestServer elsewhere;  // where the URL's own host and port lead
  elsewhere.on("/pinned", TestReply::ok("elsewhere"));
  const std::string named = "pinned.invalid:" + std::to_string(server.port());
  for (const auto& url : {"http://" + named + "/pinned", elsewhere.url("/pinned")}) {
    SCOPED_TRACE(url);
    Request rq;
    rq.url = url;
    rq.connect_to = "127.0.0.1:" + std::to_string(server.port());
    auto r = send(std::move(rq));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body.view(), "here");
  }
  EXPECT_EQ(hosts_seen, (std::vector<std::string>{named, elsewhere.base_url().substr(7)}));
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(HttpClientTest, HeaderThatWouldSplitTheRequestIsRefused) {
  const Header bad[] = {{"X-Ok", "a\r\nX-Evil: 1"}, {"X-Ok", std::string("a\0b", 3)},
                        {"Bad Name", "v"},          {"", "v"},
                        {"X:Y", "v"}};
  for (const auto& h : bad) {
    Request rq;
    rq.url = server.url("/x");
    rq.headers = {h};
    auto r = send(std::move(rq));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::InvalidRequest);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, SlowAnswerTimesOut) {
  server.on("/slow", TestReply::ok("late").after(10s));

  Request rq;
  rq.url = server.url("/slow");
  rq.timeout = 100ms;
  auto per_request = send(std::move(rq));
  ASSERT_FALSE(per_request.has_value());
  EXPECT_TRUE(per_request.error().is_timeout());
  EXPECT_NE(per_request.error().message.find("timed out"), std::string::npos)
      << per_request.error().message;
  EXPECT_NE(per_request.error().message.find(server.url("/slow")), std::string::npos);

  auto o = local_options();
  o.timeout = 100ms;
  auto short_client = Client::create(o);
  ASSERT_TRUE(short_client.has_value());
  Request rq2;
  rq2.url = server.url("/slow");
  auto by_client = send(std::move(rq2), *short_client);
  ASSERT_FALSE(by_client.has_value());
  EXPECT_TRUE(by_client.error().is_timeout());
}

// A request with progress limits has no total time-out: it ends only when no
// byte moves for the stall limit (or at a time-out of its own), and its text
// tells how far each direction had come.
TEST_F(HttpClientTest, ProgressLimitsEndAStalledTransferAndSayHowFarItCame) {
  server.on("/cut", TestReply::ok("abc").claiming_length(1 << 20));
  server.on("/late", TestReply::ok("late").after(10s));
  struct Case {
    const char* path;
    std::size_t body;
    std::optional<std::chrono::milliseconds> timeout;
    const char* says;
  };
  const Case cases[] = {
      {"/cut", 0, std::nullopt, "no byte moved for 300 ms (3 response body bytes received)"},
      {"/late", 1000, std::nullopt, "no byte moved for 300 ms (1000 of 1000 request body bytes sent, 0 response"},
      {"/cut", 0, 200ms, "Operation timed out"},
  };
  for (const Case& c : cases) {
    Request rq;
    rq.url = server.url(c.path);
    if (c.body > 0) {
      rq.method = Method::Put;
      rq.body = Bytes(std::string(c.body, 'x'));
    }
    rq.timeout = c.timeout;
    rq.progress = Request::ProgressLimits{1s, 300ms};
    auto r = send(std::move(rq));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(r.error().is_timeout()) << r.error().message;
    EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
  }
}

// The ReadBufferFn of the tests below: buffers of its own, every size it was
// asked for and the buffers it gave remembered; `decline_reads` makes it
// decline, `hold` makes it wait until cleared.
struct GivenBuffers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::size_t> sizes;
  std::vector<const std::uint8_t*> data;
  std::vector<std::weak_ptr<const void>> owners;
  bool decline_reads = false;
  bool hold = false;
  int returned = 0;  // calls that came back

  void reset(bool decline = false) {
    std::lock_guard lock(mu);
    returned = 0;
    sizes.clear();
    data.clear();
    owners.clear();
    decline_reads = decline;
    hold = false;
  }
};
GivenBuffers given;

ReadBuffer test_buffer(std::size_t size) {
  std::unique_lock lock(given.mu);
  given.sizes.push_back(size);
  given.cv.notify_all();
  given.cv.wait(lock, [] { return !given.hold; });
  ++given.returned;
  given.cv.notify_all();
  if (given.decline_reads) return {};
  auto owner = std::make_shared<std::vector<std::uint8_t>>(size);
  given.data.push_back(owner->data());
  given.owners.push_back(owner);
  return ReadBuffer{owner->data(), owner};
}

// A 2xx body of an announced length goes into the buffer that `into` gives
// (what came before it copied in) and comes back as that buffer; a body that
// was whole before the buffer came, and any other answer, collects in the
// client's own, and a body that ends short of its length is an error.
TEST_F(HttpClientTest, AnnouncedBodyIsReceivedIntoTheGivenBuffer) {
  std::string big(Request::kIntoFrom + 3, 'z');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  const std::string small(Request::kIntoFrom - 1, 's');
  // The rest of the body only once the buffer is made, and (generously) after
  // the transfer thread has had time to take it.
  server.on("/big", TestReply::ok(big).in_two_parts(100 * 1024, [] {
    std::unique_lock lock(given.mu);
    given.cv.wait(lock, [] { return !given.sizes.empty(); });
    lock.unlock();
    std::this_thread::sleep_for(500ms);
  }));
  // The rest of the body once the buffer is asked for, while `hold` keeps
  // it from coming before the answer has ended.
  server.on("/big-late", TestReply::ok(big).in_two_parts(100 * 1024, [] {
    std::unique_lock lock(given.mu);
    given.cv.wait(lock, [] { return !given.sizes.empty(); });
  }));
  server.on("/small", TestReply::ok(small));
  server.on("/empty", TestReply::ok(""));
  server.on("/missing", TestReply::with_status(404, "Not Found", "no such object"));
  // The chunked framing decides where the body ends, whatever the length says.
  server.on("/chunked", TestReply::ok("5\r\nhello\r\n0\r\n\r\n").header("Transfer-Encoding", "chunked"));
  server.on("/short", TestReply::ok("abc").claiming_length(Request::kIntoFrom).then_close().in_two_parts(1, [] {
    std::unique_lock lock(given.mu);
    given.cv.wait(lock, [] { return !given.sizes.empty(); });
  }));
  struct Case {
    const char* path;
    Method method;
    bool decline;
    std::optional<std::string> body;  // nullopt: the request fails
    std::optional<std::size_t> asked;  // the size `into` was asked for
    bool late = false;                 // the buffer is made only after the answer ended
  };
  const Case cases[] = {
      {"/big", Method::Get, false, big, big.size()},
      {"/big", Method::Get, true, big, big.size()},
      {"/big-late", Method::Get, false, big, big.size(), true},
      {"/big", Method::Head, false, "", std::nullopt},
      {"/small", Method::Get, false, small, std::nullopt},
      {"/empty", Method::Get, false, "", std::nullopt},
      {"/missing", Method::Get, false, "no such object", std::nullopt},
      {"/chunked", Method::Get, false, "hello", std::nullopt},
      {"/short", Method::Get, false, std::nullopt, Request::kIntoFrom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.decline ? " declined" : "") + " " + std::string(method_name(c.method)));
    given.reset(c.decline);
    given.hold = c.late;
    Request rq;
    rq.method = c.method;
    rq.url = server.url(c.path);
    rq.into = &test_buffer;
    rq.crc32c_of_body_with = "Content-Length";
    auto r = send(std::move(rq));
    std::unique_lock lock(given.mu);
    if (c.late) {
      given.hold = false;
      given.cv.notify_all();
      given.cv.wait(lock, [] { return given.returned == 1; });
    }
    EXPECT_EQ(given.sizes, c.asked ? std::vector<std::size_t>{*c.asked} : std::vector<std::size_t>{});
    if (!c.body) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, Error::Kind::Transfer);
      EXPECT_NE(r.error().message.find("error reading response body for " + server.url(c.path)), std::string::npos)
          << r.error().message;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body.view(), *c.body);
    // Computed on arrival, over the pieces before and after the buffer came,
    // for a 2xx answer that carries the named header.
    const bool hashed = r->is_success() && find_header(r->headers, "Content-Length").has_value();
    EXPECT_EQ(r->body_crc32c,
              hashed ? std::optional(zelk_storage::object_store::checksum::crc32c(*c.body)) : std::nullopt);
    const bool into_given = c.asked && !c.decline && !c.late;
    EXPECT_EQ(!given.data.empty() && r->body.data() == given.data.front(), into_given);
  }
}

// The caller gives up while its transfer waits for the buffer: the transfer
// leaves at once, and the buffer made afterwards is let go, not written.
TEST_F(HttpClientTest, AbandonedWhileTheBufferIsMadeTheBufferIsDropped) {
  // Half the body, and the rest never comes: the transfer is still under way
  // when its caller gives up.
  server.on("/unending", TestReply::ok(std::string(Request::kIntoFrom / 2, 'z')).claiming_length(Request::kIntoFrom));
  server.on("/big", TestReply::ok(std::string(Request::kIntoFrom, 'z')));
  given.reset();
  {
    std::lock_guard lock(given.mu);
    given.hold = true;
  }
  asio::cancellation_signal cancel;
  std::promise<SendResult> done;
  Request rq;
  rq.url = server.url("/unending");
  rq.into = &test_buffer;
  auto sending = [](std::shared_ptr<Client> c, Request rq, std::promise<SendResult>* done) -> asio::awaitable<void> {
    done->set_value(co_await c->send(std::move(rq)));
  };
  asio::co_spawn(pool, sending(client, std::move(rq), &done),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  {
    std::unique_lock lock(given.mu);
    given.cv.wait(lock, [] { return !given.sizes.empty(); });
  }
  asio::post(pool, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto r = done.get_future().get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Abandoned) << r.error().message;
  {
    std::lock_guard lock(given.mu);
    given.hold = false;
  }
  given.cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(given.mu);
      if (!given.owners.empty() && given.owners.front().expired()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the buffer was never let go";
    std::this_thread::sleep_for(5ms);
  }
  given.reset();
  Request again;
  again.url = server.url("/big");
  again.into = &test_buffer;
  auto next = send(std::move(again));
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->body.size(), Request::kIntoFrom);
}

TEST_F(HttpClientTest, ConnectionRefusedIsAConnectError) {
  // A port that was just free: bind, read it, close.
  std::uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto r = get("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Connect) << r.error().message;
  EXPECT_FALSE(r.error().is_timeout());
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
  server.on("/ok", TestReply::ok("hello"));
  for (int i = 0; i < 5; ++i) {
    auto r = get(server.url("/ok"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body.view(), "hello");
  }
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpClientTest, ManyConcurrentRequestsEachGetTheirOwnAnswer) {
  server.on("/echo", [](const testing::ReceivedRequest& rq) {
    return TestReply::ok("answer to " + rq.target);
  });
  constexpr int kRequests = 200;
  std::vector<std::future<SendResult>> futures;
  for (int i = 0; i < kRequests; ++i) {
    Request rq;
    rq.url = server.url("/echo?i=" + std::to_string(i));
    futures.push_back(testing::start_on(pool.get_executor(), client->send(std::move(rq))));
  }
  for (int i = 0; i < kRequests; ++i) {
    auto r = futures[i].get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body.view(), "answer to /echo?i=" + std::to_string(i));
  }
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kRequests));
}

// A PUT whose answer never comes, after a request that left its connection
// kept alive: curl would send it again on a new connection by itself.
TEST_F(HttpClientTest, ALostAnswerIsSentAgainOnlyWhereTheRequestAllows) {
  struct Case {
    const char* name;
    bool send_once;
    bool fresh_connection;
    std::size_t sends;
  };
  for (const Case& c : {Case{"curl may resend", false, false, 2}, Case{"send once", true, false, 1},
                        Case{"fresh connection", false, true, 1}}) {
    SCOPED_TRACE(c.name);
    HttpTestServer here;
    here.on("/warm", TestReply::ok("kept alive"));
    here.on("/create", TestReply::lost());
    Request warm;
    warm.url = here.url("/warm");
    ASSERT_TRUE(send(std::move(warm)).has_value());
    Request rq;
    rq.method = Method::Put;
    rq.url = here.url("/create");
    rq.body = Bytes(std::string("new object"));
    rq.send_once = c.send_once;
    rq.fresh_connection = c.fresh_connection;
    auto r = send(std::move(rq));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::Transfer) << r.error().message;
    std::size_t creates = 0;
    for (const auto& seen : here.received()) creates += seen.path == "/create" ? 1 : 0;
    EXPECT_EQ(creates, c.sends);
  }
}

// Requests to `server`'s "/held", started on the pool; each waits for an
// answer that does not come while the test runs.
std::vector<std::future<SendResult>> hold(asio::thread_pool& pool, const std::shared_ptr<Client>& c,
                                          const HttpTestServer& server, int n,
                                          std::optional<Request::ProgressLimits> progress = std::nullopt) {
  std::vector<std::future<SendResult>> out;
  for (int i = 0; i < n; ++i) {
    Request rq;
    rq.url = server.url("/held");
    rq.progress = progress;
    out.push_back(testing::start_on(pool.get_executor(), c->send(std::move(rq))));
  }
  return out;
}

std::unique_ptr<HttpTestServer> held_server() {
  auto s = std::make_unique<HttpTestServer>();
  s->on("/held", TestReply::ok("late").after(120s));
  return s;
}

// A host alone takes the whole pool; each host that comes next gets its
// share at once (past the pool, since the first holds its connections
// without answering), and where a host wants less than its share the rest
// goes to those that want more.
TEST_F(HttpClientTest, HostsShareThePoolWithoutWastingIt) {
  ClientOptions options = local_options();
  options.max_connections = 4;
  options.max_open_connections = 12;
  auto small = Client::create(options);
  ASSERT_TRUE(small.has_value()) << small.error().message;
  std::vector<std::unique_ptr<HttpTestServer>> hosts;
  std::vector<std::future<SendResult>> holding;
  // (requests sent, connections it gets: the whole pool, then a half, a third)
  const std::pair<int, std::size_t> arrivals[] = {{6, 4}, {6, 2}, {6, 1}};
  for (const auto& [sent, gets] : arrivals) {
    hosts.push_back(held_server());
    for (auto& f : hold(pool, *small, *hosts.back(), sent)) holding.push_back(std::move(f));
    EXPECT_TRUE(hosts.back()->wait_for_requests(gets, 10s)) << hosts.back()->request_count();
  }
  std::this_thread::sleep_for(200ms);
  for (std::size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(hosts[i]->request_count(), arrivals[i].second) << i;
  // A fourth is served beside them.
  server.on("/ok", TestReply::ok("at once"));
  Request rq;
  rq.url = server.url("/ok");
  auto r = send(std::move(rq), *small);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body.view(), "at once");
  small->reset();
  for (auto& f : holding) EXPECT_FALSE(f.get().has_value());

  // One request of one host, six of another: the second has the rest.
  auto fresh = Client::create(options);
  ASSERT_TRUE(fresh.has_value());
  auto one = held_server();
  auto many = held_server();
  holding = hold(pool, *fresh, *one, 1);
  ASSERT_TRUE(one->wait_for_requests(1, 10s));
  for (auto& f : hold(pool, *fresh, *many, 6)) holding.push_back(std::move(f));
  EXPECT_TRUE(many->wait_for_requests(3, 10s)) << many->request_count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(many->request_count(), 3u);
  fresh->reset();
  for (auto& f : holding) EXPECT_FALSE(f.get().has_value());
}

// Past the pool, connections open up to max_open_connections for hosts
// below their share; past that, a host holding none still gets one at once,
// and a host holding one waits for it (or a held one) to end.
TEST_F(HttpClientTest, PastTheOpenBoundAHostHoldingNoneStillGetsOne) {
  ClientOptions options = local_options();
  options.max_connections = 2;
  options.max_open_connections = 3;
  auto small = Client::create(options);
  ASSERT_TRUE(small.has_value()) << small.error().message;
  // One host holds the pool, three more one connection each: five open.
  std::vector<std::unique_ptr<HttpTestServer>> held;
  std::vector<std::future<SendResult>> holding;
  for (int h = 0; h < 4; ++h) {
    held.push_back(held_server());
    for (auto& f : hold(pool, *small, *held.back(), h == 0 ? 4 : 1)) holding.push_back(std::move(f));
    ASSERT_TRUE(held.back()->wait_for_requests(h == 0 ? 2 : 1, 10s)) << h;
  }
  HttpTestServer healthy;
  healthy.on("/slow", TestReply::ok("in a while").after(1s));
  healthy.on("/ok", TestReply::ok("after"));
  Request slow;
  slow.url = healthy.url("/slow");
  auto answered = testing::start_on(pool.get_executor(), (*small)->send(std::move(slow)));
  ASSERT_TRUE(healthy.wait_for_requests(1, 10s));
  // Its second request waits for its first, not for a held one.
  Request rq;
  rq.url = healthy.url("/ok");
  auto late = testing::start_on(pool.get_executor(), (*small)->send(std::move(rq)));
  EXPECT_EQ(late.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(healthy.request_count(), 1u);
  auto a = answered.get();
  ASSERT_TRUE(a.has_value()) << a.error().message;
  auto r = late.get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body.view(), "after");
  EXPECT_EQ(held[0]->request_count(), 2u);
  small->reset();
  for (auto& f : holding) EXPECT_FALSE(f.get().has_value());
}

// Requests queued behind a host whose connections move nothing each end at
// one stall limit from when they were sent: a connection that starts, or
// ends by its own stall, moves no byte and restarts nobody's clock.
TEST_F(HttpClientTest, RequestsQueuedBehindASilentHostEndAtOneStallLimit) {
  ClientOptions options = local_options();
  options.max_connections = 2;
  options.max_open_connections = 2;
  auto small = Client::create(options);
  ASSERT_TRUE(small.has_value()) << small.error().message;
  auto silent = held_server();
  const Request::ProgressLimits limits{5s, 2s};
  auto holding = hold(pool, *small, *silent, 2, limits);
  ASSERT_TRUE(silent->wait_for_requests(2, 10s));
  // Sent a while after the connections' holders: the holders end first.
  std::this_thread::sleep_for(1s);
  const auto sent = std::chrono::steady_clock::now();
  auto queued = hold(pool, *small, *silent, 10, limits);
  for (auto& f : queued) {
    // One stall limit and the look every 100 ms, with room for a loaded
    // machine; waiting on from the holders' end would take 3 s at least.
    ASSERT_EQ(f.wait_until(sent + 2800ms), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::Timeout) << r.error().message;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2s);
  for (auto& f : holding) EXPECT_FALSE(f.get().has_value());
}

// A transfer lives as long as a byte moves within its stall limit, however
// slow its average: a body dripping one byte every 2 s (below curl's lowest
// speed limit, one byte a second, for longer than curl's window of twice
// the limit and a second) arrives whole under a 3 s limit.
TEST_F(HttpClientTest, AByteWithinTheStallLimitKeepsATransferAlive) {
  server.on("/drip", TestReply::dripping(4, 1, 2s, 30s));
  Request rq;
  rq.url = server.url("/drip");
  rq.progress = Request::ProgressLimits{5s, 3s};
  auto r = send(std::move(rq));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body.view(), "xxxx");
}

// A peer that takes connections and never reads (a listener that never
// accepts): its kernel takes a body's first bytes, the rest stays in the
// send queue. A stall limit from the last byte that moved ends the write,
// not a second one: the queue it never drains is no move.
TEST_F(HttpClientTest, ABodyAPeerNeverTakesEndsAtOneStallLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Request rq;
  rq.url = fmt::format("http://127.0.0.1:{}/put", ntohs(addr.sin_port));
  rq.method = Method::Put;
  rq.body = Bytes(std::string(8 << 20, 'x'));
  rq.progress = Request::ProgressLimits{5s, 2s};
  const auto sent = std::chrono::steady_clock::now();
  auto r = send(std::move(rq));
  const auto took = std::chrono::steady_clock::now() - sent;
  ::close(listener);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_timeout()) << r.error().message;
  EXPECT_NE(r.error().message.find("no byte moved for 2000 ms"), std::string::npos) << r.error().message;
  // One limit and the look every 100 ms, with room for a loaded machine;
  // a second limit would end it past 4 s.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3500ms);
}

// A request waiting for a connection waits no longer than its own bounds:
// its whole time, or with progress limits, its stall limit while its
// host's connections move nothing.
TEST_F(HttpClientTest, AWaitForAConnectionEndsWithinTheRequestsBounds) {
  ClientOptions options = local_options();
  options.max_connections = 1;
  options.max_open_connections = 1;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<Request::ProgressLimits> progress;
    const char* says;
  };
  const Case cases[] = {
      {"whole time", 300ms, std::nullopt, "waited"},
      {"stall limit", std::nullopt, Request::ProgressLimits{5s, 300ms}, "while this request waited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto small = Client::create(options);
    ASSERT_TRUE(small.has_value());
    auto held = held_server();
    // The connection's holder has longer bounds than the waiting request.
    auto holding = hold(pool, *small, *held, 1, Request::ProgressLimits{5s, 30s});
    ASSERT_TRUE(held->wait_for_requests(1, 10s));
    Request rq;
    rq.url = held->url("/held");
    rq.timeout = c.timeout;
    rq.progress = c.progress;
    const auto started = std::chrono::steady_clock::now();
    auto r = send(std::move(rq), *small);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::Timeout) << r.error().message;
    EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // It never reached the server; the holder still holds.
    EXPECT_EQ(held->request_count(), 1u);
    EXPECT_EQ(holding[0].wait_for(0ms), std::future_status::timeout);
    small->reset();
    for (auto& f : holding) EXPECT_FALSE(f.get().has_value());
  }
}

// A server that answers twice (a response-splitting bug, a gateway's late
// error page): the unasked answer must never pass for the next request's.
TEST_F(HttpClientTest, AnAnswerNobodyAskedForNeverReachesTheNextRequest) {
  const std::string unasked = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nunasked";
  for (auto wait : {0ms, 100ms}) {
    SCOPED_TRACE(wait.count());
    HttpTestServer here;
    here.on("/first", TestReply::ok("first").followed_by(unasked, wait));
    here.on("/refused", TestReply::with_status(403, "Forbidden", "no"));
    here.on("/n", [](const testing::ReceivedRequest& rq) { return TestReply::ok("answer to " + rq.target); });
    Request first;
    first.url = here.url("/first");
    auto r = send(std::move(first));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body.view(), "first");
    // The unasked answer is on the connection before the next request goes.
    std::this_thread::sleep_for(wait + 200ms);
    for (int i = 0; i < 4; ++i) {
      Request rq;
      rq.url = here.url("/n?" + std::to_string(i));
      auto got = send(std::move(rq));
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->body.view(), "answer to /n?" + std::to_string(i));
    }
    Request put;
    put.method = Method::Put;
    put.url = here.url("/refused");
    put.body = Bytes(std::string("data"));
    put.send_once = true;
    auto refused = send(std::move(put));
    ASSERT_TRUE(refused.has_value()) << refused.error().message;
    EXPECT_EQ(refused->status, 403);
  }
}

TEST_F(HttpClientTest, ContentLengthLinesThatDisagreeAreMalformed) {
  struct Case {
    const char* lengths;
    bool agree;
  };
  for (const Case& c : {Case{"Content-Length: 12\r\nContent-Length: 5\r\n", false},
                        Case{"Content-Length: 5, 12\r\n", false},
                        Case{"Content-Length: 12\r\ncontent-length: 12\r\n", true},
                        Case{"Content-Length: 12, 12\r\n", true}}) {
    SCOPED_TRACE(c.lengths);
    HttpTestServer here;
    here.on("/x", TestReply::verbatim(std::string("HTTP/1.1 200 OK\r\n") + c.lengths + "\r\nhello world!"));
    auto r = get(here.url("/x"));
    if (c.agree) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body.view(), "hello world!");
    } else {
      ASSERT_FALSE(r.has_value()) << r->body.view();
      EXPECT_EQ(r.error().kind, Error::Kind::Malformed) << r.error().message;
      EXPECT_NE(r.error().message.find("Content-Length"), std::string::npos) << r.error().message;
    }
  }
}

// Larger than the client takes: an error of the answer, never a connection
// reset that a caller would try again.
TEST_F(HttpClientTest, AHeadLargerThanTheClientTakesIsMalformed) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 400; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  server.on("/big-head", TestReply::verbatim(head + "Content-Length: 2\r\n\r\nok"));
  auto r = get(server.url("/big-head"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Malformed) << r.error().message;
}

// Waits (a few seconds at most) until the server's writes have ended.
std::size_t settled_bytes_sent(const HttpTestServer& server) {
  std::size_t seen = server.bytes_sent();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = server.bytes_sent();
    if (now != 0 && now == seen) break;
    seen = now;
  }
  return server.bytes_sent();
}

TEST_F(HttpClientTest, AnAnswerLongerThanTheRequestTakesIsRefusedWithoutTakingItIn) {
  constexpr std::size_t kCap = 64 * 1024;
  constexpr std::size_t kLong = 32u << 20;
  const std::string body(kLong, 'x');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < kLong; at += 1 << 20) {
    chunked += fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string_view(body).substr(at, 1 << 20));
  }
  chunked += "0\r\n\r\n";
  struct Row {
    const char* name;
    TestReply reply;
    bool refused;
    bool body_only_on_success = false;
  };
  std::vector<Row> rows;
  rows.push_back({"announced", TestReply::ok(body), true});
  rows.push_back({"announced on a refusal", TestReply::with_status(500, "Internal Server Error", body), true});
  rows.push_back({"chunked", TestReply::verbatim(chunked), true});
  rows.push_back({"at the cap", TestReply::ok(std::string(kCap, 'y')), false});
  // A refusal whose body is never taken in keeps its status.
  rows.push_back({"announced on a refusal whose body is not kept",
                  TestReply::with_status(404, "Not Found", body), false, true});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpTestServer here;
    here.on("/x", std::move(row.reply));
    Request rq;
    rq.url = here.url("/x");
    rq.max_body = kCap;
    rq.body_only_on_success = row.body_only_on_success;
    auto r = send(std::move(rq));
    if (row.body_only_on_success) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->status, 404);
      continue;
    }
    if (!row.refused) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body.size(), kCap);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::TooLarge) << r.error().message;
    // Ended at the head, or a little past the cap: what the server got out
    // is what the sockets' buffers hold, far from the whole body.
    EXPECT_LT(settled_bytes_sent(here), kLong / 4);
  }
}

TEST_F(HttpClientTest, LocalhostReachesAServerOnEitherLoopbackAddress) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    HttpTestServer here(address);
    here.on("/ok", TestReply::ok("hello"));
    Request rq;
    rq.url = "http://localhost:" + std::to_string(here.port()) + "/ok";
    rq.connect_to = loopback_connect_address(rq.url);
    ASSERT_TRUE(rq.connect_to.has_value());
    auto r = send(std::move(rq));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body.view(), "hello");
  }
}

// Hosts that hold every request they are sent (silent servers), each
// coming after the one before took what it could: every one gets its share
// of the pool at once, and a healthy host is served at once beside them.
TEST_F(HttpClientTest, HeldHostsLeaveConnectionsToAHealthyOne) {
  for (int held_hosts : {4, 6}) {
    SCOPED_TRACE(held_hosts);
    auto c = Client::create(local_options());
    ASSERT_TRUE(c.has_value()) << c.error().message;
    const auto pool_size = static_cast<std::size_t>((*c)->options().max_connections);
    std::vector<std::unique_ptr<HttpTestServer>> held;
    std::vector<std::future<SendResult>> holding;
    for (int h = 0; h < held_hosts; ++h) {
      held.push_back(held_server());
      for (auto& f : hold(pool, *c, *held.back(), static_cast<int>(pool_size))) holding.push_back(std::move(f));
      const std::size_t share = pool_size / static_cast<std::size_t>(h + 1);
      EXPECT_TRUE(held.back()->wait_for_requests(share, 20s)) << h << ": " << held.back()->request_count();
    }
    server.on("/ok", TestReply::ok("at once"));
    Request rq;
    rq.url = server.url("/ok");
    rq.timeout = 5s;
    auto r = send(std::move(rq), *c);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body.view(), "at once");
    c->reset();
    for (auto& f : holding) EXPECT_FALSE(f.get().has_value());
  }
}

// Both ends of every held connection are in this process.
class EnoughDescriptors {
 public:
  EnoughDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit raised = old_;
    raised.rlim_cur = std::max<rlim_t>(old_.rlim_cur, std::min<rlim_t>(old_.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~EnoughDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// The same for the stores' requests, spread over their transfer lanes.
TEST_F(HttpClientTest, HeldHostsLeaveStoreRequestsToAHealthyOne) {
  EnoughDescriptors descriptors;
  for (int held_hosts : {4, 6}) {
    SCOPED_TRACE(held_hosts);
    using Sent = zelk::Result<Response, object_store::Error>;
    std::vector<std::unique_ptr<HttpTestServer>> held;
    std::vector<std::future<Sent>> holding;
    for (int h = 0; h < held_hosts; ++h) {
      held.push_back(held_server());
      for (int i = 0; i < 64; ++i) {
        Request rq;
        rq.url = held.back()->url("/held");
        holding.push_back(testing::start_on(pool.get_executor(), object_store::cloud::send(std::move(rq), "S3")));
      }
      // Eight on each lane, whose pool of 32 the hosts so far share: four
      // fill it, and those after them get their shares past it.
      const std::size_t share = std::min<std::size_t>(8, 32 / static_cast<std::size_t>(h + 1)) * 8;
      EXPECT_TRUE(held.back()->wait_for_requests(share, 20s)) << h << ": " << held.back()->request_count();
    }
    server.on("/ok", TestReply::ok("at once"));
    // One on each lane.
    std::vector<std::future<Sent>> healthy;
    for (int i = 0; i < 8; ++i) {
      Request rq;
      rq.url = server.url("/ok");
      rq.timeout = 5s;
      healthy.push_back(testing::start_on(pool.get_executor(), object_store::cloud::send(std::move(rq), "S3")));
    }
    for (auto& f : healthy) {
      auto r = f.get();
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->body.view(), "at once");
    }
    // Gone servers end the held transfers.
    held.clear();
    for (auto& f : holding) EXPECT_FALSE(f.get().has_value());
  }
}

TEST_F(HttpClientTest, DroppingTheClientFailsRequestsInFlight) {
  server.on("/slow", TestReply::ok("late").after(10s));
  Request rq;
  rq.url = server.url("/slow");
  auto fut = testing::start_on(pool.get_executor(), client->send(std::move(rq)));
  server.wait_for_requests(1);
  client.reset();
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Shutdown);
}

TEST(HttpClientCurrent, OnePerProcessAndANewOneInAForkedChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads after a fork";
#endif
  HttpTestServer server;
  server.on("/ok", TestReply::ok("hello"));
  auto a = Client::current();
  auto b = Client::current();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->get(), b->get());

  auto run = [](std::shared_ptr<Client> c, std::string url) {
    asio::io_context io;
    Request rq;
    rq.url = std::move(url);
    auto fut = testing::start_on(io.get_executor(), c->send(std::move(rq)));
    io.run();
    return fut.get();
  };
  // The parent's client has a live transfer thread and an open connection.
  auto warm = run(*a, server.url("/ok"));
  ASSERT_TRUE(warm.has_value()) << warm.error().message;

  // The transfer thread and the server's thread may still be freeing what
  // `warm` left; see fork_while_others_sleep for why that matters to an
  // instrumented child.
  pid_t child = testing::fork_while_others_sleep();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(20);  // a hang shows as a signal, not a stuck test run
    // The parent's client refuses at once instead of waiting on a thread
    // that does not exist here.
    auto stale = run(*a, server.url("/ok"));
    if (stale.has_value() || stale.error().kind != Error::Kind::Shutdown) ::_exit(2);
    auto own = Client::current();
    if (!own || own->get() == a->get()) ::_exit(3);
    auto r = run(*own, server.url("/ok"));
    if (!r || r->body.view() != "hello") ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto after = run(*a, server.url("/ok"));
  ASSERT_TRUE(after.has_value()) << after.error().message;
}

}  // namespace
}  // namespace zelk_storage::http
