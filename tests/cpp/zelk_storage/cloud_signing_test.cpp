// Request signing and body parsing of the Google Cloud Storage and Azure Blob
// stores: reference vectors for SharedKey and service SAS, RSA signatures
// (JWT grant, V4 signed URLs) checked with the public key, and the stores'
// parsing of listings and token answers against a scripted server.
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk_storage/object_store/aws_sigv4.hpp"
#include "zelk_storage/object_store/azure.hpp"
#include "zelk_storage/object_store/azure_credentials.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/cloud_request.hpp"
#include "zelk_storage/object_store/crypto.hpp"
#include "zelk_storage/object_store/encoding.hpp"
#include "zelk_storage/object_store/gcs.hpp"
#include "zelk_storage/support/await_on.hpp"
#include "zelk_storage/support/http_test_server.hpp"

namespace zelk_storage::object_store {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::run;
using testing::TestReply;

const bool kNoProxyForLoopback = ::setenv("no_proxy", "127.0.0.1", 0) == 0;

Time at(std::int64_t epoch_seconds) { return Time(std::chrono::seconds(epoch_seconds)); }

const std::string kKey = "0123456789abcdef0123456789abcdef";

TEST(AzureSharedKeyTest, StringToSignAndSignatureMatchTheReference) {
  http::Request r;
  r.method = http::Method::Put;
  r.url = "http://127.0.0.1:1/acct/cont/dir/a%20b?comp=list&prefix=z&prefix=a%2Fb";
  r.body = Bytes(std::string("hello"));
  r.headers = {{"Content-Type", "application/octet-stream"},
               {"If-None-Match", "*"},
               {"x-ms-version", "2021-12-02"},
               {"X-MS-Date", "Mon, 14 Dec 2026 13:10:39 GMT"},
               {"x-ms-blob-type", " BlockBlob "}};
  const std::string expected =
      "PUT\n\n\n5\n\napplication/octet-stream\n\n\n\n*\n\n\n"
      "x-ms-blob-type:BlockBlob\nx-ms-date:Mon, 14 Dec 2026 13:10:39 GMT\nx-ms-version:2021-12-02\n"
      "/acct/acct/cont/dir/a%20b\ncomp:list\nprefix:a/b,z";
  EXPECT_EQ(azure::shared_key_string_to_sign(r, "acct"), expected);
  azure::sign_shared_key(r, "acct", kKey);
  EXPECT_EQ(*http::find_header(r.headers, "Authorization"),
            "SharedKey acct:sOZyDWnujnxM/QyQadpjO5yaWceRJuTNm8xpEuI34rA=");

  // No body: the length line stays empty (not "0"), and a bare path is "/".
  http::Request get;
  get.url = "https://acct.blob.core.windows.net";
  EXPECT_EQ(azure::shared_key_string_to_sign(get, "acct"), "GET\n\n\n\n\n\n\n\n\n\n\n\n/acct/");
}

// An expiry already due, or one the clock cannot hold (it would wrap into
// the past), is refused; a week is signed for a week.
TEST(AzureSasTest, SharedKeyUrlExpiriesAreBounded) {
  azure::AzureStore store({"acct", "cont", "https://acct.blob.core.windows.net", azure::shared_key("acct", kKey)});
  using std::chrono::nanoseconds;
  for (nanoseconds expires_in : {nanoseconds(0), nanoseconds(999'999'999), nanoseconds(-1),
                                 nanoseconds(std::chrono::seconds(8'000'000'000)), nanoseconds::max()}) {
    SCOPED_TRACE(expires_in.count());
    auto url = testing::run(store.signed_url(Method::Get, *Path::parse("k"), expires_in));
    ASSERT_FALSE(url.has_value()) << *url;
    EXPECT_EQ(url.error().kind(), ErrorKind::Generic);
    EXPECT_NE(url.error().to_string().find("a signed URL must expire"), std::string::npos) << url.error().to_string();
  }
  const auto week = std::chrono::hours(24 * 7);
  const auto before = std::chrono::system_clock::now();
  auto url = testing::run(store.signed_url(Method::Get, *Path::parse("k"), week));
  ASSERT_TRUE(url.has_value()) << url.error().to_string();
  const auto se = url->find("se=");
  ASSERT_NE(se, std::string::npos);
  const std::string expiry = aws::percent_decode(url->substr(se + 3, url->find('&', se) - se - 3));
  auto parsed = cloud::parse_iso8601(expiry);
  ASSERT_TRUE(parsed.has_value()) << expiry;
  EXPECT_GE(*parsed, std::chrono::time_point_cast<std::chrono::seconds>(before + week));
  EXPECT_LE(*parsed, std::chrono::system_clock::now() + week + std::chrono::seconds(1));
}

TEST(AzureSasTest, ServiceSasMatchesTheReference) {
  const std::string q = azure::service_sas_query("acct", kKey, "cont", "dir/a b", "r", at(1797256800));
  EXPECT_EQ(q,
            "sv=2021-12-02&sr=b&sp=r&se=2026-12-14T14%3A00%3A00Z&sig=" +
                aws::uri_encode("aLy3OPkvUyhRay2g+TnmdqcPs34NIf7IOyPH7aYBOMs=", false));
}

// A fresh 2048-bit key as PEM, with its public half for verification.
struct RsaKey {
  std::string pem;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};

  RsaKey() {
    pkey.reset(EVP_RSA_gen(2048));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }

  bool verifies(std::string_view message, std::string_view signature) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
};

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(GcsSigningTest, V4SignedUrlCarriesAVerifiableSignature) {
  RsaKey key;
  gcs::ServiceAccountKey sa{"sa@p.example", key.pem, "kid", "https://oauth2.example/token"};
  auto url = gcs::presign_v4(sa, "https://storage.googleapis.com", "bkt", "dir/a b+c", "GET", 900s, at(1797253839));
  ASSERT_TRUE(url.has_value()) << url.error().to_string();
  const std::string query =
      "X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Credential=sa%40p.example%2F20261214%2Fauto%2Fstorage%2Fgoog4_request"
      "&X-Goog-Date=20261214T131039Z&X-Goog-Expires=900&X-Goog-SignedHeaders=host";
  const std::string prefix = "https://storage.googleapis.com/bkt/dir/a%20b%2Bc?" + query + "&X-Goog-Signature=";
  ASSERT_TRUE(url->starts_with(prefix)) << *url;
  const std::string canonical = "GET\n/bkt/dir/a%20b%2Bc\n" + query +
                                "\nhost:storage.googleapis.com\n\nhost\nUNSIGNED-PAYLOAD";
  const std::string to_sign = "GOOG4-RSA-SHA256\n20261214T131039Z\n20261214/auto/storage/goog4_request\n" +
                              crypto::hex(crypto::sha256(canonical));
  EXPECT_TRUE(key.verifies(to_sign, unhex(url->substr(prefix.size()))));

  for (auto bad : {0s, std::chrono::seconds(7 * 24 * 3600 + 1)}) {
    EXPECT_FALSE(gcs::presign_v4(sa, "https://storage.googleapis.com", "bkt", "k", "GET", bad, at(0)).has_value());
  }
  sa.private_key = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
  auto refused = gcs::presign_v4(sa, "https://storage.googleapis.com", "bkt", "k", "GET", 60s, at(0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().find("not a key"), std::string::npos);
}

TEST(GcsSigningTest, JwtAssertionIsSignedWithTheKey) {
  RsaKey key;
  gcs::ServiceAccountKey sa{"sa@p.example", key.pem, "kid", "http://127.0.0.1:1/token"};
  auto jwt = gcs::jwt_assertion(sa, "scope-x", std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  ASSERT_TRUE(jwt.has_value());
  const auto dot1 = jwt->find('.'), dot2 = jwt->rfind('.');
  auto claims = nlohmann::json::parse(*crypto::base64_decode(jwt->substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(claims, (nlohmann::json{{"iss", "sa@p.example"}, {"scope", "scope-x"}, {"aud", "http://127.0.0.1:1/token"},
                                    {"iat", 1000}, {"exp", 4600}}));
  EXPECT_TRUE(key.verifies(jwt->substr(0, dot2), *crypto::base64_decode(jwt->substr(dot2 + 1))));
}

TEST(CloudEncodingTest, DatesKeysAndRedaction) {
  EXPECT_EQ(encoding::http_date(at(1797253839)), "Mon, 14 Dec 2026 13:10:39 GMT");
  EXPECT_EQ(encoding::iso_extended(at(1797253839)), "2026-12-14T13:10:39Z");
  for (auto [key, addressable] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"a/b", true}, {"a%2F b", true}, {"a//b", false}, {"a/", false}, {"/a", false}, {"a/./b", false},
           {"a/../b", false}, {"a\x01", false}}) {
    EXPECT_EQ(encoding::path_from_listed_key(key).has_value(), addressable) << key;
  }
  const std::string url = "http://h/c/b?sv=1&sig=SECRET";
  EXPECT_EQ(encoding::redact_query("error sending request for " + url + ": refused", url),
            "error sending request for http://h/c/b: refused");
}

TEST(CloudNamesTest, BucketAndContainerNames) {
  for (auto [name, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"abc", true}, {"my-bucket_1.data", true}, {"ab", false}, {"Abc", false}, {"a..b", false},
           {"-abc", false}, {"abc/def", false}, {"evil.example:80", false}}) {
    EXPECT_EQ(gcs::valid_bucket_name(name), ok) << name;
  }
  for (auto [name, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"abc", true}, {"a-b-c", true}, {"a--b", false}, {"ab", false}, {"a.b.c", false}, {"abc-", false},
           {"ABC", false}}) {
    EXPECT_EQ(azure::valid_container_name(name), ok) << name;
  }
}

TEST(CloudTokenTest, TokenAnswers) {
  auto t = cloud_request::parse_token_response(R"({"access_token":"tok","expires_in":"120"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->token, "tok");
  EXPECT_NEAR(std::chrono::duration<double>(t->expires_at - std::chrono::system_clock::now()).count(), 120, 5);
  auto on = cloud_request::parse_token_response(R"({"access_token":"tok","expires_on":1797253839})");
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(on->expires_at, std::chrono::system_clock::time_point(std::chrono::seconds(1797253839)));
  EXPECT_FALSE(cloud_request::parse_token_response(R"({"token":"x"})").has_value());
  EXPECT_FALSE(cloud_request::parse_token_response("not json").has_value());
}

// A lifetime past what the clock can hold is a long one: the token stays
// fresh instead of wrapping into the past and being fetched for every request.
TEST(CloudTokenTest, HugeLifetimesSaturate) {
  for (std::string_view answer : {
           R"({"access_token":"tok","expires_in":"99999999999999999"})",
           R"({"access_token":"tok","expires_in":99999999999999999})",
           R"({"access_token":"tok","expires_in":"99999999999999999999999"})",
           R"({"access_token":"tok","expires_in":18446744073709551615})",
           R"({"access_token":"tok","expires_in":1e300})",
           R"({"access_token":"tok","expires_on":"99999999999999999"})",
           R"({"access_token":"tok","expires_on":9.5e18})",
       }) {
    SCOPED_TRACE(answer);
    auto t = cloud_request::parse_token_response(answer);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->expires_at, std::chrono::system_clock::time_point::max());
    cloud_request::TokenCache cache;
    cache.store(*t);
    EXPECT_EQ(cache.fresh(), "tok");
  }
  // And one far in the past (or before the clock's range) is simply due.
  for (std::string_view answer : {R"({"access_token":"tok","expires_in":"-99999999999999999"})",
                                  R"({"access_token":"tok","expires_on":-1e300})"}) {
    cloud_request::TokenCache cache;
    cache.store(*cloud_request::parse_token_response(answer));
    EXPECT_EQ(cache.fresh(), std::nullopt) << answer;
  }
}

// A token due for renewal but still valid: the first caller renews it, the
// others keep sending it meanwhile instead of each fetching a new one.
TEST(CloudTokenTest, AValidTokenServesWhileOneCallerRenewsIt) {
  const auto now = std::chrono::system_clock::now();
  cloud_request::TokenCache cache;
  cache.store({"old", now + std::chrono::seconds(30)});
  EXPECT_EQ(cache.fresh(), std::nullopt);  // this caller renews
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cache.fresh(), "old");
  cache.store({"new", now + std::chrono::hours(1)});
  EXPECT_EQ(cache.fresh(), "new");
  // An expired token is never sent: every caller fetches.
  cache.store({"gone", now - std::chrono::seconds(1)});
  EXPECT_EQ(cache.fresh(), std::nullopt);
  EXPECT_EQ(cache.fresh(), std::nullopt);
}

// A renewal answered with a token that has expired, is due at once or
// expires no later than the held one leaves the held token in place and
// the renewal's claim standing: the next renewal comes once the claim
// lapses, 20 s on, not with the next request. With no valid token held, a
// valid answer is taken however short its life, and an expired one is not.
TEST(CloudTokenTest, ARenewalAnswerTheRuleRefusesKeepsTheHeldTokenUntilTheClaimLapses) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(500'000));
  auto now = t0;
  const std::pair<const char*, std::chrono::system_clock::duration> answers[] = {
      {"expired", -30s}, {"zero", 0s}, {"within the renewal window", 50s}, {"no later than held", 20s}};
  for (const auto& [name, life] : answers) {
    SCOPED_TRACE(name);
    now = t0;
    cloud_request::TokenCache cache([&now] { return now; });
    cache.store({"held", t0 + 30s});
    EXPECT_EQ(cache.fresh(), std::nullopt);  // this caller renews
    EXPECT_EQ(cache.offer({"answer", t0 + life}), "held");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.fresh(), "held");
    now = t0 + 19s;
    EXPECT_EQ(cache.fresh(), "held");
    now = t0 + 20s;
    EXPECT_EQ(cache.fresh(), std::nullopt);  // the claim lapsed: renew again
    EXPECT_EQ(cache.offer({"new", t0 + 1h}), "new");
    EXPECT_EQ(cache.fresh(), "new");
  }
  now = t0;
  cloud_request::TokenCache empty([&now] { return now; });
  EXPECT_EQ(empty.offer({"expired", t0 - 1s}), std::nullopt);
  EXPECT_EQ(empty.offer({"short", t0 + 10s}), "short");
  EXPECT_EQ(empty.still_valid(), "short");
}

// The stores against a scripted server: paging, prefixes, skipped names,
// refused answers and the token each request carries.
class ScriptedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kNoProxyForLoopback); }
  HttpTestServer server;
};

