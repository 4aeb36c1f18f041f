// The configuration ladder: every alias, static scope and configuration file
// carries a rung of it, and a higher rung wins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelk_config {

// An unsigned 32-bit tier. The named rungs are the ladder; any other value is
// accepted where a Precedence is taken and simply sorts by its number.
// Compares, copies and hashes as the plain integer.
enum class Precedence : std::uint32_t {
  Default = 0,
  Mixed = 1,
  Indexer = 2,
  DataConfigFile = 3,
  ProjectRootConfigFile = 4,
  UserConfigFile = 5,
  Environment = 6,
  CommandLine = 7,
  Api = 8,
};

constexpr std::uint32_t to_u32(Precedence p) noexcept { return static_cast<std::uint32_t>(p); }
constexpr Precedence precedence_from_u32(std::uint32_t v) noexcept {
  return static_cast<Precedence>(v);
}

// One rung: its upper-case name ("DATA_CONFIG_FILE") and its value.
struct PrecedenceRung {
  std::string_view name;
  std::uint32_t value;
};

// The nine named rungs, lowest first ("DEFAULT" 0 ... "API" 8).
std::span<const PrecedenceRung> precedence_ladder() noexcept;

// The rung name of a value, or nullopt for a value off the ladder.
std::optional<std::string_view> precedence_name(Precedence p) noexcept;

// The rung with this exact upper-case name, or nullopt.
std::optional<Precedence> precedence_from_name(std::string_view name) noexcept;

}  // namespace zelk_config
