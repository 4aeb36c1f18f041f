#include "zelk_common/hand_back.hpp"

#ifdef ZELK_TEST_HOOKS

#include <atomic>

namespace zelk_common::test_hooks {

namespace {
std::atomic<void (*)(bool)> g_prepared_post{nullptr};
}  // namespace

void set_prepared_post(void (*hook)(bool entering)) { g_prepared_post.store(hook, std::memory_order_release); }

void prepared_post(bool entering) {
  if (auto* f = g_prepared_post.load(std::memory_order_acquire)) f(entering);
}

}  // namespace zelk_common::test_hooks

#endif
