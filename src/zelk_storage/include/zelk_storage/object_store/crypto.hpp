// Hashes, MACs, base64 and RSA signatures for request signing (OpenSSL).
#pragma once

#include <string>
#include <string_view>

#include "zelk_common/result.hpp"

namespace zelk_storage::object_store::crypto {

// Raw 32-byte digests.
std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of raw bytes.
std::string hex(std::string_view bytes);

// Standard alphabet with padding; `url` = the URL-safe alphabet without padding.
std::string base64_encode(std::string_view bytes, bool url = false);
// Standard alphabet (padding optional); nullopt-like error on bad input.
zelk::Result<std::string, std::string> base64_decode(std::string_view text);

// PKCS#1 v1.5 RSA signature over SHA-256 of `data` with a PEM private key
// (PKCS#8 or PKCS#1). The error text never holds key material.
zelk::Result<std::string, std::string> rsa_sha256_sign(std::string_view pem_key, std::string_view data);

}  // namespace zelk_storage::object_store::crypto
