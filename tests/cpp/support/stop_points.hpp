// Stop checks for tests of long work (zelk::set_stop_check), each put back
// when its holder goes. The Python layer's check runs signal handlers; these
// stand for a handler that raised, for a handler that calls back in, and for
// the refusal of a call that would wait for its own thread's work.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "zelk_common/interrupted.hpp"
#include "zelk_common/shared_work.hpp"

namespace zelk::testing {

// Long work on any thread is told to stop from the `n`th stop point on, and
// from then on for good (as after a handler raised).
class StopAfter {
 public:
  explicit StopAfter(int n) {
    left_ = n;
    stopped_ = false;
    asked_ = 0;
    previous_ = set_stop_check(&check);
  }
  ~StopAfter() { set_stop_check(previous_); }
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;

  // The stop points asked so far.
  static int asked() { return asked_.load(); }

 private:
  static bool check(bool may_poll) noexcept {
    if (stopped_.load()) return true;
    if (!may_poll) return false;
    asked_.fetch_add(1);
    if (left_.fetch_sub(1) <= 1) stopped_ = true;
    return stopped_.load();
  }
  static inline std::atomic<int> left_{0};
  static inline std::atomic<bool> stopped_{false};
  static inline std::atomic<int> asked_{0};
  StopCheck previous_ = nullptr;
};

// One thread's stop: a thread that adopts a flag (`Adopt`) is told to stop
// once the test raises it. The flag counts the stop points that thread
// asked, so a test knows when the thread waits in a loop that asks.
//
// A flag stands for one call's scope: a call made by a handler adopts a flag
// of its own, as a call of the module opens a scope of its own.
struct StopFlag {
  std::atomic<bool> raised{false};
  std::atomic<int> asked{0};
  std::atomic<bool> seen{false};  // a stop point found it raised
  // The call would have waited for work its own thread owns, and ended.
  std::atomic<bool> refused{false};
  // Run once at the next stop point that may poll, on the adopting thread:
  // a signal handler that the poll runs. Set before the thread adopts the
  // flag, or through `arm`.
  std::function<void()> handler;
  std::atomic<bool> armed{false};
  void arm(std::function<void()> h) {
    handler = std::move(h);
    armed = true;
  }
};

class ThreadStops {
 public:
  ThreadStops() {
    previous_ = set_stop_check(&check);
    previous_refusal_ = set_own_work_refusal(&refuse);
  }
  ~ThreadStops() {
    set_own_work_refusal(previous_refusal_);
    set_stop_check(previous_);
  }
  ThreadStops(const ThreadStops&) = delete;
  ThreadStops& operator=(const ThreadStops&) = delete;

  // While alive on a thread, that thread's stop points ask `flag`.
  class Adopt {
   public:
    explicit Adopt(StopFlag& flag) : previous_(t_flag) { t_flag = &flag; }
    ~Adopt() { t_flag = previous_; }
    Adopt(const Adopt&) = delete;
    Adopt& operator=(const Adopt&) = delete;

   private:
    StopFlag* previous_;
  };

 private:
  static bool check(bool may_poll) noexcept {
    StopFlag* flag = t_flag;
    if (flag == nullptr) return false;
    if (!may_poll) return flag->seen.load();
    flag->asked.fetch_add(1);
    if (!flag->seen.load() && flag->armed.exchange(false)) std::exchange(flag->handler, nullptr)();
    if (flag->raised.load()) flag->seen = true;
    return flag->seen.load();
  }
  // As the Python layer's: the call ends as one told to stop, unless it was
  // told already.
  static void refuse() noexcept {
    StopFlag* flag = t_flag;
    if (flag == nullptr || flag->seen.load()) return;
    flag->refused = true;
    flag->seen = true;
  }
  static inline thread_local StopFlag* t_flag = nullptr;
  StopCheck previous_ = nullptr;
  OwnWorkRefusal previous_refusal_ = nullptr;
};

}  // namespace zelk::testing
