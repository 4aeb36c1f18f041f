/*
 * Computes checksums of byte buffers and renders them as text. CRC-32C goes through ISA-L, CRC-32
 * through its gzip-reflected routine, and MD5, SHA-1 and SHA-256 through OpenSSL's one-shot
 * digest. A CRC is base64 of its four big-endian bytes, while a digest is base64 of its raw bytes.
 * The single-pass CRC-32C-and-SHA-256 routine instead gives the digest as hex, and `of` dispatches
 * on an algorithm name.
 */
#include "zelk_storage/object_store/checksum.hpp"

#include <isa-l/crc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

#include "zelk_storage/object_store/crypto.hpp"

namespace zelk_storage::object_store::checksum {
namespace {

std::string digest_base64(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest yields an empty string rather than an error.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

std::uint32_t crc32c(std::string_view data, std::uint32_t crc) {
  // ISA-L keeps the register uninverted between calls and takes an int length.
  std::uint32_t reg = ~crc;
  auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
  std::size_t left = data.size();
  while (left > 0) {
    // Chunks stay at or below 1 GiB so the int cast keeps them positive; for example, 3 GiB goes
    // as three 1 GiB calls.
    const std::size_t n = std::min<std::size_t>(left, 1u << 30);
    reg = crc32_iscsi(p, static_cast<int>(n), reg);
    p += n;
    left -= n;
  }
  return ~reg;
}

Crc32cSha256 crc32c_and_sha256(std::string_view data) {
  // Small enough to stay in a core's own cache between the two passes.
  constexpr std::size_t kBlock = 64 * 1024;
  Crc32cSha256 out;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Any OpenSSL setup or update failure is reported as std::bad_alloc.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  std::uint32_t crc = 0;
  // Both sums read the same 64 KiB block in turn, and the CRC chains from 0 across blocks. Empty
  // data skips the loop, giving CRC 0 and the SHA-256 of nothing.
  for (std::size_t at = 0; at < data.size(); at += kBlock) {
    const std::string_view block = data.substr(at, kBlock);
    crc = crc32c(block, crc);
    if (EVP_DigestUpdate(ctx.get(), block.data(), block.size()) != 1) throw std::bad_alloc();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) throw std::bad_alloc();
  out.crc32c = crc;
  out.sha256_hex = crypto::hex(std::string_view(reinterpret_cast<const char*>(digest), len));
  return out;
}

std::uint32_t crc32(std::string_view data, std::uint32_t crc) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string crc_base64(std::uint32_t crc) {
  // The most significant byte goes first: 0x01020304 becomes bytes 01 02 03 04 before encoding.
  const char be[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                      static_cast<char>(crc)};
  return crypto::base64_encode(std::string_view(be, 4));
}

std::string md5_base64(std::string_view data) { return digest_base64(EVP_md5(), data); }
std::string sha1_base64(std::string_view data) { return digest_base64(EVP_sha1(), data); }
std::string sha256_base64(std::string_view data) { return digest_base64(EVP_sha256(), data); }

// Names match exactly and are case-sensitive; any other name gives nullopt.
std::optional<std::string> of(std::string_view algorithm, std::string_view data) {
  if (algorithm == "crc32c") return crc_base64(crc32c(data));
  if (algorithm == "crc32") return crc_base64(crc32(data));
  if (algorithm == "md5") return md5_base64(data);
  if (algorithm == "sha1") return sha1_base64(data);
  if (algorithm == "sha256") return sha256_base64(data);
  return std::nullopt;
}

}  // namespace zelk_storage::object_store::checksum
