// Asynchronous HTTP(S) client: libcurl's multi interface on one transfer
// thread per client, completing each request on the executor of the
// coroutine that awaits it.
//
// Why a transfer thread and not socket callbacks on the worker pool: curl's
// multi handle is not thread-safe, and driving it from a multi-threaded pool
// would need a strand plus careful ownership of every descriptor curl opens
// and closes behind our back. One thread that owns the multi handle
// outright, sleeps in curl_multi_poll and is woken by curl_multi_wakeup
// keeps every curl call on one thread, reuses connections through the
// multi handle's connection cache and costs one thread per client (and
// the process shares one client).
//
// Fork: a child never touches the parent's client. `Client::current()` is
// keyed by the process id; a forked child builds its own client and leaks
// the parent's (its transfer thread does not exist in the child, and tearing
// down its multi handle would close, and for TLS write to, sockets the
// parent still uses).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelk_common/result.hpp"
#include "zelk_storage/bytes.hpp"

namespace zelk_storage::http {

enum class Method : std::uint8_t { Get, Head, Put, Post, Delete };

// "GET", "HEAD", "PUT", "POST", "DELETE".
std::string_view method_name(Method method);

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header called `name` (ASCII case-insensitive).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The standard reason phrase of a status code ("Not Found" for 404);
// nullopt for a code without one (299, 599).
std::optional<std::string_view> canonical_reason(std::uint16_t status);

// "{code} {reason}" with the standard reason phrase, or
// "{code} <unknown status code>" when the code has none.
std::string status_text(std::uint16_t status);

enum class RedirectPolicy : std::uint8_t {
  Follow,  // up to ClientOptions::max_redirects hops, http and https only
  None,    // a 3xx answer is the response
};

struct Request {
  Method method = Method::Get;
  // Absolute http:// or https:// URL; any other scheme is refused.
  std::string url;
  // Sent as given. A request with a body gets no Content-Type unless one is
  // listed here, and never an "Expect: 100-continue".
  Headers headers;
  // Sent with Content-Length. PUT and POST without a body send an empty one.
  std::optional<Bytes> body;
  // Total time for this request (connect to last body byte); the client's
  // time-out when absent (and `progress` is not given).
  std::optional<std::chrono::milliseconds> timeout;
  // A transfer that may run as long as it keeps moving bytes: the client's
  // total time-out is replaced by these two limits (a `timeout` given as
  // well still bounds the whole request).
  struct ProgressLimits {
    // From the start of connecting to a connected (for https, handshaken)
    // socket.
    std::chrono::milliseconds connect;
    // The longest time in which no byte is sent or received, waiting for
    // the answer's head included: one byte either way within it keeps the
    // transfer alive, whatever its average rate. Looked at every 100 ms.
    // The request's own head does not count (a silent server's kernel
    // takes it); the answer's head and both bodies do. A request that
    // waited for its connection has the wait counted, for as long as its
    // host's connections moved nothing.
    std::chrono::milliseconds stall;
  };
  std::optional<ProgressLimits> progress;
  // The client's policy when absent.
  std::optional<RedirectPolicy> redirects;
  // Read the body only of a 2xx answer: any other final status ends the
  // transfer at its first body bytes (closing the connection) and the
  // response comes back with an empty body.
  bool body_only_on_success = false;
  // Where the body of a 2xx answer that announces a length of at least
  // `kIntoFrom` goes: at the body's first bytes `into` is asked once for a
  // buffer of that length on the awaiting coroutine's executor (never on the
  // transfer thread) while the body goes on arriving; once the buffer comes,
  // what arrived so far is copied into it and the rest goes straight there.
  // The response body is then that buffer, and a body that does not fill it
  // exactly is a Transfer error. Declined, shorter, without an announced
  // length, or whole before the buffer came, the body collects in the
  // client's own buffer.
  ReadBufferFn into = nullptr;
  static constexpr std::size_t kIntoFrom = 1 << 20;
  // When a 2xx answer carries the header of this name, the CRC32C of its
  // body is computed as the body arrives (Response::body_crc32c), while each
  // piece is still in the cache: a check of the whole body afterwards reads
  // it all from memory again. Empty: never.
  std::string crc32c_of_body_with;
  // Where the connection goes, whatever host the URL names: a numeric
  // address and port ("127.0.0.1:8080", "[::1]:80"), or "localhost:P" for
  // the loopback addresses alone, reached without a resolver and without a
  // proxy. For a request whose destination a check approved (http_rules'
  // loopback_connect_address).
  std::optional<std::string> connect_to;
  // The most body bytes this request takes in, whatever the status: an
  // answer that announces a longer body is refused at its head, before any
  // body byte, and one that sends more is ended at once (Kind::TooLarge).
  std::optional<std::size_t> max_body;
  // Curl sends a request again by itself, on a new connection, when a reused
  // connection ends before any byte of the answer: the server may have acted
  // on the first. With `send_once` that second send is refused and the
  // request fails with Kind::Transfer, so the caller's own policy decides
  // whether to send it again (a followed redirect counts as a second send).
  bool send_once = false;
  // Sent on a connection opened for it, never on one an earlier request
  // used: nothing the server said before can have closed it unseen, and
  // curl has no reused connection to send it again after.
  bool fresh_connection = false;
};

struct Response {
  std::uint16_t status = 0;
  // The reason phrase the server sent on its status line (may be empty;
  // HTTP/2 has none). For error texts use status_text(status).
  std::string reason;
  // Headers of the final response, in the order received.
  Headers headers;
  // The whole body; empty for HEAD.
  Bytes body;
  // Its CRC32C, when the request asked for it (crc32c_of_body_with).
  std::optional<std::uint32_t> body_crc32c;

