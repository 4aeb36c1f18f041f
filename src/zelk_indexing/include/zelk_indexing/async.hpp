// The small asynchronous pieces the indexer's tasks are built from: a
// first-decision-wins race, a wake signal that remembers one wake, and
// `until_cancelled` over the shared cancellation token.
//
// A cancelled operation is abandoned (zelk_common::Abandon): the race
// resolves at once and the operation's late result is dropped.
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

#include "zelk_common/abandon.hpp"
#include "zelk_common/cancel.hpp"
#include "zelk_common/hand_back.hpp"

namespace zelk_indexing {

using zelk_common::CancellationToken;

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

// What one coroutine waits on for news from other threads, with a bound: a
// ring ends the wait (a ring while nobody waits is kept, and ends the next
// wait at once), and so does the bound. Ringing allocates nothing and never
// fails (the wait hands itself back through a zelk_common::HandBack made
// before it parks), so a ring from a thread out of memory is not lost.
class Doorbell : public std::enable_shared_from_this<Doorbell> {
 public:
  using Back = zelk_common::HandBack<bool>;

  // From any thread.
  void ring() noexcept {
    std::shared_ptr<Back> w;
    {
      std::lock_guard lock(mu_);
      if (!waiter_) {
        rung_ = true;
        return;
      }
      w = std::move(waiter_);
    }
    w->deliver(true);
  }

  // Ends at a ring or once `bound` has passed, whichever comes first.
  asio::awaitable<void> wait(std::chrono::nanoseconds bound) {
    {
      std::lock_guard lock(mu_);
      if (std::exchange(rung_, false)) co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto back = Back::make(ex);
    auto self = shared_from_this();
    asio::steady_timer timer(ex);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(bound));
    timer.async_wait([self, back](const asio::error_code& ec) {
      if (ec != asio::error::operation_aborted) self->expire(back);
    });
    // Named, and handed on as an xvalue: GCC 12 destroys a temporary of a
    // co_await's full-expression twice.
    auto start = [self, back](Back&) noexcept { self->park(back); };
    co_await back->wait(std::move(start));
    timer.cancel();
  }

 private:
  // The wait is parked: a ring or the bound may end it from now on.
  void park(const std::shared_ptr<Back>& back) noexcept {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      now = std::exchange(rung_, false) || expired_ == back;
      expired_.reset();
      if (!now) waiter_ = back;
    }
    if (now) back->deliver(true);
  }
  void expire(const std::shared_ptr<Back>& back) noexcept {
    {
      std::lock_guard lock(mu_);
      if (waiter_ != back) {
        // Not parked yet (or already ended by a ring, when this is moot).
        expired_ = back;
        return;
      }
      waiter_.reset();
    }
    back->deliver(false);
  }

  std::mutex mu_;
  bool rung_ = false;
  std::shared_ptr<Back> waiter_;
  std::shared_ptr<Back> expired_;
};

namespace detail {
// How a raced operation ended: its value, its exception, or neither (the
// token was cancelled first).
template <class T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<void> deliver_into(asio::awaitable<T> op, std::shared_ptr<Race<Settled<T>>> race) {
  auto value = co_await std::move(op);
  race->decide(Settled<T>{std::move(value), nullptr});
}

inline asio::awaitable<void> deliver_void(asio::awaitable<void> op, std::shared_ptr<Race<Settled<bool>>> race) {
  co_await std::move(op);
  race->decide(Settled<bool>{true, nullptr});
}

template <class R, class Body>
asio::awaitable<std::optional<R>> race_with_token(CancellationToken token, Body make_body) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto race = std::make_shared<Race<Settled<R>>>();
  auto abandon = zelk_common::Abandon::on(strand);
  // An exception of the operation is its outcome; one thrown after the race
  // was decided (the abandonment itself) finds the race closed. The handler
  // keeps the signal alive as long as the operation is bound to its slot.
  asio::co_spawn(strand, make_body(race),
                 asio::bind_cancellation_slot(abandon->slot(), [race, abandon](std::exception_ptr e) {
                   if (e) race->decide(Settled<R>{std::nullopt, e});
                 }));
  auto registration = token.on_cancel([race, abandon] {
    race->decide(Settled<R>{});
    (*abandon)();
  });
  auto result = co_await race->wait();
  registration.reset();
  if (result.error) std::rethrow_exception(result.error);
  co_return std::move(result.value);
}
}  // namespace detail

// Runs `op` unless the token is cancelled: its value, or none when the
// cancellation came first (an already cancelled token never starts it). An
// exception of `op` reaches the caller; it is never taken for a cancellation.
template <class T>
asio::awaitable<std::optional<T>> until_cancelled(CancellationToken token, asio::awaitable<T> op) {
  auto make_body = [&op](std::shared_ptr<Race<detail::Settled<T>>> race) {
    return detail::deliver_into<T>(std::move(op), std::move(race));
  };
  co_return co_await detail::race_with_token<T>(std::move(token), make_body);
}

// The same for an operation without a value: true when it ran to its end.
inline asio::awaitable<bool> until_cancelled_void(CancellationToken token, asio::awaitable<void> op) {
  auto make_body = [&op](std::shared_ptr<Race<detail::Settled<bool>>> race) {
    return detail::deliver_void(std::move(op), std::move(race));
  };
  auto r = co_await detail::race_with_token<bool>(std::move(token), make_body);
  co_return r.has_value();
}

}  // namespace zelk_indexing
