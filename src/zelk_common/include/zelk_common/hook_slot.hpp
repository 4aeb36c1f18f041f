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

 private:
  std::atomic<const F*> current_{nullptr};
  std::mutex mu_;
  std::vector<std::unique_ptr<F>> kept_;
};

}  // namespace zelk
