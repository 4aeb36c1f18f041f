/*
 * Trims Unicode white space, turns backslashes into slashes, upper-cases a drive letter, repairs
 * invalid UTF-8 and compares ASCII text case-insensitively. White space is found by matching its
 * UTF-8 byte patterns, not by decoding code points. Trimming from the end reuses the leading
 * matcher on the last one, two or three bytes.
 */
#include "zelk_path/path.hpp"

#include <cstdint>

namespace zelk_path {
namespace {

// Byte length of a White_Space character encoded at the start of `s`, or 0.
std::size_t leading_space_len(std::string_view s) noexcept {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // 0x09 through 0x0D are tab, line feed, vertical tab, form feed and carriage return.
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
  // Continuation bytes and the lead bytes 0xC0 and 0xC1 start no white space.
  if (c < 0xC2) return 0;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  // The three bytes are packed into one number so each character is one case: U+3000, encoded E3
  // 80 80, gives 0xE38080.
  std::uint32_t cp = (std::uint32_t(c) << 16) | (std::uint32_t(b(1)) << 8) | b(2);
  switch (cp) {
    case 0xE19A80:  // U+1680
    case 0xE280A8:  // U+2028
    case 0xE280A9:  // U+2029
    case 0xE280AF:  // U+202F
    case 0xE2819F:  // U+205F
    case 0xE38080:  // U+3000
      return 3;
    default:
      return (cp >= 0xE28080 && cp <= 0xE2808A) ? 3 : 0;  // U+2000..U+200A
  }
}

// Byte length of a White_Space character encoded at the end of `s`, or 0.
std::size_t trailing_space_len(std::string_view s) noexcept {
  if (s.empty()) return 0;
  unsigned char last = static_cast<unsigned char>(s.back());
  // White_Space has no four-byte characters, so only 2 and 3 are tried, and the match must span
  // exactly n bytes: for "x" C2 A0, n = 2 returns 2.
  if (last < 0x80) return leading_space_len(s.substr(s.size() - 1));
  for (std::size_t n : {2u, 3u}) {
    if (s.size() >= n && leading_space_len(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  while (std::size_t n = leading_space_len(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

std::string normalize_separators(std::string_view text) {
  std::string out(trim_whitespace(text));
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string uppercase_windows_drive(std::string_view text) {
  std::string out(text);
  if (out.size() >= 2 && out[1] == ':' && ((out[0] >= 'a' && out[0] <= 'z') || (out[0] >= 'A' && out[0] <= 'Z')))
    out[0] = static_cast<char>(out[0] & ~0x20);
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (which excludes
    // overlongs, surrogates and code points above U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // The maximal subpart of an ill-formed sequence becomes one U+FFFD.
    std::size_t good = len ? 1 : 0;
    if (len) {
      while (good < len && i + good < n) {
        unsigned char t = p[i + good];
        unsigned char tlo = good == 1 ? lo : 0x80, thi = good == 1 ? hi : 0xBF;
        if (t < tlo || t > thi) break;
        ++good;
      }
    }
    if (len && good == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // For E2 82 followed by 'A', good is 2, one U+FFFD covers both bytes and 'A' is read next.
      i += good ? good : 1;
    }
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A-Z are folded; other bytes, UTF-8 included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace zelk_path
