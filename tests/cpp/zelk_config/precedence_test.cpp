/*
 * Checks the precedence ladder: nine named rungs numbered 0 to 8, lowest first, where
 * name-to-value and value-to-name conversions agree on every rung. It also checks that any 32-bit
 * value converts to a precedence, that a value with no rung has no name yet still orders by its
 * number, and that name lookup is case-sensitive and refuses the empty string.
 */
#include <gtest/gtest.h>

#include "zelk_config/precedence.hpp"

namespace {

using zelk_config::Precedence;

TEST(Precedence, LadderIsTheNineRungsLowestFirst) {
  const std::pair<const char*, std::uint32_t> expected[] = {
      {"DEFAULT", 0},          {"MIXED", 1},
      {"INDEXER", 2},          {"DATA_CONFIG_FILE", 3},
      {"PROJECT_ROOT_CONFIG_FILE", 4}, {"USER_CONFIG_FILE", 5},
      {"ENVIRONMENT", 6},      {"COMMAND_LINE", 7},
      {"API", 8},
  };
  auto ladder = zelk_config::precedence_ladder();
  ASSERT_EQ(ladder.size(), std::size(expected));
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    EXPECT_EQ(ladder[i].name, expected[i].first);
    EXPECT_EQ(ladder[i].value, expected[i].second);
    // The enum and the table agree rung by rung.
    EXPECT_EQ(zelk_config::precedence_from_name(ladder[i].name),
              zelk_config::precedence_from_u32(ladder[i].value));
    EXPECT_EQ(zelk_config::precedence_name(zelk_config::precedence_from_u32(ladder[i].value)),
              ladder[i].name);
  }
  EXPECT_EQ(zelk_config::to_u32(Precedence::DataConfigFile), 3u);
  EXPECT_EQ(zelk_config::to_u32(Precedence::Api), 8u);
}

TEST(Precedence, ValuesOffTheLadderAreAcceptedAndOrderAsNumbers) {
  // The largest uint32 round-trips unchanged and sorts above Api (8), so a precedence compares as
  // its number and is not clamped to the ladder.
  auto big = zelk_config::precedence_from_u32(4294967295u);
  EXPECT_EQ(zelk_config::to_u32(big), 4294967295u);
  EXPECT_FALSE(zelk_config::precedence_name(big).has_value());
  EXPECT_LT(Precedence::Api, big);
  EXPECT_LT(Precedence::Default, Precedence::Mixed);
  EXPECT_FALSE(zelk_config::precedence_from_name("api").has_value());
  EXPECT_FALSE(zelk_config::precedence_from_name("").has_value());
}

}  // namespace
