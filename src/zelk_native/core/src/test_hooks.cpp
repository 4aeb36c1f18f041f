/*
 * In test builds only, keeps one process-wide hook slot that `locked_step` calls with a step's
 * name and `set_locked_step` replaces.
 */
#include "zelk_native_core/test_hooks.hpp"

#ifdef ZELK_TEST_HOOKS

#include "zelk_common/hook_slot.hpp"

namespace zelk_native_core::test_hooks {

namespace {

zelk::HookSlot<std::function<void(std::string_view)>>& slot() {
  static auto* s = new zelk::HookSlot<std::function<void(std::string_view)>>;
  return *s;
}

}  // namespace

void set_locked_step(std::function<void(std::string_view)> hook) { slot().set(std::move(hook)); }

void locked_step(std::string_view step) { slot()(step); }

}  // namespace zelk_native_core::test_hooks

#endif
