#include "zelk_auth/account_service.hpp"

#include <iterator>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "zelk_auth/http.hpp"
#include "zelk_common/fork_held.hpp"
#include "zelk_common/interrupted.hpp"
#include "zelk_storage/error.hpp"

namespace zelk_auth::account_service {

namespace {

struct CredentialSlot {
  std::mutex mu;
  std::optional<ServiceCredential> value;
};
CredentialSlot& slot() {
  static auto* s = new CredentialSlot();  // outlives every caller
  return *s;
}

using zelk_storage::service_call::kAccountService;

// One client for every settings call; its handles (and their connections)
// belong to the process that made them, so a forked child pools its own.
// Each attempt ends by its deadline whatever the service sends, and takes in
// at most the cap.
http::Agent& service_agent() {
  static auto* agent = [] {
    http::AgentOptions o;
    o.read_timeout = std::chrono::seconds(30);
    o.redirects = http::RedirectRule::SameOrigin;
    o.max_redirects = 5;
    o.keep_idle = true;
    return new http::Agent(kAccountService, o);
  }();
  return *agent;
}

static_assert(std::size(RetryDelays{}.delays) == kAccountService.attempts - 1, "one sleep before each retry");

}  // namespace

std::optional<ServiceCredential> credential() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  return s.value;
}

void set_credential(ServiceCredential credential) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  s.value = std::move(credential);
}

void clear_credential() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  s.value.reset();
}

void lock_for_fork() { slot().mu.lock(); }

void unlock_after_fork(bool in_child) { zelk::release_after_fork(slot().mu, in_child); }

ServiceResult<std::string> compose_auth_header(const ServiceCredential& credential,
                                               const std::optional<std::string>& jwt) {
  if (!credential.api_key) {
    return zelk::unexpected(ServiceCallError::rejected(fmt::format(
        "handle has no API-key secret to compose an auth header from (mode={})", credential.mode)));
  }
  if (jwt) return *credential.api_key + "+" + *jwt;
  return *credential.api_key;
}

ServiceResult<SettingsResponse> user_setting(const ServiceCredential& credential,
                                             std::string_view account_service_url, std::string_view user_id,
                                             std::string_view settings_scope, std::string_view settings_key,
                                             const std::optional<std::string>& jwt, SettingsOp op,
                                             const std::optional<std::string>& body, const RetryDelays& delays) {
  auto header = compose_auth_header(credential, jwt);
  if (!header) return zelk::unexpected(std::move(header).error());
  // Each value stays inside its own segments: a "/" of the scope or key adds
  // segments, anything else that could move the request (a query, a
  // fragment, "..") is encoded or refused before the key is sent anywhere.
  auto user = http::encode_path_segment(user_id);
  auto scope = http::encode_path_segments(settings_scope);
  auto key = http::encode_path_segments(settings_key);
  if (!user || !scope || !key) {
    const auto [what, value] = !user    ? std::pair{"user id", user_id}
                               : !scope ? std::pair{"settings scope", settings_scope}
                                        : std::pair{"settings key", settings_key};
    return zelk::unexpected(ServiceCallError::rejected(fmt::format(
        "refusing {} {}: \".\" and \"..\" cannot be path segments", what, zelk_storage::quote_text(value))));
  }
  http::Request request;
  request.url = fmt::format("{}/user/{}/settings/{}/{}", account_service_url, *user, *scope, *key);
  request.method = op == SettingsOp::Get ? http::Method::Get : op == SettingsOp::Put ? http::Method::Put
                                                                                    : http::Method::Delete;
  if (op == SettingsOp::Put) request.body = body.value_or(std::string());
  request.headers.push_back(http::Header{"X-API-KEY", std::move(*header)});

  std::string last_failure;
  std::uint16_t last_status = 0;
  // The caller's own call ends (Ctrl-C) between attempts or inside one.
  const auto interrupted = [] {
    return zelk::unexpected(ServiceCallError::unreachable("AccountService call interrupted"));
  };
  // At most four attempts, each within its deadline, with 7 s of sleeps;
  // each attempt and each sleep looks at the caller's stop point at least
  // every zelk::kStopPollInterval.
  for (int attempt = 0; attempt < kAccountService.attempts; ++attempt) {
    if (attempt > 0 && !zelk::sleep_unless_stopped(delays.delays[attempt - 1])) return interrupted();
    auto answer = service_agent().send(request);
    if (!answer) {
      if (answer.error().kind == http::Error::Kind::Interrupted) return interrupted();
      // A request that cannot be sent as given never will be.
      if (answer.error().kind == http::Error::Kind::InvalidRequest) {
        return zelk::unexpected(ServiceCallError::rejected(
            fmt::format("AccountService request refused: {}", answer.error().message)));
      }
      // An answer refused for its size would come again as it was.
      if (answer.error().kind == http::Error::Kind::TooLarge) {
        return zelk::unexpected(
            ServiceCallError::unreachable(fmt::format("AccountService unreachable: {}", answer.error().message)));
      }
      // A body cut off mid-read is a failed attempt too, never a short answer.
      last_failure = answer.error().message;
      last_status = 0;
      continue;
    }
    if (answer->status >= 502 && answer->status <= 504) {
      last_status = answer->status;
      continue;
    }
    SettingsResponse out;
    out.status = answer->status;
    out.body = std::move(answer->body);
    for (auto& h : answer->headers) out.headers.emplace_back(std::move(h.name), std::move(h.value));
    return out;
  }
  if (last_status != 0) {
    return zelk::unexpected(ServiceCallError::unreachable(
        fmt::format("AccountService unavailable: too many HTTP {} responses", last_status)));
  }
  return zelk::unexpected(ServiceCallError::unreachable(fmt::format("AccountService unreachable: {}", last_failure)));
}

}  // namespace zelk_auth::account_service
