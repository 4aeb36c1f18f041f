#include "zelk_native_core/first_wins.hpp"

namespace zelk_native_core {

std::optional<std::chrono::nanoseconds> timeout_duration(double seconds) {
  if (std::isnan(seconds) || seconds < 0.0 || seconds >= 18446744073709551616.0) {
    return std::nullopt;
  }
  // Nanoseconds in 64 bits reach about 292 years; beyond that any deadline is
  // "far away" to the caller, which clamps it to the timer's range.
  constexpr double kMaxNs = 9.2e18;
  double ns = seconds * 1e9;
  if (ns >= kMaxNs) return std::chrono::nanoseconds(static_cast<std::int64_t>(kMaxNs));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

PyErr timeout_error(std::string_view short_op, std::string_view url, double seconds) {
  if (seconds == 0.0) seconds = 0.0;  // negative zero is zero, also in the message
  return PyErr{PyExc::TimeoutError, fmt::format("zelk-native {} on {} exceeded {:.3f}s timeout", short_op, url, seconds),
               nullptr};
}

}  // namespace zelk_native_core
