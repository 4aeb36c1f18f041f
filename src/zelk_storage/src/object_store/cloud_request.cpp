#include "zelk_storage/object_store/cloud_request.hpp"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk_common/hand_back.hpp"
#include "zelk_log/log.hpp"
#include "zelk_storage/exec.hpp"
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

#ifdef ZELK_TEST_HOOKS
std::atomic<std::int64_t> g_token_clock_shift_s{0};
#endif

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

std::chrono::system_clock::time_point token_clock() {
  auto now = std::chrono::system_clock::now();
#ifdef ZELK_TEST_HOOKS
  now += std::chrono::seconds(g_token_clock_shift_s.load(std::memory_order_relaxed));
#endif
  return now;
}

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
  const auto now = token_clock();
  AccessToken out{tok->get<std::string>(), now + kUnreadLifetime, false};
  std::optional<long long> in;
  if (auto it = j.find("expires_in"); it != j.end()) in = seconds_of(*it);
  if (in) {
    out.expires_at = saturating_time(now.time_since_epoch(), *in);
    out.lifetime_read = true;
  } else if (auto on = j.find("expires_on"); on != j.end()) {
    if (auto n = seconds_of(*on)) {
      out.expires_at = saturating_time({}, *n);
      out.lifetime_read = true;
    }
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

namespace {

using Outcome = zelk::Result<std::string, Error>;
// Shared by every waiter of a fetch: handing one on copies no text, and so
// cannot fail where a waiter is resumed.
using SharedOutcome = std::shared_ptr<const Outcome>;
using Back = zelk_common::HandBack<SharedOutcome>;

// One waiter of a fetch. It is listed with the fetch before it parks, and
// the answer meets it either way round: the state moves once from Pending,
// to Done when the answer lands first (the waiter then takes it as it
// parks) or to Parked when the waiter parks first (the answer is then
// handed back through `back`, made with the waiter).
struct Waiter {
  enum : int { kPending, kDone, kParked };
  explicit Waiter(asio::any_io_executor ex) : back(Back::make(std::move(ex))) {}
  std::atomic<int> state{kPending};
  SharedOutcome answer;
  std::shared_ptr<Back> back;

  void finish(SharedOutcome a) noexcept {
    answer = std::move(a);
    if (state.exchange(kDone, std::memory_order_acq_rel) == kParked) back->deliver(answer);
  }
};

}  // namespace

// One token fetch of a cache, in flight on the runtime's workers, and the
// callers that wait for its answer.
class TokenFetch {
 public:
  explicit TokenFetch(std::uint32_t pid) : pid(pid) {}

  // The process that started it: a fork's child never joins its parent's.
  const std::uint32_t pid;

  // The answer, once published. A waiter whose coroutine is cancelled first
  // (terminal cancellation: a caller's time-out, Ctrl-C on a blocking call)
  // leaves at once with `cancelled`; the fetch goes on for the others.
  asio::awaitable<Outcome> wait(std::string_view store) {
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    auto cancelled = std::make_shared<const Outcome>(
        zelk::unexpected(Error::generic(std::string(store), "the wait for a token was cancelled")));
    {
      std::lock_guard lock(mu_);
      if (answer_) co_return **answer_;
      // Bound: the callers that ask while the fetch runs, each listed once;
      // the list goes with the answer.
      waiters_.push_back(w);
    }
    auto park = [w, cancelled](Back& b) noexcept {
      auto slot = b.cancellation_slot();
      if (slot.is_connected()) {
        // Asio clears the slot on the waiter's executor, where it is also
        // emitted, before the waiter resumes. Without memory for the
        // handler the waiter still gets the answer; it only cannot leave
        // early.
        try {
          slot.assign([back = w->back, cancelled](asio::cancellation_type) { back->deliver(cancelled); });
        } catch (...) {
        }
      }
      int expected = Waiter::kPending;
      if (!w->state.compare_exchange_strong(expected, Waiter::kParked, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
        // Answered in between: still resumed through the executor.
        b.deliver(w->answer);
      }
    };
    SharedOutcome got = co_await w->back->wait(std::move(park));
    co_return *got;
  }

  // Answers every waiter, from the fetch's own task: no waiter's executor
  // has to run for the others to get it. Only the first call counts.
  void publish(SharedOutcome answer) noexcept {
    std::vector<std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard lock(mu_);
      if (answer_) return;
      answer_ = answer;
      waiting.swap(waiters_);
    }
    for (auto& w : waiting) w->finish(answer);
  }

 private:
  std::mutex mu_;  // never held while a waiter is resumed
  std::optional<SharedOutcome> answer_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

struct TokenCache::State {
  explicit State(Clock c) : now(std::move(c)) {}

  Clock now;
  // Never held across a suspension, nor together with a flight's lock.
  std::mutex mu;
  std::optional<AccessToken> token;
  // Until when the renewal that one caller claimed stands (renewing or
  // failed): meanwhile the others send the held token.
  std::optional<std::chrono::system_clock::time_point> renewing_until;
  // When refused() last dropped a token.
  std::optional<std::chrono::system_clock::time_point> dropped_at;
  // The fetch in flight, if any.
  std::shared_ptr<TokenFetch> flight;

  // With `mu` held: the held token while it is fresh; else, when it is
  // still valid and someone claimed its renewal, the held token too;
  // otherwise nullopt, and a held token's renewal is claimed for this caller.
  std::optional<std::string> fresh_locked(std::chrono::system_clock::time_point at) {
    if (!token) return std::nullopt;
    if (at + kRenewAhead < token->expires_at) return token->token;
    if (at >= token->expires_at) return std::nullopt;
    // Due for renewal but still valid: one caller renews, the others keep
    // using the token meanwhile. A renewal that fails, or never stores a
    // token, leaves the claim to lapse: the next one is tried kRenewalClaim
    // after it began.
    if (renewing_until && at < *renewing_until) return token->token;
    renewing_until = at + kRenewalClaim;
    return std::nullopt;
  }

  std::optional<std::string> valid_locked(std::chrono::system_clock::time_point at) const {
    if (!token || at >= token->expires_at) return std::nullopt;
    return token->token;
  }

  // With `mu` held: takes `answer` by the renewal rule; `why` gets the
  // reason a refused answer was refused.
  std::optional<std::string> offer_locked(std::chrono::system_clock::time_point at, AccessToken answer,
                                          std::string_view& why) {
    // Only an answer that expires after now is moved back by the window: one
    // at the start of the clock's range would pass it.
    const auto due = answer.expires_at > at ? answer.expires_at - kRenewAhead : answer.expires_at;
    const auto held = token ? std::optional(token->expires_at) : std::nullopt;
    const bool held_valid = held && at < *held;
    if (renewal::failed(at, answer.expires_at, due, held) || (!answer.lifetime_read && held_valid)) {
      if (!held_valid) return std::nullopt;
      why = !answer.lifetime_read          ? "at a time it does not say"
            : answer.expires_at <= at      ? "at once"
                                           : "before the one held, or within the renewal window";
      return token->token;
    }
    token = std::move(answer);
    renewing_until.reset();
    return token->token;
  }

  // The end of `flight`'s fetch: what its waiters are answered. The held
  // token stays whatever the fetch brought, unless the renewal rule takes it.
  SharedOutcome settle(const std::shared_ptr<TokenFetch>& f, std::string_view store,
                       zelk::Result<AccessToken, Error> fetched) {
    Outcome out = zelk::unexpected(Error());
    std::string note;
    {
      const auto at = now();
      std::lock_guard lock(mu);
      if (flight == f) flight.reset();
      if (!fetched) {
        if (auto held = valid_locked(at)) {
          note = fmt::format("token renewal failed; the held token serves until it expires: {}",
                             fetched.error().to_string());
          out = std::move(*held);
        } else {
          out = zelk::unexpected(std::move(fetched).error());
        }
      } else {
        std::string_view why;
        if (auto sent = offer_locked(at, std::move(fetched).value(), why)) {
          if (!why.empty()) {
            note = fmt::format("token renewal answered a token that expires {}; the held token serves until it expires",
                               why);
          }
          out = std::move(*sent);
        } else {
          out = zelk::unexpected(
              Error::generic(std::string(store), "the token endpoint answered a token that has expired"));
        }
      }
    }
    if (!note.empty()) ZELK_DEBUG(kLogTarget, "{}", note);
    return std::make_shared<const Outcome>(std::move(out));
  }
};

namespace {

// The fetch of `flight`, as a task of its own; its answer goes to every
// waiter. Bound: the fetch's own (a token endpoint's deadline per request).
asio::awaitable<void> run_flight(std::shared_ptr<TokenCache::State> state, std::shared_ptr<TokenFetch> flight,
                                 std::string store, std::function<Async<AccessToken>()> fetch) {
  // Waiters are answered even when this frame is destroyed unfinished (its
  // executor gone), with an answer made while that can still fail.
  struct Unfinished {
    std::shared_ptr<TokenCache::State>& state;
    std::shared_ptr<TokenFetch>& flight;
    SharedOutcome answer;
    ~Unfinished() {
      {
        std::lock_guard lock(state->mu);
        if (state->flight == flight) state->flight.reset();
      }
      flight->publish(answer);
    }
  } unfinished{state, flight,
               std::make_shared<const Outcome>(zelk::unexpected(Error::generic(store, "the token fetch ended unfinished")))};
  zelk::Result<AccessToken, Error> fetched = zelk::unexpected(Error::generic(store, "the token fetch failed"));
  try {
    fetched = co_await fetch();
  } catch (...) {
  }
  flight->publish(state->settle(flight, store, std::move(fetched)));
}

}  // namespace

TokenCache::TokenCache(Clock now) : state_(std::make_shared<State>(std::move(now))) {}

Async<std::string> TokenCache::get(std::string_view store, std::function<Async<AccessToken>()> fetch) {
  std::shared_ptr<State> state = state_;
  std::shared_ptr<TokenFetch> flight;
  bool start = false;
  {
    const auto at = state->now();
    const std::uint32_t pid = exec::current_pid();
    std::lock_guard lock(state->mu);
    if (auto t = state->fresh_locked(at)) co_return std::move(*t);
    // No valid token, or this caller renews one: join the fetch in flight,
    // or start one.
    if (state->flight && state->flight->pid == pid) {
      flight = state->flight;
    } else {
      flight = std::make_shared<TokenFetch>(pid);
      state->flight = flight;
      start = true;
    }
  }
  if (start) {
    try {
      std::string store_name(store);
      // Asked for at each start: a forked child has pools of its own.
      asio::co_spawn(exec::worker_executor(), run_flight(state, flight, std::move(store_name), std::move(fetch)),
                     asio::detached);
    } catch (...) {
      flight->publish(state->settle(
          flight, store, zelk::unexpected(Error::generic(std::string(store), "cannot start the token fetch"))));
    }
  }
  // Bound: the fetch's own (run_flight); a waiter cancelled first leaves at
  // once.
  co_return co_await flight->wait(store);
}

void TokenCache::refused(std::string_view token) {
  const auto at = state_->now();
  std::lock_guard lock(state_->mu);
  if (!state_->token || state_->token->token != token) return;
  // Bound: one drop per renewal::kRetryAfter, so that requests refused one
  // after another make one fetch per interval, not one each.
  if (state_->dropped_at && at < *state_->dropped_at + renewal::kRetryAfter) return;
  state_->dropped_at = at;
  state_->token.reset();
  state_->renewing_until.reset();
}

std::optional<std::string> TokenCache::offer(AccessToken token) {
  const auto at = state_->now();
  std::string_view why;
  std::optional<std::string> sent;
  {
    std::lock_guard lock(state_->mu);
    sent = state_->offer_locked(at, std::move(token), why);
  }
  if (!why.empty()) {
    ZELK_DEBUG(kLogTarget, "token renewal answered a token that expires {}; the held token serves until it expires",
               why);
  }
  return sent;
}

std::optional<std::string> TokenCache::still_valid() {
  const auto at = state_->now();
  std::lock_guard lock(state_->mu);
  return state_->valid_locked(at);
}

std::optional<std::string> TokenCache::fresh() {
  const auto at = state_->now();
  std::lock_guard lock(state_->mu);
  return state_->fresh_locked(at);
}

void TokenCache::store(AccessToken token) {
  std::lock_guard lock(state_->mu);
  state_->token = std::move(token);
  state_->renewing_until.reset();
}

#ifdef ZELK_TEST_HOOKS
void test_hooks::set_token_clock_shift(std::chrono::seconds shift) {
  g_token_clock_shift_s.store(shift.count(), std::memory_order_relaxed);
}
#endif

}  // namespace zelk_storage::object_store::cloud_request
