// The S3 layer against fakes on loopback: the public-bucket probe and the
// region rules, bucket construction, the client's checks on bucket names,
// regions and endpoints, its requests on the wire, and its XML bodies.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "zelk_storage/exec.hpp"
#include "zelk_storage/object_store/aws_providers.hpp"
#include "zelk_storage/object_store/aws_sigv4.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/s3.hpp"
#include "zelk_storage/object_store/s3_xml.hpp"
#include "zelk_storage/s3_builder.hpp"
#include "zelk_storage/s3_public.hpp"
#include "zelk_storage/support/await_on.hpp"
#include "zelk_storage/support/http_test_server.hpp"

using namespace zelk_storage;
using object_store::ErrorKind;
using object_store::Path;
using s3_public::S3BucketFacts;
using zelk_storage::testing::HttpTestServer;
using zelk_storage::testing::TestReply;

namespace {

// Hands the awaitable to await_on on exec::worker_executor() and returns its value, so a test can
// call a coroutine API of the store as if it were a plain function.
template <class T>
T run(asio::awaitable<T> aw) {
  return zelk_storage::testing::await_on(exec::worker_executor(), std::move(aw));
}

// Clears every variable the S3 layer reads and restores them afterwards.
class CleanAwsEnv : public ::testing::Test {
 protected:
  // Any variable the S3 layer starts to read must be added here, or a test would see the value
  // from the shell that runs it.
  static constexpr const char* kVars[] = {
      "AWS_ENDPOINT",     "AWS_ENDPOINT_URL",      "AWS_REGION",        "AWS_DEFAULT_REGION",
      "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_ALLOW_HTTP"};
  // A variable that is set but empty is saved as "" and comes back as "" later; only variables
  // that are unset at the start are left out of saved_.
  void SetUp() override {
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
  }
  // Unsetting before restoring means a variable that a test set, and that was unset at SetUp, ends
  // unset again.
  void TearDown() override {
    for (const char* v : kVars) {
      ::unsetenv(v);
      if (auto it = saved_.find(v); it != saved_.end()) ::setenv(v, it->second.c_str(), 1);
    }
  }
  // The overwrite flag of 1 lets a test set the same variable several times, as the region and
  // endpoint cases do.
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  // Has keys only for the variables that were set when SetUp ran; TearDown restores exactly those.
  std::map<std::string, std::string> saved_;
};

// The probe's HEADs land on "/{global or region}/{bucket}/" of the fake.
s3_public::ProbeTarget fake_target(const HttpTestServer& server) {
  // The URL is captured by value, so the target does not refer back to the server object. For
  // example, bucket "bkt" with no region gives base + "/global/bkt/", and with "eu-west-1" it
  // gives base + "/eu-west-1/bkt/".
  return [url = server.base_url()](std::string_view bucket, std::optional<std::string_view> region) {
    return url + "/" + std::string(region ? *region : "global") + "/" + std::string(bucket) + "/";
  };
}

// The reason phrase "X" is never checked. The region header is added only when one is given, so
// status(301) is a redirect that names no region.
TestReply status(std::uint16_t code, std::optional<std::string> region = std::nullopt) {
  TestReply r = TestReply::with_status(code, "X");
  if (region) r.headers.emplace_back("x-amz-bucket-region", *region);
  return r;
}

// A 200 is Public and drops the region header. A 301 is Moved only when it names a region, and
// without one it counts as NotPublic. A 403 keeps its region, so a closed bucket still tells the
// client where to sign.
TEST(S3PublicTest, ClassifyFollowsStatusAndRegionHeader) {
  using s3_public::BucketAccess;
  using s3_public::classify;
  EXPECT_EQ(classify(200, "eu-west-1"), (BucketAccess{BucketAccess::Public, std::nullopt}));
  EXPECT_EQ(classify(301, "eu-west-1"), (BucketAccess{BucketAccess::Moved, "eu-west-1"}));
  EXPECT_EQ(classify(301, std::nullopt), (BucketAccess{BucketAccess::NotPublic, std::nullopt}));
  EXPECT_EQ(classify(403, "us-west-2"), (BucketAccess{BucketAccess::NotPublic, "us-west-2"}));
  EXPECT_EQ(classify(404, std::nullopt), (BucketAccess{BucketAccess::NotPublic, std::nullopt}));
}

// Each case gives the fake's routes, the facts expected, and the exact number of HEADs sent. No
// case may need a third HEAD.
TEST(S3PublicTest, ProbeAnswersFromAtMostTwoHeads) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, TestReply>> routes;
    S3BucketFacts expected;
    std::size_t requests;
  };
  // Trace of "moved twice": the global HEAD answers 301 with eu-west-1, and the regional HEAD
  // answers 301 with eu-central-1. The probe stops there and reports the last region, not public,
  // after two requests.
  const std::vector<Case> cases = {
      {"public at once", {{"/global/bkt/", status(200)}}, {std::nullopt, true}, 1},
      {"moved, then public without a header",
       {{"/global/bkt/", status(301, "eu-west-1")}, {"/eu-west-1/bkt/", status(200)}},
       {"eu-west-1", true}, 2},
      {"moved twice",
       {{"/global/bkt/", status(301, "eu-west-1")},
        {"/eu-west-1/bkt/", status(301, "eu-central-1")}},
       {"eu-central-1", false}, 2},
      {"forbidden with a region", {{"/global/bkt/", status(403, "us-west-2")}}, {"us-west-2", false}, 1},
      {"moved without a region", {{"/global/bkt/", status(301)}}, {std::nullopt, false}, 1},
      {"a non-ASCII region header counts as absent",
       {{"/global/bkt/", status(403, "eu-w\xc3\xa9st-1")}}, {std::nullopt, false}, 1},
      // A header that would change the host name it goes into is dropped.
      {"a region that is no host label counts as absent",
       {{"/global/bkt/", status(301, "evil.example/x")}}, {std::nullopt, false}, 1},
  };
  // A fresh server for each case keeps the request counts and routes of one case out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer server;
    for (const auto& [path, reply] : c.routes) server.on(path, reply);
    // If a probe sent GET or another method, the method check below would catch it even when the
    // facts came out right.
    EXPECT_EQ(run(s3_public::probe_anonymous_access("bkt", fake_target(server))), c.expected);
    EXPECT_EQ(server.request_count(), c.requests);
    for (const auto& r : server.received()) EXPECT_EQ(r.method, "HEAD");
  }
}

