// A cancellation token shared by clones: cancelling any clone cancels all.
// Callbacks registered before the cancel run once, on the cancelling thread,
// outside the token's lock; a callback registered after it runs at once.
//
// The runtime's shutdown and the indexer's drive tasks both use it; it sits
// here, below both, so that there is one token and one set of rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zelk_common {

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

  // Cancelling is an act on the shared state, so a const handle may do it.
  void cancel() const;
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  // A token cancelled with this one, and also on its own. The child holds
  // the link; the parent only holds a weak reference to the child's state.
  CancellationToken child() const;

 private:
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<Registration> parent_link_;
};

}  // namespace zelk_common
