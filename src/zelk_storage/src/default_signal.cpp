/*
 * Builds the strings that make up a default change signal. One is a token taken from an object's
 * etag or modification time, and another is a JSON payload holding the current UTC time to the
 * microsecond. The third is a "fresh:" token made from the pid, a per-thread number, a
 * process-wide counter and the wall clock in nanoseconds, which is_fresh_token recognises by its
 * prefix.
 */
#include "zelk_storage/default_signal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

namespace zelk_storage::default_signal {

namespace {

// Each fresh_token call takes its own value; relaxed order suffices because only the distinctness
// of each fetch_add result matters.
std::atomic<std::uint64_t> g_fresh_counter{0};
// Starts at 1, so the first thread to ask gets number 1; a thread draws once, at its first
// thread_number call.
std::atomic<std::uint64_t> g_next_thread_number{1};

// A small number per thread, stable for the thread's life, unique within the
// process. std::thread::id has no portable numeric form.
std::uint64_t thread_number() {
  thread_local const std::uint64_t n = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return n;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // Floors toward negative days, so a day before the shifted start lands in era -1 rather than 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // Months count from March here: mp 0..9 are March to December, 10 and 11 are January and
  // February, which belong to the following civil year.
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // Worked example: z = 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, so d = 1, m = 1 and
  // the year 1969 + 1, that is 1970-01-01.
  return {m <= 2 ? y + 1 : y, m, d};
}

// Rounds toward negative infinity: floor_div(-1, 1000) is -1 where plain C++ division gives 0, so
// an instant before the epoch falls in the previous second and day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string nanos_to_string(Nanos value) {
  // Zero needs its own case because the digit loop below writes nothing for it.
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Work on the magnitude as unsigned so the most negative value survives.
  unsigned __int128 mag = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1
                                   : static_cast<unsigned __int128>(value);
  // Digits are written backwards from the end of the buffer, with the sign last, and the string is
  // cut from pos.
  char buf[48];
  int pos = sizeof(buf);
  while (mag != 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  }
  if (negative) buf[--pos] = '-';
  return std::string(buf + pos, sizeof(buf) - pos);
}

std::string SignalMetadata::as_token() const {
  // An etag wins over an mtime; with neither, the token is empty.
  if (etag) return "etag:" + *etag;
  if (mtime) return "mtime:" + nanos_to_string(*mtime);
  return {};
}

std::string render_timestamp_payload_at(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // Flooring keeps micros and sod below non-negative even for instants before the epoch.
  const std::int64_t us = floor_div(duration_cast<nanoseconds>(at.time_since_epoch()).count(), 1000);
  const std::int64_t secs = floor_div(us, 1'000'000);
  const std::int64_t micros = us - secs * 1'000'000;
  const std::int64_t days = floor_div(secs, 86'400);
  const std::int64_t sod = secs - days * 86'400;
  const Civil c = civil_from_days(days);

  // Years outside 0..9999 get an explicit sign and at least four digits: -1 prints as -0001, 10000
  // as +10000.
  std::string year = (c.year >= 0 && c.year <= 9999) ? fmt::format("{:04}", c.year)
                                                      : fmt::format("{:+05}", c.year);
  // Example: 1.5 s after the epoch renders {"timestamp":"1970-01-01T00:00:01.500000+00:00"}.
  return fmt::format("{{\"timestamp\":\"{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00\"}}", year,
                     c.month, c.day, sod / 3600, (sod / 60) % 60, sod % 60, micros);
}

std::string render_timestamp_payload() {
  return render_timestamp_payload_at(std::chrono::system_clock::now());
}

std::string fresh_token() {
  const std::uint64_t counter = g_fresh_counter.fetch_add(1, std::memory_order_relaxed);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock reading before the epoch is written as 0.
  return fmt::format("fresh:{}:ThreadId({}):{}:{}", static_cast<long>(::getpid()), thread_number(),
                     counter, nanos < 0 ? 0 : nanos);
}

bool is_fresh_token(std::string_view token) {
  // Only a token beginning with the six characters "fresh:" counts.
  return token.size() > 5 && token.substr(0, 6) == "fresh:";
}

}  // namespace zelk_storage::default_signal
