// The lookup that confirms a user's binding to the process's tenant on the
// account service and fetches the user's display fields, within a fixed
// budget: at most two attempts in 15 seconds, each on a fresh connection,
// a body of at most 1 MiB (service_call::kTenantBinding).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk_auth/account_service.hpp"
#include "zelk_storage/service_call.hpp"

namespace zelk_auth::tenant_binding {

inline constexpr std::string_view kTarget = "zelk.native.auth";

struct UserDisplay {
  std::string full_name;
  std::string email;
};

// GET `url` with X-API-KEY set to `header_value`, under the budget.
ServiceResult<nlohmann::json> get_json(const std::string& url, const std::string& header_value);

ServiceResult<UserDisplay> fetch_user_display(const ServiceCredential& credential, const std::string& jwt,
                                              std::string_view user_id, std::string_view account_service_url,
                                              std::string_view context);

}  // namespace zelk_auth::tenant_binding
