#include "zelk_indexing/test_hooks.hpp"

#ifdef ZELK_TEST_HOOKS

#include "zelk_common/hook_slot.hpp"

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

}  // namespace

void set_batch_send(std::function<void()> hook) { batch_send().set(std::move(hook)); }

void before_batch_send() { batch_send()(); }

void set_json_check(std::function<void(std::string_view)> hook) { json_check().set(std::move(hook)); }

void before_json_check(std::string_view bytes) { json_check()(bytes); }

void set_project_walk(ProjectWalkHook hook) { walk().set(std::move(hook)); }

void project_walk(std::size_t index, const std::string& project, bool walked) { walk()(index, project, walked); }

}  // namespace zelk_indexing::test_hooks

#endif