// Both failures must give the same facts as a closed bucket with no region header, rather than an
// error.
TEST(S3PublicTest, ProbeFailuresAreNotAnonymous) {
  // A port nothing listens on: the connection is refused.
  std::string closed;
  {
    // The server is destroyed at the end of this scope, so its URL points at a port that is no
    // longer served.
    HttpTestServer gone;
    closed = gone.base_url();
  }
  // This target ignores both bucket and region, so every HEAD goes to the closed port.
  auto target = [&](std::string_view, std::optional<std::string_view>) { return closed + "/"; };
  EXPECT_EQ(run(s3_public::probe_anonymous_access("bkt", target)), (S3BucketFacts{std::nullopt, false}));
  // A bucket name that is no host label is never sent.
  HttpTestServer server;
  // The uppercase letters, the dot and the colon make the name unfit for a host label. The zero
  // request count below proves that the probe refused it before sending anything.
  EXPECT_EQ(run(s3_public::probe_anonymous_access("Evil.Example:1", fake_target(server))),
            (S3BucketFacts{std::nullopt, false}));
  EXPECT_EQ(server.request_count(), 0u);
}

// Both no region and us-east-1 map to the global host, and any other region gets its own host.
TEST(S3PublicTest, PublicUrls) {
  using s3_public::public_base_url;
  EXPECT_EQ(public_base_url("b", std::nullopt), "https://b.s3.amazonaws.com");
  EXPECT_EQ(public_base_url("b", "us-east-1"), "https://b.s3.amazonaws.com");
  EXPECT_EQ(public_base_url("b", "eu-west-1"), "https://b.s3.eu-west-1.amazonaws.com");
  // In object keys "/" and "~" stay as they are, while space, "+", "#", "?" and "%" are
  // percent-encoded, and a multibyte character is encoded byte by byte in upper-case hex.
  EXPECT_EQ(s3_public::public_object_url("B", "dir/a b+c~d.json"), "B/dir/a%20b%2Bc~d.json");
  EXPECT_EQ(s3_public::public_object_url("B", "\xc3\xa9#?%"), "B/%C3%A9%23%3F%25");
  // The built-in lookup matches the whole name exactly and is case-sensitive, so a suffix or a
  // change of case misses.
  EXPECT_TRUE(s3_public::builtin_public_s3_bucket("zelk-public-examples"));
  EXPECT_FALSE(s3_public::builtin_public_s3_bucket("zelk-public-examples-3"));
  EXPECT_FALSE(s3_public::builtin_public_s3_bucket("Zelk-public-examples"));
}

using S3RegionTest = CleanAwsEnv;

// An empty AWS_REGION counts as unset and falls through to AWS_DEFAULT_REGION. Once AWS_REGION is
// non-empty it wins.
TEST_F(S3RegionTest, ConfiguredAndEffectiveRegion) {
  EXPECT_EQ(registry::env_s3_region(), std::nullopt);
  set("AWS_DEFAULT_REGION", "eu-north-1");
  set("AWS_REGION", "");
  EXPECT_EQ(registry::env_s3_region(), "eu-north-1");
  set("AWS_REGION", "us-east-2");
  EXPECT_EQ(registry::env_s3_region(), "us-east-2");

  using registry::effective_region;
  // In effective_region the second argument, when present, beats the third, and with both absent
  // there is no region. The closed-bucket case below shows a region from the bucket header
  // overriding AWS_REGION.
  EXPECT_EQ(effective_region("b", "us-west-2", "us-east-2"), "us-west-2");
  EXPECT_EQ(effective_region("b", "us-west-2", std::nullopt), "us-west-2");
  EXPECT_EQ(effective_region("b", std::nullopt, "us-east-2"), "us-east-2");
  EXPECT_EQ(effective_region("b", std::nullopt, std::nullopt), std::nullopt);
}

using S3BuildTest = CleanAwsEnv;

// Casts the entry's store to the S3 client so a test can read its config and bucket URL. The cast
// yields null if the store is of another type.
std::shared_ptr<object_store::S3Store> s3_of(const registry::CloudEntry& e) {
  return std::dynamic_pointer_cast<object_store::S3Store>(e.store);
}

