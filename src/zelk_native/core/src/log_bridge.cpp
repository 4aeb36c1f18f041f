#include "zelk_native_core/log_bridge.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "zelk_native_core/graveyard.hpp"
#include "zelk_native_core/guards.hpp"
#include "zelk_native_core/runtime_state.hpp"
#include "zelk_native_core/test_hooks.hpp"
#include "zelk_url/redact.hpp"

namespace zelk_native_core::log_bridge {

namespace {

struct DrainControl {
  std::atomic<bool> stop{false};
  std::atomic<bool> alive{true};
};

struct BridgeState {
  std::shared_ptr<DrainControl> drain;
  std::shared_ptr<BatchSink> sink;
  std::uint32_t pid = 0;
};

struct Bridge {
  PoisonMutex mu;
  std::optional<BridgeState> state;
  // Producers read the queue without locking. A queue replaced by a restart
  // is never freed: a producer may still be pushing into it.
  std::atomic<LogQueue*> queue{nullptr};
};

Bridge& bridge() {
  static Bridge* b = new Bridge();
  return *b;
}

PyErr bridge_poisoned() { return value_error("zelk-native logging bridge mutex poisoned"); }
PyErr not_installed() { return value_error("zelk-native logging bridge not installed"); }

class ZelkNativeLayer final : public zelk_log::Subscriber {
 public:
  void on_event(const zelk_log::Event& event) override {
    LogQueue* q = bridge().queue.load(std::memory_order_acquire);
    if (q) q->push(packet_from_event(event));
  }
};

std::string debug_form(const zelk_log::FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          return fmt::format("{:?}", x);
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, double>) {
          if (std::isnan(x)) return "NaN";
          if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
          std::string s = fmt::format("{}", x);
          if (s.find_first_of(".e") == std::string::npos) s += ".0";
          return s;
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

// Every record leaves for Python through the drain, whoever queued it: a URL
// in its message or its fields (a source, a failed read's error, a store's
// message quoting a bucket) keeps its signatures and passwords out of the
// host's logs. A record that memory does not suffice to redact goes without
// its text rather than with it.
void redact(LogPacket& p) noexcept {
  if (!zelk_url::may_carry_credentials(p.message)) return;
  try {
    p.message = zelk_url::redact_credentials(p.message);
  } catch (const std::exception&) {
    p.message.clear();
  }
}

// The queue that the calling thread drains, if it is a drain thread: a
// flush there cannot wait for the drain, which is itself.
thread_local const LogQueue* t_draining = nullptr;

void drain_loop(LogQueue* queue, std::shared_ptr<DrainControl> control,
                std::shared_ptr<BatchSink> sink) {
  set_current_thread_name(kDrainThreadName);
  t_draining = queue;
  std::vector<LogPacket> batch;
  batch.reserve(kBatchSize);
  auto run_batch = [&] {
    while (batch.size() < kBatchSize) {
      auto p = queue->try_pop();
      if (!p) break;
      redact(*p);
      batch.push_back(std::move(*p));
    }
    const bool delivered = batch.empty() || sink->deliver(batch);
    if (std::uint64_t n = queue->dropped.exchange(0, std::memory_order_acq_rel)) sink->report_drops(n);
    if (delivered) {
      queue->mark_processed(batch.size());
    } else {
      queue->mark_lost(batch.size());
    }
    batch.clear();
  };
  // A batch cut short still counts, as dropped, so flush waiters add up.
  // Not alive before the queue closes, so a flush woken by the close sees it.
  auto close_down = [&] {
    control->alive.store(false, std::memory_order_release);
    queue->dropped.fetch_add(batch.size(), std::memory_order_acq_rel);
    queue->mark_lost(batch.size());
    batch.clear();
    queue->close();
  };
  try {
    while (!control->stop.load(std::memory_order_acquire)) {
      if (!queue->wait_for_packet(std::chrono::milliseconds(250))) continue;
      run_batch();
    }
    // A stopping thread first dispatches what its queue still holds, so that
    // nothing waits forever on packets nobody will take.
    while (queue->wait_for_packet(std::chrono::milliseconds(0))) run_batch();
    run_batch();
  } catch (abi::__forced_unwind&) {
    // The thread is being ended (an interpreter that finalises ends threads
    // that try to enter it, wherever its handlers run): it closes its queue
    // as any ending drain does, so that no flush waits for it, and the
    // unwinding goes on.
    close_down();
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "zelk-native log drain thread panicked, exiting: %s. Further native log records "
                 "will be enqueued but not dispatched.\n",
                 e.what());
  } catch (...) {
    std::fputs(
        "zelk-native log drain thread panicked, exiting: <non-string panic payload>. Further "
        "native log records will be enqueued but not dispatched.\n",
        stderr);
  }
  close_down();
  sink->thread_ends();
}

zelk::Result<std::shared_ptr<DrainControl>, PyErr> start_drain(LogQueue* queue,
                                                                std::shared_ptr<BatchSink> sink) {
  auto control = std::make_shared<DrainControl>();
  try {
    std::thread(drain_loop, queue, control, std::move(sink)).detach();
  } catch (const std::exception&) {
    return zelk::unexpected(value_error("failed to spawn zelk-native log drain thread"));
  }
  return control;
}

// With the bridge lock held.
zelk::Result<void, PyErr> restart_locked(Bridge& b, PoisonMutex::Guard& g) {
  auto fresh = std::make_unique<LogQueue>();
  auto control = start_drain(fresh.get(), b.state->sink);
  if (!control) return zelk::unexpected(std::move(control).error());
  // The new queue goes in before the old thread is told to stop, so its final
  // sweep sees every packet that will ever reach the old queue from now on.
  g.begin_change();
  bury(b.queue.exchange(fresh.release(), std::memory_order_acq_rel));
  if (b.state->drain) b.state->drain->stop.store(true, std::memory_order_release);
  b.state->drain = std::move(*control);
  b.state->pid = current_pid();
  g.end_change();
  return {};
}

}  // namespace

std::optional<zelk_log::Level> level_from_str(std::string_view text) {
  std::string upper;
  for (char c : text) upper.push_back(static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c));
  if (upper == "TRACE" || upper == "NOTSET") return zelk_log::Level::Trace;
  if (upper == "DEBUG") return zelk_log::Level::Debug;
  if (upper == "INFO") return zelk_log::Level::Info;
  if (upper == "WARN" || upper == "WARNING") return zelk_log::Level::Warn;
  if (upper == "ERROR" || upper == "CRITICAL") return zelk_log::Level::Error;
  return std::nullopt;
}

