// Thread identity and the refusals of blocking calls made from the wrong place.
//
// A thread is a runtime thread when the runtime's start hook marked it, or when
// this process named it with the "zelk-native-" prefix. Linux keeps only 15
// bytes of an OS thread name, so the full name is kept in a thread-local and
// never read back from the OS.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelk_native_core/py_error.hpp"

namespace zelk_native_core {

// IS_ZELK_RUNTIME_THREAD.
bool is_zelk_runtime_thread_flag();
void mark_runtime_thread();

// Names the calling thread (OS name cut to 15 bytes, full name kept here).
void set_current_thread_name(std::string_view name);
const std::string& current_thread_name();

bool is_runtime_thread();

// The awaitable variant of a blocking method, exact and case-sensitive.
std::optional<std::string_view> async_pair_for(std::string_view op);

std::string runtime_thread_refusal(std::string_view op);
std::string nested_refusal(std::string_view op);
std::string running_loop_refusal(std::string_view op);

zelk::Result<void, PyErr> ensure_not_on_runtime_thread(std::string_view op);
// The thread-local part of the full guard: runtime thread, then nesting. The
// asyncio check needs the interpreter and lives with the Python functions.
zelk::Result<void, PyErr> ensure_not_on_runtime_thread_or_nested(std::string_view op);

// IN_BLOCK_ON for the calling thread, set for the life of a scope and put
// back as it was, also on unwinding.
bool in_block_on();
class BlockOnScope {
 public:
  BlockOnScope();
  ~BlockOnScope();
  BlockOnScope(const BlockOnScope&) = delete;
  BlockOnScope& operator=(const BlockOnScope&) = delete;

 private:
  bool previous_;
};

// The strict sync-context flag; one process-wide instance.
class StrictSyncContext {
 public:
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void set(bool on) { enabled_.store(on, std::memory_order_relaxed); }

 private:
  std::atomic<bool> enabled_{false};
};
const std::shared_ptr<StrictSyncContext>& strict_sync_context();

}  // namespace zelk_native_core

#include "zelk_isolation/process_state.hpp"

namespace zelk_native_core {
// The process-state holder "zelk_native::strict_sync_context" of the flag.
zelk_isolation::ProcessStateEntry strict_sync_process_state_entry();
}  // namespace zelk_native_core
