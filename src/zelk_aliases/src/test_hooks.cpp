#include "zelk_aliases/test_hooks.hpp"

#ifdef ZELK_TEST_HOOKS

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk_aliases::test_hooks {

namespace {

using Hook = std::function<void(bool)>;

// A replaced hook is kept until the process ends: a writer may be calling it.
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

void set_writer_step(Hook hook) {
  const Hook* next = nullptr;
  if (hook) {
    std::lock_guard lock(slot().mu);
    next = slot().kept.emplace_back(std::make_unique<Hook>(std::move(hook))).get();
  }
  slot().current.store(next, std::memory_order_release);
}

void writer_step(bool changing) {
  if (const Hook* f = slot().current.load(std::memory_order_acquire)) (*f)(changing);
}

}  // namespace zelk_aliases::test_hooks

#endif
