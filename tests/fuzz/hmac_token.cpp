// Shared-secret request tokens.
//
// A token's time must lie within minutes of the clock, which no kept input
// stays: each input is also tried with its time part replaced by the current
// time, so that the signature's decoding and comparison are reached, and
// with an empty signature part replaced by the right one, so that a valid
// token is too.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "fuzz_target.hpp"
#include "zelk_auth/request_auth.hpp"

namespace {

constexpr std::string_view kSecret = "fuzz-secret";

std::string hex_hmac(std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

}  // namespace

ZELK_FUZZ_TARGET(hmac_token) {
  static const zelk_auth::request_auth::HmacTimestampVerifier verifier{std::string(kSecret)};
  const std::string_view text = zelk_fuzz::as_text(data, size);
  (void)verifier.verify_token(text);

  const auto dot = text.find('.');
  const std::string now = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string_view signature = dot == std::string_view::npos ? text : text.substr(dot + 1);
  (void)verifier.verify_token(now + "." + std::string(signature));
  if (signature.empty()) (void)verifier.verify_token(now + "." + hex_hmac(now));
  return 0;
}
