// JWKS documents as the verifier's key fetch reads them.
#include "fuzz_target.hpp"
#include "zelk_auth/jwt.hpp"

ZELK_FUZZ_TARGET(jwks) {
  (void)zelk_auth::jwt::parse_jwks(zelk_fuzz::as_text(data, size));
  return 0;
}
