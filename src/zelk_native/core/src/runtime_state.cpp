#include "zelk_native_core/runtime_state.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zelk_native_core/graveyard.hpp"
#include "zelk_native_core/guards.hpp"
#include "zelk_io/registry.hpp"
#include "zelk_native_core/log_bridge.hpp"
#include "zelk_native_core/test_hooks.hpp"

namespace zelk_native_core {

namespace {

struct ForkStep {
  int order;
  std::string name;
  std::function<void()> run;
};

struct Cells {
  PoisonMutex state_mu;
  std::optional<Inner> inner;
  PoisonMutex config_mu;
  std::optional<RuntimeConfig> remembered;
  PoisonMutex leaked_mu;
  std::optional<LeakedRt> leaked;
  // Set once per process image; survives fork with the parent's record.
  std::atomic<const LeakedRt*> fast{nullptr};
  std::atomic<std::uint32_t> asyncio_bridge_pid{0};
  std::atomic<const Pool*> asyncio_bridge_runtime{nullptr};

  std::mutex hooks_mu;
  std::vector<ForkStep> fork_steps;
};

void prepare_fork() { take_runtime_locks_for_fork(); }
void after_fork() { release_runtime_locks_after_fork(); }

Cells& cells() {
  // Never destroyed: runtime threads may use the cells during interpreter exit.
  static Cells* c = [] {
    auto* made = new Cells();
    // Fork prepare handlers run in the reverse order of registration. The
    // pool builder's lock is taken while ours is held (a build runs under the
    // runtime-state lock), so ours must be taken first at a fork: register
    // after the builder's, which its first use does.
    (void)zelk_storage::exec::config();
    pthread_atfork(prepare_fork, after_fork, after_fork);
    return made;
  }();
  return *c;
}

// Sets an inherited value aside without running its destructor.
template <class T>
void leak(T&& value) {
  set_aside(std::forward<T>(value));
}

PyErr poisoned() { return runtime_error(kMutexPoisoned); }

// The asyncio bridge takes the first runtime offered in the process image.
bool offer_to_asyncio_bridge(const Pool* pool) {
  const Pool* expected = nullptr;
  return cells().asyncio_bridge_runtime.compare_exchange_strong(expected, pool);
}

zelk::Result<const Pool*, PyErr> build_pool(const RuntimeConfig& requested) {
  zelk_storage::exec::PoolConfig pc = zelk_storage::exec::config();
  pc.worker_threads = requested.worker_threads;
  pc.blocking_threads = requested.blocking_threads;
  pc.on_thread_start = [] {
    mark_runtime_thread();
    set_current_thread_name(zelk_storage::exec::kThreadName);
  };
  try {
    zelk_storage::exec::set_config(std::move(pc));
    return &zelk_storage::exec::current();
  } catch (const std::system_error& e) {
    return zelk::unexpected(
        runtime_error(fmt::format("failed to create zelk-native runtime: {}", e.code().message())));
  } catch (const std::exception& e) {
    return zelk::unexpected(
        runtime_error(fmt::format("failed to create zelk-native runtime: {}", e.what())));
  }
}

// Steps 2 to 8 of the build, with the runtime-state lock held by the caller
// through `g`. The found state is only replaced once the new one is whole, so
// a build that fails leaves the slot as it found it.
zelk::Result<void, PyErr> build_locked(Cells& c, PoisonMutex::Guard& g,
                                       std::optional<RuntimeConfig> config, bool* built = nullptr) {
  const std::uint32_t pid = current_pid();
  if (c.inner) {
    if (c.inner->pid == pid) return {};
    g.begin_change();
    leak(std::move(*c.inner));
    c.inner.reset();
    g.end_change();
    {
      auto g = c.config_mu.lock();
      if (!g.poisoned()) c.remembered.reset();
    }
    {
      auto g = c.leaked_mu.lock();
      if (!g.poisoned()) c.leaked.reset();
    }
  }
  RuntimeConfig requested = config.value_or(RuntimeConfig{});

  const Pool* pool = nullptr;
  {
    auto g = c.leaked_mu.lock();
    if (g.poisoned()) return zelk::unexpected(poisoned());
    if (c.leaked && c.leaked->pid == pid) pool = c.leaked->runtime;
  }
  if (!pool) {
    auto built = build_pool(requested);
    if (!built) return zelk::unexpected(std::move(built).error());
    const Pool* fresh = *built;
    if (offer_to_asyncio_bridge(fresh)) {
      std::uint32_t none = 0;
      c.asyncio_bridge_pid.compare_exchange_strong(none, pid, std::memory_order_acq_rel);
    }
    // Made before the lock: nothing that can fail runs while the slot changes.
    auto stored = std::make_unique<LeakedRt>();
    {
      auto lg = c.leaked_mu.lock();
      if (lg.poisoned()) return zelk::unexpected(poisoned());
      if (!(c.leaked && c.leaked->pid == pid)) c.leaked = LeakedRt{fresh, pid};
      pool = c.leaked->runtime;
      *stored = *c.leaked;
    }
    const LeakedRt* unset = nullptr;
    if (c.fast.compare_exchange_strong(unset, stored.get(), std::memory_order_acq_rel)) stored.release();
  }
  {
    auto g = c.config_mu.lock();
    if (!g.poisoned() && !c.remembered) c.remembered = requested;
  }
#ifdef ZELK_TEST_HOOKS
  test_hooks::locked_step("runtime_state.build");
#endif
  auto registry = StorageRegistry::create();
  if (!registry) {
    return zelk::unexpected(runtime_error(
        fmt::format("failed to create zelk-native runtime: {}", registry.error().to_string())));
  }
  Inner fresh{requested, std::move(*registry), CancellationToken(), TaskTracker(), pid};
  c.inner.emplace(std::move(fresh));
  if (built) *built = true;
  return {};
}

// Points the provider table's native provider at the live registry. Runs
// without the runtime-state lock held across the table's own lock: the
// table's fork handler takes its lock before ours, so nesting them here
// could deadlock a fork. Two rebuilds racing each re-check under the lock
// and repeat until the table holds the live registry.
void repoint_provider_table(Cells& c) {
  auto table = zelk_io::global_if_created();
  if (!table) return;  // its creation attaches the registry itself
  for (;;) {
    std::shared_ptr<StorageRegistry> live;
    {
      auto g = c.state_mu.lock();
      if (g.poisoned() || !c.inner) return;
      live = c.inner->storage;
    }
    table->set_native_storage(live);
    auto g = c.state_mu.lock();
    if (g.poisoned() || !c.inner || c.inner->storage == live) return;
  }
}

}  // namespace

std::uint32_t current_pid() { return zelk_storage::exec::current_pid(); }

zelk::Result<void, PyErr> validate_config(const RuntimeConfig& config) {
  if (config.worker_threads && *config.worker_threads == 0) {
    return zelk::unexpected(value_error("worker_threads must be at least 1"));
  }
  if (config.blocking_threads && *config.blocking_threads == 0) {
    return zelk::unexpected(value_error("blocking_threads must be at least 1"));
  }
  return {};
}

zelk::Result<void, PyErr> ensure_initialized_with(std::optional<RuntimeConfig> config) {
  Cells& c = cells();
  bool built = false;
  {
    auto g = c.state_mu.lock();
    if (g.poisoned()) return zelk::unexpected(poisoned());
    if (auto r = build_locked(c, g, std::move(config), &built); !r) return r;
  }
  if (built) repoint_provider_table(c);
  return {};
}

const Pool* current_leaked() {
  Cells& c = cells();
  const std::uint32_t pid = current_pid();
  if (const LeakedRt* fast = c.fast.load(std::memory_order_acquire); fast && fast->pid == pid) {
    return fast->runtime;
  }
  auto g = c.leaked_mu.lock();
  if (g.poisoned() || !c.leaked || c.leaked->pid != pid) return nullptr;
  return c.leaked->runtime;
}

zelk::Result<const Pool*, PyErr> handle() {
  if (auto r = ensure_initialized_with(std::nullopt); !r) return zelk::unexpected(std::move(r).error());
  if (const Pool* pool = current_leaked()) return pool;
  return zelk::unexpected(runtime_error(kNotInitialized));
}

zelk::Result<std::shared_ptr<StorageRegistry>, PyErr> storage() {
  if (auto r = ensure_initialized_with(std::nullopt); !r) return zelk::unexpected(std::move(r).error());
  Cells& c = cells();
  auto g = c.state_mu.lock();
  if (g.poisoned()) return zelk::unexpected(poisoned());
  if (!c.inner) return zelk::unexpected(runtime_error(kShuttingDown));
  return c.inner->storage;
}

zelk::Result<AsyncHandles, PyErr> enter_async() {
  if (auto r = ensure_initialized_with(std::nullopt); !r) return zelk::unexpected(std::move(r).error());
  Cells& c = cells();
  auto g = c.state_mu.lock();
  if (g.poisoned()) return zelk::unexpected(poisoned());
  if (!c.inner) return zelk::unexpected(runtime_error(kShuttingDown));
  return AsyncHandles{c.inner->shutdown, c.inner->tracker};
}

zelk::Result<void, PyErr> init_runtime(RuntimeConfig requested) {
  if (auto v = validate_config(requested); !v) return v;
  Cells& c = cells();
  const std::uint32_t pid = current_pid();
  auto check = [&]() -> zelk::Result<void, PyErr> {
    if (c.inner && c.inner->pid == pid && c.inner->config != requested) {
      return zelk::unexpected(runtime_error(
          "zelk-native runtime already initialized with different parameters; call shutdown() "
          "first"));
    }
    if (!c.inner) {
      auto g = c.config_mu.lock();
      if (!g.poisoned() && c.remembered && *c.remembered != requested) {
        return zelk::unexpected(runtime_error(
            "zelk-native runtime already initialized with different parameters; the worker pool "
            "cannot be reshaped after shutdown (leaked-runtime invariant)"));
      }
    }
    return {};
  };
  bool built = false;
  {
    auto g = c.state_mu.lock();
    if (g.poisoned()) return zelk::unexpected(poisoned());
    if (auto r = check(); !r) return r;
    // The build runs under the same lock as the check, so two callers with
    // different counts cannot both pass: the second sees the first's state.
    if (auto r = build_locked(c, g, requested, &built); !r) return r;
  }
  if (built) repoint_provider_table(c);
  return {};
}

zelk::Result<void, PyErr> shutdown_inner(std::optional<double> timeout) {
  Cells& c = cells();
  std::optional<Inner> taken;
  {
    auto g = c.state_mu.lock();
    if (g.poisoned()) return zelk::unexpected(poisoned());
    taken.swap(c.inner);
  }
  if (!taken) return {};
  if (taken->pid != current_pid()) {
    // Inherited from the parent of a fork: its token and tracker locks may
    // have been held by parent threads at the fork, and cancelling would post
    // to the parent's executors. Nothing in this process can finish its
    // tasks anyway, so it is set aside untouched and nothing waits.
    leak(std::move(*taken));
    return {};
  }
  taken->shutdown.cancel();
  taken->tracker.close();
  if (timeout && *timeout > 0.0 && !std::isnan(*timeout) && current_leaked()) {
    double wait = std::min(*timeout, 60.0);
    taken->tracker.wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(wait)));
  }
  return {};
}

