#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "zelk_storage/adapter.hpp"

namespace zelk_indexing::detail {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A storage time in 64-bit nanoseconds, clamped to what that range holds.
inline UtcTime to_utc(const zelk_storage::adapter::Time& t) {
  const auto count = t.time_since_epoch().count();
  constexpr auto lo = static_cast<__int128>(std::numeric_limits<std::int64_t>::min());
  constexpr auto hi = static_cast<__int128>(std::numeric_limits<std::int64_t>::max());
  const auto clamped = count < lo ? lo : (count > hi ? hi : count);
  return UtcTime(std::chrono::nanoseconds(static_cast<std::int64_t>(clamped)));
}

}  // namespace zelk_indexing::detail
