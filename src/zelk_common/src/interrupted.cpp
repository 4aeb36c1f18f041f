#include "zelk_common/interrupted.hpp"

#include <atomic>

namespace zelk {
namespace {
std::atomic<InterruptCheck> g_check{nullptr};
}  // namespace

InterruptCheck set_interrupt_check(InterruptCheck check) noexcept {
  return g_check.exchange(check, std::memory_order_acq_rel);
}

bool interrupted_call_must_end() noexcept {
  const InterruptCheck check = g_check.load(std::memory_order_acquire);
  return check != nullptr && check();
}

}  // namespace zelk
