// Compact JWTs: the raw form, and claim sets signed with a key of the
// harness's own so that claim checking is reached past the signature.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "fuzz_target.hpp"
#include "zelk_auth/jwt.hpp"

namespace {

// Reads one RSA parameter as a big-endian byte string with no leading zero bytes, the form a JWK's
// n and e take before base64url encoding.
std::string bn_bytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

struct Keys {
  EVP_PKEY* pkey = nullptr;
  std::shared_ptr<const zelk_auth::jwt::PublicKey> pub;
};

// The 2048-bit key pair is generated once per process, and its public half is rebuilt through
// rsa_key_from_jwk from the base64url modulus and exponent, so validate checks signatures with a
// key built that way.
const Keys& keys() {
  static const Keys k = [] {
    Keys out;
    out.pkey = EVP_RSA_gen(2048);
    out.pub = zelk_auth::jwt::rsa_key_from_jwk(zelk_auth::jwt::base64url_encode(bn_bytes(out.pkey, OSSL_PKEY_PARAM_RSA_N)),
                                          zelk_auth::jwt::base64url_encode(bn_bytes(out.pkey, OSSL_PKEY_PARAM_RSA_E)));
    return out;
  }();
  return k;
}

// The first EVP_DigestSign call only reports the maximum signature size, and the second writes the
// signature, so resize trims the string to the length actually written.
std::string sign(std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, keys().pkey);
  std::size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

}  // namespace

ZELK_FUZZ_TARGET(jwt) {
  const auto text = zelk_fuzz::as_text(data, size);
  const auto& k = keys();
  // If the public key could not be built, every input returns at once.
  if (!k.pub) return 0;
  // A fixed clock makes the time claims of a given input come out the same on every run and in
  // replay.
  constexpr double kNow = 1'800'000'000.0;
  (void)zelk_auth::jwt::header_kid(text);
  (void)zelk_auth::jwt::base64url_decode(text);
  (void)zelk_auth::jwt::validate(text, *k.pub, "fuzz-aud", kNow);

  // The sides of the first NUL become the header and claims, which are encoded and signed with the
  // harness's own key, so validate gets past the signature to the header and claim checks.
  auto [header, claims] = zelk_fuzz::split2(text);
  const std::string input = zelk_auth::jwt::base64url_encode(header) + "." + zelk_auth::jwt::base64url_encode(claims);
  const std::string token = input + "." + zelk_auth::jwt::base64url_encode(sign(input));
  (void)zelk_auth::jwt::header_kid(token);
  (void)zelk_auth::jwt::validate(token, *k.pub, "fuzz-aud", kNow);
  return 0;
}