// Over every case, the probe route for the built-in bucket is never hit. The final count of zero
// proves that neither a custom endpoint nor the built-in table triggers a HEAD.
TEST_F(S3BuildTest, CustomEndpointSkipsTheProbeAndIsNeverAnonymous) {
  HttpTestServer probe;
  probe.on("/global/zelk-public-examples/", status(200));
  set("AWS_ACCESS_KEY_ID", "id");
  set("AWS_SECRET_ACCESS_KEY", "secret");
  // The first non-empty of the two names the endpoint; a variable left set
  // but empty names none. nullptr: unset.
  struct Case {
    const char* endpoint;
    const char* endpoint_url;
    const char* bucket_url;  // nullptr: no custom endpoint, the bucket's own facts
  };
  // The second row shows AWS_ENDPOINT_URL used when AWS_ENDPOINT is unset. The third shows an
  // empty AWS_ENDPOINT being skipped. The fourth shows AWS_ENDPOINT winning when both are set. The
  // endpoint's port stays in the URL and its trailing slash is dropped before the bucket path is
  // added.
  const Case cases[] = {
      {"https://a.internal.example:8443/", nullptr, "https://a.internal.example:8443/zelk-public-examples"},
      {nullptr, "https://b.internal.example/", "https://b.internal.example/zelk-public-examples"},
      {"", "https://b.internal.example/", "https://b.internal.example/zelk-public-examples"},
      {"https://a.internal.example:8443/", "https://b.internal.example/",
       "https://a.internal.example:8443/zelk-public-examples"},
      {"", "", nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint ? c.endpoint : "(unset)") + " / " +
                 (c.endpoint_url ? c.endpoint_url : "(unset)"));
    // Each variable is set or unset for every case, so a value left by the previous case cannot
    // decide this one.
    for (const auto& [var, value] : {std::pair{"AWS_ENDPOINT", c.endpoint}, std::pair{"AWS_ENDPOINT_URL", c.endpoint_url}}) {
      if (value) set(var, value);
      else ::unsetenv(var);
    }
    // The builder sees a custom endpoint exactly when the case expects a path-style bucket URL on
    // it.
    EXPECT_EQ(object_store::env_s3_endpoint().has_value(), c.bucket_url != nullptr);
    auto e = run(registry::build_s3("zelk-public-examples", fake_target(probe)));
    ASSERT_TRUE(e.has_value()) << e.error();
    // With a custom endpoint, requests stay signed even for a bucket the built-in table lists as
    // public, and there is no public base URL.
    if (c.bucket_url) {
      EXPECT_FALSE(e->public_base_url);
      EXPECT_FALSE(s3_of(*e)->config().unsigned_requests);
      EXPECT_EQ(s3_of(*e)->bucket_url(), c.bucket_url);
    } else {
      // The built-in table knows this public bucket: anonymous, and no probe.
      EXPECT_TRUE(e->public_base_url);
      EXPECT_TRUE(s3_of(*e)->config().unsigned_requests);
    }
  }
  EXPECT_EQ(probe.request_count(), 0u);
}

// Here the bucket's access comes from the probe: a 200 on the global HEAD.
TEST_F(S3BuildTest, PublicFactsMakeAnUnsignedClientWithAPublicBase) {
  HttpTestServer probe;
  probe.on("/global/open-bucket/", status(200));
  set("AWS_REGION", "eu-west-1");
  set("AWS_ACCESS_KEY_ID", "id");  // anonymous all the same
  auto e = run(registry::build_s3("open-bucket", fake_target(probe)));
  ASSERT_TRUE(e.has_value()) << e.error();
  // The base follows the facts (no region), the client the configured region.
  EXPECT_EQ(e->public_base_url, "https://open-bucket.s3.amazonaws.com");
  EXPECT_TRUE(s3_of(*e)->config().unsigned_requests);
  EXPECT_EQ(s3_of(*e)->config().region, "eu-west-1");

  // The built-in bucket gets us-east-1 without a probe, whatever AWS_REGION says.
  auto builtin = run(registry::build_s3("zelk-public-examples", fake_target(probe)));
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(builtin->public_base_url, "https://zelk-public-examples.s3.amazonaws.com");
  EXPECT_EQ(s3_of(*builtin)->config().region, "us-east-1");
  EXPECT_EQ(probe.request_count(), 1u);  // the table spared the second probe

  // The route is added to the same server, so its request count keeps running from the earlier
  // builds.
  probe.on("/global/closed-bucket/", status(403, "us-west-2"));
  set("AWS_REGION", "us-east-2");
  set("AWS_SECRET_ACCESS_KEY", "s");
  // The 403 sends no public base and makes a signed client. Its region us-west-2 comes from the
  // header and beats AWS_REGION=us-east-2.
  auto closed = run(registry::build_s3("closed-bucket", fake_target(probe)));
  ASSERT_TRUE(closed.has_value()) << closed.error();
  EXPECT_FALSE(closed->public_base_url);
  EXPECT_FALSE(s3_of(*closed)->config().unsigned_requests);
  EXPECT_EQ(s3_of(*closed)->config().region, "us-west-2");
}

