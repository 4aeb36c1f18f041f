/*
 * Keeps objects from ever being freed: bury() pushes each pointer onto a lock-free list that
 * nothing pops.
 */
#include "zelk_native_core/graveyard.hpp"

#include <atomic>

namespace zelk_native_core {

namespace {
struct Grave {
  Grave* next;
  void* object;
};
std::atomic<Grave*> g_graves{nullptr};
}  // namespace

void bury(void* object) {
  auto* grave = new Grave{g_graves.load(std::memory_order_relaxed), object};
  // A failed exchange loads the current head into grave->next, so the retry links onto the newest
  // head.
  while (!g_graves.compare_exchange_weak(grave->next, grave, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
}

}  // namespace zelk_native_core