TEST_F(ScriptedStoreTest, GcsListingFollowsPageTokensAndSkipsUnaddressableNames) {
  server.on("/storage/v1/b/bkt/o", [](const testing::ReceivedRequest& r) {
    if (r.target.find("pageToken=p2") != std::string::npos) {
      return TestReply::ok(R"({"items":[{"name":"d/c","size":"7","updated":"2026-12-14T13:10:39Z","etag":"e"}]})");
    }
    return TestReply::ok(R"({"items":[{"name":"d/a","size":"1"},{"name":"d/x//y"}],"prefixes":["d/sub/","d/../"],
                            "nextPageToken":"p2"})");
  });
  server.on("/storage/v1/b/bkt/o/d%2Fgone", TestReply::with_status(404, "Not Found", R"({"error":{"errors":[{"reason":"notFound"}]}})"));
  server.on("/storage/v1/b/bkt/o/d%2Fsecret", TestReply::with_status(403, "Forbidden"));
  gcs::GcsStore store({"bkt", server.base_url(), gcs::anonymous()});
  auto listed = run(store.list_with_delimiter(*Path::parse("d")));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->objects.size(), 2u);
  EXPECT_EQ(listed->objects[1].location.as_str(), "d/c");
  EXPECT_EQ(listed->objects[1].size, 7u);
  EXPECT_EQ(listed->objects[1].last_modified, at(1797253839));
  ASSERT_EQ(listed->common_prefixes.size(), 1u);
  EXPECT_EQ(listed->common_prefixes[0].as_str(), "d/sub");
  const auto reqs = server.received();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].target.find("maxResults=1000"), std::string::npos);
  EXPECT_NE(reqs[0].target.find("prefix=d%2F"), std::string::npos);
  EXPECT_NE(reqs[0].target.find("delimiter=%2F"), std::string::npos);
  EXPECT_EQ(run(store.head(*Path::parse("d/gone"))).error().kind(), ErrorKind::NotFound);
  // Removing what is already gone succeeds; a refusal does not.
  EXPECT_TRUE(run(store.remove(*Path::parse("d/gone"))).has_value());
  EXPECT_EQ(run(store.remove(*Path::parse("d/secret"))).error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(run(store.head(*Path::parse("d/secret"))).error().kind(), ErrorKind::PermissionDenied);
}

