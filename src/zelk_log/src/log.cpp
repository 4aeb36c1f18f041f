#include "zelk_log/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "zelk_log/memory_sink.hpp"

namespace zelk_log {

namespace {

std::atomic<std::shared_ptr<const Filter>>& filter_cell() {
  static std::atomic<std::shared_ptr<const Filter>> cell{
      std::make_shared<const Filter>(Filter::initial())};
  return cell;
}

std::atomic<std::shared_ptr<Subscriber>>& subscriber_cell() {
  static std::atomic<std::shared_ptr<Subscriber>> cell;
  return cell;
}

std::mutex& subscriber_set_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::optional<Level> parse_level(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    if (upper == level_name(l)) return l;
  }
  if (upper == "WARNING") return Level::Warn;
  return std::nullopt;
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Longest prefix first; among equal prefixes the last one given wins.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.prefix.size() > b.prefix.size();
                   });
  std::vector<Directive> unique;
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(),
                            [&](const Directive& d) { return d.prefix == it->prefix; });
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
    return a.prefix.size() > b.prefix.size();
  });
  directives_ = std::move(unique);
}

Filter Filter::initial() { return Filter({Directive{"zelk.native", Level::Warn}}); }

bool Filter::enabled(std::string_view target, Level level) const {
  for (const auto& d : directives_) {
    if (target.substr(0, d.prefix.size()) == d.prefix) return level >= d.level;
  }
  return false;
}

bool enabled(std::string_view target, Level level) {
  if (!subscriber_cell().load(std::memory_order_acquire)) return false;
  return filter_cell().load(std::memory_order_acquire)->enabled(target, level);
}

void set_filter(Filter filter) {
  filter_cell().store(std::make_shared<const Filter>(std::move(filter)),
                      std::memory_order_release);
}

Filter current_filter() { return *filter_cell().load(std::memory_order_acquire); }

bool set_subscriber(std::shared_ptr<Subscriber> sub) {
  std::lock_guard lock(subscriber_set_mutex());
  if (subscriber_cell().load()) return false;
  subscriber_cell().store(std::move(sub), std::memory_order_release);
  return true;
}

std::shared_ptr<Subscriber> subscriber() { return subscriber_cell().load(std::memory_order_acquire); }

void dispatch(Event event) {
  auto sub = subscriber_cell().load(std::memory_order_acquire);
  if (!sub) return;
  if (!filter_cell().load(std::memory_order_acquire)->enabled(event.target, event.level)) return;
  sub->on_event(event);
}

void MemorySink::on_event(const Event& event) {
  std::lock_guard lock(mu_);
  records_.push_back(Record{std::string(event.target), event.level, event.message});
}

std::vector<Record> MemorySink::take() {
  std::lock_guard lock(mu_);
  return std::exchange(records_, {});
}

MemorySink& MemorySink::install() {
  static std::shared_ptr<MemorySink> sink = [] {
    auto s = std::make_shared<MemorySink>();
    set_subscriber(s);
    return s;
  }();
  return *sink;
}

}  // namespace zelk_log