int python_level(zelk_log::Level level) {
  switch (level) {
    case zelk_log::Level::Trace: return 5;
    case zelk_log::Level::Debug: return 10;
    case zelk_log::Level::Info: return 20;
    case zelk_log::Level::Warn: return 30;
    case zelk_log::Level::Error: return 40;
  }
  return 40;
}

LogPacket packet_from_event(const zelk_log::Event& event) {
  std::string message = event.message;
  std::string fields;
  for (const auto& f : event.fields) {
    if (f.name == "message") {
      // A text message adds to what is there; any other kind stands for the
      // whole message, as a formatted message does.
      if (auto* s = std::get_if<std::string>(&f.value)) {
        message += *s;
      } else {
        message = debug_form(f.value);
      }
      continue;
    }
    fields += ' ';
    fields += f.name;
    fields += '=';
    if (auto* s = std::get_if<std::string>(&f.value)) {
      fields += *s;
    } else {
      fields += debug_form(f.value);
    }
  }
  LogPacket p;
  p.level = event.level;
  p.target = std::string(event.target);
  if (fields.empty()) {
    p.message = std::move(message);
  } else if (!message.empty()) {
    p.message = std::move(message) + fields;
  } else {
    std::size_t start = fields.find_first_not_of(" \t\r\n");
    p.message = start == std::string::npos ? std::string() : fields.substr(start);
  }
  if (event.file) p.file = std::string(event.file);
  if (!event.module_path.empty()) p.module_path = std::string(event.module_path);
  if (event.line) p.line = event.line;
  p.time = std::chrono::system_clock::now();
  return p;
}

zelk::Result<void, PyErr> install(std::shared_ptr<BatchSink> sink) {
  Bridge& b = bridge();
  auto g = b.mu.lock();
  if (g.poisoned()) return zelk::unexpected(bridge_poisoned());
#ifdef ZELK_TEST_HOOKS
  test_hooks::locked_step("log_bridge.install");
#endif
  if (!b.state) {
    // Everything that can fail before the facade is taken over runs first.
    auto layer = std::make_shared<ZelkNativeLayer>();
    auto queue = std::make_unique<LogQueue>();
    register_fork_reset_step(kForkResetLogBridge, "log_bridge", [] { reset_for_fork(); });
    if (!zelk_log::set_subscriber(layer)) return {};
    g.begin_change();
    auto control = start_drain(queue.get(), sink);
    if (!control) return zelk::unexpected(std::move(control).error());
    b.queue.store(queue.release(), std::memory_order_release);
    b.state = BridgeState{std::move(*control), std::move(sink), current_pid()};
    g.end_change();
    return {};
  }
  if (b.state->pid == current_pid()) return {};
  return restart_locked(b, g);
}

