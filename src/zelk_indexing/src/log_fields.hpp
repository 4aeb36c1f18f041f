// Log events with named fields, which the log bridge appends to the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_log/log.hpp"

namespace zelk_indexing::detail {

// The two targets that callers pass to emit; zelk_log::enabled filters per target, so signal
// events can be switched apart from the rest.
inline constexpr std::string_view kTarget = "zelk.native.indexing";
inline constexpr std::string_view kSignalTarget = "zelk.native.indexing.signal";

using zelk_log::Field;
using zelk_log::Level;

inline Field field(std::string name, std::string value) { return Field{std::move(name), std::move(value)}; }
inline Field field(std::string name, std::string_view value) { return Field{std::move(name), std::string(value)}; }
inline Field field(std::string name, const char* value) { return Field{std::move(name), std::string(value)}; }
// The 64-bit integer overloads keep the value numeric in the Field rather than turning it into
// text.
inline Field field(std::string name, std::uint64_t value) { return Field{std::move(name), value}; }
inline Field field(std::string name, std::int64_t value) { return Field{std::move(name), value}; }

inline void emit(std::string_view target, Level level, std::string_view message,
                 std::vector<Field> fields = {}) {
  // Tested first, so a disabled target costs neither the message copy nor the Field moves.
  if (!zelk_log::enabled(target, level)) return;
  // The line is always 0 and the module name fixed. __FILE__ expands here to this header's path,
  // not to the caller's.
  zelk_log::dispatch(zelk_log::Event{target, level, __FILE__, 0, "zelk_indexing", std::string(message),
                                     std::move(fields)});
}

}  // namespace zelk_indexing::detail