// The probe and the credential chain send requests: a bucket segment that no
// request may carry is refused before either, and one holding a user part
// is quoted without its password.
TEST_F(S3BuildTest, ANameNoRequestMayCarryIsRefusedBeforeTheProbe) {
  // Keys are set so that the credential chain has something to use, and so a refusal cannot come
  // from missing credentials.
  HttpTestServer probe;
  set("AWS_REGION", "us-east-1");
  set("AWS_ACCESS_KEY_ID", "id");
  set("AWS_SECRET_ACCESS_KEY", "s");
  // Each case pairs a bucket string with the whole error text. The secret after "KEY:" must show
  // up only as <redacted>, and a user part with no password is quoted as it stands.
  struct Case {
    const char* bucket;
    std::string text;
  };
  const std::string refused = "object store error: Generic S3 error: invalid bucket name ";
  const std::string why = ": a store takes no credentials from a URL";
  const Case cases[] = {
      {"KEY:SECRET@bucket", refused + "\"KEY:<redacted>@bucket\"" + why},
      {":SECRET@bucket", refused + "\":<redacted>@bucket\"" + why},
      {"user@bucket", refused + "\"user@bucket\"" + why},
      {"Upper", refused + "\"Upper\""},
  };
  // Each run adds a 200 route for its bucket. A probe that did go out would therefore succeed, and
  // only the zero count at the end shows that none did.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    probe.on(std::string("/global/") + c.bucket + "/", status(200));
    auto e = run(registry::build_s3(c.bucket, fake_target(probe)));
    // "Upper" has no user part, so its text ends at the quoted name with no sentence about
    // credentials.
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().to_string(), c.text);
  }
  EXPECT_EQ(probe.request_count(), 0u);
}

using S3BuilderTest = CleanAwsEnv;

TEST_F(S3BuilderTest, AddressingFollowsEndpointAndBucketName) {
  // The builder is taken by value, but with_bucket and with_region change b itself. The region
  // eu-west-1 set in the first call is therefore still there for "with.dots", which is why that
  // URL names eu-west-1.
  auto url_of = [](object_store::S3Builder b) { return (*b.build())->bucket_url(); };
  object_store::S3Builder b = object_store::S3Builder::from_env();
  // A plain bucket name goes into the host: virtual-hosted style.
  EXPECT_EQ(url_of(b.with_bucket("plain").with_region("eu-west-1")),
            "https://plain.s3.eu-west-1.amazonaws.com");
  // A dotted name goes into the path on the regional host instead.
  EXPECT_EQ(url_of(b.with_bucket("with.dots")), "https://s3.eu-west-1.amazonaws.com/with.dots");
  // With an endpoint set, the bucket goes into the path after the endpoint, and http is accepted
  // because allow_http is on.
  EXPECT_EQ(url_of(b.with_bucket("plain").with_endpoint("http://127.0.0.1:9000/").with_allow_http(true)),
            "http://127.0.0.1:9000/plain");
}

// Only the secret key is set here, so building has credentials to weigh when the plain-http
// endpoints are checked.
TEST_F(S3BuilderTest, RefusesWhatCannotGoIntoAHostOrAHandle) {
  set("AWS_SECRET_ACCESS_KEY", "top-secret-value");
  struct Case {
    const char* bucket;
    const char* region;
    std::optional<std::string> endpoint;
    bool allow_http;
    const char* text;
  };
  const Case cases[] = {
      {"Upper", "us-east-1", std::nullopt, false, "invalid bucket name"},
      {"ab", "us-east-1", std::nullopt, false, "invalid bucket name"},
      {"a..b", "us-east-1", std::nullopt, false, "invalid bucket name"},
      {"192.168.0.1", "us-east-1", std::nullopt, false, "invalid bucket name"},
      {"evil.example:443#", "us-east-1", std::nullopt, false, "invalid bucket name"},
      {"ok-bucket", "evil.example/x", std::nullopt, false, "invalid region"},
      {"ok-bucket", "us-east-1", "ftp://127.0.0.1/", true, "not an http or https URL"},
      {"ok-bucket", "us-east-1", "file:///etc", true, "not an http or https URL"},
      {"ok-bucket", "us-east-1", "http://127.0.0.1:9000", false, "AWS_ALLOW_HTTP=true"},
      // Signed requests go over plain http only to a loopback host in its
      // canonical spelling, which the connection is pinned to.
      {"ok-bucket", "us-east-1", "http://127.1:9000", true, "carry credentials"},
      {"ok-bucket", "us-east-1", "http://minio.example:9000", true, "carry credentials"},
      {"ok-bucket", "us-east-1", "https://user:pw@127.0.0.1", false, "must be scheme://host"},
  };
  for (const Case& c : cases) {
    // A fresh builder for each case, since the with_ calls change the builder they are called on.
    auto b = object_store::S3Builder::from_env();
    b.with_bucket(c.bucket).with_region(c.region).with_endpoint(c.endpoint).with_allow_http(c.allow_http);
    auto r = b.build();
    ASSERT_FALSE(r.has_value()) << c.bucket << " " << c.region;
    // Only part of the message is matched, so the wording around it can change without breaking
    // the test.
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
  // Incomplete environment keys are refused, naming the variable, never a value.
  set("AWS_ACCESS_KEY_ID", "some-id");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  // An access key id without its secret is refused. The message names the missing variable and
  // never includes the id's value.
  auto r = object_store::S3Builder::from_env().with_bucket("ok-bucket").build();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("AWS_SECRET_ACCESS_KEY"), std::string::npos);
  EXPECT_EQ(r.error().to_string().find("some-id"), std::string::npos);
}

