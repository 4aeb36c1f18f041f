// Streaming SipHash-1-3. Process-state fingerprints use it with both keys
// zero, so equal content gives equal fingerprints in every process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelk_isolation {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

  void write(const void* data, std::size_t len) noexcept;
  void write(std::string_view bytes) noexcept { write(bytes.data(), bytes.size()); }
  void write_u8(std::uint8_t v) noexcept { write(&v, 1); }
  // Little-endian, whatever the host byte order.
  void write_u32_le(std::uint32_t v) noexcept;
  void write_u64_le(std::uint64_t v) noexcept;

  // The fingerprint framing of a text: its bytes, then one 0xFF byte, so that
  // ("ab", "c") and ("a", "bc") hash apart. 0xFF never occurs in UTF-8.
  void write_str(std::string_view text) noexcept {
    write(text);
    write_u8(0xFF);
  }
  // The framing of a count: 8 little-endian bytes.
  void write_len(std::size_t n) noexcept { write_u64_le(static_cast<std::uint64_t>(n)); }

  // The hash of everything written so far; the hasher stays usable.
  std::uint64_t finish() const noexcept;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // pending bytes, little-endian packed
  std::size_t ntail_ = 0;      // how many bytes of tail_ are pending
  std::uint64_t length_ = 0;   // total bytes written
};

// One-shot SipHash-1-3 with zero keys.
std::uint64_t siphash13(std::string_view bytes) noexcept;

}  // namespace zelk_isolation
