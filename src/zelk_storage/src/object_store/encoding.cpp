/*
 * Text formats for the object store: UTC timestamps in HTTP-date and ISO 8601 form, strict
 * conversion of listed keys into Path, and removal of query strings from URLs and from error
 * messages that name those URLs.
 */
#include "zelk_storage/object_store/encoding.hpp"

#include <ctime>

#include <fmt/format.h>


namespace zelk_storage::object_store::encoding {

namespace {

std::tm to_tm(Time t) {
  // The time is cut to whole system_clock seconds, and gmtime_r fills tm in UTC, which is why both
  // formats below end in GMT or Z.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::optional<Path> path_from_listed_key(std::string_view key) {
  auto p = Path::parse(key);
  // A key is accepted only when Path renders it back unchanged; a name that Path would alter gives
  // nullopt instead of a different path.
  if (!p || p->as_str() != key) return std::nullopt;
  return std::move(p).value();
}

std::string http_date(Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = to_tm(t);
  // tm_wday and tm_mon index the name tables from 0, and tm_year counts years since 1900.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string iso_extended(Time t) {
  const std::tm tm = to_tm(t);
  // tm_mon is 0-based, hence the +1, giving the YYYY-MM-DDTHH:MM:SSZ form.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string without_query(std::string_view url) {
  // With no '?', find returns npos and substr keeps the whole URL.
  return std::string(url.substr(0, url.find('?')));
}

std::string redact_query(std::string message, std::string_view url) {
  if (url.find('?') == std::string_view::npos) return message;
  const std::string bare = without_query(url);
  // Every exact copy of the URL is replaced by its bare form, and pos moves past the inserted text
  // so the search never rescans it.
  for (auto pos = message.find(url); pos != std::string::npos; pos = message.find(url, pos)) {
    message.replace(pos, url.size(), bare);
    pos += bare.size();
  }
  // A transport error may name the URL in another spelling; drop any query
  // that is left after the bare address.
  for (auto pos = message.find(bare + "?"); pos != std::string::npos;
       pos = message.find(bare + "?", pos)) {
    auto end = message.find_first_of(" \"'", pos + bare.size());
    message.erase(pos + bare.size(), (end == std::string::npos ? message.size() : end) - pos - bare.size());
    pos += bare.size();
  }
  return message;
}

}  // namespace zelk_storage::object_store::encoding
