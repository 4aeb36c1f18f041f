/*
 * Under ZELK_TEST_HOOKS, keeps one process-wide slot for the prepared-post hook. The slot is made
 * on first use and is never destroyed.
 */
#include "zelk_common/hand_back.hpp"

#ifdef ZELK_TEST_HOOKS

namespace zelk_common::test_hooks {

namespace {
zelk::HookSlot<void (*)(bool)>& slot() {
  static auto* s = new zelk::HookSlot<void (*)(bool)>;
  return *s;
}
}  // namespace

void set_prepared_post(void (*hook)(bool entering)) { slot().set(hook); }

const zelk::HookSlot<void (*)(bool)>& prepared_post() { return slot(); }

}  // namespace zelk_common::test_hooks

#endif
