/*
 * Fetches a user's display name and email from the account service over HTTP, retrying within one
 * overall time budget. get_json sends a GET with an X-API-KEY header, building a fresh
 * non-redirecting agent for each attempt and giving it whatever time is left. Each failure is
 * logged as a warning with its phase, attempt and elapsed time, then classed as retryable or
 * final. fetch_user_display composes the header, encodes the path segments and pulls two optional
 * string fields from the JSON reply.
 */
#include "zelk_auth/tenant_binding.hpp"

#include <optional>

#include <fmt/format.h>

#include "zelk_auth/http.hpp"
#include "zelk_log/log.hpp"

namespace zelk_auth::tenant_binding {

namespace {

const char* const kPhaseRequest = "request";
const char* const kPhaseHeaders = "headers";
const char* const kPhaseBody = "body";

// Transient I/O kinds, matched as text against the transport's io_kind; any other text is not
// retried.
bool retryable_io(std::string_view kind) {
  return kind == "connection refused" || kind == "connection reset" || kind == "connection aborted" ||
         kind == "not connected" || kind == "broken pipe" || kind == "operation would block" ||
         kind == "timed out" || kind == "operation interrupted" || kind == "unexpected end of file";
}

std::int64_t elapsed_ms(clock::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
}

// Skips dispatch when warnings are off for kTarget, and records this file and a fixed module name
// as the event's source.
void warn(std::string message, std::vector<zelk_log::Field> fields) {
  if (!zelk_log::enabled(kTarget, zelk_log::Level::Warn)) return;
  zelk_log::dispatch(zelk_log::Event{kTarget, zelk_log::Level::Warn, __FILE__, static_cast<std::uint32_t>(__LINE__),
                                     "zelk_auth::tenant_binding", std::move(message), std::move(fields)});
}

std::string transport_kind(http::Error::Kind kind) {
  switch (kind) {
    case http::Error::Kind::Resolve: return "resolve";
    case http::Error::Kind::Connect: return "connect";
    case http::Error::Kind::Timeout: return "timeout";
    case http::Error::Kind::Tls: return "tls";
    case http::Error::Kind::Transfer: return "io";
    case http::Error::Kind::InvalidRequest: return "invalid_request";
    case http::Error::Kind::Build: return "build";
    case http::Error::Kind::TooLarge: return "too_large";
    case http::Error::Kind::Interrupted: return "interrupted";
  }
  // Reached only for a value outside the listed enumerators.
  return "io";
}

// Zero means no OS code and logs as empty text.
std::string os_code_text(int code) { return code == 0 ? std::string() : std::to_string(code); }

ServiceCallError unavailable_in_budget() {
  return ServiceCallError::unreachable("tenant binding unavailable within request budget");
}

}  // namespace

ServiceResult<nlohmann::json> get_json(const std::string& url, const std::string& header_value) {
  const auto start = clock::now();
  using zelk_storage::service_call::kTenantBinding;
  // The budget of the whole lookup; each attempt has what is left of it.
  const auto budget = zelk_storage::service_call::in_force(kTenantBinding).deadline;
  http::AgentOptions options;
  options.redirects = http::RedirectRule::None;
  options.max_redirects = 0;
  options.keep_idle = false;
  options.skip_body_from_status = 400;
  http::Request request{http::Method::Get, url, {http::Header{"X-API-KEY", header_value}}, std::nullopt};
  // Example: with 1.5 s of a 2 s budget spent, the next attempt gets 500 ms; once the budget is
  // spent, the loop ends with unavailable_in_budget before sending.
  for (int attempt = 1; attempt <= kTenantBinding.attempts; ++attempt) {
    const auto spent = clock::now() - start;
    if (spent >= budget) return zelk::unexpected(unavailable_in_budget());
    // duration_cast truncates, so fractions of a millisecond left over are dropped.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(budget - spent);
    http::Agent agent(kTenantBinding, options);  // its own client: a fresh connection per attempt
    auto answer = agent.send(request, remaining);
    if (!answer) {
      const auto& err = answer.error();
      // The caller's own call ends (Ctrl-C): no failure of the service.
      if (err.kind == http::Error::Kind::Interrupted) {
        return zelk::unexpected(ServiceCallError::unreachable("tenant binding lookup interrupted"));
      }
      if (err.kind == http::Error::Kind::InvalidRequest) {
        return zelk::unexpected(ServiceCallError::rejected("tenant binding rejected"));
      }
      // Refused at its announced length or at the byte past the cap, and
      // never asked for again.
      if (err.kind == http::Error::Kind::TooLarge) {
        return zelk::unexpected(ServiceCallError::rejected("tenant binding response too large"));
      }
      // Body failures are retried only for the I/O kinds accepted by retryable_io.
      if (err.in_body) {
        warn("tenant binding body failure",
             {{"phase", std::string(kPhaseBody)}, {"attempt", std::int64_t{attempt}}, {"io_kind", err.io_kind},
              {"os_code", os_code_text(err.os_code)}, {"elapsed_ms", elapsed_ms(start)}});
        if (!retryable_io(err.io_kind)) {
          return zelk::unexpected(ServiceCallError::unreachable("tenant binding body unavailable"));
        }
      } else {
        warn("tenant binding transport failure",
             {{"phase", std::string(kPhaseRequest)}, {"attempt", std::int64_t{attempt}},
              {"transport_kind", transport_kind(err.kind)}, {"io_kind", err.io_kind},
              {"os_code", os_code_text(err.os_code)}, {"elapsed_ms", elapsed_ms(start)}});
        // Resolve failures are always retried; connect, timeout and transfer failures only for
        // transient I/O kinds; TLS and build failures end the lookup.
        const bool retry = err.kind == http::Error::Kind::Resolve ||
                           ((err.kind == http::Error::Kind::Connect || err.kind == http::Error::Kind::Timeout ||
                             err.kind == http::Error::Kind::Transfer) &&
                            retryable_io(err.io_kind));
        if (!retry) return zelk::unexpected(ServiceCallError::unreachable("tenant binding transport failed"));
      }
      // Moves on to the next attempt, though the budget check at the top of the loop may still end
      // it.
      continue;
    }
    if (answer->status >= 400) {
      warn("tenant binding HTTP failure", {{"phase", std::string(kPhaseHeaders)},
                                           {"attempt", std::int64_t{attempt}},
                                           {"status", std::int64_t{answer->status}},
                                           {"elapsed_ms", elapsed_ms(start)}});
      // Statuses 502, 503 and 504 are retried; every other status of 400 or more is final.
      if (answer->status >= 502 && answer->status <= 504) continue;
      return zelk::unexpected(ServiceCallError::rejected("tenant binding rejected"));
    }
    // A reply that arrives after the budget is spent is refused, even if it succeeded.
    if (clock::now() - start >= budget) return zelk::unexpected(unavailable_in_budget());
    // Only a success confirms a binding: a redirect or an informational
    // answer is no statement about the user.
    if (answer->status < 200 || answer->status > 299) {
      return zelk::unexpected(ServiceCallError::rejected("tenant binding rejected"));
    }
    // A non-throwing parse: invalid JSON yields a discarded value instead of an exception.
    auto doc = nlohmann::json::parse(answer->body, nullptr, false);
    if (doc.is_discarded()) return zelk::unexpected(ServiceCallError::rejected("invalid tenant binding response"));
    return doc;
  }
  // Reached when the last allowed attempt ended in a retryable failure.
  return zelk::unexpected(unavailable_in_budget());
}

ServiceResult<UserDisplay> fetch_user_display(const ServiceCredential& credential, const std::string& jwt,
                                              std::string_view user_id, std::string_view account_service_url,
                                              std::string_view context) {
  // Header errors pass through unchanged.
  auto header = account_service::compose_auth_header(credential, jwt);
  if (!header) return zelk::unexpected(std::move(header).error());
  auto user = http::encode_path_segment(user_id);
  auto ctx = http::encode_path_segment(context);
  // A segment that cannot be encoded is rejected without any request being sent.
  if (!user || !ctx) return zelk::unexpected(ServiceCallError::rejected("tenant binding rejected"));
  // Example: base B, user u1 and context c give B/user/u1/info?authorization_context=c.
  const std::string url =
      fmt::format("{}/user/{}/info?authorization_context={}", account_service_url, *user, *ctx);
  auto doc = get_json(url, *header);
  if (!doc) return zelk::unexpected(std::move(doc).error());
  UserDisplay out;
  // A non-object reply, or missing or non-string fields, leaves those fields at their defaults
  // instead of failing.
  if (doc->is_object()) {
    if (auto it = doc->find("fullName"); it != doc->end() && it->is_string()) out.full_name = it->get<std::string>();
    if (auto it = doc->find("email"); it != doc->end() && it->is_string()) out.email = it->get<std::string>();
  }
  return out;
}

}  // namespace zelk_auth::tenant_binding
