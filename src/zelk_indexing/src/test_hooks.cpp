#include "zelk_indexing/test_hooks.hpp"

#ifdef ZELK_TEST_HOOKS

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk_indexing::test_hooks {

namespace {

// A replaced hook is kept until the process ends: a scan may be calling it.
template <class F>
struct Slot {
  std::atomic<const F*> current{nullptr};
  std::mutex mu;
  std::vector<std::unique_ptr<F>> kept;
  void set(F f) {
    const F* next = nullptr;
    if (f) {
      std::lock_guard lock(mu);
      next = kept.emplace_back(std::make_unique<F>(std::move(f))).get();
    }
    current.store(next, std::memory_order_release);
  }
  const F* get() const { return current.load(std::memory_order_acquire); }
};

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

void before_batch_send() {
  if (const auto* f = batch_send().get()) (*f)();
}

void set_json_check(std::function<void(std::string_view)> hook) { json_check().set(std::move(hook)); }

void before_json_check(std::string_view bytes) {
  if (const auto* f = json_check().get()) (*f)(bytes);
}

void set_project_walk(ProjectWalkHook hook) { walk().set(std::move(hook)); }

void project_walk(std::size_t index, const std::string& project, bool walked) {
  if (const auto* f = walk().get()) (*f)(index, project, walked);
}

}  // namespace zelk_indexing::test_hooks

#endif
