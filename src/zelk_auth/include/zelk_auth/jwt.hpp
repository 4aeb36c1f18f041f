// Verification of the identity provider's RS256 bearer tokens against its
// JWKS document: a small layer over OpenSSL of our own.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelk_auth/runtime_config.hpp"
#include "zelk_common/result.hpp"

namespace zelk_auth::jwt {

// Strict base64url (RFC 4648 section 5): the URL-safe alphabet only, no
// padding, no white space, and no stray bits in the last character.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

// An RSA public key made from a JSON Web Key's "n" and "e"; null when they
// are malformed, the modulus is shorter than 2048 bits, the exponent is
// even or below 3, or the key fails OpenSSL's public-key check (a modulus
// that is prime, a prime's power or has a small factor).
struct PublicKey;
std::shared_ptr<const PublicKey> rsa_key_from_jwk(std::string_view n, std::string_view e);

// Checks an RS256 signature over `signing_input`.
bool verify_rs256(const PublicKey& key, std::string_view signing_input, std::string_view signature);

struct Verified {
  std::string user_id;
  double expires_at = 0;
};

// Validates a token whose key is known: RS256 header, signature, audience
// (string or array), integer `exp` within the leeway of `now`, non-empty
// "zelk:user_id". Never throws; nullopt for every failure.
std::optional<Verified> validate(std::string_view token, const PublicKey& key, std::string_view audience,
                                 double now_seconds);

// The `kid` of a well-formed token header; nullopt otherwise.
std::optional<std::string> header_kid(std::string_view token);

inline constexpr double kLeewaySeconds = 60.0;

// Bounds of one JWKS document (an identity provider publishes a handful of
// keys): a larger one is refused whole, like an unparsable one.
inline constexpr std::size_t kJwksBodyCap = 1'048'576;
inline constexpr std::size_t kJwksMaxKeys = 100;

// One key of a JWKS document; a null key had unusable parameters (not RSA,
// too short, a weak exponent, a modulus anyone can factor).
struct JwksKey {
  std::string kid;
  std::shared_ptr<const PublicKey> key;
};
// The keys of a JWKS document that carry a kid, in document order, or why the
// whole document is refused (not JSON, no "keys" array, a key that is not an
// object, past the size or key-count bound).
zelk::Result<std::vector<JwksKey>, std::string> parse_jwks(std::string_view body);

class JwtVerifier {
 public:
  JwtVerifier(std::string jwks_url, std::string audience);
  ~JwtVerifier();
  JwtVerifier(const JwtVerifier&) = delete;
  JwtVerifier& operator=(const JwtVerifier&) = delete;

  const std::string& jwks_url() const { return jwks_url_; }
  const std::string& audience() const { return audience_; }

  // The token's user id and expiry, or nullopt (never an error). May fetch
  // the JWKS document on a cache miss, at most once a minute.
  std::optional<Verified> verify(std::string_view token);

 private:
  void fetch_locked();

  const std::string jwks_url_;
  const std::string audience_;
  std::mutex mu_;
  // Every key ever fetched, by kid; the first key under a kid stays. A null
  // key had unusable parameters.
  std::unordered_map<std::string, std::shared_ptr<const PublicKey>> keys_;
  std::optional<clock::Clock::time_point> last_fetch_;
};

}  // namespace zelk_auth::jwt
