// Stops a detached coroutine at its next step. Asio has no task abort: an
// operation that lost a race is signalled a terminal cancellation on its own
// strand and runs on until its next step, keeping alive (by shared
// ownership) what it touches. Safe from any thread; only the first call
// signals.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

namespace zelk_common {

class Abandon {
 public:
  template <class Strand>
  explicit Abandon(Strand strand) : post_([strand](std::function<void()> f) { asio::post(strand, std::move(f)); }) {}

  // Bind the operation to this slot when spawning it on the strand.
  asio::cancellation_slot slot() { return signal_.slot(); }

  void operator()() {
    if (done_.exchange(true)) return;
    auto self = self_.lock();
    if (!self) return;
    post_([self] { self->signal_.emit(asio::cancellation_type::terminal); });
  }

  template <class Strand>
  static std::shared_ptr<Abandon> on(Strand strand) {
    auto a = std::make_shared<Abandon>(strand);
    a->self_ = a;
    return a;
  }

 private:
  std::function<void(std::function<void()>)> post_;
  asio::cancellation_signal signal_;
  std::atomic<bool> done_{false};
  std::weak_ptr<Abandon> self_;
};

}  // namespace zelk_common