TEST_F(ScriptedStoreTest, GcsRewriteContinuesUntilDoneAndConditionalCreateLosesCleanly) {
  int calls = 0;
  server.on("/storage/v1/b/bkt/o/a/rewriteTo/b/bkt/o/b", [&calls](const testing::ReceivedRequest& r) {
    ++calls;
    if (r.target.find("rewriteToken=t2") != std::string::npos) return TestReply::ok(R"({"done":true})");
    if (r.target.find("rewriteToken=t1") != std::string::npos) return TestReply::ok(R"({"done":false,"rewriteToken":"t2"})");
    return TestReply::ok(R"({"done":false,"rewriteToken":"t1"})");
  });
  server.on("/storage/v1/b/bkt/o/a/rewriteTo/b/bkt/o/stuck", TestReply::ok(R"({"done":false})"));
  server.on("/upload/storage/v1/b/bkt/o", [](const testing::ReceivedRequest& r) {
    if (r.target.find("ifGenerationMatch=0") != std::string::npos) return TestReply::with_status(412, "Precondition Failed");
    return TestReply::ok(R"({"name":"k","etag":"e","generation":"5"})");
  });
  gcs::GcsStore store({"bkt", server.base_url(), gcs::anonymous()});
  auto copied = run(store.copy(*Path::parse("a"), *Path::parse("b")));
  EXPECT_TRUE(copied.has_value()) << copied.error().to_string();
  EXPECT_EQ(calls, 3);
  // Not done and no way to continue: a failure, never a false success.
  EXPECT_FALSE(run(store.copy(*Path::parse("a"), *Path::parse("stuck"))).has_value());
  EXPECT_EQ(run(store.put_if_absent(*Path::parse("k"), Bytes(std::string("x")))).error().kind(),
            ErrorKind::AlreadyExists);
  auto put = run(store.put(*Path::parse("k"), Bytes(std::string("x"))));
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->version, "5");
}

