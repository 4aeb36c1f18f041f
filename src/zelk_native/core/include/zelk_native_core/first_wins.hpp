// Races between an operation and whatever may end it early (a timer, a
// shutdown, a cancellation from Python), decided by one compare-and-swap per
// race. The losing branch is never waited for: an operation that loses is
// signalled to stop at its next step and runs on detached, keeping alive what
// it holds; its late result is discarded. (Asio's `||` and parallel_group wait
// for the loser, which a blocking-pool call cannot honour.)
#pragma once

#include <thread>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio.hpp>
#include <fmt/format.h>

#include "zelk_common/abandon.hpp"
#include "zelk_common/descriptors.hpp"
#include "zelk_common/hand_back.hpp"
#include "zelk_native_core/cancel.hpp"
#include "zelk_native_core/py_error.hpp"
#include "zelk_native_core/signal_poll.hpp"

namespace zelk_native_core {

// Holds the winner of one race. `decide` is called by every contender; only
// the first one's value is kept. `wait` resumes the awaiting coroutine on its
// own executor once a value is there, through a hand-back made before it
// parks, so that a decision (from a timer, a cancellation, a destructor)
// allocates nothing.
template <class T>
class OneShot {
  using Back = zelk_common::HandBack<bool>;

 public:
  bool decide(Outcome<T> value) {
    bool expected = false;
    if (!decided_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    std::shared_ptr<Back> waiter;
    {
      std::lock_guard lock(mu_);
      value_.emplace(std::move(value));
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->deliver(true);
    return true;
  }

  bool decided() const { return decided_.load(std::memory_order_acquire); }

  // A waiter that is itself abandoned (its coroutine cancelled) ends the race
  // at once with an error, so that it goes on to abandon the contenders it
  // started (a transfer in flight is dropped then, not left to finish).
  asio::awaitable<Outcome<T>> wait() {
    auto back = Back::make(co_await asio::this_coro::executor);
    auto park = [this](Back& b) noexcept {
      auto slot = b.cancellation_slot();
      if (slot.is_connected()) {
        // Asio clears the slot on the waiter's executor, where it is also
        // emitted, before the waiter resumes: the two never overlap. Should
        // there be no memory for the handler, the waiter still gets the
        // race's value; it only cannot end it early.
        try {
          slot.assign([this](asio::cancellation_type) {
            decide(Outcome<T>(zelk::unexpected(runtime_error("abandoned"))));
          });
        } catch (...) {
        }
      }
      std::unique_lock lock(mu_);
      if (value_) {
        lock.unlock();
        b.deliver(true);
      } else {
        waiter_ = std::static_pointer_cast<Back>(b.shared_from_this());
      }
    };
    co_await back->wait(std::move(park));
    std::lock_guard lock(mu_);
    co_return std::move(*value_);
  }

 private:
  std::atomic<bool> decided_{false};
  std::mutex mu_;
  std::optional<Outcome<T>> value_;
  std::shared_ptr<Back> waiter_;
};

using zelk_common::Abandon;

inline PyErr exception_to_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& ex) {
    // No descriptor for what the operation needed of the runtime (a timer's
    // reactor, a wake-up descriptor): the OSError of the limit reached.
    const int err = ex.code().value();
    const std::error_category& category = ex.code().category();
    if ((category == asio::error::get_system_category() || category == std::system_category() ||
         category == std::generic_category()) &&
        zelk::out_of_descriptors(err)) {
      return PyErr{PyExc::OSError, zelk::descriptor_error_text(err), nullptr, err};
    }
    return runtime_error(ex.what());
  } catch (const std::exception& ex) {
    return runtime_error(ex.what());
  } catch (...) {
    return runtime_error("unknown failure");
  }
}

// Awaits `op` and hands its output to `sink` (a coroutine taking its
// arguments by value, so they live in its frame).
template <class T, class Sink>
asio::awaitable<void> await_into(asio::awaitable<T> op, std::shared_ptr<Sink> sink) {
  // The operation's frame ends with this statement, before the sink runs.
  auto value = co_await std::move(op);
  try {
    (*sink)(std::move(value));
  } catch (abi::__forced_unwind&) {
    // The interpreter ends a thread that waits for its lock while it
    // finalises. That unwind must not cross this coroutine frame (the
    // coroutine would swallow it and the process would abort); the process
    // is ending, so this thread just stops here.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

// Spawns `op` on a strand of `ex`; `deliver` receives its outcome once, unless
// the operation was abandoned first (then nothing is delivered).
template <class T, class Executor, class Deliver>
std::shared_ptr<Abandon> spawn_abandonable(Executor ex, asio::awaitable<Outcome<T>> op,
                                           Deliver deliver) {
  auto strand = asio::make_strand(ex);
  auto abandon = Abandon::on(strand);
  auto sink = std::make_shared<Deliver>(std::move(deliver));
  asio::co_spawn(strand, await_into<Outcome<T>>(std::move(op), sink),
                 asio::bind_cancellation_slot(abandon->slot(), [sink, abandon](std::exception_ptr e) {
                   if (e) (*sink)(Outcome<T>(zelk::unexpected(exception_to_error(e))));
                 }));
  return abandon;
}

// Abandons a spawned contender when the frame that raced it ends, whichever
// way it ends: a return, an exception (asio throws at a co_await of a
// coroutine whose cancellation is already recorded, before the race is ever
// awaited), or the frame destroyed without being resumed.
class AbandonOnExit {
 public:
  explicit AbandonOnExit(std::shared_ptr<Abandon> abandon) : abandon_(std::move(abandon)) {}
  ~AbandonOnExit() { (*abandon_)(); }
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;

 private:
  std::shared_ptr<Abandon> abandon_;
};

inline PyErr shutting_down_error() { return runtime_error(kShuttingDown); }

// Tracks `op` from its first step and fails it with "shutting down" once
// `token` is cancelled, whichever comes first.
template <class T>
asio::awaitable<Outcome<T>> run_cancellable(CancellationToken token, TaskTracker tracker,
                                            asio::awaitable<Outcome<T>> op) {
  auto registration = tracker.track();
  if (token.is_cancelled()) {
    registration.reset();
    co_return zelk::unexpected(shutting_down_error());
  }
  auto shot = std::make_shared<OneShot<T>>();
  auto ex = co_await asio::this_coro::executor;
  AbandonOnExit contender(spawn_abandonable<T>(
      ex, std::move(op), [shot](Outcome<T> r) { shot->decide(std::move(r)); }));
  auto on_cancel = token.on_cancel(
      [shot] { shot->decide(Outcome<T>(zelk::unexpected(shutting_down_error()))); });
  co_return co_await shot->wait();
}

// The duration of a timeout in seconds: zero up to below 2^64 (negative zero
// counts as zero); anything else is refused.
std::optional<std::chrono::nanoseconds> timeout_duration(double seconds);

PyErr timeout_error(std::string_view short_op, std::string_view url, double seconds);

// Runs `op` against a timer started when this coroutine first runs; the
// operation is started before the timer.
template <class T>
asio::awaitable<Outcome<T>> with_timeout(asio::awaitable<Outcome<T>> op,
                                         std::optional<double> timeout, std::string short_op,
                                         std::string url) {
  if (!timeout) co_return co_await std::move(op);
  auto duration = timeout_duration(*timeout);
  if (!duration) {
    co_return zelk::unexpected(value_error(
        fmt::format("timeout must be a number of seconds from 0 to below 2^64, got {}", *timeout)));
  }
  auto shot = std::make_shared<OneShot<T>>();
  auto ex = co_await asio::this_coro::executor;
  AbandonOnExit contender(spawn_abandonable<T>(
      ex, std::move(op), [shot](Outcome<T> r) { shot->decide(std::move(r)); }));
  // Its destructor cancels the wait on every way out of the frame.
  asio::steady_timer timer(ex);
  // The timer's range is bounded; a deadline beyond it becomes one far away.
  auto room = asio::steady_timer::time_point::max() - asio::steady_timer::clock_type::now();
  auto wait = std::chrono::duration_cast<asio::steady_timer::duration>(*duration);
  if (*duration > room / 2) wait = std::chrono::duration_cast<asio::steady_timer::duration>(room / 2);
  timer.expires_after(wait);
  auto err = timeout_error(short_op, url, *timeout);
  timer.async_wait([shot, err](const asio::error_code& ec) mutable {
    if (!ec) shot->decide(Outcome<T>(zelk::unexpected(std::move(err))));
  });
  co_return co_await shot->wait();
}

// Runs `op` on `ex` and parks the calling thread until it ends. Marks the
// thread as inside a blocking call for the duration. Never call it on a
// thread of `ex`'s pool. With a `poll`, the wait wakes every
// kSignalPollInterval to call it; an exception it answers abandons `op` and
// is the outcome.
template <class T, class Executor>
Outcome<T> block_on_executor(Executor ex, asio::awaitable<T> op, SignalPoll poll = nullptr);

}  // namespace zelk_native_core

#include "zelk_native_core/block_on_impl.hpp"
