// The small asynchronous pieces the indexer's tasks are built from: a
// cancellation token with children, a first-decision-wins race, a wake
// signal that remembers one wake, and `until_cancelled`.
//
// Asio has no task abort. A cancelled operation is abandoned instead: the
// race resolves at once, the operation gets a terminal cancellation signal
// on its own strand and runs on detached until its next step, keeping alive
// (by shared ownership) everything it touches. Its late result is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zelk_indexing {

class CancelToken {
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
  };

 public:
  // Removes its callback when dropped, unless it already ran.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept {
      reset();
      state_ = std::move(o.state_);
      id_ = o.id_;
      return *this;
    }
    ~Registration() { reset(); }
    void reset() {
      if (auto s = state_.lock()) {
        std::lock_guard lock(s->mu);
        s->callbacks.erase(id_);
      }
      state_.reset();
    }

   private:
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  CancelToken() : state_(std::make_shared<State>()) {}

  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  // Runs every callback once, on this thread, outside the lock.
  void cancel() const {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(state_->mu);
      if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
      run.swap(state_->callbacks);
    }
    for (auto& [id, fn] : run) fn();
  }

  // A callback registered after the cancel runs at once.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->cancelled.load(std::memory_order_acquire)) {
        const auto id = state_->next++;
        state_->callbacks.emplace(id, std::move(fn));
        return Registration(state_, id);
      }
    }
    fn();
    return {};
  }

  // A token cancelled with this one (and on its own). The link is dropped
  // with the child's state.
  CancelToken child() const {
    CancelToken c;
    auto link = std::make_shared<Registration>();
    std::weak_ptr<State> weak = c.state_;
    *link = on_cancel([weak] {
      if (auto s = weak.lock()) CancelToken(std::move(s)).cancel();
    });
    c.parent_link_ = std::move(link);
    return c;
  }

 private:
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<Registration> parent_link_;
};

// Holds the first value decided; `wait` resumes the awaiting coroutine on
// its own executor once there is one.
template <class T>
class Race {
 public:
  bool decide(T value) {
    std::function<void()> resume;
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(value));
      resume = std::move(resume_);
    }
    if (resume) resume();
    return true;
  }
  bool decided() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }
  asio::awaitable<T> wait() {
    auto initiate = [this](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      auto ex = asio::get_associated_executor(*h);
      std::function<void()> resume = [h, ex] { asio::post(ex, [h] { (*h)(); }); };
      std::unique_lock lock(mu_);
      if (value_) {
        lock.unlock();
        resume();
      } else {
        resume_ = std::move(resume);
      }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
    std::lock_guard lock(mu_);
    co_return *value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
  std::function<void()> resume_;
};

// Wakes one waiter; a wake given while nobody waits is remembered (one at
// most) and ends the next wait at once.
class Waker {
 public:
  void wake() {
    std::function<void()> w;
    {
      std::lock_guard lock(mu_);
      if (!waiter_) {
        pending_ = true;
        return;
      }
      w = std::move(waiter_);
      waiter_ = nullptr;
    }
    w();
  }
  // True when a remembered wake was taken (then `w` is not kept).
  bool arm(std::function<void()> w) {
    std::lock_guard lock(mu_);
    if (pending_) {
      pending_ = false;
      return true;
    }
    waiter_ = std::move(w);
    return false;
  }
  void disarm() {
    std::lock_guard lock(mu_);
    waiter_ = nullptr;
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::function<void()> waiter_;
};

namespace detail {
template <class T>
asio::awaitable<void> deliver_into(asio::awaitable<T> op, std::shared_ptr<Race<std::optional<T>>> race) {
  auto value = co_await std::move(op);
  race->decide(std::optional<T>(std::move(value)));
}

inline asio::awaitable<void> deliver_void(asio::awaitable<void> op, std::shared_ptr<Race<std::optional<bool>>> race) {
  co_await std::move(op);
  race->decide(std::optional<bool>(true));
}

struct Abandon {
  asio::cancellation_signal signal;
};

template <class R, class Spawn>
asio::awaitable<std::optional<R>> race_with_token(CancelToken token, Spawn spawn) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto race = std::make_shared<Race<std::optional<R>>>();
  auto abandon = std::make_shared<Abandon>();
  spawn(strand, race, abandon);
  auto registration = token.on_cancel([race, abandon, strand] {
    race->decide(std::nullopt);
    asio::post(strand, [abandon] { abandon->signal.emit(asio::cancellation_type::terminal); });
  });
  auto result = co_await race->wait();
  registration.reset();
  co_return result;
}
}  // namespace detail

// Runs `op` unless the token is cancelled: its value, or none when the
// cancellation came first (an already cancelled token never starts it).
template <class T>
asio::awaitable<std::optional<T>> until_cancelled(CancelToken token, asio::awaitable<T> op) {
  auto spawn = [&op](auto strand, std::shared_ptr<Race<std::optional<T>>> race,
                     std::shared_ptr<detail::Abandon> abandon) {
    auto body = detail::deliver_into<T>(std::move(op), race);
    auto done = [race, abandon](std::exception_ptr e) {
      if (e) race->decide(std::nullopt);
    };
    asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(abandon->signal.slot(), std::move(done)));
  };
  co_return co_await detail::race_with_token<T>(std::move(token), spawn);
}

// The same for an operation without a value: true when it ran to its end.
inline asio::awaitable<bool> until_cancelled_void(CancelToken token, asio::awaitable<void> op) {
  auto spawn = [&op](auto strand, std::shared_ptr<Race<std::optional<bool>>> race,
                     std::shared_ptr<detail::Abandon> abandon) {
    auto body = detail::deliver_void(std::move(op), race);
    auto done = [race, abandon](std::exception_ptr e) {
      if (e) race->decide(std::nullopt);
    };
    asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(abandon->signal.slot(), std::move(done)));
  };
  auto r = co_await detail::race_with_token<bool>(std::move(token), spawn);
  co_return r.has_value();
}

}  // namespace zelk_indexing
