// The blocking HTTPS client of service access: libcurl easy handles used on
// the caller's thread (callers release the interpreter lock around a call).
//
// Handle rules, for every request:
// - https only, verified against the compiled-in root bundle (no system CA
//   path), peer and host verification on, TLS 1.2 or later. Test builds also
//   accept plain http to a loopback address.
// - Header names must be tokens and values free of CR, LF and NUL; a request
//   that breaks this is refused before anything is sent.
// - Redirects are followed by hand, never to another scheme and never from
//   https to http; `SameOrigin` also keeps host and port (requests carrying
//   credentials), `AnyHttps` only requires https. A redirect not followed is
//   the answer.
// - The limits of a service call (zelk_storage/service_call.hpp), without
//   which no agent is built: a deadline per request over every redirect hop,
//   a body cap (an answer announcing more is refused at its head, one sending
//   more as soon as the byte past the cap arrives: Error::Kind::TooLarge).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_common/result.hpp"
#include "zelk_storage/service_call.hpp"

namespace zelk_auth::http {

enum class Method : std::uint8_t { Get, Put, Delete };

enum class RedirectRule : std::uint8_t { None, SameOrigin, AnyHttps };

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // PUT: sent with Content-Length (empty when absent)
};

struct Response {
  std::uint16_t status = 0;
  // One pair per header line of the final answer: the name in lower case,
  // the value the first one received under that name.
  std::vector<Header> headers;
  std::string body;
  // Reading stopped at the status line's block (see `skip_body_from_status`).
  bool body_skipped = false;
};

struct Error {
  enum class Kind : std::uint8_t {
    InvalidRequest,  // refused before sending (URL, scheme, header)
    Resolve,         // name resolution failed
    Connect,         // the connection could not be made
    Timeout,
    Tls,
    Transfer,        // the connection failed while sending or receiving
    Build,           // no handle could be made
    TooLarge,        // the answer's body is longer than the agent's cap
    Interrupted,     // the calling thread's call was told to stop (zelk::stop_requested)
  };
  Kind kind = Kind::Transfer;
  // A response head had arrived: the failure hit the body.
  bool in_body = false;
  int curl_code = 0;
  // The operating system's error number, 0 when there is none.
  int os_code = 0;
  // Lower-case words of the innermost I/O error kind ("connection refused");
  // empty when there is none.
  std::string io_kind;
  // Names the URL and the failure; never a header value or a body.
  std::string message;
};

struct AgentOptions {
  // A transfer that receives nothing for this long fails; none for no limit.
  std::optional<std::chrono::milliseconds> read_timeout;
  RedirectRule redirects = RedirectRule::None;
  int max_redirects = 5;
  // Keep connections open between requests (a per-process pool of handles).
  bool keep_idle = false;
  // Stop at the head of an answer with this status or above.
  std::optional<std::uint16_t> skip_body_from_status;
};

// The scheme check every handle applies: https, or (test builds) http to a
// loopback host.
bool url_allowed(std::string_view url);

class Agent {
 public:
  // `limits` give the connect time-out, the deadline of each request
  // (first connect to last body byte, over every redirect hop) and the body
  // cap; their attempts are the caller's to keep.
  Agent(zelk_storage::service_call::Limits limits, AgentOptions options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const AgentOptions& options() const;

  // Sends one request and blocks until its answer, redirects followed. The
  // wait looks at the calling thread's stop point at least every
  // zelk::kStopPollInterval and drops the request when told to stop
  // (Error::Kind::Interrupted).
  // `total_timeout`, when given and shorter, replaces the deadline for this
  // call (and the connect time-out is cut to it).
  zelk::Result<Response, Error> send(const Request& request,
                                     std::optional<std::chrono::milliseconds> total_timeout = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Percent-encodes every byte but the unreserved ones (letters, digits, "-",
// ".", "_", "~"), so a value cannot add a path segment, a query or a
// fragment. "." and ".." are refused (nullopt): URL parsers resolve them.
std::optional<std::string> encode_path_segment(std::string_view text);

// The same for each "/"-separated segment of `text`; the slashes stay.
std::optional<std::string> encode_path_segments(std::string_view text);

// The compiled-in root bundle.
std::string_view ca_bundle();
std::string_view ca_bundle_sha256();      // as recorded at build time
std::string_view ca_bundle_source();      // "ca-certificates {version}"

}  // namespace zelk_auth::http