std::uint32_t asyncio_bridge_pid() {
  return cells().asyncio_bridge_pid.load(std::memory_order_acquire);
}

void register_fork_reset_step(int order, std::string name, std::function<void()> step) {
  Cells& c = cells();
  std::lock_guard lock(c.hooks_mu);
  auto it = std::find_if(c.fork_steps.begin(), c.fork_steps.end(),
                         [&](const ForkStep& s) { return s.name == name; });
  if (it != c.fork_steps.end()) {
    it->order = order;
    it->run = std::move(step);
  } else {
    c.fork_steps.push_back(ForkStep{order, std::move(name), std::move(step)});
  }
  std::stable_sort(c.fork_steps.begin(), c.fork_steps.end(),
                   [](const ForkStep& a, const ForkStep& b) { return a.order < b.order; });
}

void reset_after_fork() {
  Cells& c = cells();
  const std::uint32_t pid = current_pid();
  {
    auto g = c.state_mu.lock();
    if (!g.poisoned() && c.inner && c.inner->pid != pid) {
      g.begin_change();
      leak(std::move(*c.inner));
      c.inner.reset();
      g.end_change();
    }
  }
  {
    auto g = c.config_mu.lock();
    if (!g.poisoned() && c.remembered && !current_leaked()) c.remembered.reset();
  }
  {
    auto g = c.leaked_mu.lock();
    if (!g.poisoned() && c.leaked && c.leaked->pid != pid) c.leaked.reset();
  }
  std::vector<ForkStep> steps;
  {
    std::lock_guard lock(c.hooks_mu);
    steps = c.fork_steps;
  }
  for (auto& s : steps) s.run();
}

