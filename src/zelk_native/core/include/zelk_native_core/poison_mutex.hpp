// A mutex that remembers an operation that failed while holding it: a guard
// released during exception unwinding marks the mutex poisoned for good.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace zelk_native_core {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(&m), unwinding_(std::uncaught_exceptions()) {
      m_->mu_.lock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding_) m_->poisoned_.store(true, std::memory_order_relaxed);
      m_->mu_.unlock();
    }
    bool poisoned() const { return m_->poisoned_.load(std::memory_order_relaxed); }

   private:
    PoisonMutex* m_;
    int unwinding_;
  };

  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void poison() { poisoned_.store(true, std::memory_order_relaxed); }

  // For the fork handlers only: they hold the raw lock across fork().
  std::mutex& raw() { return mu_; }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace zelk_native_core