// A client of bucket "bkt" on the fake, path-style over plain http.
std::shared_ptr<object_store::S3Store> fake_client(const HttpTestServer& server,
                                                   std::optional<std::string> token = std::nullopt,
                                                   bool unsigned_requests = false) {
  // Setting the endpoint makes the client path-style on the fake, so requests arrive as
  // "/bkt/...". allow_http is needed because the fake speaks plain http.
  object_store::S3Builder b;
  b.with_bucket("bkt").with_endpoint(server.base_url()).with_allow_http(true).with_unsigned(unsigned_requests);
  // Static credentials with a known secret, so the tests can search error texts for it.
  b.with_credentials(std::make_shared<object_store::aws::StaticCredentialProvider>(
      object_store::aws::AwsCredential{"AKID", "very-secret-key", std::move(token)}));
  // Dereferences the build result without checking it, so any failure in building makes this
  // helper unusable.
  return *b.build();
}

TEST(S3StoreTest, RequestsCarryEncodedKeysAndSignatures) {
  HttpTestServer server;
  // The route is the encoded form of the key parsed below. The key "a b/c+d%#é" keeps its slash
  // and encodes space as %20, "+" as %2B, "%" as %25, "#" as %23 and é as %C3%A9.
  server.on("/bkt/a%20b/c%2Bd%25%23%C3%A9", TestReply::ok("body"));
  auto s3 = fake_client(server, std::string("session-token"));
  auto got = run(s3->get(*Path::parse("a b/c+d%#\xc3\xa9")));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->view(), "body");
  auto req = server.received().at(0);
  EXPECT_EQ(req.target, "/bkt/a%20b/c%2Bd%25%23%C3%A9");
  // A signed GET uses SigV4 with the static key id, sends the session token as its own header, and
  // declares the hash of an empty payload.
  EXPECT_TRUE(req.header("Authorization")->starts_with("AWS4-HMAC-SHA256 Credential=AKID/"));
  EXPECT_EQ(req.header("x-amz-security-token"), "session-token");
  EXPECT_EQ(req.header("x-amz-content-sha256"), std::string(object_store::aws::kEmptyPayloadSha256));

  // An unsigned client sends no credentials at all.
  auto anon = fake_client(server, std::nullopt, true);
  ASSERT_TRUE(run(anon->get(*Path::parse("a b/c+d%#\xc3\xa9"))).has_value());
  EXPECT_FALSE(server.received().at(1).header("Authorization"));
  // A client with no signing cannot make a presigned URL, and it refuses with NotSupported rather
  // than some other error.
  EXPECT_EQ(run(anon->signed_url(object_store::Method::Get, *Path::parse("k"), std::chrono::seconds(5)))
                .error()
                .kind(),
            ErrorKind::NotSupported);
}

