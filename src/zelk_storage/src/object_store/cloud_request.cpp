#include "zelk_storage/object_store/cloud_request.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk_log/log.hpp"
#include "zelk_storage/http_rules.hpp"
#include "zelk_storage/service_call.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/encoding.hpp"
#include "zelk_storage/object_store/renewal.hpp"

namespace zelk_storage::object_store::cloud_request {

namespace {

// A token is renewed this long before it expires.
constexpr std::chrono::seconds kRenewAhead{60};
// How long one caller's claim to renew lasts: a renewal that fails, or
// never stores a token, leaves it to lapse, and the next renewal is tried
// then. It outlasts the longest a token request takes, and an impersonated
// account's (whose source may renew first).
constexpr auto kRenewalClaim = renewal::kRetryAfter;
static_assert(kRenewalClaim >= 2 * service_call::kTokenEndpoint.deadline);
constexpr std::string_view kLogTarget = "zelk.native.storage.registry";

// `base` plus `seconds`, held at the ends of the clock's range where the
// sum would pass them.
std::chrono::system_clock::time_point saturating_time(std::chrono::system_clock::duration base, long long seconds) {
  using Duration = std::chrono::system_clock::duration;
  using Rep = Duration::rep;
  constexpr Rep kPerSecond = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
  constexpr Rep kMaxRep = std::numeric_limits<Rep>::max();
  constexpr Rep kMinRep = std::numeric_limits<Rep>::min();
  const Rep b = base.count();
  Rep ticks = 0;
  if (__builtin_mul_overflow(static_cast<Rep>(seconds), kPerSecond, &ticks) ||
      __builtin_add_overflow(b, ticks, &ticks)) {
    return std::chrono::system_clock::time_point(Duration(seconds > 0 ? kMaxRep : kMinRep));
  }
  return std::chrono::system_clock::time_point(Duration(ticks));
}

}  // namespace

zelk::Result<std::string, Error> checked_token_endpoint(std::string_view url, std::string_view store,
                                                        std::string_view what) {
  auto refuse = [&](std::string_view why) {
    return zelk::unexpected(Error::generic(std::string(store), fmt::format("{} {}", what, why)));
  };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return refuse("is not an https address");
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos || rest.find('#') != std::string_view::npos) {
    return refuse("may not carry user information or a fragment");
  }
  for (unsigned char c : url) {
    if (c <= 32 || c >= 127) return refuse("holds a character a URL may not");
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    host = close == std::string_view::npos ? std::string_view() : host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return refuse("names no host");
  if (scheme == "https") return std::string(url);
  // The same reading that cloud::send_pinned pins the connection with.
  if (scheme == "http" && http::loopback_connect_address(url)) return std::string(url);
  return refuse("must be an https address (plain http only to a loopback host)");
}

asio::awaitable<zelk::Result<http::Response, Error>> send(std::string_view store, http::Request request) {
  const std::string url = request.url;
  auto response = co_await cloud::send(std::move(request), store);
  if (!response && url.find('?') != std::string::npos) {
    std::vector<Cause> causes = response.error().causes();
    for (Cause& c : causes) {
      c.message = encoding::redact_query(std::move(c.message), url);
      if (c.io) c.io->message = encoding::redact_query(std::move(c.io->message), url);
    }
    co_return zelk::unexpected(Error::generic(std::string(store), std::move(causes)));
  }
  co_return response;
}

Error status_error(std::string_view store, std::uint16_t status, std::string_view location,
                   std::string_view detail, bool conditional_create) {
  if (conditional_create && (status == 409 || status == 412)) {
    std::string text = http::status_text(status);
    if (!detail.empty()) text = fmt::format("{}: {}", text, detail);
    return Error::already_exists(location, text);
  }
  return cloud::status_error(store, location, status, detail);
}

http::Request token_form(std::string url, const std::vector<std::pair<std::string, std::string>>& params) {
  http::Request r;
  r.method = http::Method::Post;
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  r.body = Bytes(cloud::form_encode(params));
  return r;
}

zelk::Result<AccessToken, std::string> parse_token_response(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return zelk::unexpected(std::string("the answer is not a JSON object"));
  auto tok = j.find("access_token");
  if (tok == j.end() || !tok->is_string() || tok->get<std::string>().empty()) {
    return zelk::unexpected(std::string("the answer holds no access_token"));
  }
  // Seconds as the answer gives them, clamped to what a long long holds: a
  // huge lifetime is a long one, never a wrapped (or undefined) number.
  auto seconds_of = [](const nlohmann::json& v) -> std::optional<long long> {
    constexpr long long kMax = std::numeric_limits<long long>::max();
    constexpr long long kMin = std::numeric_limits<long long>::min();
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax) ? kMax : v.get<long long>();
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number()) {
      const double d = v.get<double>();
      if (std::isnan(d)) return std::nullopt;
      if (d >= 0x1p63) return kMax;
      if (d <= -0x1p63) return kMin;
      return static_cast<long long>(d);
    }
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      char* end = nullptr;
      // Out of range, strtoll answers the nearest end of long long.
      long long n = std::strtoll(s.c_str(), &end, 10);
      if (end != s.c_str() && *end == '\0') return n;
    }
    return std::nullopt;
  };
  const auto now = std::chrono::system_clock::now();
  AccessToken out{tok->get<std::string>(), now + std::chrono::hours(1)};
  if (auto in = j.find("expires_in"); in != j.end()) {
    if (auto n = seconds_of(*in)) out.expires_at = saturating_time(now.time_since_epoch(), *n);
  } else if (auto on = j.find("expires_on"); on != j.end()) {
    if (auto n = seconds_of(*on)) out.expires_at = saturating_time({}, *n);
  }
  return out;
}

