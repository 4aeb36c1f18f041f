// Where state inherited across fork(), or replaced while other threads may
// still reach it, goes instead of being destroyed. The list is lock-free so a
// forked child can add to it whatever locks the parent's threads held; its
// objects stay reachable, so leak checkers do not count them.
#pragma once

#include <utility>

namespace zelk_native_core {

void bury(void* object);

template <class T>
T* set_aside(T&& value) {
  auto* kept = new std::decay_t<T>(std::forward<T>(value));
  bury(kept);
  return kept;
}

}  // namespace zelk_native_core
