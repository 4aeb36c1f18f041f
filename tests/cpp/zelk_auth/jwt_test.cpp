/*
 * Checks the JWT helpers: strict base64url decoding, RS256 validation of claims against an RSA key
 * built from JWK n and e, refusal of malformed, weak or unsound moduli and exponents, and JWKS
 * parsing that keeps entries it cannot use. Rs256Test makes one 2048-bit OpenSSL key pair per
 * suite, exports its modulus as a base64url JWK parameter and signs tokens with it, so each claim
 * case reaches validate() with a genuine signature.
 */
#include "zelk_auth/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

namespace zelk_auth::jwt {
namespace {

// Decoding must accept only unpadded url-safe text of a possible length, and every accepted text
// must re-encode to exactly itself.
TEST(Base64UrlTest, StrictDecoding) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"", true, ""},
      {"Zg", true, "f"},
      {"Zm8", true, "fo"},
      {"Zm9v", true, "foo"},
      {"_-8", true, "\xff\xef"},
      {"Zg==", false, ""},   // padding
      {"Zm9v\n", false, ""},  // white space
      {"Z", false, ""},       // impossible length
      {"Zh", false, ""},      // stray bits in the last character
      {"+/8", false, ""},     // standard alphabet
  };
  for (const auto& c : cases) {
    auto got = base64url_decode(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.bytes) << c.text;
      EXPECT_EQ(base64url_encode(*got), c.text);
    }
  }
}

// A key pair made here, with its JWK parameters and an RS256 signer.
class Rs256Test : public ::testing::Test {
 protected:
  static EVP_PKEY* make(unsigned bits) { return EVP_RSA_gen(bits); }
  // BN_bn2bin writes the number big-endian with no leading zero bytes, which is the JWK form once
  // base64url-encoded.
  static std::string param(EVP_PKEY* k, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return base64url_encode(out);
  }
  // Two-call pattern: the first EVP_DigestSign with no buffer gives the largest length, the second
  // writes the signature and sets len to its real size, which substr keeps.
  static std::string sign(EVP_PKEY* k, const std::string& input) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k);
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    return base64url_encode(sig.substr(0, len));
  }
  // The signature covers the encoded text "header.payload", as in a JWS compact token.
  std::string token(const std::string& header, const std::string& payload) {
    const std::string input = base64url_encode(header) + "." + base64url_encode(payload);
    return input + "." + sign(pkey_, input);
  }
  // The key is made once and shared by every test of the fixture; TearDownTestSuite frees it.
  static void SetUpTestSuite() { pkey_ = make(2048); }
  static void TearDownTestSuite() {
    EVP_PKEY_free(pkey_);
    pkey_ = nullptr;
  }
  static inline EVP_PKEY* pkey_ = nullptr;
};

