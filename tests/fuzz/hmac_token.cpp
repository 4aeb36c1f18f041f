// Shared-secret request tokens.
#include "fuzz_target.hpp"
#include "zelk_auth/request_auth.hpp"

ZELK_FUZZ_TARGET(hmac_token) {
  static const zelk_auth::request_auth::HmacTimestampVerifier verifier("fuzz-secret");
  (void)verifier.verify_token(zelk_fuzz::as_text(data, size));
  return 0;
}
