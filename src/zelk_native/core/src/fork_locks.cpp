// The one list of the locks a thread of the module may hold, and the fork
// handlers that hold the ones a forked child goes on using.
//
// Order of the held families: code nests them only in this order, never the
// other way (a scheduler's inner mutex before a configuration set's lock,
// which its destructor takes under it; an index store's row locks before a
// configuration set's lock, which len() takes under them; a set's lock before
// the alias and static-scope registries', which publishing takes under it).
// The rest are leaves. A thread never holds one of them while it waits for
// the interpreter lock, runs Python code, or waits on another thread's work,
// so the forking thread (which holds the interpreter lock in os.fork) waits
// here at most for the in-memory work of the critical sections under way.
//
// Prepare handlers run in the reverse order of their registration, and these
// are registered (at module initialisation) after those of the runtime cells
// (with the log bridge and the pool builder), the per-process adoption lock,
// the sleeper buckets and the deferred Python references: a thread inside one
// of these critical sections may still log (which may take a bucket) or adopt
// per-process state, as none of those is held yet when this prepare handler
// waits. The provider table registers its handler later, on first use; its
// slots are leaves that never nest with these. Conversely no code takes one
// of these under a lock of the other handlers.
//
// Not locks, so not in the list: the process's interrupt and stop checks
// (atomics) and the interrupt scope of a call (its thread's own).
#include "zelk_native_core/fork_locks.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "zelk_aliases/registry.hpp"
#include "zelk_auth/account_service.hpp"
#include "zelk_auth/runtime_config.hpp"
#include "zelk_auth/secret_store.hpp"
#include "zelk_common/per_process.hpp"
#include "zelk_indexing/config_set.hpp"
#include "zelk_indexing/filter.hpp"
#include "zelk_indexing/scheduler.hpp"
#include "zelk_indexing/skips.hpp"
#include "zelk_indexing/store.hpp"
#include "zelk_indexing/test_hooks.hpp"
#include "zelk_isolation/process_state.hpp"
#include "zelk_native_core/runtime_state.hpp"
#include "zelk_storage/scopes.hpp"

