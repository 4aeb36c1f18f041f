// The hosted account service: the process's service credential, the
// X-API-KEY header made from it, and the user-settings requests with their
// retry policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_auth/runtime_config.hpp"

namespace zelk_auth {

struct ServiceCredential {
  std::optional<std::string> api_key;  // absent in a single-user deployment
  std::string tenant_id;
  std::string tenant_name;
  std::string mode;  // how the credential was established; shown in one error text
};

namespace account_service {

// The credential the host established, if any (a copy).
std::optional<ServiceCredential> credential();
void set_credential(ServiceCredential credential);
void clear_credential();
// For the fork handlers: the credential's lock, held across fork().
void lock_for_fork();
void unlock_after_fork(bool in_child);

// The X-API-KEY value: the API key, or the key, "+" and a forwarded JWT.
ServiceResult<std::string> compose_auth_header(const ServiceCredential& credential,
                                               const std::optional<std::string>& jwt);

enum class SettingsOp : std::uint8_t { Get, Put, Delete };

struct SettingsResponse {
  std::uint16_t status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Sleeps before the second, third and fourth attempts.
struct RetryDelays {
  std::chrono::milliseconds delays[3] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                         std::chrono::seconds(4)};
};

ServiceResult<SettingsResponse> user_setting(const ServiceCredential& credential,
                                             std::string_view account_service_url, std::string_view user_id,
                                             std::string_view settings_scope, std::string_view settings_key,
                                             const std::optional<std::string>& jwt, SettingsOp op,
                                             const std::optional<std::string>& body = std::nullopt,
                                             const RetryDelays& delays = {});

}  // namespace account_service
}  // namespace zelk_auth
