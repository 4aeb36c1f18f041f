// Whole-body checksums: what a store is sent with a write, so that it refuses
// a body damaged on the way, and what a read checks against the checksum the
// store answers with, so that a body cut short with consistent framing is
// never taken for the object. An ETag is never one (under server-side
// encryption or for a multipart object it is no digest of the body).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_storage::object_store::checksum {

// CRC32C (Castagnoli) and CRC32 (the zlib/gzip one) with the CPU's CRC
// instructions where it has them. `crc` continues a checksum over bytes
// that came before `data`.
std::uint32_t crc32c(std::string_view data, std::uint32_t crc = 0);
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0);

// The CRC32C of `data` and its SHA-256 in lower-case hexadecimal (what a
// signed S3 put needs of its body), taken in one pass of cache-sized blocks:
// each block is hashed while the CRC has just brought it into cache, which
// makes the two together cheaper than the hash alone over a large body.
struct Crc32cSha256 {
  std::uint32_t crc32c = 0;
  std::string sha256_hex;
};
Crc32cSha256 crc32c_and_sha256(std::string_view data);

// The CRC's four big-endian bytes in base64, the form the stores' headers use.
std::string crc_base64(std::uint32_t crc);

// Base64 of the raw MD5, SHA-1 or SHA-256 digest of `data`.
std::string md5_base64(std::string_view data);
std::string sha1_base64(std::string_view data);
std::string sha256_base64(std::string_view data);

// The base64 checksum `algorithm` ("crc32c", "crc32", "md5", "sha1",
// "sha256") of `data`; nullopt for an algorithm not known here.
std::optional<std::string> of(std::string_view algorithm, std::string_view data);

}  // namespace zelk_storage::object_store::checksum