TEST(S3StoreTest, StatusesBecomeErrorKindsWithoutSecrets) {
  HttpTestServer server;
  // Builds an S3 error document whose Code and Message the client should quote as "Code: Message".
  auto body = [](const char* code) {
    return std::string("<?xml version=\"1.0\"?><Error><Code>") + code +
           "</Code><Message>msg</Message></Error>";
  };
  server.on("/bkt/missing", TestReply::with_status(404, "Not Found", body("NoSuchKey")));
  server.on("/bkt/denied", TestReply::with_status(403, "Forbidden", body("SignatureDoesNotMatch")));
  server.on("/bkt/broken", TestReply::with_status(500, "Internal", body("InternalError")));
  auto s3 = fake_client(server, std::string("session-token"));
  struct Case {
    const char* key;
    ErrorKind kind;
    const char* text;
  };
  // 404, 403 and 500 map to NotFound, PermissionDenied and Generic. For each one the text keeps
  // the server's code and message but none of the secret, the token or a signature.
  for (const Case& c : {Case{"missing", ErrorKind::NotFound, "NoSuchKey: msg"},
                        Case{"denied", ErrorKind::PermissionDenied, "SignatureDoesNotMatch: msg"},
                        Case{"broken", ErrorKind::Generic, "InternalError: msg"}}) {
    auto r = run(s3->get(*Path::parse(c.key)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << c.key;
    std::string text = r.error().to_string();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("very-secret-key"), std::string::npos);
    EXPECT_EQ(text.find("session-token"), std::string::npos);
    EXPECT_EQ(text.find("Signature="), std::string::npos);
  }
}

TEST(S3StoreTest, TheBucketRootIsNoObject) {
  // Every request to the bucket's own URL would list, create or delete the
  // bucket: none may be sent for the empty key.
  HttpTestServer server;
  auto s3 = fake_client(server);
  // A default Path is the empty key, which names the bucket itself.
  const Path root;
  EXPECT_EQ(run(s3->get(root)).error().kind(), ErrorKind::InvalidPath);
  // The body is shaped like a bucket-creation request, so a PUT to the bucket root would have
  // meant something to a real server. It must still be refused.
  EXPECT_EQ(run(s3->put(root, Bytes(std::string("<CreateBucketConfiguration/>")))).error().kind(),
            ErrorKind::InvalidPath);
  EXPECT_EQ(run(s3->put_if_absent(root, Bytes())).error().kind(), ErrorKind::InvalidPath);
  EXPECT_EQ(run(s3->remove(root)).error().kind(), ErrorKind::InvalidPath);
  EXPECT_EQ(run(s3->copy(*Path::parse("k"), root)).error().kind(), ErrorKind::InvalidPath);
  EXPECT_EQ(run(s3->signed_url(object_store::Method::Get, root, std::chrono::seconds(5))).error().kind(),
            ErrorKind::InvalidPath);
  // head treats the root as a missing object rather than an invalid path, and it sends nothing
  // either.
  EXPECT_EQ(run(s3->head(root)).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(S3StoreTest, BusyAnswersAreTriedAgainAFewTimes) {
  HttpTestServer server;
  // Atomic because the handler runs on the fake server's side while the test thread waits.
  std::atomic<int> calls{0};
  server.on("/bkt/busy-once", [&](const zelk_storage::testing::ReceivedRequest&) {
    // Only the first call answers 503, so "busy-once" succeeds on its second attempt.
    return ++calls == 1 ? TestReply::with_status(503, "Slow Down") : TestReply::ok("late");
  });
  server.on("/bkt/always-busy", TestReply::with_status(503, "Slow Down"));
  auto s3 = fake_client(server);
  auto got = run(s3->get(*Path::parse("busy-once")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->view(), "late");
  auto busy = run(s3->get(*Path::parse("always-busy")));
  ASSERT_FALSE(busy.has_value());
  EXPECT_NE(busy.error().to_string().find("503"), std::string::npos);
  // Two requests for "busy-once" (a 503, then the object) and three for "always-busy". The client
  // therefore gives up after three attempts and reports the last 503.
  EXPECT_EQ(server.request_count(), 2u + 3u);
  // Each attempt is signed anew.
  auto received = server.received();
  EXPECT_NE(received[0].header("Authorization"), std::nullopt);
  EXPECT_NE(received[1].header("Authorization"), std::nullopt);
}

// A get told to stop ends at once, whichever step it is at: before it starts,
// while a request is on its way or answered, in the pause before the next
// attempt, or while the last attempt waits for an answer that never comes.
// Each run is stopped after one more step than the one before, on a context
// that this thread runs one handler at a time.
TEST(S3StoreTest, ACancelledGetEndsAtWhicheverStepItIs) {
  HttpTestServer server;
  auto s3 = fake_client(server);
  std::atomic<bool> held{false};
  bool reached_the_last_attempt = false;
  // Each run stops the get one handler later than the run before. The loop ends once a run sees
  // the final attempt waiting for its body.
  for (int steps = 0; !reached_the_last_attempt; ++steps) {
    // A new key for each run gives it a new route with its own attempt counter.
    const std::string key = "k" + std::to_string(steps);
    held = false;
    // The counter lives in a shared_ptr inside the handler, so it starts at zero for each key, and
    // copies of the handler share one count.
    server.on("/bkt/" + key, [&held, attempts = std::make_shared<std::atomic<int>>(0)](
                                 const zelk_storage::testing::ReceivedRequest&) {
      // The first two attempts are told to slow down, which puts the get through its retry pauses.
      if (++*attempts < 3) return TestReply::with_status(503, "Slow Down");
      held = true;
      // An empty body claiming 100 bytes leaves the third attempt waiting for data that never
      // comes. held tells the loop that this point has been reached.
      return std::move(TestReply::ok("")).claiming_length(100);
    });
    asio::io_context context;
    asio::cancellation_signal stop;
    std::optional<std::string> outcome;
    // If the get returns on its own, outcome gets the error text or "the object". If cancellation
    // surfaces as an exception, the completion handler below records "cancelled" instead.
    auto get = [&]() -> asio::awaitable<void> {
      auto r = co_await s3->get(*Path::parse(key));
      outcome = r ? "the object" : r.error().to_string();
    };
    asio::co_spawn(context, get(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                     if (e) outcome = "cancelled";
                   }));
    // ran counts only handlers that actually ran. A 100 ms pause with nothing to run means either
    // the get has ended or it is waiting on the network.
    for (int ran = 0; ran < steps;) {
      if (context.run_one_for(std::chrono::milliseconds(100)) > 0) {
        ++ran;
      } else if (context.stopped()) {
        FAIL() << "the get ended by itself after " << ran << " steps: " << outcome.value_or("");
      } else if (held) {
        reached_the_last_attempt = true;
        break;
      }
    }
    // terminal is the strongest cancellation type, so every operation that supports cancellation
    // should give up at once.
    stop.emit(asio::cancellation_type::terminal);
    // Runs until nothing is left: the get and its transfer have ended.
    context.run_for(std::chrono::seconds(10));
    // stopped() turns true only once no work is left on the context, so a transfer still pending
    // after cancellation would fail here within the ten seconds.
    ASSERT_TRUE(context.stopped()) << "the get did not end after " << steps << " steps";
    EXPECT_TRUE(outcome.has_value());
  }
}

TEST(S3StoreTest, CopyAnsweringAnErrorBodyUnderOkIsAFailure) {
  HttpTestServer server;
  // A 200 whose body is a CopyObjectResult is a successful copy.
  server.on("/bkt/good", TestReply::ok("<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>"));
  server.on("/bkt/bad", TestReply::ok("<Error><Code>InternalError</Code><Message>m</Message></Error>"));
  auto s3 = fake_client(server);
  EXPECT_TRUE(run(s3->copy(*Path::parse("src key"), *Path::parse("good"))).has_value());
  // The copy source is the bucket and the encoded source key as one path, so "src key" becomes
  // "/bkt/src%20key".
  EXPECT_EQ(server.received().at(0).header("x-amz-copy-source"), "/bkt/src%20key");
  // The same 200 status carrying an Error body must fail, and the failure quotes the code from
  // that body.
  auto bad = run(s3->copy(*Path::parse("src key"), *Path::parse("bad")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("InternalError"), std::string::npos);
}

TEST(S3StoreTest, ConditionalCreateAndTheSinglePutLimit) {
  HttpTestServer server;
  server.on("/bkt/taken", TestReply::with_status(412, "Precondition Failed"));
  server.on("/bkt/free", TestReply::ok("").header("ETag", "\"e\""));
  auto s3 = fake_client(server);
  // A 412 on a conditional create becomes AlreadyExists.
  auto taken = run(s3->put_if_absent(*Path::parse("taken"), Bytes(std::string("x"))));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), ErrorKind::AlreadyExists);
  ASSERT_TRUE(run(s3->put_if_absent(*Path::parse("free"), Bytes(std::string("x")))).has_value());
  // Both the refused request and the one that succeeded carry If-None-Match: *, which is what
  // makes the server refuse an existing key.
  for (const auto& r : server.received()) EXPECT_EQ(r.header("If-None-Match"), "*");

  // Never read: the size alone is refused before anything is sent.
  static const char kByte = 0;
  // Bytes::adopt wraps one static byte but claims a length one past the single-PUT limit, with a
  // dummy owner. The put is expected to reject on size alone, before reading anything.
  Bytes huge = Bytes::adopt(std::make_shared<int>(0), &kByte, object_store::kS3MaxSinglePut + 1);
  auto r = run(s3->put(*Path::parse("free"), huge));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("5 GiB"), std::string::npos);
  // Still two requests: the oversized put sent nothing.
  EXPECT_EQ(server.request_count(), 2u);
}

// PutObject answers 200 with the stored object's ETag (and the CRC32C it
// checked, when it echoes one): another success does not say it was stored.
TEST(S3StoreTest, APutAnswerWithoutTheStoredObjectIsAnError) {
  // Each row is a reply to a PUT of "x" and whether the put should count as stored.
  struct Row {
    const char* name;
    TestReply reply;
    bool ok;
  };
  std::vector<Row> rows;
  // The rows require status 200 exactly (204 fails), an ETag header, and a CRC32C header, when
  // there is one, that matches the value sent.
  rows.push_back({"200 with an ETag", TestReply::ok("").header("ETag", "\"e\""), true});
  rows.push_back({"200 with the CRC sent", TestReply::ok("").header("ETag", "\"e\"").header(
                                               "x-amz-checksum-crc32c", "qTxfkw=="), true});
  rows.push_back({"200 without an ETag", TestReply::ok("<html>gateway</html>"), false});
  rows.push_back({"204", TestReply::with_status(204, "No Content").header("ETag", "\"e\""), false});
  rows.push_back({"200 with another CRC", TestReply::ok("").header("ETag", "\"e\"").header(
                                              "x-amz-checksum-crc32c", "AAAAAA=="), false});
  // Taken by non-const reference so that the reply can be moved into the server.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpTestServer server;
    server.on("/bkt/k", std::move(row.reply));
    auto s3 = fake_client(server);
    auto put = run(s3->put(*Path::parse("k"), Bytes(std::string("x"))));
    EXPECT_EQ(put.has_value(), row.ok) << (put ? "" : put.error().to_string());
  }
}