asio::awaitable<zelk::Result<AccessToken, Error>> fetch_token(std::string_view store, http::Request request) {
  service_call::apply(request, service_call::kTokenEndpoint);
  request.redirects = http::RedirectPolicy::None;
  const std::string where = encoding::without_query(request.url);
  auto response = co_await send(store, std::move(request));
  if (!response) co_return zelk::unexpected(std::move(response).error());
  if (!response->is_success()) {
    co_return zelk::unexpected(Error::generic(
        std::string(store),
        fmt::format("token request to {} refused: {}", where, http::status_text(response->status))));
  }
  auto token = parse_token_response(response->body.view());
  if (!token) {
    co_return zelk::unexpected(Error::generic(
        std::string(store), fmt::format("token answer of {} unusable: {}", where, token.error())));
  }
  co_return std::move(token).value();
}

Async<std::string> TokenCache::get(std::string_view store, std::function<Async<AccessToken>()> fetch) {
  if (auto t = fresh()) co_return std::move(*t);
  auto fetched = co_await fetch();
  if (!fetched) {
    if (auto held = still_valid()) {
      ZELK_DEBUG(kLogTarget, "token renewal failed; the held token serves until it expires: {}",
                 fetched.error().to_string());
      co_return std::move(*held);
    }
    co_return zelk::unexpected(std::move(fetched).error());
  }
  if (auto token = offer(std::move(fetched).value())) co_return std::move(*token);
  co_return zelk::unexpected(Error::generic(std::string(store), "the token endpoint answered a token that has expired"));
}

std::optional<std::string> TokenCache::offer(AccessToken token) {
  const auto now = now_();
  // Only an answer that expires after now is moved back by the window: one
  // at the start of the clock's range would pass it.
  const auto due = token.expires_at > now ? token.expires_at - kRenewAhead : token.expires_at;
  std::lock_guard lock(mutex_);
  const auto held = token_ ? std::optional(token_->expires_at) : std::nullopt;
  if (renewal::failed(now, token.expires_at, due, held)) {
    if (!token_ || now >= token_->expires_at) return std::nullopt;
    ZELK_DEBUG(kLogTarget, "token renewal answered a token that expires {}; the held token serves until it expires",
               token.expires_at <= now ? "at once" : "before the one held, or within the renewal window");
    return token_->token;
  }
  token_ = std::move(token);
  renewing_until_.reset();
  return token_->token;
}

std::optional<std::string> TokenCache::still_valid() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (!token_ || now >= token_->expires_at) return std::nullopt;
  return token_->token;
}

std::optional<std::string> TokenCache::fresh() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (!token_) return std::nullopt;
  if (now + kRenewAhead < token_->expires_at) return token_->token;
  if (now >= token_->expires_at) return std::nullopt;
  // Due for renewal but still valid: one caller renews, the others keep
  // using the token meanwhile. A renewal that fails, or never stores a
  // token, leaves the claim to lapse: the next one is tried kRenewalClaim
  // after it began.
  if (renewing_until_ && now < *renewing_until_) return token_->token;
  renewing_until_ = now + kRenewalClaim;
  return std::nullopt;
}

void TokenCache::store(AccessToken token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
  renewing_until_.reset();
}

}  // namespace zelk_storage::object_store::cloud_request