void make_runtime_cells() { (void)cells(); }

CellsView inspect_cells() {
  Cells& c = cells();
  CellsView v;
  {
    auto g = c.state_mu.lock();
    if (c.inner) {
      v.live = true;
      v.live_pid = c.inner->pid;
      v.live_config = c.inner->config;
    }
  }
  {
    auto g = c.config_mu.lock();
    v.remembered = c.remembered;
  }
  {
    auto g = c.leaked_mu.lock();
    v.leaked = c.leaked;
  }
  return v;
}

void take_runtime_locks_for_fork() {
  Cells& c = cells();
  c.state_mu.raw().lock();
  c.config_mu.raw().lock();
  c.leaked_mu.raw().lock();
  c.hooks_mu.lock();
  log_bridge::lock_for_fork();
}

void release_runtime_locks_after_fork() {
  Cells& c = cells();
  log_bridge::unlock_after_fork();
  c.hooks_mu.unlock();
  c.leaked_mu.raw().unlock();
  c.config_mu.raw().unlock();
  c.state_mu.raw().unlock();
}

namespace testing {
void set_pid_source(std::uint32_t (*source)()) { zelk_storage::exec::testing::set_pid_source(source); }
void poison_cell(int which) {
  Cells& c = cells();
  if (which == 0) c.state_mu.poison();
  if (which == 1) c.config_mu.poison();
  if (which == 2) c.leaked_mu.poison();
}
}  // namespace testing

}  // namespace zelk_native_core
