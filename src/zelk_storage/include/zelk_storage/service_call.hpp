// What every client that talks to a service carries (a request for a small
// control answer, never an object's body): the account service, the
// identity provider's key document, the tenant binding, the token endpoints
// of the cloud credentials (the AWS chain's STS, SSO, container and instance
// metadata requests with their own short deadlines) and the stores' signing
// requests.
//
// - A deadline per attempt, from the start of connecting to the last byte of
//   the answer, redirects included: an answer that drips, or never ends,
//   ends the attempt there, whatever the peer sends.
// - A cap on the answer's body: an answer that announces more is refused at
//   its head, one that sends more is refused as soon as the byte past the cap
//   arrives, so a call never holds more than the cap. A refused answer is not
//   tried again: the service would send it again as it was.
// - At most `attempts` attempts.
// - The loopback rule: plain http only to a canonical loopback host,
//   connected to that address alone (http::loopback_connect_address), never
//   through a resolver or a proxy.
//
// Both HTTP clients of the module take their limits from here: the blocking
// one of service access (zelk_auth::http::Agent, which cannot be built
// without Limits) and the stores' (apply() on the request).
#pragma once

#include <chrono>
#include <cstddef>

#include "zelk_storage/http_client.hpp"

namespace zelk_storage::service_call {

struct Limits {
  // From the start of connecting to a connected (for https, handshaken)
  // socket.
  std::chrono::milliseconds connect;
  // One attempt, connect to the last body byte (for the tenant binding, the
  // whole lookup: each attempt has what is left of it).
  std::chrono::milliseconds deadline;
  // The most answer-body bytes taken in.
  std::size_t body_cap;
  // At most, the first included.
  int attempts;
};

// A small JSON document: a key document, a user's tenant binding.
inline constexpr std::size_t kSmallDocumentCap = std::size_t{1} << 20;
// A token, a credential or metadata document, a signing answer, a user
// setting: far beyond what a service sends for them (the same cap as every
// control answer of the stores).
inline constexpr std::size_t kDocumentCap = std::size_t{32} << 20;

using std::chrono::seconds;

// The account service's settings calls: the client's connect and read
// time-outs (10 s and 30 s) make an attempt's deadline, so that a call ends
// within four of them and the 7 s of sleeps between attempts, about 167 s,
// whatever the service sends. A setting is a document the host stored there,
// of any size it chose: the documents' cap, not the small one.
inline constexpr Limits kAccountService{seconds(10), seconds(40), kDocumentCap, 4};
// The identity provider's key document: one attempt of 8 s in all.
inline constexpr Limits kKeyDocument{seconds(3), seconds(8), kSmallDocumentCap, 1};
// A user's tenant binding: two attempts within a budget of 15 s.
inline constexpr Limits kTenantBinding{seconds(3), seconds(15), kSmallDocumentCap, 2};
// A token endpoint, the metadata server, the IAM credentials service's
// token exchange: one attempt of 10 s.
inline constexpr Limits kTokenEndpoint{seconds(10), seconds(10), kDocumentCap, 1};
// A store's signing request (signBlob, a user delegation key): 10 s per
// attempt, at most the three attempts of every store request
// (cloud::with_retries), which never retries a time-out or a refused answer.
inline constexpr Limits kSigning{seconds(10), seconds(10), kDocumentCap, 3};

// `limits` as they hold in this process. Test builds only: the environment
// variable ZELK_TEST_SERVICE_DEADLINE_MS (a positive number of
// milliseconds) caps the deadline and the connect time-out, so that a test
// sees a deadline pass in a moment.
Limits in_force(Limits limits);

// A store request under `limits` (as in force): the deadline as its time-out,
// the connect time-out, and the cap as its max_body. The stores send through
// cloud::send_pinned, which keeps the loopback rule.
void apply(http::Request& request, const Limits& limits);

}  // namespace zelk_storage::service_call
