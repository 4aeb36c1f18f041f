/*
 * Tells whether the calling thread may block. Thread-local marks record whether a thread belongs
 * to the runtime and whether it is already inside a synchronous wait. The refusal messages built
 * here name the call and suggest its awaitable variant from a fixed table, or suggest moving the
 * call off the thread when no variant exists.
 */
#include "zelk_native_core/guards.hpp"

#include <pthread.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "zelk_storage/exec.hpp"

namespace zelk_native_core {

namespace {

// Set only by mark_runtime_thread and never cleared; each thread has its own copy, so a mark on
// one pool thread says nothing of another.
thread_local bool t_runtime_thread = false;
// True while a BlockOnScope is alive on this thread; ensure_not_on_runtime_thread_or_nested
// refuses a second synchronous call then.
thread_local bool t_in_block_on = false;
thread_local std::string t_thread_name;

// Maps a blocking name to its awaitable name, searched linearly by async_pair_for; an op absent
// here gets the hint to restructure instead.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kAsyncPairs{{
    {"read_binary", "read_binary_async"},
    {"write_binary", "write_binary_async"},
    {"exists", "exists_async"},
    {"is_writable", "is_writable_async"},
    {"stat", "stat_async"},
    {"delete", "delete_async"},
    {"copy", "copy_async"},
    {"list_dir", "list_dir_async"},
    {"generate_self_authenticated_url", "generate_self_authenticated_url_async"},
}};

std::string restructure_hint(std::string_view op) {
  if (auto v = async_pair_for(op)) return fmt::format("Use `{}` instead.", *v);
  return fmt::format(
      "There is no async variant of `{}` \u2014 restructure to call it outside the event loop "
      "(e.g. via `asyncio.to_thread`).",
      op);
}

}  // namespace

bool is_zelk_runtime_thread_flag() { return t_runtime_thread; }
void mark_runtime_thread() { t_runtime_thread = true; }

void set_current_thread_name(std::string_view name) {
  t_thread_name.assign(name);
  // The kernel keeps 15 characters of a thread name plus the terminator, so "zelk-native-worker-3"
  // becomes "zelk-native-wor" there; the full name stays in t_thread_name for current_thread_name.
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() { return t_thread_name; }

bool is_runtime_thread() {
  // Pool threads started before the runtime installed its start hook carry
  // neither mark; the pool still knows them.
  return t_runtime_thread || std::string_view(t_thread_name).starts_with("zelk-native-") ||
         zelk_storage::exec::is_pool_thread();
}

std::optional<std::string_view> async_pair_for(std::string_view op) {
  for (const auto& [blocking, awaitable] : kAsyncPairs) {
    if (blocking == op) return awaitable;
  }
  return std::nullopt;
}

std::string runtime_thread_refusal(std::string_view op) {
  return fmt::format("Cannot call synchronous `{}` from within the zelk-native async runtime. {}",
                     op, restructure_hint(op));
}

std::string nested_refusal(std::string_view op) {
  return fmt::format(
      "Cannot call synchronous `{}` while another synchronous zelk-native operation is in "
      "progress on this thread (nested block_on). {}",
      op, restructure_hint(op));
}

std::string running_loop_refusal(std::string_view op) {
  // Unlike restructure_hint, this hint tells the caller to await the variant, since the caller is
  // on a loop thread.
  std::string hint =
      async_pair_for(op)
          ? fmt::format("Use `{}` and `await` it, or move the call off the loop thread (e.g. via "
                        "`asyncio.to_thread`).",
                        *async_pair_for(op))
          : fmt::format("There is no async variant of `{}` \u2014 move the call off the loop "
                        "thread (e.g. via `asyncio.to_thread`).",
                        op);
  return fmt::format(
      "Cannot call synchronous `{}` from within an asyncio running loop (strict sync-context "
      "mode is enabled in this process and block_on would freeze the event loop). {}",
      op, hint);
}

zelk::Result<void, PyErr> ensure_not_on_runtime_thread(std::string_view op) {
  if (is_runtime_thread()) return zelk::unexpected(runtime_error(runtime_thread_refusal(op)));
  return {};
}

zelk::Result<void, PyErr> ensure_not_on_runtime_thread_or_nested(std::string_view op) {
  // The runtime-thread check comes first, so a runtime thread inside a block_on gets the runtime
  // message, not the nested one.
  if (auto r = ensure_not_on_runtime_thread(op); !r) return r;
  if (t_in_block_on) return zelk::unexpected(runtime_error(nested_refusal(op)));
  return {};
}

bool in_block_on() { return t_in_block_on; }
// Saving the previous value lets scopes nest: the inner destructor restores true rather than
// clearing the mark the outer scope still needs.
BlockOnScope::BlockOnScope() : previous_(t_in_block_on) { t_in_block_on = true; }
BlockOnScope::~BlockOnScope() { t_in_block_on = previous_; }

const std::shared_ptr<StrictSyncContext>& strict_sync_context() {
  // Never destroyed: holders and threads may read it during interpreter exit.
  static auto* instance = new std::shared_ptr<StrictSyncContext>(std::make_shared<StrictSyncContext>());
  return *instance;
}

}  // namespace zelk_native_core
