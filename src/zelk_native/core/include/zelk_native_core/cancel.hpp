// A cancellation token shared by clones: cancelling any clone cancels all.
// Callbacks registered before the cancel run once, on the cancelling thread,
// outside the token's lock; a callback registered after it runs at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zelk_native_core {

class CancellationToken {
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
  };

 public:
  // Removes its callback when destroyed unless it already ran.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept {
      reset();
      state_ = std::move(o.state_);
      id_ = o.id_;
      return *this;
    }
    ~Registration() { reset(); }
    void reset();

   private:
    friend class CancellationToken;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel();
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

 private:
  std::shared_ptr<State> state_;
};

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
