/*
 * In test-hook builds, keeps one process-wide bool callback: set_writer_step installs it, and
 * writer_step passes its flag to it.
 */
#include "zelk_aliases/test_hooks.hpp"

#ifdef ZELK_TEST_HOOKS

#include "zelk_common/hook_slot.hpp"

namespace zelk_aliases::test_hooks {

namespace {

zelk::HookSlot<std::function<void(bool)>>& slot() {
  // Never deleted, so the slot is not destroyed during static teardown at exit.
  static auto* s = new zelk::HookSlot<std::function<void(bool)>>;
  return *s;
}

}  // namespace

void set_writer_step(std::function<void(bool)> hook) { slot().set(std::move(hook)); }

void writer_step(bool changing) { slot()(changing); }

}  // namespace zelk_aliases::test_hooks

#endif
