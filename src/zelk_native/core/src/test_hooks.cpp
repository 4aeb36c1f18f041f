#include "zelk_native_core/test_hooks.hpp"

#ifdef ZELK_TEST_HOOKS

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk_native_core::test_hooks {

namespace {

using Hook = std::function<void(std::string_view)>;

// A replaced hook is kept until the process ends: a step may be calling it.
struct Slot {
  std::atomic<const Hook*> current{nullptr};
  std::mutex mu;
  std::vector<std::unique_ptr<Hook>> kept;
};

Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

}  // namespace

void set_locked_step(Hook hook) {
  const Hook* next = nullptr;
  if (hook) {
    std::lock_guard lock(slot().mu);
    next = slot().kept.emplace_back(std::make_unique<Hook>(std::move(hook))).get();
  }
  slot().current.store(next, std::memory_order_release);
}

void locked_step(std::string_view step) {
  if (const Hook* f = slot().current.load(std::memory_order_acquire)) (*f)(step);
}

}  // namespace zelk_native_core::test_hooks

#endif