namespace zelk_native_core {

namespace {

namespace zi = zelk_indexing;

struct Family {
  ForkLockFamily info;
  void (*take)() = nullptr;         // Held only
  void (*release)(bool) = nullptr;  // Held only: in the parent (false) or the child (true)
};

void take_aliases() { zelk_aliases::global_registry()->lock_for_fork(); }
void release_aliases(bool in_child) { zelk_aliases::global_registry()->unlock_after_fork(in_child); }
void take_adapter_counters() { python_adapter_op_stats().lock_for_fork(); }
void release_adapter_counters(bool in_child) { python_adapter_op_stats().unlock_after_fork(in_child); }

constexpr ForkSafety kHeld = ForkSafety::Held;

const std::vector<Family>& families() {
  static const auto* list = new std::vector<Family>{
      // ---- held across fork() by the handlers below, in this order ----
      {{"index engines", kHeld,
        "each scheduler's inner mutex (its sources), then each source's last completion and progress "
        "(a child reads an inherited engine's sources and status)"},
       &zi::Scheduler::lock_all_for_fork, &zi::Scheduler::unlock_all_after_fork},
      {{"index stores", kHeld, "each index store's tables, runs and drain-list locks (an inherited engine's rows)"},
       &zi::IndexStore::lock_all_for_fork, &zi::IndexStore::unlock_all_after_fork},
      {{"configuration sets", kHeld,
        "the list of live sets, each set's lock and its notices' lock (declare, ingest, registration reads)"},
       &zi::config_set::ConfigSet::lock_all_for_fork, &zi::config_set::ConfigSet::unlock_all_after_fork},
      {{"alias registry", kHeld, "the process-wide alias registry's write lock"}, &take_aliases, &release_aliases},
      {{"static-scope registry", kHeld,
        "the static-scope registry's write lock and the set of scopes warned about (writes, is_scope)"},
       &zelk_storage::scopes::lock_for_fork, &zelk_storage::scopes::unlock_after_fork},
      {{"indexer table types", kHeld, "the registry of names register_indexer_table_type adds"},
       &zi::filter::lock_for_fork, &zi::filter::unlock_after_fork},
      {{"skip stores", kHeld, "the list of live skip stores, then each store's write lock (url_attributes, skips)"},
       &zi::skips::registry::lock_for_fork, &zi::skips::registry::unlock_after_fork},
      {{"warned types", kHeld, "the set of unregistered object types already warned about"},
       &zi::skips::warned_types::lock_for_fork, &zi::skips::warned_types::unlock_after_fork},
      {{"adapter counters", kHeld, "the operation counters of Python adapters' providers"},
       &take_adapter_counters, &release_adapter_counters},
      {{"process-state list", kHeld, "the list of process-state holders"},
       &zelk_isolation::lock_list_for_fork, &zelk_isolation::unlock_list_after_fork},
      {{"service credential", kHeld, "the service credential the host established"},
       &zelk_auth::account_service::lock_for_fork, &zelk_auth::account_service::unlock_after_fork},
      {{"hosted-service endpoints", kHeld, "the pinned endpoint values read by every service call"},
       &zelk_auth::runtime_config::lock_for_fork, &zelk_auth::runtime_config::unlock_after_fork},
      {{"API-key files warned about", kHeld, "the set of key files whose loose mode was reported"},
       &zelk_auth::secret_store::lock_for_fork, &zelk_auth::secret_store::unlock_after_fork},
#ifdef ZELK_TEST_HOOKS
      {{"indexer test gates", kHeld, "the gates that tests set for drive tasks"},
       &zi::test_hooks::lock_gates_for_fork, &zi::test_hooks::unlock_gates_after_fork},
#endif

      // ---- held across fork() by handlers of their own libraries ----
      {{"runtime cells", ForkSafety::OwnHandler,
        "runtime-state slot, remembered configuration, leaked-pool slot, fork-step list and log-bridge lock: "
        "runtime_state.cpp (the fork reset then discards the parent's state)"}},
      {{"provider table", ForkSafety::OwnHandler, "the table's and the native provider's slots: zelk_io registry.cpp"}},
      {{"deferred Python references", ForkSafety::OwnHandler, "the queue of references to release: py/ref.cpp"}},
      {{"pool builder", ForkSafety::OwnHandler, "the worker-pool build lock: zelk_storage exec.cpp"}},
      {{"per-process adoption", ForkSafety::OwnHandler, "the adoption lock of per-process state: per_process.cpp"}},
      {{"sleeper buckets", ForkSafety::OwnHandler,
        "the wait buckets where futexes are missing: platform.cpp (made afresh in the child)"}},

      // ---- made afresh by the fork reset ----
      {{"skip store contents", ForkSafety::ResetInChild,
        "every live skip store is emptied and its multiplier set to 1.0, each under its lock"}},
      {{"warned types contents", ForkSafety::ResetInChild, "the set of warned types is emptied under its lock"}},
      {{"log queue", ForkSafety::ResetInChild,
        "the log bridge restarts its drain with a new queue; the parent's (with its loss lock) is left"}},

      // ---- one per process ----
      {{"storage registry caches", ForkSafety::PerProcess,
        "cloud clients with their token, key and credential caches, client builds under way, writability "
        "records and counters: a registry made before a fork starts empty caches of its own in the child"}},
      {{"cloud credential refreshes", ForkSafety::PerProcess,
        "an AWS client's shared refresh (the refresh under way, a task on the parent's workers, and the "
        "credential process it runs on the blocking pool for every caller) and a token cache's renewal claim: "
        "parts of a cloud client in the registry caches, so a child's store call builds a client of its own "
        "and renews for itself"}},
      {{"HTTP client", ForkSafety::PerProcess,
        "its transfer queue, connection shares and stall watch, used by its transfer thread alone: one "
        "client per process"}},
      {{"worker pools and semaphores", ForkSafety::PerProcess,
        "pool queues and the scan semaphores: each process builds its own"}},
      {{"awaitable bridge", ForkSafety::PerProcess,
        "inboxes and completions of awaitables: one inbox per loop and process"}},
      {{"service-access caches", ForkSafety::PerProcess,
        "JWT key caches and request-ingress decisions, with the waits on a key fetch (run on a thread of "
        "its own), a key check or a binding decision: a child adopts the keys and decisions with try-locks and "
        "none of the work under way, so its waits are only ever on work of its own threads"}},
      {{"service HTTP agents", ForkSafety::PerProcess,
        "the handle pools of the service agents, with each handle's multi handle and connections: one pool "
        "per process id; a parent's pool is left alone"}},
      {{"configuration notices of a parent's sources", ForkSafety::PerProcess,
        "a notice for a box a parent of the fork opened is dropped: its wake would reach the parent's executor"}},

      // ---- used only by the parent's threads ----
      {{"drive tasks", ForkSafety::NotReachedInChild,
        "task states, wakers, races, doorbells, cancellation tokens, scan contexts, lanes and change tokens "
        "of the parent's sources, and the queue of background listings that settle notified rows no source "
        "reads: an inherited engine refuses every call that would reach them (notify_change among them), "
        "test hooks included"}},
      {{"removal logs and enrolments", ForkSafety::NotReachedInChild,
        "an index store's removal log, enrolled sources, their notices and the hand-over of removed "
        "sources' rows: used by its drive tasks only; an inherited engine refuses the test hook that "
        "reads them"}},

      // ---- others ----
      {{"last event-loop inbox", ForkSafety::InterpreterLock,
        "held only to copy a pointer, by a thread holding the interpreter lock"}},
      {{"hook slots", ForkSafety::TestBuildsOnly, "taken only while a test sets a fault-injection hook"}},
  };
  return *list;
}

#ifdef ZELK_TEST_HOOKS
// The holder of testing::hold_at_fork. Its lock is a leaf, taken by the
// prepare handler before any family.
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool saw_fork = false;
  std::thread thread;
};
Holder& holder() {
  static auto* h = new Holder();
  return *h;
}
void note_fork_prepare() {
  Holder& h = holder();
  {
    std::lock_guard lock(h.mu);
    h.pending = true;
  }
  h.cv.notify_all();
}
#endif

void prepare() noexcept {
#ifdef ZELK_TEST_HOOKS
  note_fork_prepare();
#endif
  for (const Family& f : families()) {
    if (f.take) f.take();
  }
}

void release(bool in_child) noexcept {
  const auto& list = families();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->release) it->release(in_child);
  }
}

