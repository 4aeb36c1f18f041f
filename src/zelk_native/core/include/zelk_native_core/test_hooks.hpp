// Fault injection for tests of the runtime core; test builds only. The hook
// is process-wide and none at first; setting one replaces the previous one,
// an empty function removes it.
#pragma once

#ifdef ZELK_TEST_HOOKS

#include <functional>
#include <string_view>

namespace zelk_native_core::test_hooks {

// Called with a step's name ("runtime_state.build", "log_bridge.install",
// "log_bridge.set_filter") where that step holds its lock and has not yet
// changed anything; it may throw as the step itself could (std::bad_alloc).
void set_locked_step(std::function<void(std::string_view step)> hook);
void locked_step(std::string_view step);

}  // namespace zelk_native_core::test_hooks

#endif
