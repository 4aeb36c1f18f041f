// SharedSlot<T>: a shared pointer that threads load, swap and
// compare-and-swap as a whole.
//
// The lock is held only to copy or exchange the pointer itself (one
// reference-count change), never while a table is built or a value is
// destroyed: a replaced value is released after the lock is dropped, so a
// destructor that does real work (a provider wrapping a Python object) never
// runs under it.
//
// Not std::atomic<std::shared_ptr>: libc++ (the macOS toolchain) does not
// provide it, and libstdc++ 12 releases that type's internal lock with relaxed
// ordering after a load, which lets the load's read of the pointer race with
// the next writer on weakly ordered CPUs.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zelk_io {

template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> value = nullptr) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

  void store(std::shared_ptr<T> value) {
    std::shared_ptr<T> old = exchange(std::move(value));
  }

  // Answers the previous value.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_.swap(value);
    return value;
  }

  // Replaces the value with `desired` when it is still `expected` (the same
  // object); otherwise loads the current value into `expected`.
  bool compare_exchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> dropped;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(mu_);
    if (value_ == expected) {
      dropped = std::exchange(value_, std::move(desired));
      return true;
    }
    dropped = std::exchange(expected, value_);
    return false;
  }

  // Held across fork() by the forking thread, so the child never inherits
  // the lock taken by a thread that does not exist there, nor a pointer
  // caught half-swapped.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace zelk_io
