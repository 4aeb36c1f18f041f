#include <gtest/gtest.h>

#include <string>

#include "zelk_path/path.hpp"

namespace {

TEST(NormalizeSeparators, TrimsUnicodeWhiteSpaceAndTurnsBackslashes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"  /a/b/ ", "/a/b/"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"C:\\Users\\me", "C:/Users/me"},
      {"\\\\server\\share", "//server/share"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                   // U+0085 U+00A0 .. U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000 U+200A .. U+2028 U+2029
      {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},              // U+202F U+205F .. U+3000
      // Not White_Space: U+200B (zero width space), U+001C, and a lone
      // continuation byte that only looks like the tail of U+00A0.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"\x1Cx", "\x1Cx"},
      {"x\xA0", "x\xA0"},
      {"a b\\c d", "a b/c d"},  // inner spaces stay
      {" \xC2\xA0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zelk_path::normalize_separators(c.in), c.want) << "input: " << c.in;
}

TEST(UppercaseWindowsDrive, OnlyLetterColonStart) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"c:/x", "C:/x"}, {"c:", "C:"}, {"Z:", "Z:"}, {"c", "c"}, {"", ""},
      {"1:/x", "1:/x"}, {"ab:c", "ab:c"}, {"/c:/x", "/c:/x"}, {"\xC3\xA9:", "\xC3\xA9:"},
  };
  for (const auto& c : cases) EXPECT_EQ(zelk_path::uppercase_windows_drive(c.in), c.want) << "input: " << c.in;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\x80\x80", R + R},                    // lone continuations: one each
      {"\xE2\x82" "x", R + "x"},              // truncated 3-byte sequence: one
      {"\xF0\x9F\x98", R},                    // truncated at the end
      {"\xC0\xAF", R + R},                    // overlong lead is invalid on its own
      {"\xED\xA0\x80", R + R + R},            // surrogate: second byte out of range
      {"\xF4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
      {"\xE0\x80\xAF", R + R + R},            // overlong 3-byte form
      {"dir\\f\xFE.txt", "dir\\f" + R + ".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(zelk_path::utf8_lossy(c.in), c.want);
}

}  // namespace
