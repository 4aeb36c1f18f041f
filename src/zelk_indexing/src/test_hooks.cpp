/*
 * Test-only hooks, built only when ZELK_TEST_HOOKS is defined: replaceable callbacks kept in
 * function-local HookSlots, a settle-interval override, and gates keyed by source and step that
 * can hold asynchronous tasks. set_gate opens or closes a gate or grants passes, and releases the
 * queued arrivals it now allows. pass_gate lets a task through or queues it on a Race. The Race is
 * decided true on release, or false when the time limit takes the task out of the queue first. The
 * gates' mutex is held across fork by lock_gates_for_fork and unlock_gates_after_fork.
 */
#include "zelk_indexing/test_hooks.hpp"

#ifdef ZELK_TEST_HOOKS

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "zelk_common/fork_held.hpp"
#include "zelk_common/hook_slot.hpp"
#include "zelk_indexing/async.hpp"

namespace zelk_indexing::test_hooks {

namespace {

template <class F>
using Slot = zelk::HookSlot<F>;

Slot<std::function<void(std::string_view)>>& json_check() {
  static Slot<std::function<void(std::string_view)>> slot;
  return slot;
}

Slot<ProjectWalkHook>& walk() {
  static Slot<ProjectWalkHook> slot;
  return slot;
}

Slot<std::function<void()>>& batch_send() {
  static Slot<std::function<void()>> slot;
  return slot;
}

// Nanoseconds; below zero: none.
std::atomic<std::int64_t>& settle_ns() {
  // Starts at -1: no override.
  static std::atomic<std::int64_t> ns{-1};
  return ns;
}

Slot<ScanHandOverHook>& scan_hand_over() {
  static Slot<ScanHandOverHook> slot;
  return slot;
}

// While closed, each pass lets one arrival through. passed counts every arrival that left,
// including those taken out of the queue by timeout or cancellation.
struct Gate {
  bool closed = false;
  std::size_t passes = 0;
  std::size_t passed = 0;
  // In arrival order; each is decided once, when it may go on.
  std::list<std::shared_ptr<Race<bool>>> waiting;
};

struct Gates {
  std::mutex mu;
  std::map<std::pair<std::uint64_t, std::string>, Gate> by_step;
  // No gate was ever set: a task passes without a lock.
  std::atomic<bool> any{false};
  std::atomic<std::chrono::milliseconds::rep> limit_ms{
      std::chrono::duration_cast<std::chrono::milliseconds>(kGateLimit).count()};
};

// Leaked: drive tasks may pass a gate while the process exits.
Gates& gates() {
  static auto* g = new Gates();
  return *g;
}

// Takes `race` out of its gate's queue; true when it was still there.
bool leave_queue(std::uint64_t source, const std::string& step, const std::shared_ptr<Race<bool>>& race) {
  Gates& gs = gates();
  std::lock_guard lock(gs.mu);
  auto it = gs.by_step.find({source, step});
  if (it == gs.by_step.end()) return false;
  auto& waiting = it->second.waiting;
  auto pos = std::find(waiting.begin(), waiting.end(), race);
  if (pos == waiting.end()) return false;
  waiting.erase(pos);
  ++it->second.passed;
  return true;
}

// An arrival abandoned while it waits (its task cancelled) leaves the queue.
struct Arrival {
  std::uint64_t source;
  std::string step;
  std::shared_ptr<Race<bool>> race;
  // A decided race has already left the queue, so only an undecided one is removed.
  ~Arrival() {
    if (race && !race->decided()) leave_queue(source, step, race);
  }
};

}  // namespace

void set_config_settle(std::optional<std::chrono::nanoseconds> interval) {
  // A negative interval is stored as 0, so only the absence of an interval gives -1.
  settle_ns().store(interval ? std::max<std::int64_t>(interval->count(), 0) : -1);
}

std::optional<std::chrono::nanoseconds> config_settle() {
  const std::int64_t ns = settle_ns().load();
  if (ns < 0) return std::nullopt;
  return std::chrono::nanoseconds(ns);
}

void set_gate(std::uint64_t source, std::string_view step, bool closed, std::size_t passes) {
  Gates& gs = gates();
  std::vector<std::shared_ptr<Race<bool>>> released;
  {
    std::lock_guard lock(gs.mu);
    // Creates the gate when it is absent; passes add to any left over.
    Gate& g = gs.by_step[{source, std::string(step)}];
    g.closed = closed;
    g.passes += passes;
    gs.any.store(true, std::memory_order_release);
    // At most the arrivals queued now: each is let through once.
    while (!g.waiting.empty() && (!g.closed || g.passes > 0)) {
      if (g.closed) --g.passes;
      ++g.passed;
      released.push_back(std::move(g.waiting.front()));
      g.waiting.pop_front();
    }
  }
  // Decided after the lock is released.
  for (auto& r : released) r->decide(true);
}

std::pair<std::size_t, std::size_t> gate_counts(std::uint64_t source, std::string_view step) {
  Gates& gs = gates();
  std::lock_guard lock(gs.mu);
  auto it = gs.by_step.find({source, std::string(step)});
  if (it == gs.by_step.end()) return {0, 0};
  // Answers waiting, then passed; an unknown gate gives zeros.
  return {it->second.waiting.size(), it->second.passed};
}

// Lets every queued arrival through, drops every gate, clears any and restores the default time
// limit.
void clear_gates() {
  Gates& gs = gates();
  std::vector<std::shared_ptr<Race<bool>>> released;
  {
    std::lock_guard lock(gs.mu);
    for (auto& [key, g] : gs.by_step) {
      for (auto& r : g.waiting) released.push_back(std::move(r));
    }
    gs.by_step.clear();
    gs.any.store(false, std::memory_order_release);
    gs.limit_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(kGateLimit).count());
  }
  for (auto& r : released) r->decide(true);
}

