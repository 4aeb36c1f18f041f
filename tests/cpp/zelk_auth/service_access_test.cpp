/*
 * Exercises the guards of service access: HMAC timestamp tokens judged by form, signature and
 * clock skew; pinned configuration values accepted only on an exact match; values percent-encoded
 * so they cannot leave their path segment; HTTP requests refused before any send when their URL,
 * headers or head size are unfit; and the compiled-in CA bundle checked against its recorded
 * SHA-256. Each test drives one public call, often over a table of cases, and checks the variant
 * or error kind it answers.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "zelk_auth/http.hpp"
#include "zelk_auth/request_auth.hpp"
#include "zelk_auth/runtime_config.hpp"
#include "zelk_auth/tenant_binding.hpp"

namespace zelk_auth {
namespace {

// Signs the way the tests expect tokens to be signed: HMAC-SHA256 of `text` under `secret`,
// written as lowercase hex at two characters a byte, so the 32-byte MAC gives 64 characters.
std::string hex_hmac(const std::string& secret, const std::string& text) {
  unsigned char mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", mac[i]);
    out += buf;
  }
  return out;
}

TEST(HmacTimestampTest, SkewSignatureAndForms) {
  using V = request_auth::HmacTimestampVerifier;
  V verifier("s3cret");
  const std::string now = std::to_string(std::time(nullptr));
  // A token is "<timestamp>.<hex MAC>", and the MAC must cover the timestamp text exactly as sent.
  EXPECT_TRUE(std::holds_alternative<V::Valid>(verifier.verify_token(now + "." + hex_hmac("s3cret", now))));
  // "+" before the time is accepted only when the signature covers the "+" too; signing the bare
  // time makes the same text Invalid.
  EXPECT_TRUE(std::holds_alternative<V::Valid>(verifier.verify_token("+" + now + "." + hex_hmac("s3cret", "+" + now))));
  EXPECT_TRUE(std::holds_alternative<V::Invalid>(verifier.verify_token("+" + now + "." + hex_hmac("s3cret", now))));
  EXPECT_TRUE(std::holds_alternative<V::Invalid>(verifier.verify_token(now + "." + hex_hmac("other", now))));
  // 301 seconds old is one past the 300-second allowance that Skew reports; the signature is not
  // even hex, so the age is judged before the signature.
  const std::string old = std::to_string(std::time(nullptr) - 301);
  auto skew = verifier.verify_token(old + ".nothex");
  ASSERT_TRUE(std::holds_alternative<request_auth::Skew>(skew));
  EXPECT_EQ(std::get<request_auth::Skew>(skew).allowed, 300.0);
  // Each of these is Invalid: no dot, an empty signature, an empty timestamp, a time in exponent
  // form, and 9223372036854775808, one past the largest signed 64-bit value, though correctly
  // signed.
  for (const std::string& bad : {std::string("nodot"), now + ".", "." + hex_hmac("s3cret", ""), std::string("1e3.00"),
                                "9223372036854775808." + hex_hmac("s3cret", "9223372036854775808")}) {
    EXPECT_TRUE(std::holds_alternative<V::Invalid>(verifier.verify_token(bad))) << bad;
  }
}

TEST(PinnedValueTest, ExactMatchesOnly) {
  ::unsetenv("ZELK_RUNTIME_CONFIG");
  using runtime_config::resolve_pinned_value;
  // The arguments are the given value, the label used in messages, the production value and the
  // dev value; an empty value resolves to production.
  EXPECT_EQ(*resolve_pinned_value("", "L", "P", "D"), "P");
  EXPECT_EQ(*resolve_pinned_value("D", "L", "P", "D"), "D");
  ::setenv("ZELK_RUNTIME_CONFIG", " DEV ", 1);
  // With the variable set to " DEV " (padded, upper case), an empty value resolves to dev.
  EXPECT_EQ(*resolve_pinned_value("", "L", "P", "D"), "D");
  ::unsetenv("ZELK_RUNTIME_CONFIG");
  // Near misses are Rejected, not fixed up: a trailing slash, a leading space, another case, a
  // trailing newline.
  for (const char* v : {"P/", " P", "p", "D\n"}) {
    auto r = resolve_pinned_value(v, "L", "P", "D");
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().kind, ServiceCallError::Kind::Rejected);
  }
  // The refused value is quoted with its inner quote escaped.
  EXPECT_EQ(resolve_pinned_value("x\"y", "L", "P", "D").error().message,
            "refusing L \"x\\\"y\" — release builds only accept the pinned production (\"P\") or dev (\"D\") value. "
            "Use a debug build of zelk-native to override.");
}

TEST(PathEncodingTest, ValuesStayInsideTheirSegments) {
  struct Case {
    const char* text;
    std::optional<std::string> one;   // as a single segment
    std::optional<std::string> many;  // slashes kept
  };
  // nullopt means refused. "%" becomes %25, so an encoded "%2e" cannot later read as a dot;
  // non-ASCII bytes become upper-case escapes; dot segments are refused by the slash-keeping form.
  const Case cases[] = {
      {"user-1_a.b~", "user-1_a.b~", "user-1_a.b~"},
      {"../x?y=z#", "..%2Fx%3Fy%3Dz%23", std::nullopt},
      {"a/b c", "a%2Fb%20c", "a/b%20c"},
      {"a\r\nb%2e", "a%0D%0Ab%252e", "a%0D%0Ab%252e"},
      {"...", "...", "..."},
      {"a/./b", "a%2F.%2Fb", std::nullopt},
      {"a/..", "a%2F..", std::nullopt},
      {"a//b/", "a%2F%2Fb%2F", "a//b/"},
      {"\xc3\xbc", "%C3%BC", "%C3%BC"},
      {".", std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::encode_path_segment(c.text), c.one) << c.text;
    EXPECT_EQ(http::encode_path_segments(c.text), c.many) << c.text;
  }
}

TEST(HttpHandleTest, RefusesBeforeSending) {
  http::Agent agent(zelk_storage::service_call::kKeyDocument, http::AgentOptions{});
  // Each is refused as InvalidRequest: a non-HTTP scheme, plain http beyond loopback, a space in
  // the URL, CR LF or NUL in a header value, a space in a header name.
  const http::Request cases[] = {
      {http::Method::Get, "ftp://127.0.0.1/x", {}, std::nullopt},
      {http::Method::Get, "http://example.invalid/x", {}, std::nullopt},  // plain http beyond loopback
      {http::Method::Get, "https://127.0.0.1/a b", {}, std::nullopt},
      {http::Method::Get, "https://127.0.0.1/x", {{"X-API-KEY", "k\r\nX-Evil: 1"}}, std::nullopt},
      {http::Method::Get, "https://127.0.0.1/x", {{"X-API-KEY", std::string("k\0j", 3)}}, std::nullopt},
      {http::Method::Get, "https://127.0.0.1/x", {{"Bad Name", "v"}}, std::nullopt},
  };
  for (const auto& rq : cases) {
    auto got = agent.send(rq);
    ASSERT_FALSE(got) << rq.url;
    EXPECT_EQ(got.error().kind, http::Error::Kind::InvalidRequest) << rq.url;
    // The error must not echo the header text smuggled after CR LF.
    EXPECT_EQ(got.error().message.find("X-Evil"), std::string::npos);
  }
}

// A head larger than libcurl can build would fail as "out of memory" at
// every attempt: refused at once, with a text that does not repeat it.
TEST(HttpHandleTest, RequestHeadsBeyondWhatCanBeSentAreRefusedAtOnce) {
  http::Agent agent(zelk_storage::service_call::kKeyDocument, http::AgentOptions{});
  const std::string big(1 << 20, 'a');
  const std::string base = "https://127.0.0.1:1/";  // nothing listens: a try would fail to connect
  // Nothing listens on port 1, so answering InvalidRequest rather than a connect failure shows
  // each was refused before any try: a huge URL, a huge header, two halves summing past the limit,
  // and a head whose small body adds to it.
  const http::Request cases[] = {
      {http::Method::Get, base + big, {}, std::nullopt},
      {http::Method::Get, base + "x", {{"X-API-KEY", big}}, std::nullopt},
      {http::Method::Get, base + "x", {{"X-API-KEY", big.substr(0, 512 * 1024)}, {"X-Other", big.substr(512 * 1024)}},
       std::nullopt},
      // A small body goes out in the head's buffer.
      {http::Method::Put, base + "x", {{"X-API-KEY", big.substr(0, 1000 * 1024)}}, std::string(40 * 1024, 'b')},
  };
  for (const auto& rq : cases) {
    auto got = agent.send(rq);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, http::Error::Kind::InvalidRequest) << got.error().message.substr(0, 300);
    // The text stays short: it never repeats the megabyte.
    EXPECT_LT(got.error().message.size(), 1000u);
    EXPECT_NE(got.error().message.find("request head"), std::string::npos) << got.error().message;
  }
}

TEST(HttpHandleTest, CompiledInRootsMatchTheirRecordedChecksum) {
  const auto bundle = http::ca_bundle();
  ASSERT_NE(bundle.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bundle.data()), bundle.size(), digest.data());
  std::string hex;
  char buf[3];
  for (unsigned char c : digest) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += buf;
  }
  // The digest is formatted like hex_hmac's output.
  EXPECT_EQ(hex, http::ca_bundle_sha256());
  EXPECT_TRUE(http::ca_bundle_source().starts_with("ca-certificates "));
}

}  // namespace
}  // namespace zelk_auth