TEST_F(ScriptedStoreTest, GcsMetadataServerTokenReachesTheStore) {
  server.on("/computeMetadata/v1/instance/service-accounts/default/token", [](const testing::ReceivedRequest& r) {
    if (r.header("Metadata-Flavor") != "Google") return TestReply::with_status(403, "Forbidden");
    return TestReply::ok(R"({"access_token":"md-token","expires_in":3600,"token_type":"Bearer"})");
  });
  server.on("/storage/v1/b/bkt/o/x", TestReply::ok(R"({"name":"x","size":"3"})"));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  gcs::GcsStore store({"bkt", server.base_url(), gcs::metadata_server(host)});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(store.head(*Path::parse("x"))).has_value());
  int token_calls = 0;
  for (const auto& r : server.received()) {
    if (r.path.starts_with("/computeMetadata")) {
      ++token_calls;
    } else {
      EXPECT_EQ(r.header("Authorization"), "Bearer md-token");
    }
  }
  EXPECT_EQ(token_calls, 1);
}

// Keyless credentials sign through the IAM credentials service: the test's
// server plays the metadata server and signBlob, signing with a key of its own.
TEST_F(ScriptedStoreTest, GcsKeylessCredentialsSignThroughSignBlob) {
  RsaKey key;
  std::vector<nlohmann::json> blobs;
  server.on("/computeMetadata/v1/instance/service-accounts/default/token",
            TestReply::ok(R"({"access_token":"md-token","expires_in":3600})"));
  server.on("/computeMetadata/v1/instance/service-accounts/default/email", [](const testing::ReceivedRequest& r) {
    if (r.header("Metadata-Flavor") != "Google") return TestReply::with_status(403, "Forbidden");
    return TestReply::ok("sa@p.example\n");
  });
  auto sign_blob = [&](const testing::ReceivedRequest& r) {
    auto body = nlohmann::json::parse(r.body);
    blobs.push_back(body);
    auto payload = crypto::base64_decode(body.at("payload").get<std::string>());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t n = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.pkey.get());
    EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(payload->data()), payload->size());
    std::string sig(n, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(payload->data()), payload->size());
    sig.resize(n);
    return TestReply::ok(nlohmann::json{{"keyId", "k1"}, {"signedBlob", crypto::base64_encode(sig)}}.dump());
  };
  server.on("/v1/projects/-/serviceAccounts/sa%40p.example:signBlob", sign_blob);
  server.on("/v1/projects/-/serviceAccounts/imp%40p.example:signBlob", sign_blob);
  server.on("/token", TestReply::ok(R"({"access_token":"user-token","expires_in":3600})"));
  server.on("/v1/projects/-/serviceAccounts/imp@p.example:generateAccessToken", [](const testing::ReceivedRequest& r) {
    if (r.header("Authorization") != "Bearer user-token") return TestReply::with_status(401, "Unauthorized");
    return TestReply::ok(R"({"accessToken":"imp-token","expireTime":"2099-01-01T00:00:00Z"})");
  });
  server.on("/v1/projects/-/serviceAccounts/denied%40p.example:signBlob",
            TestReply::with_status(403, "Forbidden", R"({"error":{"errors":[{"reason":"forbidden"}]}})"));

  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  char tmpl[] = "/tmp/zelk-imp-XXXXXX.json";
  const int fd = ::mkstemps(tmpl, 5);
  ASSERT_GE(fd, 0);
  const std::string imp_file = nlohmann::json{
      {"type", "impersonated_service_account"},
      {"service_account_impersonation_url",
       server.url("/v1/projects/-/serviceAccounts/imp@p.example:generateAccessToken")},
      {"delegates", {"d1@p.example"}},
      {"source_credentials",
       {{"type", "authorized_user"}, {"client_id", "c"}, {"client_secret", "s"}, {"refresh_token", "r"},
        {"token_uri", server.url("/token")}}}}.dump();
  ASSERT_EQ(::write(fd, imp_file.data(), imp_file.size()), static_cast<ssize_t>(imp_file.size()));
  ::close(fd);
  auto imp = gcs::from_json_file(tmpl);
  ::unlink(tmpl);
  ASSERT_TRUE(imp.has_value()) << imp.error().to_string();

  struct Case {
    std::shared_ptr<gcs::Credentials> credentials;
    std::string email, bearer;
  };
  const Case cases[] = {{gcs::metadata_server(host), "sa@p.example", "Bearer md-token"},
                        {*imp, "imp@p.example", "Bearer imp-token"}};
  for (const Case& c : cases) {
    gcs::GcsStore store({"bkt", "https://storage.googleapis.com", c.credentials, server.base_url()});
    for (int round = 0; round < 2; ++round) {
      const auto before = server.request_count();
      auto url = run(store.signed_url(Method::Get, *Path::parse("dir/a b"), 900s));
      ASSERT_TRUE(url.has_value()) << url.error().to_string();
      // The URL by the V4 rules: path, sorted query, the signature last.
      const std::string prefix = "https://storage.googleapis.com/bkt/dir/a%20b?X-Goog-Algorithm=GOOG4-RSA-SHA256&"
                                 "X-Goog-Credential=" + aws::uri_encode(c.email, false) + "%2F";
      ASSERT_TRUE(url->starts_with(prefix)) << *url;
      const auto sig_at = url->find("&X-Goog-Signature=");
      ASSERT_NE(sig_at, std::string::npos);
      const std::string query = url->substr(url->find('?') + 1, sig_at - url->find('?') - 1);
      const auto date_at = query.find("X-Goog-Date=") + 12;
      const std::string date = query.substr(date_at, 16);
      EXPECT_NE(query.find("%2F" + date.substr(0, 8) + "%2Fauto%2Fstorage%2Fgoog4_request&X-Goog-Date="),
                std::string::npos) << query;
      EXPECT_NE(query.find("&X-Goog-Expires=900&X-Goog-SignedHeaders=host"), std::string::npos) << query;
      const std::string canonical =
          "GET\n/bkt/dir/a%20b\n" + query + "\nhost:storage.googleapis.com\n\nhost\nUNSIGNED-PAYLOAD";
      const std::string to_sign = "GOOG4-RSA-SHA256\n" + date + "\n" + date.substr(0, 8) +
                                  "/auto/storage/goog4_request\n" + crypto::hex(crypto::sha256(canonical));
      // signBlob received exactly that text, under the credentials' token.
      ASSERT_FALSE(blobs.empty());
      EXPECT_EQ(*crypto::base64_decode(blobs.back().at("payload").get<std::string>()), to_sign);
      const auto reqs = server.received();
      EXPECT_EQ(reqs.back().method, "POST");
      EXPECT_EQ(reqs.back().header("Authorization"), c.bearer);
      EXPECT_TRUE(key.verifies(to_sign, unhex(url->substr(sig_at + 18))));
      // The email and the token are fetched once.
      if (round == 1) {
        EXPECT_EQ(server.request_count() - before, 1u);
      }
    }
  }
  // The impersonation asked for the delegates and a token fit for the IAM calls.
  for (const auto& r : server.received()) {
    if (r.path.ends_with(":generateAccessToken")) {
      auto body = nlohmann::json::parse(r.body);
      EXPECT_EQ(body.at("delegates"), nlohmann::json({"d1@p.example"}));
      EXPECT_EQ(body.at("scope"), nlohmann::json({"https://www.googleapis.com/auth/cloud-platform"}));
    }
  }

  // Which credentials cannot sign, and how that is told.
  gcs::GcsStore anonymous({"bkt", "https://storage.googleapis.com", gcs::anonymous(), server.base_url()});
  EXPECT_EQ(run(anonymous.signed_url(Method::Get, *Path::parse("k"), 60s)).error().kind(), ErrorKind::NotSupported);
  gcs::GcsStore user({"bkt", "https://storage.googleapis.com",
                      gcs::authorized_user("c", "s", "r", server.url("/token")), server.base_url()});
  auto refused = run(user.signed_url(Method::Get, *Path::parse("k"), 60s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Generic);
  EXPECT_NE(refused.error().to_string().find("service account"), std::string::npos);
  gcs::GcsStore denied({"bkt", "https://storage.googleapis.com",
                        gcs::impersonated(gcs::authorized_user("c", "s", "r", server.url("/token")),
                                          server.url("/v1/projects/-/serviceAccounts/denied@p.example:generateAccessToken"), {}),
                        server.base_url()});
  server.on("/v1/projects/-/serviceAccounts/denied@p.example:generateAccessToken",
            TestReply::ok(R"({"accessToken":"d-token"})"));
  EXPECT_EQ(run(denied.signed_url(Method::Get, *Path::parse("k"), 60s)).error().kind(), ErrorKind::PermissionDenied);
}

