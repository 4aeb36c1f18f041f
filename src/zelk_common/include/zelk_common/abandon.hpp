// Stops a detached coroutine at its next step. Asio has no task abort: an
// operation that lost a race is signalled a terminal cancellation on its own
// strand and runs on until its next step, keeping alive (by shared
// ownership) what it touches. Safe from any thread, a destructor included:
// the signal's hand-off to the strand is made with the Abandon, so that
// signalling allocates nothing. Only the first call signals.
#pragma once

#include <atomic>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include "zelk_common/hand_back.hpp"

namespace zelk_common {

class Abandon {
  struct Emit final : PreparedPost {
    explicit Emit(asio::any_io_executor strand) : PreparedPost(std::move(strand)) {}
    void run() override {
      if (auto owner = abandon.lock()) owner->signal_.emit(asio::cancellation_type::terminal);
    }
    std::weak_ptr<Abandon> abandon;
  };

 public:
  // Bind the operation to this slot when spawning it on the strand.
  asio::cancellation_slot slot() { return signal_.slot(); }

  void operator()() noexcept {
    if (done_.exchange(true)) return;
    emit_->start();
  }

  template <class Strand>
  static std::shared_ptr<Abandon> on(Strand strand) {
    auto a = std::make_shared<Abandon>();
    a->emit_ = std::make_shared<Emit>(asio::any_io_executor(std::move(strand)));
    a->emit_->abandon = a;
    return a;
  }

 private:
  std::shared_ptr<Emit> emit_;
  asio::cancellation_signal signal_;
  std::atomic<bool> done_{false};
};

}  // namespace zelk_common