TEST(S3StoreTest, ListingsSkipKeysThatAUrlCannotAddress) {
  HttpTestServer server;
  // With EncodingType url, keys and prefixes come back percent-encoded and the client has to
  // decode them.
  server.on("/bkt", TestReply::ok(R"(<ListBucketResult><EncodingType>url</EncodingType>
    <Contents><Key>d/a+b%2Bc</Key><LastModified>2024-02-29T23:59:59.250Z</LastModified><ETag>"t"</ETag><Size>3</Size></Contents>
    <Contents><Key>d//double</Key><LastModified>2024-01-01T00:00:00Z</LastModified><Size>1</Size></Contents>
    <Contents><Key>d/dir/</Key><LastModified>2024-01-01T00:00:00Z</LastModified><Size>0</Size></Contents>
    <Contents><Key>d/..</Key><LastModified>2024-01-01T00:00:00Z</LastModified><Size>0</Size></Contents>
    <Contents><Key>d/ctl%01</Key><LastModified>2024-01-01T00:00:00Z</LastModified><Size>0</Size></Contents>
    <CommonPrefixes><Prefix>d/sub/</Prefix></CommonPrefixes>
    <CommonPrefixes><Prefix>d//</Prefix></CommonPrefixes>
    <IsTruncated>false</IsTruncated></ListBucketResult>)"));
  auto s3 = fake_client(server);
  // Of five keys only "d/a+b%2Bc" survives; it decodes to "d/a b+c". The empty segment in
  // "d//double", the trailing slash of "d/dir/", the ".." segment and the control character from
  // %01 each make a key that a URL cannot address, so those are skipped without failing the
  // listing.
  auto listed = run(s3->list_with_delimiter(*Path::parse("d")));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->objects.size(), 1u);
  EXPECT_EQ(listed->objects[0].location.as_str(), "d/a b+c");
  EXPECT_EQ(listed->objects[0].size, 3u);
  EXPECT_EQ(listed->objects[0].e_tag, "\"t\"");
  // "d/sub/" comes back without its trailing slash. "d//" is dropped for its empty segment.
  ASSERT_EQ(listed->common_prefixes.size(), 1u);
  EXPECT_EQ(listed->common_prefixes[0].as_str(), "d/sub");
  // A listing is a v2 list on the bucket path, asking for url encoding. The prefix is the
  // directory plus "/", and both it and the delimiter are percent-encoded.
  EXPECT_EQ(server.received().at(0).target,
            "/bkt?list-type=2&encoding-type=url&prefix=d%2F&delimiter=%2F");
}