TEST_F(Rs256Test, ValidatesClaimsAgainstTheKey) {
  auto key = rsa_key_from_jwk(param(pkey_, OSSL_PKEY_PARAM_RSA_N), param(pkey_, OSSL_PKEY_PARAM_RSA_E));
  ASSERT_NE(key, nullptr);
  const std::string head = R"({"alg":"RS256","kid":"k1"})";
  // With now fixed, an exp of 1699999941 is 59 s past and accepted while 1699999939 is 61 s past
  // and refused, so the leeway ends between those two.
  const double now = 1'700'000'000;
  struct Case {
    std::string payload;
    bool ok;
  };
  const Case cases[] = {
      {R"({"aud":"A","exp":1700000100,"zelk:user_id":"u"})", true},
      {R"({"aud":["x","A"],"exp":1700000100,"zelk:user_id":"u"})", true},
      {R"({"aud":"A","exp":1699999941,"zelk:user_id":"u"})", true},    // 59 s late: leeway
      {R"({"aud":"A","exp":1699999939,"zelk:user_id":"u"})", false},   // 61 s late
      {R"({"aud":"A","exp":1700000100.0,"zelk:user_id":"u"})", false},
      {R"({"aud":"A","exp":"1700000100","zelk:user_id":"u"})", false},
      {R"({"aud":"A","exp":-5,"zelk:user_id":"u"})", false},
      {R"({"aud":"B","exp":1700000100,"zelk:user_id":"u"})", false},
      {R"({"exp":1700000100,"zelk:user_id":"u"})", false},
      {R"({"aud":"A","exp":1700000100,"zelk:user_id":""})", false},
      {R"({"aud":"A","exp":1700000100})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    auto got = validate(token(head, c.payload), *key, "A", now);
    EXPECT_EQ(got.has_value(), c.ok) << c.payload;
    if (got) {
      EXPECT_EQ(got->user_id, "u");
    }
  }
  // Claims and signature are valid here; only the header's "RS512" makes validation fail.
  EXPECT_FALSE(validate(token(R"({"alg":"RS512","kid":"k1"})", cases[0].payload), *key, "A", now));
  // header_kid gives the header's kid, and nothing when the header has none.
  EXPECT_EQ(header_kid(token(head, cases[0].payload)), "k1");
  EXPECT_FALSE(header_kid(token(R"({"alg":"RS256"})", cases[0].payload)));
}

TEST_F(Rs256Test, KeysFromMalformedOrWeakParametersAreRefused) {
  // A 1024-bit key is refused though its parameters are well formed.
  EVP_PKEY* weak = make(1024);
  EXPECT_EQ(rsa_key_from_jwk(param(weak, OSSL_PKEY_PARAM_RSA_N), param(weak, OSSL_PKEY_PARAM_RSA_E)), nullptr);
  EVP_PKEY_free(weak);
  EXPECT_EQ(rsa_key_from_jwk("", "AQAB"), nullptr);
  EXPECT_EQ(rsa_key_from_jwk("not base64!", "AQAB"), nullptr);
  // Padding on the exponent is refused, so e is decoded as strictly as n.
  EXPECT_EQ(rsa_key_from_jwk(param(pkey_, OSSL_PKEY_PARAM_RSA_N), "AQAB=="), nullptr);
}

// Moduli under which anyone can sign, each beside a sound key that stays
// usable in the same document.
TEST_F(Rs256Test, ModuliThatFailThePublicKeyCheckAreUnusable) {
  // BN_generate_prime_ex with safe set to 0 gives a random prime of exactly that many bits.
  auto prime = [](int bits) {
    BIGNUM* p = BN_new();
    EXPECT_EQ(BN_generate_prime_ex(p, bits, 0, nullptr, nullptr, nullptr), 1);
    return p;
  };
  auto encoded = [](const BIGNUM* bn) {
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    return base64url_encode(out);
  };
  BN_CTX* ctx = BN_CTX_new();
  // A 2048-bit prime, the square of a 1025-bit prime (2049 or 2050 bits) and three times a
  // 2047-bit prime (2048 or 2049 bits): each is large enough that the public-key check, not the
  // size, must refuse it.
  BIGNUM* p2048 = prime(2048);
  BIGNUM* p1025 = prime(1025);
  BIGNUM* p2047 = prime(2047);
  BIGNUM* square = BN_new();
  BN_sqr(square, p1025, ctx);
  BIGNUM* small_factor = BN_new();
  BN_mul_word(BN_copy(small_factor, p2047), 3);
  const std::pair<const char*, const BIGNUM*> moduli[] = {
      {"prime", p2048}, {"square of a prime", square}, {"small factor", small_factor}};
  for (const auto& [what, n] : moduli) {
    SCOPED_TRACE(what);
    ASSERT_GE(BN_num_bits(n), 2048);
    for (const char* e : {"AQAB", "Aw"}) EXPECT_EQ(rsa_key_from_jwk(encoded(n), e), nullptr) << e;
    const std::string doc = R"({"keys":[{"kty":"RSA","kid":"bad","n":")" + encoded(n) +
                            R"(","e":"AQAB"},{"kty":"RSA","kid":"good","n":")" +
                            param(pkey_, OSSL_PKEY_PARAM_RSA_N) + R"(","e":"AQAB"}]})";
    // Parsing keeps the bad entry beside the good one; usability is decided only when a key is
    // built from it.
    auto keys = parse_jwks(doc);
    ASSERT_TRUE(keys.has_value()) << keys.error();
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].kid, "bad");
    EXPECT_EQ(rsa_key_from_jwk((*keys)[0].n, (*keys)[0].e), nullptr);
    EXPECT_NE(rsa_key_from_jwk((*keys)[1].n, (*keys)[1].e), nullptr);
  }
  // The check leaves nothing on the thread's error queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
  for (BIGNUM* bn : {p2048, p1025, p2047, square, small_factor}) BN_free(bn);
  BN_CTX_free(ctx);
}

