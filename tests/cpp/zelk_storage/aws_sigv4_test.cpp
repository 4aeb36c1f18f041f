// Signature Version 4 against vectors computed with an independent
// implementation of the published algorithm (the first GET and the first
// presign are also the service's own documented examples).
#include "zelk_storage/object_store/aws_sigv4.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zelk_storage::object_store::aws {
namespace {

using namespace std::chrono;

Time at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return Time(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss));
}

const AwsCredential kDocCred{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                             std::nullopt};
const AwsCredential kSessionCred{"AKID", "secret/key", std::string("tok/en+=")};

std::string header(const http::Request& r, std::string_view name) {
  auto v = http::find_header(r.headers, name);
  return v ? std::string(*v) : std::string("<absent>");
}

TEST(SigV4Test, HeaderSigningMatchesReferenceVectors) {
  struct Case {
    const char* what;
    http::Method method;
    std::string url;
    http::Headers headers;
    AwsCredential cred;
    const char* region;
    const char* service;
    std::string payload;
    Time now;
    const char* signed_headers;
    const char* signature;
  };
  const std::string hello = sha256_hex("hello");
  const std::string form_hash =
      "3de3ab0e434d1cf68448f3659fb2c05741330f75efc062a37fea95cb54ca9ae4";
  const Case cases[] = {
      {"GET with a range, virtual-hosted", http::Method::Get,
       "https://examplebucket.s3.amazonaws.com/test.txt", {{"Range", "bytes=0-9"}}, kDocCred,
       "us-east-1", "s3", std::string(kEmptyPayloadSha256), at(2013, 5, 24),
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT with a session token, an encoded key, a port and a query", http::Method::Put,
       "http://127.0.0.1:9000/bucket/dir/a%20b%2Bc%25.txt?x-id=PutObject",
       {{"If-None-Match", "*"}}, kSessionCred, "eu-west-1", "s3", hello,
       at(2024, 2, 29, 23, 59, 59),
       "host;if-none-match;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       "c9a1e5a4ec037e051a6cfcf2476300dc3031c482cc46b3b01fbf6a3c7afb33d1"},
      {"listing query re-encoded and sorted", http::Method::Get,
       "http://127.0.0.1:9000/bucket?list-type=2&prefix=a%20b%2F&delimiter=%2F&encoding-type=url",
       {}, kDocCred, "us-east-1", "s3", std::string(kEmptyPayloadSha256), at(2013, 5, 24),
       "host;x-amz-content-sha256;x-amz-date",
       "ee2db3bd4394b7caa61d6bb9c3775ed661e28dcfd873f06c22f3f36a29e8ce55"},
      {"STS form POST, default port left out of the host", http::Method::Post,
       "https://sts.example.test:443/", {{"Content-Type", "application/x-www-form-urlencoded"}},
       AwsCredential{"AKID", "secret", std::nullopt}, "us-east-1", "sts", form_hash,
       at(2024, 1, 1), "content-type;host;x-amz-content-sha256;x-amz-date",
       "d037cac622b81aa9b579bb688ebe7299edc5625176dcb858e4ba66f62c1feeca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r;
    r.method = c.method;
    r.url = c.url;
    r.headers = c.headers;
    ASSERT_TRUE(sign_request(r, c.cred, {c.region, c.service}, c.payload, c.now).has_value());
    EXPECT_EQ(header(r, "x-amz-date"), amz_date(c.now));
    EXPECT_EQ(header(r, "x-amz-content-sha256"), c.payload);
    EXPECT_EQ(header(r, "x-amz-security-token"), c.cred.token.value_or("<absent>"));
    std::string day = amz_date(c.now).substr(0, 8);
    EXPECT_EQ(header(r, "Authorization"),
              "AWS4-HMAC-SHA256 Credential=" + c.cred.key_id + "/" + day + "/" + c.region + "/" +
                  c.service + "/aws4_request, SignedHeaders=" + c.signed_headers +
                  ", Signature=" + c.signature);
    // The secret itself never travels.
    for (const auto& h : r.headers) EXPECT_EQ(h.value.find(c.cred.secret_key), std::string::npos);
  }
}

TEST(SigV4Test, PresignMatchesReferenceVectors) {
  auto doc = presign_url(http::Method::Get, "https://examplebucket.s3.amazonaws.com/test.txt",
                         kDocCred, {"us-east-1", "s3"}, hours(24), at(2013, 5, 24));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");

  auto session = presign_url(http::Method::Get, "http://127.0.0.1:9000/bucket/%C3%A9%23.json",
                             kSessionCred, {"eu-west-1", "s3"}, seconds(3600),
                             at(2024, 2, 29, 23, 59, 59));
  ASSERT_TRUE(session.has_value());
  EXPECT_NE(session->find("&X-Amz-Security-Token=tok%2Fen%2B%3D&"), std::string::npos) << *session;
  EXPECT_TRUE(session->ends_with(
      "&X-Amz-Signature=486b70634769867e1fdef8238fe69ec875e019e94e6b5d73c9fcfb396642fee6"))
      << *session;
  EXPECT_EQ(session->find("secret"), std::string::npos);
}

TEST(SigV4Test, PresignRefusesExpiriesOutsideOneSecondToSevenDays) {
  for (seconds s : {seconds(0), seconds(-5), seconds(7 * 24 * 3600 + 1)}) {
    auto r = presign_url(http::Method::Get, "https://b.example.test/k", kDocCred,
                         {"us-east-1", "s3"}, s, at(2024, 1, 1));
    ASSERT_FALSE(r.has_value()) << s.count();
    EXPECT_EQ(r.error().kind(), ErrorKind::Generic);
  }
  EXPECT_TRUE(presign_url(http::Method::Get, "https://b.example.test/k", kDocCred,
                          {"us-east-1", "s3"}, seconds(7 * 24 * 3600), at(2024, 1, 1))
                  .has_value());
}

TEST(SigV4Test, RefusesUrlsThatAreNotHttpOrHttps) {
  for (const char* url : {"ftp://h/k", "file:///etc/passwd", "h/k", "https://user@h/k"}) {
    http::Request r;
    r.url = url;
    EXPECT_FALSE(sign_request(r, kDocCred, {"us-east-1", "s3"}, kEmptyPayloadSha256,
                              at(2024, 1, 1))
                     .has_value())
        << url;
    EXPECT_FALSE(presign_url(http::Method::Get, url, kDocCred, {"us-east-1", "s3"}, seconds(60),
                             at(2024, 1, 1))
                     .has_value())
        << url;
  }
}

TEST(SigV4Test, UriEncodeKeepsOnlyUnreservedAndOptionallySlash) {
  EXPECT_EQ(uri_encode("a b+c%d/é~_.-", false), "a%20b%2Bc%25d%2F%C3%A9~_.-");
  EXPECT_EQ(uri_encode("a b/c", true), "a%20b/c");
  EXPECT_EQ(sha256_hex(""), kEmptyPayloadSha256);
}

}  // namespace
}  // namespace zelk_storage::object_store::aws
