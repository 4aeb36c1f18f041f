#include "zelk_common/per_process.hpp"

#include <pthread.h>

#include <vector>

namespace zelk::per_process_detail {

std::mutex& adoption_mutex() {
  static std::mutex* mu = [] {
    auto* m = new std::mutex;  // leaked: used until the process ends
    pthread_atfork([] { adoption_mutex().lock(); }, [] { adoption_mutex().unlock(); },
                   [] { adoption_mutex().unlock(); });
    return m;
  }();
  return *mu;
}

void keep_abandoned(const void* state) {
  // Under the adoption lock. Leaked with what it holds: every state here
  // belongs to a process that is gone from this one.
  static auto* kept = new std::vector<const void*>();
  kept->push_back(state);
}

namespace {
// Made while the program starts, single-threaded: a first use under way in
// another thread at a fork would leave the child waiting on it for ever.
[[maybe_unused]] std::mutex& made_at_start = adoption_mutex();
}  // namespace

}  // namespace zelk::per_process_detail
