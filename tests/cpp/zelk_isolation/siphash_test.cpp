/*
 * Checks SipHasher13 and siphash13 against known 64-bit results, compared as signed integers. The
 * inputs cover lengths 1, 3, 8, 21 and 64 and a non-ASCII byte. The tests also cover streaming
 * over arbitrary splits and framed writes whose byte layout is spelled out in the last test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zelk_isolation/siphash.hpp"

namespace {

using zelk_isolation::SipHasher13;

// Expected values are CPython 3.13's hash(bytes) under PYTHONHASHSEED=0,
// which is SipHash-1-3 with both keys zero, read as a signed 64-bit int.
TEST(SipHash13, MatchesCpythonBytesHash) {
  // Bytes 0 to 63 in order: a length that is a multiple of 8, with no partial tail.
  std::string range64;
  for (int i = 0; i < 64; ++i) range64.push_back(static_cast<char>(i));
  struct Case {
    std::string input;
    std::int64_t expected;
  } cases[] = {
      {"a", 4644417185603328019LL},
      {"abc", -4594863902769663758LL},
      {"abcdefgh", 4574395652268504554LL},
      {"hello world, sixteen+", 8843870803815674202LL},
      {range64, 8493894268803903686LL},
      {std::string("ab\xff", 3), 7391266126405785627LL},
  };
  for (const auto& c : cases) {
    // The failure message prints the size, since some inputs hold unprintable bytes.
    EXPECT_EQ(static_cast<std::int64_t>(zelk_isolation::siphash13(c.input)), c.expected)
        << c.input.size() << " bytes";
  }
}

TEST(SipHash13, StreamingIsIndependentOfHowBytesAreSplit) {
  std::string text = "hello world, sixteen+";
  // `a` visits every split point and `b` steps by 3 from `a`, giving three pieces, some of them
  // empty. Every split must match the one-shot result for this 21-byte text in the first test.
  for (std::size_t a = 0; a <= text.size(); ++a) {
    for (std::size_t b = a; b <= text.size(); b += 3) {
      SipHasher13 h;
      h.write(text.substr(0, a));
      h.write(text.substr(a, b - a));
      h.write(text.substr(b));
      EXPECT_EQ(static_cast<std::int64_t>(h.finish()), 8843870803815674202LL) << a << "," << b;
    }
  }
}

TEST(SipHash13, FramedWritesAreLittleEndianAndTextsEndWithFF) {
  // hash(struct.pack('<Q',1) + struct.pack('<I',5) + struct.pack('<Q',1)
  //      + b'<A>\xff/p\xffs1\xff')
  SipHasher13 h;
  // `write_len(1)` and `write_u64_le(1)` must produce the same eight bytes in the laid-out input.
  h.write_len(1);
  h.write_u32_le(5);
  h.write_u64_le(1);
  h.write_str("<A>");
  h.write_str("/p");
  h.write_str("s1");
  EXPECT_EQ(static_cast<std::int64_t>(h.finish()), 5401705375155793369LL);
}

}  // namespace
