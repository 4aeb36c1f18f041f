/*
 * Byte-level helpers for request signing: SHA-256 and HMAC-SHA256 digests as raw bytes, lowercase
 * hex and base64 (standard or URL-safe) text forms, a base64 decoder, and RSA-SHA256 signing with
 * a PEM private key through OpenSSL. Digest and signature results are binary strings, and callers
 * pass them through hex or base64_encode to put them into text. No function holds state between
 * calls. Decoding and signing failures come back as an error string in zelk::Result instead of an
 * exception.
 */
#include "zelk_storage/object_store/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <memory>

namespace zelk_storage::object_store::crypto {

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  // Returns the 32 raw digest bytes, not hex; an empty view still hashes to a full digest.
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the digest size HMAC wrote (32 for SHA-256), and only that many bytes of the
  // larger buffer are returned; the key length is narrowed to int.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xAB gives "ab", so the output is always twice the input length.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string base64_encode(std::string_view bytes, bool url) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url ? kUrl : kStd;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Each whole 3-byte group packs into 24 bits and splits into four 6-bit alphabet indices.
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // A tail of 1 or 2 bytes yields 2 or 3 characters, and padding is added only for the standard
  // alphabet: "M" gives "TQ==" in standard form and "TQ" in URL-safe form.
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (!url) out += "==";
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (!url) out += '=';
  }
  return out;
}

zelk::Result<std::string, std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Both alphabets are accepted at once, so '+' and '-' both decode to 62, and '/' and '_' both
    // to 63.
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return zelk::unexpected(std::string("invalid base64 text"));
    // Only the low bits of acc are read, because each emitted byte is masked to 8 bits, so bits
    // shifted out at the top do no harm.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six or more leftover bits mean the last group held a single character, which cannot encode a
  // byte; two characters leave 4 bits, three leave 2, and four leave 0.
  if (bits >= 6) return zelk::unexpected(std::string("invalid base64 text"));
  return out;
}

zelk::Result<std::string, std::string> rsa_sha256_sign(std::string_view pem_key, std::string_view data) {
  // The BIO reads the PEM text in place, and the unique_ptrs free the BIO, key and context on
  // every return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem_key.data(), static_cast<int>(pem_key.size())), &BIO_free);
  if (!bio) return zelk::unexpected(std::string("out of memory"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return zelk::unexpected(std::string("the private key is not a PEM private key"));
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return zelk::unexpected(std::string("the private key is not an RSA key"));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  // This first EVP_DigestSign call, with a null buffer, only writes the maximum signature length
  // into len.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return zelk::unexpected(std::string("RSA signing failed"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return zelk::unexpected(std::string("RSA signing failed"));
  }
  // The second call sets len to the bytes actually written, which may be fewer than that maximum.
  sig.resize(len);
  return sig;
}

}  // namespace zelk_storage::object_store::crypto
