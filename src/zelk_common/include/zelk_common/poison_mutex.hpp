// A lock that remembers a writer which failed half-way through a change. A
// writer opens a change (`begin_change`) just before its first write; an
// exception that leaves the guard after that marks the lock poisoned for
// good, because the state behind it may be half changed. A writer that fails
// before its first write (an allocation while preparing, say) leaves the
// state as it was: its error goes to its caller and the lock stays usable.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace zelk {

template <class Mutex = std::mutex>
class PoisonMutex {
 public:
  // Exclusive holder of the lock.
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(&m), unwinding_(std::uncaught_exceptions()) { m_->mu_.lock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (changing_ && std::uncaught_exceptions() > unwinding_) m_->poison();
      m_->mu_.unlock();
    }

    bool poisoned() const noexcept { return m_->poisoned(); }
    // From here on the guarded state may be half written until end_change().
    void begin_change() noexcept { changing_ = true; }
    // The state is whole again; a later failure leaves it as it is now.
    void end_change() noexcept { changing_ = false; }
    bool changing() const noexcept { return changing_; }

   private:
    PoisonMutex* m_;
    int unwinding_;
    bool changing_ = false;
  };

  Guard lock() { return Guard(*this); }
  // Readers of a reader-writer lock; they never poison.
  std::shared_lock<Mutex> lock_shared() const { return std::shared_lock<Mutex>(mu_); }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void poison() noexcept { poisoned_.store(true, std::memory_order_release); }

  // For the fork handlers only: they hold the raw lock across fork().
  Mutex& raw() { return mu_; }

 private:
  mutable Mutex mu_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace zelk