void after_in_parent() noexcept { release(false); }
void after_in_child() noexcept { release(true); }

}  // namespace

const std::vector<ForkLockFamily>& fork_lock_families() {
  static const auto* infos = [] {
    auto* out = new std::vector<ForkLockFamily>;
    for (const Family& f : families()) out->push_back(f.info);
    return out;
  }();
  return *infos;
}

zelk_storage::OpStats& python_adapter_op_stats() {
  // Never destroyed: operations may still count while the process exits.
  static auto* stats = new zelk_storage::OpStats();
  return *stats;
}

void register_fork_locks() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)families();
    (void)python_adapter_op_stats();
    // Theirs first, so that ours run before theirs at a fork (see above).
    make_runtime_cells();
    (void)zelk::per_process_detail::adoption_mutex();
    pthread_atfork(&prepare, &after_in_parent, &after_in_child);
  });
}

#ifdef ZELK_TEST_HOOKS
namespace testing {

namespace {
zelk::Result<std::vector<const Family*>, std::string> held_families(const std::vector<std::string>& names) {
  std::vector<const Family*> chosen;
  for (const auto& name : names) {
    const auto& list = families();
    auto it = std::find_if(list.begin(), list.end(), [&](const Family& f) { return f.info.name == name; });
    if (it == list.end() || !it->take) {
      return zelk::unexpected(fmt::format("\"{}\" names no lock family held across fork", name));
    }
    chosen.push_back(&*it);
  }
  return chosen;
}
}  // namespace

zelk::Result<void, std::string> hold_at_fork(const std::vector<std::string>& names,
                                             const std::vector<std::string>& then_names, double limit_seconds) {
  auto first = held_families(names);
  if (!first) return zelk::unexpected(std::move(first).error());
  auto then = held_families(then_names);
  if (!then) return zelk::unexpected(std::move(then).error());
  Holder& h = holder();
  if (h.thread.joinable()) return zelk::unexpected(std::string("a holder is already running"));
  {
    std::lock_guard lock(h.mu);
    h.pending = false;
    h.saw_fork = false;
  }
  const auto limit = std::chrono::duration<double>(limit_seconds);
  std::promise<void> held;
  auto is_held = held.get_future();
  h.thread = std::thread([&h, chosen = std::move(*first), then = std::move(*then), limit,
                           held = std::move(held)]() mutable {
    for (const Family* f : chosen) f->take();
    held.set_value();
    bool saw = false;
    {
      std::unique_lock lock(h.mu);
      saw = h.cv.wait_for(lock, limit, [&] { return h.pending; });
      h.saw_fork = saw;
    }
    // The prepare handler is on its way to these locks: let it reach them.
    if (saw) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Nested under the held ones, as code nests them: the handler, waiting
    // on an outer one, must not hold these yet.
    for (const Family* f : then) f->take();
    for (auto it = then.rbegin(); it != then.rend(); ++it) (*it)->release(false);
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) (*it)->release(false);
  });
  is_held.wait();
  return {};
}

bool join_holder() {
  Holder& h = holder();
  if (h.thread.joinable()) h.thread.join();
  std::lock_guard lock(h.mu);
  return h.saw_fork;
}

}  // namespace testing
#endif

}  // namespace zelk_native_core