// An odd number of `bits` bits without a factor below 1,000: the public-key
// check cannot tell it from a product of two large primes.
std::string odd_modulus(int bits) {
  // BN_RAND_TOP_ONE fixes the bit length and BN_RAND_BOTTOM_ODD makes it odd; the loop draws again
  // whenever an odd number below 1,000 divides it.
  BIGNUM* n = BN_new();
  for (;;) {
    BN_rand(n, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    bool small_factor = false;
    for (BN_ULONG p = 3; p < 1000 && !small_factor; p += 2) small_factor = BN_mod_word(n, p) == 0;
    if (!small_factor) break;
  }
  std::string out(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(n);
  return base64url_encode(out);
}

// Checking a key costs about the cube of its size: moduli over 8,192 bits
// are refused before the check, the parse takes in a document without
// checking any key, and a leading zero byte does not make a modulus longer.
TEST(RsaModulusTest, ModuliOverTheLimitAreRefusedBeforeAnyCheck) {
  // A modulus of exactly 8,192 bits is accepted.
  EXPECT_NE(rsa_key_from_jwk(odd_modulus(8192), "AQAB"), nullptr);
  auto padded = base64url_decode(odd_modulus(8192));
  // The zero byte makes 1,025 decoded bytes, yet the key is still accepted, so the size is taken
  // from the number rather than from the byte count.
  EXPECT_NE(rsa_key_from_jwk(base64url_encode(std::string(1, '\0') + *padded), "AQAB"), nullptr);
  std::string doc = R"({"keys":[)";
  for (int i = 0; i < 100; ++i) {
    // 8,193 bits is one over the limit and 16,384 far over it; both are refused.
    const std::string n = odd_modulus(i % 2 == 0 ? 16384 : 8193);
    EXPECT_EQ(rsa_key_from_jwk(n, "AQAB"), nullptr);
    doc += (i == 0 ? "" : ",") + std::string(R"({"kty":"RSA","kid":"k)") + std::to_string(i) +
           R"(","n":")" + n + R"(","e":"AQAB"})";
  }
  doc += "]}";
  // The document stays within the body cap, so what is tested is the parse, not the cap.
  ASSERT_LE(doc.size(), kJwksBodyCap);
  auto keys = parse_jwks(doc);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  // All 100 oversize keys are kept, which shows the parse checks none of them.
  EXPECT_EQ(keys->size(), 100u);
}

TEST_F(Rs256Test, ExponentMustBeOddAndAtLeastThree) {
  const std::string n = param(pkey_, OSSL_PKEY_PARAM_RSA_N);
  struct Case {
    const char* e;  // base64url, big-endian
    bool usable;
  };
  const Case cases[] = {
      {"AA", false},    // 0
      {"AQ", false},    // 1: every message is its own signature
      {"AAE", false},   // 1 with a leading zero byte
      {"Ag", false},    // 2
      {"AQAA", false},  // 65536
      {"Aw", true},     // 3
      {"AQAB", true},   // 65537
  };
  // A key counts as usable when rsa_key_from_jwk returns a non-null key.
  for (const auto& c : cases) {
    EXPECT_EQ(rsa_key_from_jwk(n, c.e) != nullptr, c.usable) << c.e;
  }
}

}  // namespace
}  // namespace zelk_auth::jwt
