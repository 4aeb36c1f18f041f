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

// An OAuth access token with its expiry.
struct AccessToken {
  std::string token;
  std::chrono::system_clock::time_point expires_at;
};

// Parses a token endpoint's JSON answer: "access_token" and an expiry from
// "expires_in" (seconds, number or text) or "expires_on" (epoch seconds).
zelk::Result<AccessToken, std::string> parse_token_response(std::string_view body);

// A POST of the form `params` to `url`, as token endpoints take it.
http::Request token_form(std::string url, const std::vector<std::pair<std::string, std::string>>& params);

// Posts a form to a token endpoint (or sends `request` as given) under the
// limits of a token endpoint (service_call::kTokenEndpoint) and no
// redirects, and parses the token. Errors name the endpoint without its
// query and never the form or the answer's secrets.
asio::awaitable<zelk::Result<AccessToken, Error>> fetch_token(std::string_view store, http::Request request);

// A token held until shortly before it expires. Several tasks may ask at
// once; the lock is never held across a request, so tasks without a valid
// token may fetch together, and an answer replaces the held token only by
// the renewal rule (renewal.hpp). Once the token is due for renewal but
// still valid, only the first caller is told to fetch; the others get the
// valid token while it renews.
class TokenCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `now`: the clock the expiries are read against (tests replace it).
  explicit TokenCache(Clock now = [] { return std::chrono::system_clock::now(); }) : now_(std::move(now)) {}

  // The token to send: the one held while it is fresh, else the one that
  // `fetch` brings, which is then held. A renewal that fails, or answers a
  // token that renewal.hpp counts as a failed renewal (expired already, due
  // at once, no later than the held one), hands out the held token while it
  // is still valid (the next renewal is tried once the claim of this one
  // lapses: renewal::kRetryAfter); only a token that has expired lets the
  // failure through, and an answer that has expired is an error of `store`.
  Async<std::string> get(std::string_view store, std::function<Async<AccessToken>()> fetch);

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

 private:
  Clock now_;
  mutable std::mutex mutex_;
  std::optional<AccessToken> token_;
  std::optional<std::chrono::system_clock::time_point> renewing_until_;
};

}  // namespace zelk_storage::object_store::cloud_request
