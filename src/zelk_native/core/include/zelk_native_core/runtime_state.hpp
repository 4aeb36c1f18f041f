// The shared runtime of the process: a worker pool built once per process and
// never freed, and on top of it a logical state (a fresh StorageRegistry, a
// shutdown token and a task tracker) that can be shut down and rebuilt.
//
// Cells and lock order: runtime-state slot, then remembered configuration,
// then leaked-pool slot (then, in the fork handlers, the log-bridge lock). No
// operation here calls into Python or takes the interpreter lock, so a caller
// may hold the interpreter lock while it waits for these locks, and must
// release it before any wait on the runtime.
//
// Fork: state inherited from the parent is set aside, never torn down (its
// destructors would touch locks of threads that do not exist in the child and
// sockets shared with the parent). The process id is taken at each use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zelk_common/poison_mutex.hpp"
#include "zelk_common/result.hpp"
#include "zelk_native_core/cancel.hpp"
#include "zelk_native_core/py_error.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/registry.hpp"

namespace zelk_native_core {

using StorageRegistry = zelk_storage::registry::StorageRegistry;
using Pool = zelk_storage::exec::Pools;
using PoisonMutex = zelk::PoisonMutex<>;

struct RuntimeConfig {
  std::optional<std::size_t> worker_threads;
  std::optional<std::size_t> blocking_threads;
  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

struct LeakedRt {
  const Pool* runtime = nullptr;
  std::uint32_t pid = 0;
};

struct Inner {
  RuntimeConfig config;
  std::shared_ptr<StorageRegistry> storage;
  CancellationToken shutdown;
  TaskTracker tracker;
  std::uint32_t pid = 0;
};

struct AsyncHandles {
  CancellationToken shutdown;
  TaskTracker tracker;
};

// getpid(), taken at each call.
std::uint32_t current_pid();

zelk::Result<void, PyErr> ensure_initialized_with(std::optional<RuntimeConfig> config);
zelk::Result<const Pool*, PyErr> handle();
zelk::Result<std::shared_ptr<StorageRegistry>, PyErr> storage();
const Pool* current_leaked();

// The checks of `init_runtime`, then the build.
zelk::Result<void, PyErr> init_runtime(RuntimeConfig requested);
// Takes the live state out, cancels it, closes its tracker and waits at most
// min(timeout, 60 s) for its tasks. Blocks: release the interpreter lock.
zelk::Result<void, PyErr> shutdown_inner(std::optional<double> timeout);
zelk::Result<AsyncHandles, PyErr> enter_async();

// Zero and absent counts are refused before any lock is taken.
zelk::Result<void, PyErr> validate_config(const RuntimeConfig& config);

// The asyncio bridge accepts one runtime for the life of the process image;
// this records the process that handed it over (0 while none did).
std::uint32_t asyncio_bridge_pid();

// Steps run by the fork reset after the runtime cells, lowest order first.
// Later subsystems add theirs here (the log bridge restarts at order 40, the
// indexing skip stores empty at order 50). A step must not throw and must not
// call into Python. It takes its locks as any caller does and skips none:
// every lock it needs is in the fork list (fork_locks.hpp), so none is left
// held by a parent's thread.
inline constexpr int kForkResetLogBridge = 40;
inline constexpr int kForkResetSkipStores = 50;
void register_fork_reset_step(int order, std::string name, std::function<void()> step);
// The fork reset: runtime-state slot, remembered configuration, leaked-pool
// slot, then the registered steps. Harmless in the parent.
void reset_after_fork();

// Makes the runtime cells, and so registers their fork handlers, without
// building anything. The fork list registers its handlers after these.
void make_runtime_cells();

// For tests and diagnostics: what the cells hold now.
struct CellsView {
  bool live = false;
  std::uint32_t live_pid = 0;
  std::optional<RuntimeConfig> live_config;
  std::optional<RuntimeConfig> remembered;
  std::optional<LeakedRt> leaked;
};
CellsView inspect_cells();

namespace testing {
// Replaces the pid source (nullptr restores getpid()).
void set_pid_source(std::uint32_t (*source)());
// Marks one cell poisoned: 0 runtime state, 1 remembered configuration,
// 2 leaked pool.
void poison_cell(int which);
}  // namespace testing

// The locks the fork handlers take, in order. Used by the log bridge to add
// its own after them.
void take_runtime_locks_for_fork();
void release_runtime_locks_after_fork();

}  // namespace zelk_native_core
