// The change-signal marker's payload and the change-token texts.
//
// A scope root holds a small marker object, "index.zelk.json". Writers rewrite
// it after a change; readers derive a change token from the marker's metadata
// (entity tag, else modification time) and rescan only when the token moved.
// When no marker exists the token is a "fresh:" text that never repeats, so a
// scope without a marker always looks changed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_storage::default_signal {

inline constexpr std::string_view kMarkerName = "index.zelk.json";

// Nanoseconds since the Unix epoch, wide enough for any seconds value a store
// can report.
using Nanos = __int128;

// What a marker's metadata contributes to its token.
struct SignalMetadata {
  std::optional<Nanos> mtime;       // none when not reported or before the epoch
  std::optional<std::string> etag;  // as the store reports it

  // "etag:{etag}" when there is a tag, else "mtime:{nanos}", else "".
  std::string as_token() const;
};

// The marker content for the current time:
// {"timestamp":"2025-03-07T09:05:01.000250+00:00"}
std::string render_timestamp_payload();
// The same for a given instant. Microseconds are truncated, never rounded.
std::string render_timestamp_payload_at(std::chrono::system_clock::time_point at);

// "fresh:{pid}:ThreadId({n}):{counter}:{nanos}". The process id is read at
// each call, so a forked child never repeats its parent's tokens.
std::string fresh_token();

// True for a text longer than 5 bytes that begins with "fresh:".
bool is_fresh_token(std::string_view token);

// Decimal text of a 128-bit value.
std::string nanos_to_string(Nanos value);

}  // namespace zelk_storage::default_signal