// A signing service that answers 200 and then drips its body, a byte every
// half second: the signing call ends at the deadline of its one attempt (a
// time-out is not retried), not when the drip ends.
TEST_F(ScriptedStoreTest, DrippingSigningAnswersEndAtTheirDeadline) {
  const char* const kVar = "ZELK_TEST_SERVICE_DEADLINE_MS";
  ASSERT_EQ(std::getenv(kVar), nullptr);
  ::setenv(kVar, "300", 1);
  struct Unset {
    const char* name;
    ~Unset() { ::unsetenv(name); }
  } unset{kVar};
  const auto drip = TestReply::dripping(100'000, 1, 500ms, 8s);
  server.on("/computeMetadata/v1/instance/service-accounts/default/token",
            TestReply::ok(R"({"access_token":"md-token","expires_in":3600})"));
  server.on("/computeMetadata/v1/instance/service-accounts/default/email", TestReply::ok("sa@p.example"));
  server.on("/v1/projects/-/serviceAccounts/sa%40p.example:signBlob", drip);
  server.on("/token", TestReply::ok(R"({"access_token":"az-token","expires_in":3600})"));
  server.on("/acct/", drip);  // Get User Delegation Key

  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  gcs::GcsStore gcs_store({"bkt", "https://storage.googleapis.com", gcs::metadata_server(host), server.base_url()});
  azure::AzureStore azure_store({"acct", "cont", server.base_url() + "/acct", azure::bearer("client secret", [this] {
    return zelk::Result<http::Request, Error>(cloud_request::token_form(server.url("/token"), {{"grant_type", "x"}}));
  })});
  struct Case {
    const char* name;
    Signer* store;
    const char* path;
  };
  const Case cases[] = {{"signBlob", &gcs_store, ":signBlob"}, {"user delegation key", &azure_store, "/acct/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto url = run(c.store->signed_url(Method::Get, *Path::parse("k"), 900s));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(url.has_value()) << *url;
    EXPECT_NE(url.error().to_string().find("timed out"), std::string::npos) << url.error().to_string();
    EXPECT_LT(took, 5s);
    std::size_t asked = 0;
    for (const auto& r : server.received()) asked += r.target.find(c.path) != std::string::npos;
    EXPECT_EQ(asked, 1u);
  }
}

TEST_F(ScriptedStoreTest, AzureListingCopyWaitAndLimits) {
  server.on("/acct/cont", [](const testing::ReceivedRequest& r) {
    if (r.target.find("marker=m2") != std::string::npos) {
      return TestReply::ok(R"(<?xml version="1.0"?><EnumerationResults><Blobs>
        <Blob><Name>d/c</Name><Properties><Last-Modified>Mon, 14 Dec 2026 13:10:39 GMT</Last-Modified>
        <Content-Length>9</Content-Length><Etag>0x1</Etag></Properties></Blob></Blobs><NextMarker/></EnumerationResults>)");
    }
    return TestReply::ok(R"(<?xml version="1.0"?><EnumerationResults><Blobs>
      <Blob><Name>d/a</Name><Properties><Content-Length>1</Content-Length></Properties></Blob>
      <Blob><Name>d/./x</Name><Properties><Content-Length>1</Content-Length></Properties></Blob>
      <Blob><Name Encoded="true">d/ctl%01</Name><Properties><Content-Length>1</Content-Length></Properties></Blob>
      <BlobPrefix><Name>d/sub/</Name></BlobPrefix></Blobs><NextMarker>m2</NextMarker></EnumerationResults>)");
  });
  int probes = 0;
  server.on("/acct/cont/to", [&probes](const testing::ReceivedRequest& r) {
    if (r.method == "PUT") return TestReply::with_status(202, "Accepted").header("x-ms-copy-status", "pending");
    ++probes;
    return TestReply::ok("").header("x-ms-copy-status", probes < 3 ? "pending" : "success");
  });
  server.on("/acct/cont/failed", [](const testing::ReceivedRequest& r) {
    if (r.method == "PUT") return TestReply::with_status(202, "Accepted").header("x-ms-copy-status", "pending");
    return TestReply::ok("").header("x-ms-copy-status", "failed");
  });
  server.on("/acct/cont/gone", TestReply::with_status(404, "Not Found").header("x-ms-error-code", "BlobNotFound"));
  server.on("/acct/cont/nocontainer",
            TestReply::with_status(404, "Not Found").header("x-ms-error-code", "ContainerNotFound"));
  azure::Options o{"acct", "cont", server.base_url() + "/acct", azure::shared_key("acct", kKey)};
  azure::AzureStore store(o);
  auto listed = run(store.list_with_delimiter(*Path::parse("d")));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->objects.size(), 2u);
  EXPECT_EQ(listed->objects[1].size, 9u);
  EXPECT_EQ(listed->objects[1].last_modified, at(1797253839));
  ASSERT_EQ(listed->common_prefixes.size(), 1u);
  EXPECT_EQ(listed->common_prefixes[0].as_str(), "d/sub");
  EXPECT_TRUE(server.received()[0].header("Authorization")->starts_with("SharedKey acct:"));
  EXPECT_TRUE(run(store.remove(*Path::parse("gone"))).has_value());
  EXPECT_EQ(run(store.remove(*Path::parse("nocontainer"))).error().kind(), ErrorKind::NotFound);

  auto copied = run(store.copy(*Path::parse("from"), *Path::parse("to")));
  EXPECT_TRUE(copied.has_value()) << copied.error().to_string();
  EXPECT_EQ(probes, 3);
  EXPECT_FALSE(run(store.copy(*Path::parse("from"), *Path::parse("failed"))).has_value());

  // Above the single-put limit: refused before any byte is sent (the buffer is never read).
  static const char dummy = 0;
  auto huge = Bytes::adopt(std::make_shared<int>(0), &dummy, azure::kMaxSinglePut + 1);
  const auto before = server.request_count();
  auto too_big = run(store.put(*Path::parse("big"), huge));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_NE(too_big.error().to_string().find("exceed"), std::string::npos);
  EXPECT_EQ(server.request_count(), before);

  o.copy_wait = 0s;
  server.on("/acct/cont/slow", [](const testing::ReceivedRequest&) {
    return TestReply::with_status(202, "Accepted").header("x-ms-copy-status", "pending");
  });
  azure::AzureStore impatient(o);
  auto pending = run(impatient.copy(*Path::parse("from"), *Path::parse("slow")));
  ASSERT_FALSE(pending.has_value());
  EXPECT_NE(pending.error().to_string().find("still pending"), std::string::npos);
}

// An answer counts only in the shape the protocol gives it: an error page of
// a gateway, or a body meant for another request, is an error, never an
// empty listing, a finished copy or a stored object.
TEST_F(ScriptedStoreTest, AnswersWithoutTheirShapeAreErrors) {
  gcs::GcsStore gcs_store({"bkt", server.base_url(), gcs::anonymous()});
  azure::AzureStore azure_store({"acct", "cont", server.base_url() + "/acct", azure::shared_key("acct", kKey)});
  const Path d = *Path::parse("d");

  struct Listing {
    const char* body;
    bool ok;
  };
  for (const Listing& c : std::initializer_list<Listing>{
           {R"({"kind":"storage#objects"})", true},
           {R"({"items":[{"name":"d/a"}]})", true},
           {R"({"prefixes":["d/s/"],"nextPageToken":""})", true},
           {R"({})", false},
           {R"({"kind":"storage#object","name":"d/a","size":"1"})", false},
           {R"({"name":"d/a","size":"1"})", false},
           {R"({"error":{"code":500,"message":"backend"}})", false},
           {R"({"kind":"storage#objects","items":{"name":"d/a"}})", false},
           {R"({"kind":"storage#objects","prefixes":"d/s/"})", false},
           {R"({"kind":"storage#objects","nextPageToken":7})", false},
       }) {
    server.on("/storage/v1/b/bkt/o", TestReply::ok(c.body));
    EXPECT_EQ(run(gcs_store.list_with_delimiter(d)).has_value(), c.ok) << c.body;
    EXPECT_EQ(run(gcs_store.list_keys(d, "")).has_value(), c.ok) << c.body;
  }
  for (const Listing& c : std::initializer_list<Listing>{
           {R"(<?xml version="1.0"?><EnumerationResults><Blobs/><NextMarker/></EnumerationResults>)", true},
           {R"(<?xml version="1.0"?><Error><Code>InternalError</Code></Error>)", false},
           {R"(<html><body>Service Temporarily Unavailable</body></html>)", false},
           {R"(<Blobs><Blob><Name>d/a</Name></Blob></Blobs>)", false},
       }) {
    server.on("/acct/cont", TestReply::ok(c.body));
    EXPECT_EQ(run(azure_store.list_with_delimiter(d)).has_value(), c.ok) << c.body;
    EXPECT_EQ(run(azure_store.list_keys(d, "")).has_value(), c.ok) << c.body;
  }

  // An upload answer is the object as stored.
  for (const Listing& c : std::initializer_list<Listing>{
           {R"({"name":"k","etag":"e","generation":"5"})", true},
           {"stored", false},
           {R"({"etag":"e","generation":"5"})", false},
           {R"({"name":"other","etag":"e","generation":"5"})", false},
           {R"(["k"])", false},
       }) {
    server.on("/upload/storage/v1/b/bkt/o", TestReply::ok(c.body));
    auto put = run(gcs_store.put(*Path::parse("k"), Bytes(std::string("x"))));
    EXPECT_EQ(put.has_value(), c.ok) << c.body;
  }

  // Put Blob answers 201 Created with the MD5 of what it stored.
  struct Put {
    TestReply reply;
    bool ok;
  };
  for (Put& c : std::vector<Put>{
           {TestReply::with_status(201, "Created").header("Content-MD5", "ndTkYSaMgDT1yFZOFVxnpg=="), true},
           {TestReply::with_status(201, "Created"), true},
           {TestReply::ok(""), false},
           {TestReply::with_status(202, "Accepted"), false},
           {TestReply::with_status(201, "Created").header("Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="), false},
       }) {
    server.on("/acct/cont/k", std::move(c.reply));
    auto put = run(azure_store.put(*Path::parse("k"), Bytes(std::string("x"))));
    EXPECT_EQ(put.has_value(), c.ok) << (put ? "" : put.error().to_string());
  }

  // A copy answer without its state, at once or while the copy is pending.
  server.on("/acct/cont/quiet", TestReply::with_status(202, "Accepted"));
  auto quiet = run(azure_store.copy(*Path::parse("from"), *Path::parse("quiet")));
  ASSERT_FALSE(quiet.has_value());
  EXPECT_NE(quiet.error().to_string().find("x-ms-copy-status"), std::string::npos) << quiet.error().to_string();
  server.on("/acct/cont/forgotten", [](const testing::ReceivedRequest& r) {
    if (r.method == "PUT") return TestReply::with_status(202, "Accepted").header("x-ms-copy-status", "pending");
    return TestReply::ok("");
  });
  EXPECT_FALSE(run(azure_store.copy(*Path::parse("from"), *Path::parse("forgotten"))).has_value());
}

}  // namespace
}  // namespace zelk_storage::object_store