  bool is_success() const { return status >= 200 && status <= 299; }
};

// A failure to send a request or to receive its response. A response with
// any status code is not an error.
struct Error {
  enum class Kind : std::uint8_t {
    Build,           // the client (or a transfer handle) could not be created
    InvalidUrl,      // not an absolute URL the client can send to
    InvalidRequest,  // a header name or value that cannot be sent as given
    Unsupported,     // a scheme other than http or https (also on a redirect)
    Connect,         // resolving or connecting failed
    Timeout,         // the request's total time-out ran out, it could not
                     // connect in time, or it stalled (ProgressLimits)
    Tls,             // handshake or certificate failure
    Transfer,        // the connection failed while sending or receiving
    Redirects,       // more redirects than the limit
    Malformed,       // an answer HTTP cannot frame: Content-Length lines
                     // that disagree, a head larger than the client takes
    TooLarge,        // a body longer than the request's max_body
    Shutdown,        // the client was destroyed with the request in flight,
                     // or it was built by another process (a fork's parent)
    Abandoned,       // the awaiting coroutine was cancelled (its caller's
                     // time-out, a shutdown, a cancellation from Python)
  };
  Kind kind = Kind::Transfer;
  // Full text, naming the URL and curl's own description of the failure;
  // a time-out's text contains "timed out" and says which limit ran out and
  // how many bytes had moved each way.
  std::string message;
  // The system's error number when a system call's failure ended the
  // request: EMFILE or ENFILE when no descriptor was left for its
  // connection (the message then names the limit). Zero otherwise.
  int os_errno = 0;

  bool is_timeout() const { return kind == Kind::Timeout; }
};

struct ClientOptions {
  // Total time per request, connect to last body byte.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  RedirectPolicy redirects = RedirectPolicy::Follow;
  long max_redirects = 10;
  // Honour http_proxy / https_proxy / no_proxy from the environment.
  bool use_env_proxy = true;
  // The pool of connections that the hosts (scheme, host and port) of this
  // client share (http_shares.hpp). A host alone may use all of it. When several hosts hold
  // or want connections, each is given up to its share first (the pool
  // divided by their number, at least one), and what the shares leave
  // unused goes round to whoever waits, in turns. Transfers beyond that
  // wait in the client, each host's in the order they came; a wait ends
  // within the request's whole time, or, for a request with progress
  // limits, once its host's connections have moved no byte for its stall
  // limit since it was sent (a connection that starts or ends moves
  // nothing; checked every 100 ms). A followed redirect counts under the
  // host it started at.
  long max_connections = 64;
  // Connections that a host took while it had the pool to itself stay its
  // own until its transfers end, which for a server that holds every
  // request it gets (a silent or dripping one) is their time-out. So a host
  // below its share is admitted past the pool, up to this many connections
  // open in all: with three pools, ten hosts that each hold more than
  // their share still leave an eleventh its whole share. Past this bound
  // (more held hosts than it has connections) a host holding no connection
  // is still given one at once, and a host holding one waits for one to
  // end; so the connections open stay within this bound plus one per host
  // with requests in flight, and a descriptor the process cannot open
  // fails that request's connect. Never less than max_connections.
  long max_open_connections = 3 * 64;
  // Finished connections kept open for reuse, the oldest closed first.
  long max_idle = 16;
};

class Client {
 public:
  // Builds a client and starts its transfer thread. Fails (never aborts)
  // when curl cannot be initialised or the thread cannot start.
  static zelk::Result<std::shared_ptr<Client>, Error> create(ClientOptions options = {});

  // The shared client of the calling process, with default options (30 s
  // total time-out, redirects followed). Built on first use in each process;
  // a forked child gets a new one on its first call and leaks the parent's.
  // Call it at each use; never keep the answer across a fork.
  static zelk::Result<std::shared_ptr<Client>, Error> current();

  // Destroying the last reference fails the requests still in flight with
  // Kind::Shutdown and joins the transfer thread: afterwards nothing of the
  // client touches a caller's executor. In a process other than the one that
  // built it, the client is leaked instead.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const;

  // Sends one request and resumes on the awaiting coroutine's executor.
  // The caller keeps the client alive (hold the shared_ptr) until it resumes.
  // A cancellation of the awaiting coroutine (any type, through its
  // cancellation slot) abandons the request at once: the transfer leaves the
  // client, its connection is closed, and the coroutine resumes with
  // Kind::Abandoned.
  asio::awaitable<zelk::Result<Response, Error>> send(Request request);

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk_storage::http
