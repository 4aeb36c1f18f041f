/*
 * Names the ladder's rungs from a table indexed by value, so each entry's value equals its
 * position. A name is looked up by scanning all nine entries for the exact upper-case text.
 */
#include "zelk_config/precedence.hpp"

#include <array>

namespace zelk_config {
namespace {

constexpr std::array<PrecedenceRung, 9> kLadder{{
    {"DEFAULT", 0},
    {"MIXED", 1},
    {"INDEXER", 2},
    {"DATA_CONFIG_FILE", 3},
    {"PROJECT_ROOT_CONFIG_FILE", 4},
    {"USER_CONFIG_FILE", 5},
    {"ENVIRONMENT", 6},
    {"COMMAND_LINE", 7},
    {"API", 8},
}};

}  // namespace

std::span<const PrecedenceRung> precedence_ladder() noexcept { return kLadder; }

std::optional<std::string_view> precedence_name(Precedence p) noexcept {
  auto v = to_u32(p);
  // Values of 9 and up are off the ladder and have no name.
  if (v < kLadder.size()) return kLadder[v].name;
  return std::nullopt;
}

std::optional<Precedence> precedence_from_name(std::string_view name) noexcept {
  for (const auto& rung : kLadder) {
    // A lower-case or partial name matches nothing and answers nullopt.
    if (rung.name == name) return precedence_from_u32(rung.value);
  }
  return std::nullopt;
}

}  // namespace zelk_config
