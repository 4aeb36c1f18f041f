// The structured logging facade every library logs through.
//
// An event carries a target (a dotted name such as "zelk.native.aliases"), a
// level, its call site and a message with optional extra fields. A
// process-wide filter of per-target levels decides which events are built at
// all: the longest directive that is a text prefix of the target decides, and
// a target that no directive matches is silent. Events that pass go to the one
// process-wide subscriber, which can be set once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace zelk_log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);
// Parses one of the names above (case-insensitive); nullopt otherwise.
std::optional<Level> parse_level(std::string_view name);

// A field value: text fields are told apart from the rest.
using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string name;
  FieldValue value;
};

struct Event {
  std::string_view target;
  Level level;
  const char* file;
  std::uint32_t line;
  std::string_view module_path;
  std::string message;
  std::vector<Field> fields;
};

// One directive: events whose target starts with `prefix` pass at `level` and
// above. A directive with an empty prefix matches every target.
struct Directive {
  std::string prefix;
  Level level;
};

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);
  // The filter in force before anyone sets one: "zelk.native" at WARN.
  static Filter initial();
  bool enabled(std::string_view target, Level level) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest prefix first
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_event(const Event& event) = 0;
};

// True when an event of (target, level) would pass the current filter and a
// subscriber is there to receive it. Cheap: one atomic load.
bool enabled(std::string_view target, Level level);

// Replaces the whole filter.
void set_filter(Filter filter);
Filter current_filter();

// Sets the process-wide subscriber. Only the first call succeeds; a later one
// returns false and leaves the first in place.
bool set_subscriber(std::shared_ptr<Subscriber> subscriber);
std::shared_ptr<Subscriber> subscriber();

// Delivers an event to the subscriber if the filter passes it.
void dispatch(Event event);

}  // namespace zelk_log

#define ZELK_LOG_AT(target_, level_, ...)                                        \
  do {                                                                           \
    if (::zelk_log::enabled((target_), (level_))) {                              \
      ::zelk_log::dispatch(::zelk_log::Event{(target_), (level_), __FILE__,       \
                                             static_cast<std::uint32_t>(__LINE__), \
                                             __func__, ::fmt::format(__VA_ARGS__), \
                                             {}});                               \
    }                                                                            \
  } while (0)

#define ZELK_TRACE(target, ...) ZELK_LOG_AT(target, ::zelk_log::Level::Trace, __VA_ARGS__)
#define ZELK_DEBUG(target, ...) ZELK_LOG_AT(target, ::zelk_log::Level::Debug, __VA_ARGS__)
#define ZELK_INFO(target, ...) ZELK_LOG_AT(target, ::zelk_log::Level::Info, __VA_ARGS__)
#define ZELK_WARN(target, ...) ZELK_LOG_AT(target, ::zelk_log::Level::Warn, __VA_ARGS__)
#define ZELK_ERROR(target, ...) ZELK_LOG_AT(target, ::zelk_log::Level::Error, __VA_ARGS__)

// An event with named fields, built only when (target, level) passes:
//   ZELK_EVENT(kTarget, Level::Warn, "config file is not a mapping; ignoring",
//              {"url", std::string(url)}, {"count", std::uint64_t{3}});
// The log bridge appends each field to the message in the order given.
#define ZELK_EVENT(target_, level_, message_, ...)                                 \
  do {                                                                             \
    if (::zelk_log::enabled((target_), (level_))) {                                \
      ::zelk_log::dispatch(::zelk_log::Event{(target_), (level_), __FILE__,         \
                                             static_cast<std::uint32_t>(__LINE__),   \
                                             __func__, std::string(message_),        \
                                             {__VA_ARGS__}});                       \
    }                                                                              \
  } while (0)
