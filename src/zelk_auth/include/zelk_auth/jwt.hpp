// Verification of the identity provider's RS256 bearer tokens against its
// JWKS document: a small layer over OpenSSL of our own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_auth/runtime_config.hpp"
#include "zelk_common/per_process.hpp"
#include "zelk_common/result.hpp"
#include "zelk_storage/service_call.hpp"

namespace zelk_auth::jwt {

// Strict base64url (RFC 4648 section 5): the URL-safe alphabet only, no
// padding, no white space, and no stray bits in the last character.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

// Moduli this verifier takes: checking a key costs about the cube of its
// size (an 8,192-bit modulus about a tenth of a second), so larger ones are
// refused before any check.
inline constexpr int kMinModulusBits = 2048;
inline constexpr int kMaxModulusBits = 8192;

// An RSA public key made from a JSON Web Key's "n" and "e"; null when they
// are malformed, the modulus is shorter than 2,048 or longer than 8,192
// bits, the exponent is even or below 3, or the key fails OpenSSL's
// public-key check (a modulus that is prime, a prime's power or has a small
// factor).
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
inline constexpr std::size_t kJwksBodyCap = zelk_storage::service_call::kKeyDocument.body_cap;
inline constexpr std::size_t kJwksMaxKeys = 100;

// One key of a JWKS document as it stands: its RSA parameters ("n" and "e",
// base64url), both empty when it is no RSA key with both. Nothing is
// checked here: a key is made (rsa_key_from_jwk) when a token first names it.
struct JwksKey {
  std::string kid;
  std::string n;
  std::string e;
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
  // the JWKS document on a cache miss, at most once a minute: the fetch runs
  // on a thread of its own while this call waits for it, and the minute's
  // allowance is spent as it is sent. In a forked child nothing waits on a
  // fetch or a key check that the parent's threads had under way: the child
  // starts its own. A call told to stop (zelk::stop_requested) gives up its
  // wait, and the fetch or key check goes on for the others; a fetch it
  // started serves the calls that come after it. A call on the thread whose
  // call started the fetch under way (a signal handler run while that call
  // waits) is refused rather than made to wait (zelk::refuse_wait_on_own_work);
  // on the thread of a key check under way it checks the key itself.
  std::optional<Verified> verify(std::string_view token);

  // The key cache of one process (jwt.cpp).
  struct State;

 private:
  const std::string jwks_url_;
  const std::string audience_;
  zelk::PerProcess<State> state_;
};

#ifdef ZELK_TEST_HOOKS
namespace testing {
// Runs at the start of each key check (making a key a token first names),
// on the verifying thread, with no lock held; empty removes it.
void set_key_check_hook(std::function<void()> hook);
}  // namespace testing
#endif

}  // namespace zelk_auth::jwt
