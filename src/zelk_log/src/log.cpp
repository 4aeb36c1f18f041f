#include "zelk_log/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "zelk_log/memory_sink.hpp"

namespace zelk_log {

namespace {

// Fork safety: std::atomic<std::shared_ptr> guards its value with a spin
// lock, and a fork while any thread is inside a load (every log call site
// does one) leaves that lock taken in the child, whose next log call then
// spins for ever. The cells are plain atomic pointers to objects that are
// never freed instead: nothing to inherit half-taken. A replaced filter stays
// allocated, since a reader may still be using it, and reachable from the
// one that replaced it; filters are replaced rarely.
struct FilterNode {
  Filter filter;
  const FilterNode* replaced;
};

// Constant-initialised, so no thread is ever inside a one-time initialisation
// of the cell when another forks (the child would wait on it for ever). The
// initial filter is published on first use.
std::atomic<const FilterNode*> g_filter{nullptr};

const FilterNode* load_filter() {
  const FilterNode* node = g_filter.load(std::memory_order_acquire);
  if (node != nullptr) return node;
  auto* initial = new FilterNode{Filter::initial(), nullptr};
  if (g_filter.compare_exchange_strong(node, initial, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    return initial;
  }
  delete initial;  // never published
  return node;
}

std::atomic<const FilterNode*>& filter_cell() {
  load_filter();
  return g_filter;
}

// The subscriber, set once; its owner is never released.
std::atomic<const std::shared_ptr<Subscriber>*> g_subscriber{nullptr};

std::atomic<const std::shared_ptr<Subscriber>*>& subscriber_cell() { return g_subscriber; }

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
  return filter_cell().load(std::memory_order_acquire)->filter.enabled(target, level);
}

void set_filter(Filter filter) {
  auto* node = new FilterNode{std::move(filter), filter_cell().load(std::memory_order_acquire)};
  while (!filter_cell().compare_exchange_weak(node->replaced, node, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
  }
}

Filter current_filter() { return filter_cell().load(std::memory_order_acquire)->filter; }

bool set_subscriber(std::shared_ptr<Subscriber> sub) {
  if (!sub) return true;  // nothing to install; the place stays free
  std::lock_guard lock(subscriber_set_mutex());
  if (subscriber_cell().load(std::memory_order_acquire)) return false;
  subscriber_cell().store(new std::shared_ptr<Subscriber>(std::move(sub)), std::memory_order_release);
  return true;
}

std::shared_ptr<Subscriber> subscriber() {
  const auto* owner = subscriber_cell().load(std::memory_order_acquire);
  return owner ? *owner : nullptr;
}

void dispatch(Event event) {
  const auto* owner = subscriber_cell().load(std::memory_order_acquire);
  if (!owner || !*owner) return;
  if (!filter_cell().load(std::memory_order_acquire)->filter.enabled(event.target, event.level)) return;
  (*owner)->on_event(event);
}

void MemorySink::on_event(const Event& event) {
  std::lock_guard lock(mu_);
  records_.push_back(Record{std::string(event.target), event.level, event.message, event.fields});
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
