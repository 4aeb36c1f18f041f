// Work shared between callers: one call takes it on, and the calls that come
// for the same answer meanwhile wait for it instead of doing it again (a key
// fetch, a binding decision, a credential refresh, a token fetch, a client
// build). The rule that keeps those waits from hanging is written beside the
// stop point (interrupted.hpp); these are its two pieces.
//
// Work that a thread does itself and others wait for on a condition variable
// records its owner (`WorkOwner`): a waiter asks it before each wait, and on
// the owner's own thread (a signal handler run at one of the work's stop
// points calling back in) it does not wait. It does the work itself when
// that is safe and has no effect beyond its answer, and otherwise ends with
// `refuse_wait_on_own_work()`.
//
// Work that coroutines wait for runs as a task of its own on the runtime's
// executor, never on the executor of the caller that started it (a blocking
// call's own driver, which stands still while that thread runs a handler),
// and hands its answer to every waiter through a `SharedOutcome`: each is
// resumed through its own executor, and none needs another's to run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "zelk_common/hand_back.hpp"
#include "zelk_common/interrupted.hpp"

namespace zelk {

// The thread that does a piece of shared work, for its waiters to ask.
class WorkOwner {
 public:
  // The calling thread takes the work on.
  void claim() noexcept { id_.store(std::this_thread::get_id(), std::memory_order_release); }
  // Nobody's thread does it any more (it ended, or went on elsewhere).
  void clear() noexcept { id_.store(std::thread::id(), std::memory_order_release); }
  // Whether the calling thread owns the work: a wait for it here would wait
  // for the waiter's own thread, which cannot move meanwhile.
  bool on_this_thread() const noexcept { return id_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

 private:
  std::atomic<std::thread::id> id_{};
};

// What a call that would wait for work its own thread owns does instead:
// it ends, as one told to stop does (from here on `stopped()` and
// `stop_requested()` answer true for the rest of the call, so nothing it had
// under way is kept or handed to others as an answer), and the process's
// refusal makes the refusal what the call raises (the Python layer: the
// "nested" RuntimeError of a blocking call made inside another one on the
// same thread). A call already told to stop stays as it was.
void refuse_wait_on_own_work() noexcept;

// Records the refusal in the calling thread's call; null: none.
using OwnWorkRefusal = void (*)() noexcept;
// Sets the process's refusal; answers the one it replaces.
OwnWorkRefusal set_own_work_refusal(OwnWorkRefusal refusal) noexcept;

// How a wait for shared work ended.
enum class SharedWait {
  Done,     // done() holds
  Stopped,  // the waiting call was told to stop; the work goes on for others
  Refused,  // the work is this thread's own: refused, never waited on
};

// `wait_unless_stopped` for work that `owner` does. Bound: until `done()`,
// which the owner's own bound gives; each pass waits at most
// kStopPollInterval, and a wait on the owner's thread ends before its first.
template <class Lock, class Done>
SharedWait wait_for_shared_work(std::condition_variable& cv, Lock& lock, const WorkOwner& owner, Done done) {
  while (!done()) {
    if (owner.on_this_thread()) {
      refuse_wait_on_own_work();
      return SharedWait::Refused;
    }
    cv.wait_for(lock, kStopPollInterval);
    if (!done() && stop_requested_unlocked(lock) && !done()) return SharedWait::Stopped;
  }
  return SharedWait::Done;
}

}  // namespace zelk

namespace zelk_common {

// The answer of one piece of shared work, for any number of coroutines to
// await. Published once, from any thread; each waiter is resumed through its
// own executor, so the publisher needs none of theirs to run. Owned by a
// shared_ptr (each waiter keeps it alive).
//
// A waiter is not cancellable: it keeps its place until the answer comes, so
// the work's own bound (its time-outs) bounds every wait. Whoever runs the
// work publishes on every path out of it, a failure included.
template <class T>
class SharedOutcome : public std::enable_shared_from_this<SharedOutcome<T>> {
  using Value = std::shared_ptr<const T>;
  using Back = HandBack<Value>;

 public:
  static std::shared_ptr<SharedOutcome> make() { return std::make_shared<SharedOutcome>(); }

  SharedOutcome() = default;
  SharedOutcome(const SharedOutcome&) = delete;
  SharedOutcome& operator=(const SharedOutcome&) = delete;
  ~SharedOutcome() {
    while (head_ != nullptr) delete std::exchange(head_, head_->next);
  }

  // Parks the calling coroutine until the answer is published (not at all
  // when it is already) and answers a copy of it.
  asio::awaitable<T> wait() {
    auto self = this->shared_from_this();
    if (Value v = published_value()) co_return *v;
    // Made before the wait, where a failure is an ordinary exception:
    // queueing and waking then allocate nothing.
    auto back = Back::make(co_await asio::this_coro::executor);
    auto node = std::make_unique<Node>(back);
    auto queue = [this, &node](Back& b) noexcept {
      std::unique_lock lock(mu_);
      if (value_) {
        Value v = value_;
        lock.unlock();
        b.deliver(std::move(v));
        return;
      }
      Node* n = node.release();
      n->next = head_;
      head_ = n;
    };
    Value v = co_await back->wait(std::move(queue));
    co_return *v;
  }

  // Hands `value` to every waiter, present and future; only the first call
  // counts.
  void publish(T value) {
    // Made before anything changes: a failure here leaves the waiters
    // waiting for the next publish.
    auto v = std::make_shared<const T>(std::move(value));
    Node* list = nullptr;
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = v;
      list = std::exchange(head_, nullptr);
    }
    while (list != nullptr) {
      std::unique_ptr<Node> n(std::exchange(list, list->next));
      n->back->deliver(v);
    }
  }

  bool published() const { return published_value() != nullptr; }

 private:
  struct Node {
    explicit Node(std::shared_ptr<Back> b) noexcept : back(std::move(b)) {}
    std::shared_ptr<Back> back;
    Node* next = nullptr;
  };

  Value published_value() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  mutable std::mutex mu_;
  Value value_;
  Node* head_ = nullptr;  // waiters, each queued once
};

}  // namespace zelk_common
