// The hosted-service environments ("prod" and "dev"), the endpoint record of
// the selected one, the pinned values that caller-supplied JWKS addresses and
// audiences must match, and the deployment settings of service access.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelk_common/result.hpp"

namespace zelk_auth {

// The error of every service-access call.
struct ServiceCallError {
  enum class Kind : std::uint8_t {
    Rejected,     // the request or value was refused
    Unreachable,  // the service stayed unreachable within its retry budget
  };
  Kind kind = Kind::Rejected;
  std::string message;

  static ServiceCallError rejected(std::string message) { return {Kind::Rejected, std::move(message)}; }
  static ServiceCallError unreachable(std::string message) {
    return {Kind::Unreachable, std::move(message)};
  }
};

template <class T>
using ServiceResult = zelk::Result<T, ServiceCallError>;

// The monotonic clock of service access (JWKS throttle, pending deadlines,
// lookup budgets). Test builds can move it forward.
namespace clock {
using Clock = std::chrono::steady_clock;
Clock::time_point now();
#ifdef ZELK_TEST_HOOKS
void advance(std::chrono::nanoseconds by);
#endif
}  // namespace clock

// Wall-clock seconds since the Unix epoch (0 before the epoch).
double wall_seconds();

namespace runtime_config {

inline constexpr std::string_view kEnvVar = "ZELK_RUNTIME_CONFIG";

// The pinned values of one environment.
struct Pinned {
  std::string account_service_url;
  std::string account_url;
  std::string dashboard_url;
  std::string jwks_url;
  std::string identity_client;
  std::string identity_user_pool;
  std::string identity_region;
};

// The compiled-in values (never replaced).
const Pinned& builtin_prod();
const Pinned& builtin_dev();

// The values in force for "prod" or "dev" (a copy).
Pinned pinned(std::string_view env);
// For the fork handlers: the pinned values' lock, held across fork().
void lock_for_fork();
void unlock_after_fork(bool in_child);

#ifdef ZELK_TEST_HOOKS
// Replaces the pinned values of `env` ("prod" or "dev"); returns the previous
// ones. Test builds only.
Pinned test_set_pinned(std::string_view env, Pinned values);
#endif

// Records whether `dir` holds an entry named ".dev". The first call wins.
void note_source_tree(std::string_view dir);

// "dev" or "prod": ZELK_RUNTIME_CONFIG when it says one of them, else "dev"
// for a development checkout, else "prod".
std::string_view selected_env();

// `value` when it equals the production or dev value exactly, the selected
// environment's value when empty, else the rejected refusal.
ServiceResult<std::string> resolve_pinned_value(std::string_view value, std::string_view label,
                                                std::string_view production, std::string_view dev);
ServiceResult<std::string> resolve_jwks_url(std::string_view value);
ServiceResult<std::string> resolve_jwt_verify_audience(std::string_view value);

std::string effective_dashboard_url();

// Deployment settings, established by the host; read at every use.
bool is_saas_services_disabled();
void set_saas_services_disabled(bool disabled);

enum class TokenScheme : std::uint8_t { Jwt, Hmac };
TokenScheme token_scheme();
void set_token_scheme(TokenScheme scheme);

}  // namespace runtime_config

// The endpoint record of one environment.
struct RuntimeConfig {
  std::string runtime_env;
  std::string account_service_url;
  std::string account_url;
  std::string jwks_url;
  std::string jwt_audience;
  std::string identity_region;
  std::string identity_client;
  std::string identity_user_pool;

  // The selected environment's record; the first "dev" build of the process
  // warns that the dev backend is in use.
  static RuntimeConfig current();
  ServiceResult<RuntimeConfig> with_jwks_url(std::string_view value) &&;
  ServiceResult<RuntimeConfig> with_jwt_audience(std::string_view value) &&;
};

}  // namespace zelk_auth
