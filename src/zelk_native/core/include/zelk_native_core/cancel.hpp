// The runtime's shutdown token and the count of its live tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "zelk_common/cancel.hpp"

namespace zelk_native_core {

using zelk_common::CancellationToken;

// Counts live tasks. Once closed, waiters wake when the count reaches zero.
class TaskTracker {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::size_t count = 0;
    bool closed = false;
  };

 public:
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)) {}
    Registration& operator=(Registration&& o) noexcept {
      reset();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Registration() { reset(); }
    void reset();

   private:
    friend class TaskTracker;
    std::shared_ptr<State> state_;
  };

  TaskTracker() : state_(std::make_shared<State>()) {}

  [[nodiscard]] Registration track() const;
  void close() const;
  bool is_closed() const;
  std::size_t len() const;
  // Waits until the tracker is closed with no task left, at most `wait`.
  bool wait_for(std::chrono::nanoseconds wait) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk_native_core
