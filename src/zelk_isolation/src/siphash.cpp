/*
 * Streaming SipHash with one compression round per 8-byte block and three finalisation rounds.
 * write carries an unfinished block in tail_ across calls, so writing "ab" and then "c" gives the
 * same hash as writing "abc". finish works on copies of the state, so writing can go on after it.
 */
#include "zelk_isolation/siphash.hpp"

#include <bit>

namespace zelk_isolation {
namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                      std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

// Each key is XORed into two of the four fixed SipHash starting constants.
SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(const void* data, std::size_t len) noexcept {
  auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  std::size_t i = 0;
  // Top up a partial block first.
  while (ntail_ != 0 && i < len) {
    // Each byte lands at position ntail_ in little-endian order; with ntail_ at 3 it is shifted by
    // 24.
    tail_ |= static_cast<std::uint64_t>(p[i++]) << (8 * ntail_);
    if (++ntail_ == 8) {
      v3_ ^= tail_;
      sip_round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
    v3_ ^= m;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }
  // At most 7 bytes stay pending: either the top-up loop used all input, or it left ntail_ at
  // zero.
  for (; i < len; ++i) tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * ntail_++);
}

void SipHasher13::write_u32_le(std::uint32_t v) noexcept {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write(b, 4);
}

void SipHasher13::write_u64_le(std::uint64_t v) noexcept {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write(b, 8);
}

std::uint64_t SipHasher13::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last block puts the low byte of the total length on top of the pending bytes; after 11
  // bytes, 3 are pending and the top byte is 0x0B.
  std::uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::string_view bytes) noexcept {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

}  // namespace zelk_isolation
