#include "zelk_storage/service_call.hpp"

#include <algorithm>
#include <cstdlib>

namespace zelk_storage::service_call {

Limits in_force(Limits limits) {
#ifdef ZELK_TEST_HOOKS
  if (const char* v = std::getenv("ZELK_TEST_SERVICE_DEADLINE_MS")) {
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end != v && *end == '\0' && n > 0) {
      const std::chrono::milliseconds cap(n);
      limits.deadline = std::min(limits.deadline, cap);
      limits.connect = std::min(limits.connect, cap);
    }
  }
#endif
  return limits;
}

void apply(http::Request& request, const Limits& limits) {
  const Limits now = in_force(limits);
  request.timeout = now.deadline;
  // The stall limit never comes before the deadline: only the connect time-out
  // is meant here.
  request.progress = http::Request::ProgressLimits{now.connect, now.deadline};
  request.max_body = now.body_cap;
}

}  // namespace zelk_storage::service_call
