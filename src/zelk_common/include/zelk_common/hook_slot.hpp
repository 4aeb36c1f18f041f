// One fault-injection hook of a test build: process-wide, none at first;
// setting one replaces the previous one, an empty function removes it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk {

template <class F>
class HookSlot {
 public:
  void set(F f) {
    const F* next = nullptr;
    if (f) {
      std::lock_guard lock(mu_);
      // A replaced hook is kept until the process ends: a caller may be
      // running it right now.
      next = kept_.emplace_back(std::make_unique<F>(std::move(f))).get();
    }
    current_.store(next, std::memory_order_release);
  }

  template <class... Args>
  void operator()(Args&&... args) const {
    if (const F* f = current_.load(std::memory_order_acquire)) (*f)(std::forward<Args>(args)...);
  }

  // A hook called on entering a section of a thread (`true`) and on leaving
  // it (`false`), which may change how that thread behaves in between (fail
  // its allocations). The hook found on entering is the one called on
  // leaving, so a `set` while a thread is inside (a test's tear-down racing
  // a pool thread) never leaves that thread with half of the pair.
  class Section {
   public:
    explicit Section(const HookSlot& slot) : hook_(slot.current_.load(std::memory_order_acquire)) {
      if (hook_) (*hook_)(true);
    }
    ~Section() {
      if (hook_) (*hook_)(false);
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    const F* hook_;
  };

 private:
  std::atomic<const F*> current_{nullptr};
  std::mutex mu_;
  std::vector<std::unique_ptr<F>> kept_;
};

}  // namespace zelk
