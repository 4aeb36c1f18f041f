// Requests of the Google Cloud Storage and Azure dialects, and the OAuth
// tokens they carry.
//
// These requests follow no redirects (a redirect would carry credentials to
// another host) and their errors never repeat a query string (it may hold a
// shared-access signature).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zelk_storage/http_client.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store::cloud_request {

// cloud::send (no redirects; plain http to a canonical loopback host pinned
// to that address), its error texts without the query.
asio::awaitable<zelk::Result<http::Response, Error>> send(std::string_view store, http::Request request);

// cloud::status_error, except that a conditional create refused with 409 or
// 412 is the already-exists error. `detail` never holds request secrets.
Error status_error(std::string_view store, std::uint16_t status, std::string_view location,
                   std::string_view detail, bool conditional_create = false);

// A token endpoint that secrets may go to: https, or plain http to a
// canonical loopback host (http::canonical_loopback_host), to which
// cloud::send_pinned pins the connection; no user information or fragment.
// Answers the URL as given; a refusal is a generic error of `store` that
// names `what` (the setting) and never quotes the URL's query.
zelk::Result<std::string, Error> checked_token_endpoint(std::string_view url, std::string_view store,
                                                        std::string_view what);

// The clock that token lifetimes are read against: the system's (a test
// build shifts it through test_hooks::set_token_clock_shift).
std::chrono::system_clock::time_point token_clock();

// How long a token is held when its answer gives no lifetime that can be
// read, and no valid token is held (with one held, such an answer is a
// failed renewal): the usual life of these services' tokens. A service that
// refuses it as not authenticating sooner has it dropped (TokenCache::refused).
inline constexpr std::chrono::hours kUnreadLifetime{1};

// An OAuth access token with its expiry.
struct AccessToken {
  std::string token;
  std::chrono::system_clock::time_point expires_at;
  // False when the answer gave no lifetime that could be read: `expires_at`
  // is then kUnreadLifetime after the answer came.
  bool lifetime_read = true;
};

// Parses a token endpoint's JSON answer: "access_token" and an expiry from
// "expires_in" (seconds) or, when that gives none, "expires_on" (epoch
// seconds), each a JSON number or a text that is a whole number. Anything
// else ("5.0", "soon", "300s"), or neither field, is no lifetime.
zelk::Result<AccessToken, std::string> parse_token_response(std::string_view body);

// A POST of the form `params` to `url`, as token endpoints take it.
http::Request token_form(std::string url, const std::vector<std::pair<std::string, std::string>>& params);

// Posts a form to a token endpoint (or sends `request` as given) under the
// limits of a token endpoint (service_call::kTokenEndpoint) and no
// redirects, and parses the token. Errors name the endpoint without its
// query and never the form or the answer's secrets.
asio::awaitable<zelk::Result<AccessToken, Error>> fetch_token(std::string_view store, http::Request request);

// A token held until shortly before it expires, fetched once for all the
// tasks that need it.
//
// One fetch at a time: a caller without a valid token (none held yet, or the
// held one expired) starts the fetch or, while one runs, waits for it, and
// every waiter takes its answer, success or failure. Once the held token is
// due for renewal but still valid, the first caller renews it and waits for
// that renewal; the others keep sending the valid token meanwhile.
//
// The fetch runs as a task of its own on the runtime's workers, never on a
// caller's thread or driver: a caller that walks away (its time-out, Ctrl-C
// on a blocking call, a signal handler's call at a stop point of the caller's
// own thread) never holds it up, the answer reaches the waiters whatever
// their callers' threads do, and no caller ever waits on work its own thread
// would have to run. A waiter's wait is bounded by the fetch's own (a token
// endpoint's deadline, twice that through an impersonated account's
// source); a waiter cancelled before then (its coroutine's terminal
// cancellation) leaves at once with an error, and the fetch goes on for the
// others.
//
// An answer replaces the held token only by the renewal rule (renewal.hpp),
// and an answer whose lifetime cannot be read is a failed renewal while a
// valid token is held. A failed renewal hands out the held token while it is
// valid; the next renewal is tried once the claim of this one lapses
// (renewal::kRetryAfter after it began). Only a token that has expired lets
// a failure through, and an answer that has expired is an error of `store`.
//
// A forked child never reaches its parent's caches (the registry's clients
// are per process); a fetch of another process is not joined in any case.
class TokenCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `now`: the clock the expiries are read against (tests replace it).
  explicit TokenCache(Clock now = &token_clock);

  // The token to send. `fetch` runs apart from the caller and may outlive
  // it and this cache's owner: it holds what it uses.
  Async<std::string> get(std::string_view store, std::function<Async<AccessToken>()> fetch);

  // A request sent with `token` was refused as not authenticating: the token
  // is dropped, so that the next request fetches one, unless it is no longer
  // the one held or a token was dropped less than renewal::kRetryAfter ago
  // (requests refused one after another make one fetch per interval).
  void refused(std::string_view token);

  // The token to send, or nullopt: fetch one and offer() it.
  std::optional<std::string> fresh();
  // Holds `token` unless the renewal rule refuses it. Answers the token to
  // send: it, or the held one that stays; nullopt when it has expired and
  // no valid one is held.
  std::optional<std::string> offer(AccessToken token);
  // Holds `token` whatever it is.
  void store(AccessToken token);
  // The held token while it has not expired, due for renewal or not.
  std::optional<std::string> still_valid();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

#ifdef ZELK_TEST_HOOKS
namespace test_hooks {
// Moves token_clock() by `shift` from the system clock (zero: none).
void set_token_clock_shift(std::chrono::seconds shift);
}  // namespace test_hooks
#endif

}  // namespace zelk_storage::object_store::cloud_request