void set_gate_limit(std::chrono::milliseconds limit) { gates().limit_ms.store(limit.count()); }

asio::awaitable<void> pass_gate(std::uint64_t source, std::string_view step_name) {
  Gates& gs = gates();
  // When no gate was ever set, this returns at once without taking the lock, and a step with no
  // gate passes too.
  if (!gs.any.load(std::memory_order_acquire)) co_return;
  std::string step(step_name);
  auto race = std::make_shared<Race<bool>>();
  {
    std::lock_guard lock(gs.mu);
    auto it = gs.by_step.find({source, step});
    if (it == gs.by_step.end()) co_return;
    Gate& g = it->second;
    // An open gate or a remaining pass lets the task through without queueing.
    if (!g.closed || g.passes > 0) {
      if (g.closed) --g.passes;
      ++g.passed;
      co_return;
    }
    g.waiting.push_back(race);
  }
  // If the task is cancelled while waiting, the destructor takes its race out of the queue.
  Arrival arrival{source, step, race};
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(std::chrono::milliseconds(gs.limit_ms.load()));
  // Decides false only if leave_queue still found the race queued, so a release and a timeout
  // never both decide. The handler holds its own copy of the race pointer.
  limit.async_wait([source, step, race](const asio::error_code& ec) {
    if (!ec && leave_queue(source, step, race)) race->decide(false);
  });
  co_await race->wait();
  // After a wake-up the timer is cancelled, and its handler then does nothing because ec is set.
  limit.cancel();
}

void lock_gates_for_fork() { gates().mu.lock(); }

void unlock_gates_after_fork(bool in_child) { zelk::release_after_fork(gates().mu, in_child); }

void set_scan_hand_over(ScanHandOverHook hook) { scan_hand_over().set(std::move(hook)); }

ScanHandOver::ScanHandOver() : section_(scan_hand_over()) {}

void set_batch_send(std::function<void()> hook) { batch_send().set(std::move(hook)); }

void before_batch_send() { batch_send()(); }

void set_json_check(std::function<void(std::string_view)> hook) { json_check().set(std::move(hook)); }

void before_json_check(std::string_view bytes) { json_check()(bytes); }

void set_project_walk(ProjectWalkHook hook) { walk().set(std::move(hook)); }

void project_walk(std::size_t index, const std::string& project, bool walked) { walk()(index, project, walked); }

}  // namespace zelk_indexing::test_hooks

#endif