// A chain that answers what it is told.
class FakeChain final : public object_store::aws::ChainProvider {
 public:
  // Every call answers the same stored result, success or error.
  explicit FakeChain(zelk::Result<object_store::aws::ChainCredentials, object_store::Error> answer)
      : answer_(std::move(answer)) {}
  // Counts each call, so a test can tell whether the adapter called the chain again or reused an
  // earlier answer.
  object_store::Async<object_store::aws::ChainCredentials> provide_credentials() override {
    ++calls;
    co_return answer_;
  }
  int calls = 0;

 private:
  zelk::Result<object_store::aws::ChainCredentials, object_store::Error> answer_;
};

// Two calls on the adapter reach the chain twice, and the check below confirms that the adapter
// keeps no credential between them.
TEST(S3CredentialsTest, ChainAdapterPassesCredentialsAndWrapsFailures) {
  using object_store::aws::AwsCredential;
  using object_store::aws::ChainCredentials;
  auto good = std::make_shared<FakeChain>(ChainCredentials{
      AwsCredential{"id", "secret", std::string("token")}, object_store::Time(std::chrono::hours(1))});
  object_store::aws::SdkChainCredentialProvider adapter(good);
  for (int i = 0; i < 2; ++i) {
    auto c = run(adapter.get_credential());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->key_id, "id");
    EXPECT_EQ((*c)->token, "token");
  }
  EXPECT_EQ(good->calls, 2);  // nothing is kept between calls

  // A chain failure becomes a Generic error owned by the S3 store. Its text nests the chain's own
  // error text inside the S3 one.
  object_store::aws::SdkChainCredentialProvider failing(std::make_shared<FakeChain>(
      zelk::unexpected(object_store::Error::generic("chain", "no source had credentials"))));
  auto e = run(failing.get_credential());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), ErrorKind::Generic);
  EXPECT_EQ(e.error().store(), "S3");
  EXPECT_EQ(e.error().to_string(), "Generic S3 error: Generic chain error: no source had credentials");
}

TEST(S3XmlTest, ListingPagesAndErrorBodies) {
  // With no EncodingType element, keys are taken as written, so "+" stays "+". The continuation
  // token is also kept verbatim, slash, plus and equals included.
  auto page = object_store::s3::parse_list_page(Bytes(std::string(
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>tok/+=</NextContinuationToken>"
      "<Contents><Key>plain+key</Key><LastModified>2024-01-01T00:00:00.5+01:00</LastModified><Size>7</Size></Contents>"
      "</ListBucketResult>")));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->next_token, "tok/+=");
  EXPECT_EQ(page->objects.at(0).key, "plain+key");  // not url-encoded: "+" stays
  // The +01:00 offset is taken off: 2024-01-01 00:00:00.5 at +01:00 is 2023-12-31 23:00:00.5 in
  // UTC.
  EXPECT_EQ(page->objects.at(0).last_modified,
            object_store::Time(std::chrono::sys_days(std::chrono::year(2023) / 12 / 31) +
                               std::chrono::hours(23) + std::chrono::milliseconds(500)));

  // Refused pages: text that is not XML, the wrong root element, a truncated page with no next
  // token, and a size that is not a number.
  for (const char* bad : {"not xml", "<Other/>",
                          "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
                          "<ListBucketResult><Contents><Key>k</Key><Size>x</Size></Contents></ListBucketResult>"}) {
    EXPECT_FALSE(object_store::s3::parse_list_page(Bytes(std::string(bad))).has_value()) << bad;
  }
  // copy_failure returns nothing for a copy result, the code from an Error body, and some failure
  // for an empty body.
  EXPECT_EQ(object_store::s3::copy_failure(Bytes(std::string("<CopyObjectResult/>"))), std::nullopt);
  EXPECT_EQ(object_store::s3::copy_failure(Bytes(std::string("<Error><Code>SlowDown</Code></Error>"))),
            "SlowDown");
  EXPECT_TRUE(object_store::s3::copy_failure(Bytes(std::string(""))).has_value());
}

}  // namespace

// With keep_slash, a segment that is exactly "." or ".." is written as %2E or %2E%2E so no URL
// resolver can collapse it. Dots inside other segments, double slashes and a trailing slash stay
// as written.
TEST(CloudKeyEncoding, DotSegmentsStayKeysAndNeverResolve) {
  using object_store::cloud::encode_key;
  struct Case {
    const char* key;
    bool keep_slash;
    const char* encoded;
  };
  const Case cases[] = {
      {"d/./y", true, "d/%2E/y"},
      {"d/../y", true, "d/%2E%2E/y"},
      {"d//x", true, "d//x"},
      {"d/sub/", true, "d/sub/"},
      {"a.b/.x/..y", true, "a.b/.x/..y"},
      {"a b/\x01", true, "a%20b/%01"},
      {"..", false, "%2E%2E"},
      {"d/./y", false, "d%2F.%2Fy"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_key(c.key, c.keep_slash), c.encoded) << c.key;
}
