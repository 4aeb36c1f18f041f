/*
 * Keeps the process's refusal as an atomic pointer. While none is set, refuse_wait_on_own_work
 * does nothing.
 */
#include "zelk_common/shared_work.hpp"

namespace zelk {
namespace {
std::atomic<OwnWorkRefusal> g_refusal{nullptr};
}  // namespace

OwnWorkRefusal set_own_work_refusal(OwnWorkRefusal refusal) noexcept {
  return g_refusal.exchange(refusal, std::memory_order_acq_rel);
}

void refuse_wait_on_own_work() noexcept {
  if (const OwnWorkRefusal refusal = g_refusal.load(std::memory_order_acquire)) refusal();
}

}  // namespace zelk
