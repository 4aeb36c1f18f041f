// An RSA key for the tests of service access: its JWK and RS256 tokens
// signed by it for the audience kAudience.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <ctime>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zelk_auth/jwt.hpp"

namespace zelk_auth::test_keys {

// Every token carries this as its "aud" claim.
constexpr const char* kAudience = "aud";

// An RSA key with its JWK and tokens signed by it.
class Key {
 public:
  // Each Key makes a fresh 2048-bit RSA key; kid_ names it in both the JWK and each token's head,
  // so a verifier can pick the matching key.
  explicit Key(std::string kid) : kid_(std::move(kid)), pkey_(EVP_RSA_gen(2048), &EVP_PKEY_free) {}

  nlohmann::json jwk() const {
    return {{"kty", "RSA"}, {"kid", kid_}, {"n", param(OSSL_PKEY_PARAM_RSA_N)}, {"e", param(OSSL_PKEY_PARAM_RSA_E)}};
  }

  std::string token(const std::string& user) const {
    const nlohmann::json head = {{"alg", "RS256"}, {"kid", kid_}};
    // Expiry is an hour from the call, so tokens made in different seconds differ.
    const nlohmann::json body = {{"aud", kAudience}, {"exp", std::time(nullptr) + 3600}, {"zelk:user_id", user}};
    const std::string input = jwt::base64url_encode(head.dump()) + "." + jwt::base64url_encode(body.dump());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey_.get());
    // The first call, with no buffer, only sizes the signature; the second writes it, and resize
    // keeps the length it reports.
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    return input + "." + jwt::base64url_encode(sig);
  }

 private:
  // Reads an RSA parameter as a BIGNUM and encodes its minimal big-endian bytes as base64url, the
  // form JWK uses for n and e.
  std::string param(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey_.get(), name, &bn);
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return jwt::base64url_encode(out);
  }

  std::string kid_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey_;
};

}  // namespace zelk_auth::test_keys
