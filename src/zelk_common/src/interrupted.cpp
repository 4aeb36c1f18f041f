/*
 * Keeps the process's interrupt check and stop check as atomic function pointers, each swapped in
 * by its setter, which answers the old one. With no check set, every query answers false. The
 * sleep is cut into slices so that a stop is seen between them.
 */
#include "zelk_common/interrupted.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>

namespace zelk {
namespace {
std::atomic<InterruptCheck> g_check{nullptr};
std::atomic<StopCheck> g_stop{nullptr};
}  // namespace

InterruptCheck set_interrupt_check(InterruptCheck check) noexcept {
  return g_check.exchange(check, std::memory_order_acq_rel);
}

bool interrupted_call_must_end() noexcept {
  const InterruptCheck check = g_check.load(std::memory_order_acquire);
  return check != nullptr && check();
}

StopCheck set_stop_check(StopCheck check) noexcept { return g_stop.exchange(check, std::memory_order_acq_rel); }

bool stop_requested() noexcept {
  const StopCheck check = g_stop.load(std::memory_order_acquire);
  // stop_requested passes true to the check and stopped passes false; the check alone decides what
  // each means.
  return check != nullptr && check(true);
}

bool stopped() noexcept {
  const StopCheck check = g_stop.load(std::memory_order_acquire);
  return check != nullptr && check(false);
}

bool sleep_unless_stopped(std::chrono::nanoseconds d) noexcept {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + d;
  for (;;) {
    if (stop_requested()) return false;
    const auto left = end - clock::now();
    if (left <= clock::duration::zero()) return true;
    // Each slice is at most kStopPollInterval, so a stop waits at most one slice to be seen.
    const auto slice = std::min<std::chrono::nanoseconds>(left, kStopPollInterval);
    timespec ts{static_cast<time_t>(slice.count() / 1'000'000'000),
                static_cast<long>(slice.count() % 1'000'000'000)};
    // A signal that wakes nanosleep early ends the sleep only when the interrupt check demands it.
    // Otherwise the loop works out the time left and sleeps again.
    if (::nanosleep(&ts, nullptr) != 0 && errno == EINTR && interrupted_call_must_end()) return false;
  }
}

}  // namespace zelk