void reset_for_fork() {
  Bridge& b = bridge();
  auto g = b.mu.lock();
  // Without a bridge state another subscriber owns the facade; nothing to do.
  if (g.poisoned() || !b.state) return;
  (void)restart_locked(b, g);
}

bool installed() {
  Bridge& b = bridge();
  auto g = b.mu.lock();
  return !g.poisoned() && b.state.has_value();
}

zelk::Result<void, PyErr> set_filter(std::vector<zelk_log::Directive> directives) {
  zelk_log::Filter filter(std::move(directives));
  Bridge& b = bridge();
  // The filter lives in the logging facade, not behind this lock: nothing
  // here changes the bridge, so no failure can poison it.
  auto g = b.mu.lock();
  if (g.poisoned()) return zelk::unexpected(bridge_poisoned());
  if (!b.state) return zelk::unexpected(not_installed());
#ifdef ZELK_TEST_HOOKS
  test_hooks::locked_step("log_bridge.set_filter");
#endif
  zelk_log::set_filter(std::move(filter));
  return {};
}

zelk::Result<LogQueue*, PyErr> current_queue() {
  Bridge& b = bridge();
  auto g = b.mu.lock();
  if (g.poisoned()) return zelk::unexpected(bridge_poisoned());
  if (!b.state) return zelk::unexpected(not_installed());
  return b.queue.load(std::memory_order_acquire);
}

zelk::Result<bool, PyErr> flush(std::optional<double> timeout_seconds, SignalPoll poll) {
  LogQueue* queue = nullptr;
  {
    Bridge& b = bridge();
    auto g = b.mu.lock();
    if (g.poisoned()) return zelk::unexpected(bridge_poisoned());
    if (!b.state) return zelk::unexpected(not_installed());
    // A child that inherited the bridge, or a process whose drain thread
    // died, has nobody to process the queue: waiting would never end.
    if (b.state->pid != current_pid() || !b.state->drain->alive.load(std::memory_order_acquire)) {
      return false;
    }
    queue = b.queue.load(std::memory_order_acquire);
  }
  const LogQueue::FlushMark mark = queue->flush_mark();
  if (t_draining == queue) {
    // Called while this thread hands a batch on (from a handler, or a
    // finaliser the collector runs here): nothing more can be handed on
    // until it returns, so it answers at once, the batch counting as handed
    // on.
    if (!queue->taken_out(mark)) return false;
    return !queue->take_loss(mark);
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_seconds) {
    double t = *timeout_seconds;
    if (std::isnan(t) || t < 0) t = 0;
    // A timeout too large for the clock means no deadline.
    if (t < 9.0e9) {
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(t));
    }
  }
  auto reached = queue->wait_handed_on(mark, deadline, poll);
  if (!reached) return zelk::unexpected(std::move(reached).error());
  if (!*reached) return false;
  // A loss among its packets that no earlier flush answered False for is
  // this one's to report, however early it happened.
  return !queue->take_loss(mark);
}

void queue_packet(LogQueue& queue, zelk_log::Level level, std::string target, std::string message) {
  LogPacket p;
  p.level = level;
  p.target = std::move(target);
  p.message = std::move(message);
  p.time = std::chrono::system_clock::now();
  queue.push(std::move(p));
}

zelk::Result<void, PyErr> emit_test_event(zelk_log::Level level, std::string target,
                                          std::string message) {
  LogQueue* queue = nullptr;
  {
    Bridge& b = bridge();
    auto g = b.mu.lock();
    if (g.poisoned()) return zelk::unexpected(bridge_poisoned());
    if (!b.state) return zelk::unexpected(not_installed());
    if (!zelk_log::current_filter().enabled(target, level)) return {};
    queue = b.queue.load(std::memory_order_acquire);
  }
  queue_packet(*queue, level, std::move(target), std::move(message));
  return {};
}

void lock_for_fork() { bridge().mu.raw().lock(); }
void unlock_after_fork() { bridge().mu.raw().unlock(); }

}  // namespace zelk_native_core::log_bridge
