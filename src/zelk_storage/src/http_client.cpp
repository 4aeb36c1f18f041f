#include "zelk_storage/http_client.hpp"
#include "zelk_common/descriptors.hpp"
#include "zelk_storage/http_rules.hpp"
#include "zelk_storage/http_shares.hpp"
#include "zelk_storage/object_store/checksum.hpp"
#include "zelk_path/path.hpp"
#include "zelk_url/redact.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <array>
#include <atomic>
#include <deque>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

namespace zelk_storage::http {

namespace {

using ResponseResult = zelk::Result<Response, Error>;

// A move-only, type-erased completion (Asio's coroutine handlers cannot be
// copied, so std::function will not hold them).
class Completion {
 public:
  Completion() = default;
  template <class F>
  explicit Completion(F f) : p_(std::make_unique<Holder<F>>(std::move(f))) {}
  void operator()(ResponseResult r) { p_->call(std::move(r)); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(ResponseResult r) = 0;
  };
  template <class F>
  struct Holder final : Base {
    explicit Holder(F fn) : f(std::move(fn)) {}
    void call(ResponseResult r) override { std::move(f)(std::move(r)); }
    F f;
  };
  std::unique_ptr<Base> p_;
};


std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// curl would guess a scheme for "host/path" and try to resolve it, and its
// own refusal of other schemes only names the protocol: check first.
std::optional<Error::Kind> check_scheme(std::string_view url) {
  // curl takes a C string: a NUL would silently cut the URL short.
  if (url.find('\0') != std::string_view::npos) return Error::Kind::InvalidUrl;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Error::Kind::InvalidUrl;
  auto scheme = url.substr(0, sep);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return Error::Kind::InvalidUrl;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return Error::Kind::InvalidUrl;
    }
  }
  if (zelk_path::ascii_iequals(scheme, "http") || zelk_path::ascii_iequals(scheme, "https")) return std::nullopt;
  return Error::Kind::Unsupported;
}

CURLcode global_init() { return static_cast<CURLcode>(curl_global_init_once()); }

Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::Timeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error::Kind::Unsupported;
    case CURLE_URL_MALFORMAT:
      return Error::Kind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Error::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return Error::Kind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return Error::Kind::Redirects;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return Error::Kind::Build;
    default:
      return Error::Kind::Transfer;
  }
}

// The body a transfer sent before any answer byte, as bytes_moved counts it.
struct Burst {
  static constexpr int kLooks = 3;  // looks that find body bytes sent and no answer byte
  curl_off_t bytes = 0;
  int looks = 0;
};

struct Transfer;

long port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Every socket a client's connections use, opened and closed through curl's
// socket callbacks on the transfer thread: curl names no socket of a
// transfer in progress, so the stall watch and the check before a send find
// it by its ports.
struct Sockets {
  std::unordered_set<curl_socket_t> open;
  // HTTP/1 connections that curl keeps after a whole answer, and whether
  // bytes nobody asked for were already waiting behind it. Only these are
  // looked at before a send: on a new connection, or one that carries
  // HTTP/2, bytes waiting are the protocol's own (TLS session tickets,
  // settings, other streams).
  std::unordered_map<curl_socket_t, bool> kept;

  // `peer_port` -1: any. Two connections to different peers may share a
  // local port.
  curl_socket_t by_ports(long local_port, long peer_port = -1) const {
    for (curl_socket_t fd : open) {
      if (matches(fd, local_port, peer_port)) return fd;
    }
    return CURL_SOCKET_BAD;
  }

  // The kept connection a send goes out on, if it is one: only these are
  // looked up, so a send on a new connection costs no system call.
  curl_socket_t kept_by_ports(long local_port, long peer_port) const {
    for (const auto& [fd, waiting] : kept) {
      if (matches(fd, local_port, peer_port)) return fd;
    }
    return CURL_SOCKET_BAD;
  }

  static bool matches(curl_socket_t fd, long local_port, long peer_port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || port_of(addr) != local_port) {
      return false;
    }
    if (peer_port < 0) return true;
    len = sizeof addr;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && port_of(addr) == peer_port;
  }
};

int close_socket(void* user, curl_socket_t fd) {
  static_cast<Sockets*>(user)->open.erase(fd);
  static_cast<Sockets*>(user)->kept.erase(fd);
  return ::close(fd);
}

// How a cancelled caller reaches its transfer: the caller's side only sets
// `abandoned` and queues the ticket; `transfer` is read and written on the
// transfer thread alone (set while the transfer is in the multi handle).
struct Ticket {
  std::atomic<bool> abandoned{false};
  Transfer* transfer = nullptr;
};

// The buffer a transfer asked for at its first body bytes: made by
// `Request::into` on the awaiting side's executor, so that no caller code
// runs on the transfer thread and no transfer waits for it, then handed back
// through the client's queue. `transfer` is read and written on the transfer
// thread alone (cleared when the transfer leaves the client).
struct BufferOrder {
  std::size_t size = 0;
  ReadBuffer buffer;
  Transfer* transfer = nullptr;
  // Set by the side that made the buffer once `buffer` holds it, so that the
  // transfer takes it at its next body bytes, without waiting for its
  // thread's turn through the client's queue.
  std::atomic<bool> ready{false};
  // Set on the transfer thread when the transfer leaves the client, so that
  // an order not yet served makes no buffer nobody will take.
  std::atomic<bool> left{false};
};

// Hands a made buffer back to the transfer thread of `client`, if the client
// is still there.
void hand_back(const std::weak_ptr<Client::Impl>& client, std::shared_ptr<BufferOrder> order);

// One request from submission to completion. Owned by the client's queue,
// then by its transfer thread.
struct Transfer {
  Request request;
  std::weak_ptr<Client::Impl> client;
  Sockets* sockets = nullptr;
  std::shared_ptr<Ticket> ticket;  // only for a caller that can be cancelled
  asio::any_io_executor executor;  // outstanding work until completed
  Completion handler;

  // Its part of the client's connection shares (transfer thread only):
  // whether it holds a connection (is in the multi handle) or waits for
  // one; since when it was sent, and its whole time, when it has one, which
  // the wait counts against.
  ConnectionShares::Entry share;
  std::chrono::steady_clock::time_point submitted{};
  std::optional<std::chrono::milliseconds> total;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // Why the last socket curl asked for could not be made (curl itself only
  // says it could not connect).
  int socket_errno = 0;
  PinnedConnections pins;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  bool head_seen = false;  // a status line of the response has arrived
  unsigned status = 0;     // code of the latest status line
  std::size_t head_bytes = 0;  // of the latest head
  bool body_refused = false;  // stopped at the body of a non-2xx answer
  bool follows_redirects = false;
  // Why the transfer was ended from a callback, when it was for the answer.
  std::optional<std::string> malformed;
  std::optional<std::string> too_large;
  std::size_t received = 0;  // body bytes taken in, for max_body
  // The connection curl was about to send on had bytes waiting: the
  // transfer starts again on a fresh one, once.
  bool stale_connection = false;
  bool restarted = false;
  // Stall watch of a request with progress limits (Impl::watch_stalls):
  // whether it applies, the bytes moved (bytes_moved) when the watch last
  // saw them change, and when that was, or, for a request that waited for
  // its connection, since when its host's connections had moved nothing;
  // the body that bytes_moved leaves out.
  bool watched = false;
  curl_off_t moved = 0;
  Burst burst;
  // The socket queued_bytes last found for this transfer, kept so that each
  // look costs one check of it rather than a search of every open socket.
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::chrono::steady_clock::time_point last_move{};
  bool stalled = false;
  int sends = 0;                // times curl began to send the request
  bool resend_refused = false;  // a second send of a send-once request
  std::string reason;
  Headers headers;
  bool body_begun = false;
  std::shared_ptr<BufferOrder> order;  // while `request.into` makes the buffer
  // The body: in `sized` (from `request.into`) when it was given for the
  // announced length, else in `body`.
  ReadBuffer sized;
  std::size_t announced = 0;  // the length `sized` holds
  std::size_t filled = 0;     // bytes of it received
  bool overrun = false;       // more bytes came than announced
  std::string body;
  bool hash_body = false;    // crc32c_wanted(), decided at the body's first bytes
  std::uint32_t crc32c = 0;  // of the body so far, when hash_body

  ~Transfer() {
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // Completes on the awaiting side's executor; never inline on the transfer
  // thread, so no caller code runs on it.
  void complete(ResponseResult result) {
    // The tracked executor travels with the handler: the work it counts ends
    // on the executor's own thread, after the handler, never here.
    asio::any_io_executor ex =
        asio::prefer(executor, asio::execution::outstanding_work.untracked);
    asio::post(ex, [h = std::move(handler), r = std::move(result),
                    work = std::move(executor)]() mutable { h(std::move(r)); });
  }

  Error error(Error::Kind kind, std::string_view detail) const {
    // A head from an earlier hop of a redirect does not make a later
    // connection failure a body failure.
    const bool in_body = head_seen && (kind == Error::Kind::Transfer || kind == Error::Kind::Timeout ||
                                       kind == Error::Kind::Malformed || kind == Error::Kind::TooLarge);
    const std::string url = zelk_url::redact_credentials(request.url);
    if (in_body) return Error{kind, fmt::format("error reading response body for {}: {}", url, detail)};
    return Error{kind, fmt::format("error sending request for {}: {}", url, detail)};
  }
};

// `user` is the transfer that asks; the socket joins its client's.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) {
    t->socket_errno = errno;
    return fd;
  }
  try {
    t->sockets->open.insert(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    t->socket_errno = ENOMEM;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// The largest body reserved up front from its Content-Length; a larger one
// grows as it arrives. Reserved pages are only address space until written.
constexpr std::uint64_t kMaxReserve = 1ull << 32;

// The length a 2xx answer announces for its body; nullopt for an answer
// framed otherwise (chunked, up to the connection's close) or a malformed
// length.
std::optional<std::uint64_t> announced_length(const Transfer& t) {
  if (t.request.method == Method::Head || t.status < 200 || t.status > 299) return std::nullopt;
  // With both, the chunked framing decides where the body ends.
  if (find_header(t.headers, "transfer-encoding")) return std::nullopt;
  // on_header ended any answer whose lines disagree.
  auto value = find_header(t.headers, "content-length");
  if (!value) return std::nullopt;
  return content_length_value(*value);
}

void reserve_body(Transfer& t, std::uint64_t n) {
  if (n > kMaxReserve) return;
  try {
    t.body.reserve(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    // Not reserved: the body grows as it arrives.
  }
}

// Posts the order for the caller's buffer of `size` bytes; false when it
// cannot be posted.
bool order_buffer(Transfer& t, std::size_t size) {
  try {
    auto order = std::make_shared<BufferOrder>();
    order->size = size;
    order->transfer = &t;
    asio::post(t.executor, [order, into = t.request.into, client = t.client]() mutable {
      if (order->left.load(std::memory_order_acquire)) return;
      try {
        order->buffer = into(order->size);
      } catch (const std::exception&) {
        order->buffer = {};  // taken as declined
      }
      order->ready.store(true, std::memory_order_release);
      hand_back(client, std::move(order));
    });
    t.order = std::move(order);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Moves the body into the buffer its order brought, with what arrived
// before it; a transfer whose caller declined goes on in its own. On the
// transfer thread, once the order is ready.
void adopt(Transfer& t, BufferOrder& order) {
  order.transfer = nullptr;
  std::shared_ptr<BufferOrder> held = std::move(t.order);
  // Curl never hands on more than the announced length; a body that
  // outgrew it anyway stays where it is, for finish() to judge.
  if (order.buffer.data == nullptr || t.body.size() > order.size) return;
  std::memcpy(order.buffer.data, t.body.data(), t.body.size());
  t.filled = t.body.size();
  t.announced = order.size;
  t.sized = std::move(order.buffer);
  std::string().swap(t.body);
}

// At the body's first bytes, when the head of the final answer is whole: a
// body announced by its length is collected into one buffer of that size,
// never grown and copied on the way. When the request asks for the caller's
// buffer, it is ordered, and the body goes on arriving into the client's own
// meanwhile: making the buffer may wait for the caller's locks (a batch of
// reads that start together waits for them in turn), and a paused transfer
// would hold its connection idle all that time. What came before the buffer
// is copied into it once. For a shorter body than `kIntoFrom`, the round
// trip to the caller's executor and back costs more than the copy that the
// caller's buffer saves.
// Whether the final answer's body gets its CRC32C computed on arrival.
bool crc32c_wanted(const Transfer& t) {
  return !t.request.crc32c_of_body_with.empty() && t.status >= 200 && t.status <= 299 &&
         find_header(t.headers, t.request.crc32c_of_body_with).has_value();
}

void begin_body(Transfer& t) {
  t.body_begun = true;
  t.hash_body = crc32c_wanted(t);
  const auto n = announced_length(t);
  if (!n || *n == 0) return;
  if (t.request.into != nullptr && *n >= Request::kIntoFrom && *n <= std::numeric_limits<std::size_t>::max()) {
    (void)order_buffer(t, static_cast<std::size_t>(*n));
  }
  reserve_body(t, *n);
}

constexpr long kReceiveBuffer = 256 * 1024;

// The bytes still in the send queue of a transfer's socket (0 when it
// cannot be found). Curl counts a request body as sent once it is in that
// queue, which may hold megabytes.
int queued_bytes(Transfer& t) {
  int queued = -1;
  long port = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &port) == CURLE_OK && port > 0) {
    if (t.socket == CURL_SOCKET_BAD || !t.sockets->open.contains(t.socket) || !Sockets::matches(t.socket, port, -1)) {
      t.socket = t.sockets->by_ports(port);
    }
    if (t.socket == CURL_SOCKET_BAD || ::ioctl(t.socket, SIOCOUTQ, &queued) != 0) queued = -1;
  }
  return std::max(queued, 0);
}

// What a transfer has moved that shows its peer is there: body bytes both
// ways and the answer's head. The request's own head is left out: a server
// that never answers takes it all the same (its kernel does), and counting
// it would make every connection that starts look alive. Of a body sent
// before any answer byte, only what left the send queue counts, less what
// the first Burst::kLooks looks that find some found gone: a silent
// server's kernel takes that much at once too (its receive window, within
// milliseconds that one look may split), and counting it would give every
// write that gets a connection after waiting, and every request waiting
// behind it, a stall limit afresh. A live server reading a body loses no
// more than one look interval of it. Read at any time, not only when curl
// runs the transfer: the stall watch looks at transfers whose sockets
// sleep. The queue is asked for only while a body goes unanswered.
curl_off_t bytes_moved(Transfer& t) {
  curl_off_t up = 0, down = 0;
  long head = 0;
  curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(t.easy, CURLINFO_HEADER_SIZE, &head);
  if (down > 0 || head > 0) {
    t.burst.looks = Burst::kLooks;
  } else if (up > 0) {
    up = std::max<curl_off_t>(0, up - queued_bytes(t));
    if (t.burst.looks < Burst::kLooks) {
      t.burst.bytes = up;
      ++t.burst.looks;
    }
  }
  return std::max<curl_off_t>(0, up - t.burst.bytes) + down + static_cast<curl_off_t>(head);
}

// Curl calls this before each send of the request, its own resend after a
// reused connection died included, on the connection it chose. A connection
// with bytes waiting would hand the request an answer nobody asked for (a
// server that answered twice, a gateway's late error page) and the next
// request this one's: curl reuses it all the same.
int on_prereq(void* user, char*, char*, int peer_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  const curl_socket_t fd = t->sockets->kept_by_ports(local_port, peer_port);
  const auto kept = fd == CURL_SOCKET_BAD ? t->sockets->kept.end() : t->sockets->kept.find(fd);
  if (kept != t->sockets->kept.end() && (kept->second || bytes_waiting(fd))) {
    t->stale_connection = true;
    return CURL_PREREQFUNC_ABORT;  // curl ends the transfer and closes the connection
  }
  if (++t->sends == 1 || !t->request.send_once) return CURL_PREREQFUNC_OK;
  t->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;  // curl ends the transfer: CURLE_ABORTED_BY_CALLBACK
}

// What ran out, and how far the transfer had come: an upload that stalled
// after 30 MiB must not read as "0 bytes received".
std::string timeout_detail(const Transfer& t, std::string_view curl_text) {
  curl_off_t up = 0, down = 0, connected_us = 0;
  curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected_us);
  if (!t.stalled && connected_us == 0 && t.moved <= 0) return std::string(curl_text);  // names the connect phase
  const std::size_t body = t.request.body ? t.request.body->size() : 0;
  const std::string moved =
      body > 0 ? fmt::format("{} of {} request body bytes sent, {} response body bytes received", up, body, down)
               : fmt::format("{} response body bytes received", down);
  if (t.stalled) {
    return fmt::format("timed out: no byte moved for {} ms ({})", t.request.progress->stall.count(), moved);
  }
  return fmt::format("timed out: {} ({})", curl_text, moved);
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request.body_only_on_success && (t->status < 200 || t->status > 299)) {
    // A followed redirect's body never gets here, so this is the final answer.
    t->body_refused = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->received += size * nmemb;
  if (t->request.max_body && t->received > *t->request.max_body) {
    t->too_large = fmt::format("the body is longer than the {} bytes this request takes", *t->request.max_body);
    return 0;  // curl ends the transfer with a write error
  }
  if (!t->body_begun) begin_body(*t);
  // A buffer that came is taken here, at once: the thread's own turn
  // through the queue may come only after curl has read many more pieces.
  if (t->order && t->order->ready.load(std::memory_order_acquire)) adopt(*t, *t->order);
  const std::size_t n = size * nmemb;
  if (t->hash_body) {
    t->crc32c = object_store::checksum::crc32c(std::string_view(data, n), t->crc32c);
  }
  if (t->sized.data != nullptr) {
    if (n > t->announced - t->filled) {
      t->overrun = true;
      return 0;  // curl ends the transfer with a write error
    }
    std::memcpy(t->sized.data + t->filled, data, n);
    t->filled += n;
    return n;
  }
  try {
    t->body.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;  // curl fails the transfer with a write error
  }
  return size * nmemb;
}

// Less than curl's own limit on a head, which it reports as a failure to
// receive (a connection to try again) rather than an answer to refuse.
constexpr std::size_t kMaxHead = 256 * 1024;

// At the end of a head: a body announced longer than the request takes is
// refused before any byte of it. Bodiless answers announce the length of
// what a GET would bring.
bool body_fits(Transfer& t) {
  if (!t.request.max_body || t.status < 200 || t.status == 204 || t.status == 304 ||
      t.request.method == Method::Head) {
    return true;
  }
  // Only a body that is kept is held to the cap: an error page that is
  // refused at its first byte, or the body of a redirect that is followed,
  // is never taken in, and the answer's status says more than "too large".
  if (t.request.body_only_on_success && (t.status < 200 || t.status > 299)) return true;
  if (t.follows_redirects && t.status >= 300 && t.status < 400 && find_header(t.headers, "location")) return true;
  auto value = find_header(t.headers, "content-length");
  if (!value || find_header(t.headers, "transfer-encoding")) return true;
  auto n = content_length_value(*value);
  if (!n || *n <= *t.request.max_body) return true;
  t.too_large =
      fmt::format("the answer announces {} body bytes, more than the {} this request takes", *n, *t.request.max_body);
  return false;
}

// Called once per header line, status lines included. Redirects followed and
// interim 1xx answers each start a new header block: only the last counts.
size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * nmemb);
  try {
    if (line.starts_with("HTTP/")) {
      t->head_seen = true;
      t->head_bytes = 0;
      t->headers.clear();
      t->reason.clear();
      // "HTTP/1.1 200 OK": the reason is whatever follows the code.
      auto sp = line.find(' ');
      t->status = 0;
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
          t->status = t->status * 10 + static_cast<unsigned>(rest[i] - '0');
        }
        auto sp2 = rest.find(' ');
        if (sp2 != std::string_view::npos) t->reason = std::string(trim(rest.substr(sp2 + 1)));
      }
      return size * nmemb;
    }
    t->head_bytes += line.size();
    if (t->head_bytes > kMaxHead) {
      t->malformed = fmt::format("the answer's head is longer than {} bytes", kMaxHead);
      return 0;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {  // blank end-of-head line
      return body_fits(*t) ? size * nmemb : 0;
    }
    Header h{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
    if (zelk_path::ascii_iequals(h.name, "content-length")) {
      auto n = content_length_value(h.value);
      auto earlier = find_header(t->headers, "content-length");
      if (!n || (earlier && content_length_value(*earlier) != n)) {
        t->malformed = "the answer's Content-Length values disagree or cannot be read";
        return 0;
      }
    }
    t->headers.push_back(std::move(h));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return size * nmemb;
}

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions opts) : options(std::move(opts)), pid(::getpid()) {}

  ~Impl() {
    // Joined by ~Client; anything else here is a fork's copy: leak it.
    if (thread && thread->joinable()) (void)thread.release();
    // Its connections are shared with the parent after a fork.
    if (multi != nullptr && ::getpid() == pid) curl_multi_cleanup(multi);
  }

  const ClientOptions options;
  const pid_t pid;
  // Before `multi`: curl closes the cached connections' sockets through it
  // when the multi handle is cleaned up.
  Sockets sockets;
  CURLM* multi = nullptr;
  std::unique_ptr<std::thread> thread;

  std::mutex mu;
  std::deque<std::unique_ptr<Transfer>> incoming;  // guarded by mu
  std::vector<std::shared_ptr<Ticket>> abandoned;  // guarded by mu
  std::vector<std::shared_ptr<BufferOrder>> made;  // guarded by mu
  bool stopping = false;                           // guarded by mu

  // Transfer thread only.
  std::unordered_set<Transfer*> active;  // holding a connection: in the multi handle
  // Which transfers hold connections and which wait (ClientOptions). The
  // waiting ones are not a count the client caps: each is a caller awaiting
  // its request, and each wait ends by the bounds of wait_expired() (or
  // when its caller gives up).
  ConnectionShares shares{static_cast<std::size_t>(std::max(1L, options.max_connections)),
                          static_cast<std::size_t>(std::max(1L, options.max_open_connections))};
  std::chrono::steady_clock::time_point next_watch{};
  // Active transfers with a stall watch (Transfer::watched).
  std::size_t watched = 0;
  // The multi handle's CURLMOPT_MAX_TOTAL_CONNECTIONS as last set: the
  // ceiling, or the transfers admitted past it (ConnectionShares gives a
  // host holding none a connection even there), so that curl never holds
  // an admitted transfer back for a connection.
  long curl_total = 0;

  // How often the waiting transfers are looked at for a wait that ran out,
  // and the watched ones for a stall: how late past its bound either may
  // end.
  static constexpr std::chrono::milliseconds kWatchEvery{100};

  void submit(std::unique_ptr<Transfer> t) {
    t->submitted = std::chrono::steady_clock::now();
    if (::getpid() != pid) {
      // The transfer thread lives only in the process that built this client.
      t->complete(zelk::unexpected(Error{Error::Kind::Shutdown,
                                         "the HTTP client was built in another process"}));
      return;
    }
    {
      std::lock_guard lock(mu);
      if (!stopping) {
        incoming.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      t->complete(zelk::unexpected(Error{Error::Kind::Shutdown, "the HTTP client is shut down"}));
      return;
    }
    curl_multi_wakeup(multi);
  }

  // From any thread: the caller of `ticket`'s transfer gave up on it. The
  // transfer thread drops the transfer at its next turn.
  void abandon(std::shared_ptr<Ticket> ticket) {
    if (ticket->abandoned.exchange(true)) return;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      abandoned.push_back(std::move(ticket));
    }
    curl_multi_wakeup(multi);
  }

  // From any thread: the buffer that a transfer ordered is made.
  void resume(std::shared_ptr<BufferOrder> order) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      made.push_back(std::move(order));
    }
    curl_multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
  }

  // Sets up the easy handle; an error means the request cannot be sent.
  std::optional<Error> prepare(Transfer& t) {
    const Request& rq = t.request;
    if (auto bad = check_scheme(rq.url)) {
      return t.error(*bad, *bad == Error::Kind::InvalidUrl ? "not an absolute URL"
                                                           : "URL scheme is not http or https");
    }
    for (const auto& h : rq.headers) {
      if (!valid_header_name(h.name)) {
        return t.error(Error::Kind::InvalidRequest, "invalid header name");
      }
      if (!valid_header_value(h.value)) {
        return t.error(Error::Kind::InvalidRequest,
                       fmt::format("invalid value of header {}", h.name));
      }
    }
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return t.error(Error::Kind::Build, "cannot create a transfer handle");
    CURL* e = t.easy;

    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, rq.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    t.sockets = &sockets;
    set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
    set(CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&sockets));
    set(CURLOPT_ERRORBUFFER, t.errbuf.data());
    // Large bodies arrive in far fewer reads and callbacks than with curl's
    // 16 KiB default; the transfer thread is shared by every request.
    set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    // 0 would mean "no time-out" to curl.
    auto at_least_1ms = [](std::chrono::milliseconds d) { return std::max<long>(1, static_cast<long>(d.count())); };
    if (rq.progress) {
      t.total = rq.timeout;
      set(CURLOPT_TIMEOUT_MS, rq.timeout ? at_least_1ms(*rq.timeout) : 0L);
      set(CURLOPT_CONNECTTIMEOUT_MS, at_least_1ms(rq.progress->connect));
      // The stall limit is the client's own watch (watch_stalls), never
      // curl's low-speed limit: that one cuts a transfer whose average over
      // its window falls below a byte a second, however recently a byte
      // moved.
      t.watched = !rq.timeout || *rq.timeout > rq.progress->stall;
    } else {
      t.total = rq.timeout.value_or(options.timeout);
      set(CURLOPT_TIMEOUT_MS, at_least_1ms(*t.total));
    }
    const auto redirects = rq.redirects.value_or(options.redirects);
    t.follows_redirects = redirects == RedirectPolicy::Follow;
    set(CURLOPT_FOLLOWLOCATION, t.follows_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, options.max_redirects);
    if (!options.use_env_proxy) set(CURLOPT_PROXY, "");
    if (rq.connect_to) {
      if (!t.pins.apply(e, *rq.connect_to)) return t.error(Error::Kind::Build, "cannot pin the connection");
      set(CURLOPT_PROXY, "");
    }
    set(CURLOPT_PREREQFUNCTION, &on_prereq);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
    if (rq.fresh_connection) set(CURLOPT_FRESH_CONNECT, 1L);

    const bool has_body = rq.body.has_value() || rq.method == Method::Put || rq.method == Method::Post;
    switch (rq.method) {
      case Method::Get:
        set(CURLOPT_HTTPGET, 1L);
        break;
      case Method::Head:
        set(CURLOPT_NOBODY, 1L);
        break;
      case Method::Post:
        break;
      case Method::Put:
      case Method::Delete:
        set(CURLOPT_CUSTOMREQUEST, method_name(rq.method).data());
        break;
    }
    if (has_body && rq.method != Method::Get && rq.method != Method::Head) {
      // The buffer outlives the transfer: it is owned by t.request.
      static const char kEmpty[] = "";
      const char* data = rq.body && !rq.body->empty()
                             ? reinterpret_cast<const char*>(rq.body->data())
                             : kEmpty;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body ? rq.body->size() : 0));
      set(CURLOPT_POSTFIELDS, data);
    }

    bool has_content_type = false;
    for (const auto& h : rq.headers) {
      if (zelk_path::ascii_iequals(h.name, "content-type")) has_content_type = true;
      // "Name;" is curl's way to send a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      curl_slist* next = curl_slist_append(t.header_list, line.c_str());
      if (next == nullptr) return t.error(Error::Kind::Build, "out of memory");
      t.header_list = next;
    }
    if (has_body) {
      // Curl would otherwise add a form content type and, for large bodies,
      // wait for a 100-continue that some servers never send.
      for (const char* line : {"Expect:", has_content_type ? nullptr : "Content-Type:"}) {
        if (line == nullptr) continue;
        curl_slist* next = curl_slist_append(t.header_list, line);
        if (next == nullptr) return t.error(Error::Kind::Build, "out of memory");
        t.header_list = next;
      }
    }
    if (t.header_list != nullptr) set(CURLOPT_HTTPHEADER, t.header_list);
    if (!ok) return t.error(Error::Kind::Build, "cannot configure the transfer");
    return std::nullopt;
  }

  // Takes `t` out of the client, holding a connection (which goes back to
  // the pool) or waiting; the caller owns it.
  std::unique_ptr<Transfer> retire(Transfer* t) {
    if (t->ticket) t->ticket->transfer = nullptr;
    if (t->order) {
      t->order->transfer = nullptr;
      t->order->left.store(true, std::memory_order_release);
    }
    const bool in_curl = t->share.admitted;
    shares.leave(t->share);
    if (in_curl) {
      if (t->watched) --watched;
      active.erase(t);
      curl_multi_remove_handle(multi, t->easy);
      fit_curl_total();
    }
    return std::unique_ptr<Transfer>(t);
  }

  // Lets curl open as many connections as transfers are admitted, and no
  // fewer than the ceiling (which idle ones make room under).
  void fit_curl_total() {
    const long want = static_cast<long>(std::max(shares.ceiling(), shares.admitted()));
    if (want != curl_total && curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, want) == CURLM_OK) {
      curl_total = want;
    }
  }

  // Puts a prepared transfer in its host's queue; it starts when admit()
  // gives it a connection. False when memory ran out (nothing was kept).
  bool enqueue(Transfer* t) {
    try {
      if (!shares.want(t->share, t, share_key(t->request.url))) return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (t->ticket) t->ticket->transfer = t;
    return true;
  }

  // Gives connections that are free to waiting transfers (ConnectionShares).
  // A caller that gave up gets none: its transfer leaves here, even before
  // the thread's turn through the abandoned queue. Answers how many started.
  std::size_t admit() {
    return shares.admit([this](ConnectionShares::Entry& e) { start(static_cast<Transfer*>(e.owner)); },
                        [](const ConnectionShares::Entry& e) {
                          auto* t = static_cast<const Transfer*>(e.owner);
                          return t->ticket && t->ticket->abandoned.load(std::memory_order_acquire);
                        },
                        [](ConnectionShares::Entry& e) {
                          std::unique_ptr<Transfer> owned(static_cast<Transfer*>(e.owner));
                          if (owned->ticket) owned->ticket->transfer = nullptr;
                          owned->complete(
                              zelk::unexpected(owned->error(Error::Kind::Abandoned, "the request was abandoned")));
                        });
  }

  // Puts a transfer that was given a connection into the multi handle.
  void start(Transfer* t) {
    bool ok = true;
    if (t->watched) {
      // A wait counts toward the stall limit for as long as the host's
      // connections moved nothing: a transfer started after waiting so long
      // does not get a stall limit of its own afresh.
      t->last_move = std::max(t->submitted, t->share.host->last_move);
      ++watched;
    }
    fit_curl_total();
    if (t->total) {
      // The wait counts against the request's whole time.
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t->submitted);
      if (waited.count() > 0) {
        const long left = std::max<long>(1, static_cast<long>((*t->total - waited).count()));
        ok = curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, left) == CURLE_OK;
      }
    }
    try {
      if (ok) active.insert(t);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    if (ok && curl_multi_add_handle(multi, t->easy) == CURLM_OK) return;
    if (t->watched) --watched;
    active.erase(t);
    shares.leave(t->share);
    fit_curl_total();
    if (t->ticket) t->ticket->transfer = nullptr;
    std::unique_ptr<Transfer> owned(t);
    owned->complete(zelk::unexpected(owned->error(Error::Kind::Build, "cannot start the transfer")));
  }

  // Why a waiting transfer's wait is over, if it is: a request with a whole
  // time has it counted from when it was sent; one with progress limits
  // waits while its host's connections move, and gives up when none has
  // moved a byte (nor started or ended) for its stall limit, as its own
  // transfer would once started.
  static std::optional<std::string> wait_expired(const Transfer& t, const ConnectionShares::Host& h,
                                                 std::chrono::steady_clock::time_point now) {
    using std::chrono::milliseconds;
    if (t.total && now - t.submitted >= *t.total) {
      return fmt::format("timed out: waited {} ms for one of the connections to {}, which has {} open",
                         std::chrono::duration_cast<milliseconds>(now - t.submitted).count(), h.key, h.open);
    }
    if (t.request.progress && now - std::max(t.submitted, h.last_move) >= t.request.progress->stall) {
      return fmt::format("timed out: no byte moved for {} ms on the {} open connections to {} while this "
                         "request waited for one",
                         t.request.progress->stall.count(), h.open, h.key);
    }
    return std::nullopt;
  }

  // Fails the waiting transfers whose wait is over.
  void expire_waiting(std::chrono::steady_clock::time_point now) {
    if (shares.waiting() == 0) return;
    std::vector<std::pair<Transfer*, std::string>> over;
    try {
      shares.each_waiting([&](const ConnectionShares::Entry& e, const ConnectionShares::Host& h) {
        auto* t = static_cast<Transfer*>(e.owner);
        if (auto why = wait_expired(*t, h, now)) over.emplace_back(t, std::move(*why));
      });
    } catch (const std::bad_alloc&) {
      // The ones found so far end now, the rest at the next look.
    }
    for (auto& [t, why] : over) {
      std::unique_ptr<Transfer> owned = retire(t);
      owned->complete(zelk::unexpected(owned->error(Error::Kind::Timeout, why)));
    }
  }

  // Whether `t` moved a byte (bytes_moved) since the watch last looked;
  // notes it on the transfer and on its host.
  static bool moved_since(Transfer& t, std::chrono::steady_clock::time_point now) {
    const curl_off_t moved = bytes_moved(t);
    const bool moving = moved != t.moved;
    t.moved = moved;
    if (moving) {
      t.last_move = now;
      t.share.host->last_move = now;
    }
    return moving;
  }

  // Ends the watched transfers that moved no byte either way for their
  // stall limit, however long they have run: one byte inside the limit
  // keeps a transfer alive, whatever its average rate.
  void watch_stalls(std::chrono::steady_clock::time_point now) {
    if (watched == 0) return;
    std::vector<Transfer*> stalled;
    try {
      for (Transfer* t : active) {
        if (!t->watched || moved_since(*t, now)) continue;
        if (now - t->last_move >= t->request.progress->stall) stalled.push_back(t);
      }
    } catch (const std::bad_alloc&) {
      // The ones found so far end now, the rest at the next look.
    }
    for (Transfer* t : stalled) {
      t->stalled = true;
      finish(t, CURLE_OPERATION_TIMEDOUT);
    }
  }

  // The waits and the stalls, looked at once every kWatchEvery.
  void watch(std::chrono::steady_clock::time_point now) {
    if ((shares.waiting() == 0 && watched == 0) || now < next_watch) return;
    next_watch = now + kWatchEvery;
    expire_waiting(now);
    watch_stalls(now);
  }

  // A transfer whose caller gave up: removed before it completes, which
  // makes curl close its connection (a half-read response cannot be reused),
  // and freed with its easy handle here, so neither the socket nor the
  // buffers wait for the server or the time-out.
  void drop_abandoned(std::vector<std::shared_ptr<Ticket>>& tickets) {
    for (auto& ticket : tickets) {
      if (ticket->transfer == nullptr) continue;  // finished meanwhile, or not queued yet
      std::unique_ptr<Transfer> owned = retire(ticket->transfer);
      owned->complete(zelk::unexpected(owned->error(Error::Kind::Abandoned, "the request was abandoned")));
    }
    tickets.clear();
  }

  // Moves each transfer whose buffer came while no body bytes of it did
  // into that buffer.
  void adopt_buffers(std::vector<std::shared_ptr<BufferOrder>>& orders) {
    for (auto& order : orders) {
      if (order->transfer != nullptr) adopt(*order->transfer, *order);
    }
    orders.clear();
  }

  // A transfer that found its connection with bytes waiting goes again on a
  // fresh one, unless it already sent something (a followed redirect's
  // first hop): nothing of it reached the server on that connection.
  bool restart_fresh(Transfer* t) {
    if (t->restarted || t->sends > 0) return false;
    curl_multi_remove_handle(multi, t->easy);
    t->restarted = true;
    t->stale_connection = false;
    t->head_seen = false;
    t->status = 0;
    // Curl counts the new attempt's bytes from nought; nothing moved.
    t->moved = 0;
    t->burst = {};
    t->socket = CURL_SOCKET_BAD;
    t->socket_errno = 0;
    t->errbuf[0] = '\0';
    return curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
           curl_multi_add_handle(multi, t->easy) == CURLM_OK;
  }

  void finish(Transfer* t, CURLcode code) {
    if (code == CURLE_ABORTED_BY_CALLBACK && t->stale_connection && restart_fresh(t)) return;
    // Bytes behind a whole answer on a connection curl keeps: it is never
    // sent on again (on_prereq closes it when curl picks it).
    curl_socket_t last = CURL_SOCKET_BAD;
    long version = 0;
    if (code == CURLE_OK && curl_easy_getinfo(t->easy, CURLINFO_ACTIVESOCKET, &last) == CURLE_OK &&
        last != CURL_SOCKET_BAD && curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
        (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1)) {
      try {
        sockets.kept[last] = bytes_waiting(last);
      } catch (const std::bad_alloc&) {
        // Not looked at again: as before this check.
      }
    }
    std::unique_ptr<Transfer> owned = retire(t);
    if (code == CURLE_ABORTED_BY_CALLBACK && t->stale_connection) {
      t->complete(zelk::unexpected(t->error(
          Error::Kind::Transfer, "bytes nobody asked for came on the connection before the request was sent")));
      return;
    }
    if (code == CURLE_WRITE_ERROR && (t->malformed || t->too_large)) {
      t->complete(zelk::unexpected(t->error(t->malformed ? Error::Kind::Malformed : Error::Kind::TooLarge,
                                            t->malformed ? *t->malformed : *t->too_large)));
      return;
    }
    if (code == CURLE_WRITE_ERROR && t->overrun) {
      t->complete(zelk::unexpected(t->error(
          Error::Kind::Transfer, fmt::format("the body is longer than the {} bytes announced", t->announced))));
      return;
    }
    if (code != CURLE_OK && zelk::out_of_descriptors(t->socket_errno)) {
      // No descriptor for the connection: said as the system says it, with
      // the limit, rather than as a server that would not answer.
      Error e = t->error(Error::Kind::Connect, zelk::descriptor_error_text(t->socket_errno));
      e.os_errno = t->socket_errno;
      t->complete(zelk::unexpected(std::move(e)));
      return;
    }
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t->body_refused)) {
      std::string_view detail =
          t->errbuf[0] != '\0' ? std::string_view(t->errbuf.data()) : curl_easy_strerror(code);
      if (code == CURLE_ABORTED_BY_CALLBACK && t->resend_refused) {
        t->complete(zelk::unexpected(t->error(
            Error::Kind::Transfer, "the connection ended before any answer came, and the request may not be sent again")));
        return;
      }
      if (code == CURLE_OPERATION_TIMEDOUT || (code == CURLE_ABORTED_BY_CALLBACK && t->stalled)) {
        t->complete(zelk::unexpected(t->error(Error::Kind::Timeout, timeout_detail(*t, trim(detail)))));
        return;
      }
      t->complete(zelk::unexpected(t->error(kind_of(code), trim(detail))));
      return;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    Response r;
    r.status = static_cast<std::uint16_t>(status);
    r.reason = std::move(t->reason);
    // An answer without body bytes never began one: its CRC32C is that of nothing.
    if (crc32c_wanted(*t)) r.body_crc32c = t->crc32c;
    r.headers = std::move(t->headers);
    if (t->sized.data != nullptr) {
      // Curl checks the announced length itself; a body that ended short
      // must never pass for the object all the same.
      if (t->filled != t->announced) {
        t->complete(zelk::unexpected(t->error(
            Error::Kind::Transfer,
            fmt::format("the body ended after {} of the {} bytes announced", t->filled, t->announced))));
        return;
      }
      r.body = Bytes::adopt(std::move(t->sized.owner), t->sized.data, t->filled);
    } else {
      r.body = Bytes(std::move(t->body));
    }
    t->complete(std::move(r));
  }

  void fail_all(std::deque<std::unique_ptr<Transfer>>& queued) {
    for (auto& t : queued) {
      t->complete(zelk::unexpected(Error{Error::Kind::Shutdown, "the HTTP client is shut down"}));
    }
    queued.clear();
    while (!active.empty()) {
      std::unique_ptr<Transfer> owned = retire(*active.begin());
      owned->complete(zelk::unexpected(owned->error(Error::Kind::Shutdown, "the HTTP client was shut down")));
    }
    while (const ConnectionShares::Entry* e = shares.any_waiting()) {
      std::unique_ptr<Transfer> owned = retire(static_cast<Transfer*>(e->owner));
      owned->complete(zelk::unexpected(owned->error(Error::Kind::Shutdown, "the HTTP client was shut down")));
    }
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "zelk-http");
    std::deque<std::unique_ptr<Transfer>> batch;
    std::vector<std::shared_ptr<Ticket>> gave_up;
    std::vector<std::shared_ptr<BufferOrder>> orders;
    for (;;) {
      bool stop_now;
      {
        std::lock_guard lock(mu);
        batch.swap(incoming);
        gave_up.swap(abandoned);
        orders.swap(made);
        stop_now = stopping;
      }
      if (stop_now) {
        fail_all(batch);
        return;
      }
      drop_abandoned(gave_up);
      adopt_buffers(orders);
      for (auto& up : batch) {
        Transfer* t = up.get();
        if (t->ticket && t->ticket->abandoned.load(std::memory_order_acquire)) {
          t->complete(zelk::unexpected(t->error(Error::Kind::Abandoned, "the request was abandoned")));
          continue;
        }
        if (auto err = prepare(*t)) {
          t->complete(zelk::unexpected(std::move(*err)));
          continue;
        }
        if (!enqueue(t)) {
          t->complete(zelk::unexpected(t->error(Error::Kind::Build, "out of memory")));
          continue;
        }
        (void)up.release();  // its host's queue holds it now
      }
      batch.clear();
      watch(std::chrono::steady_clock::now());
      admit();

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        finish(static_cast<Transfer*>(priv), msg->data.result);
      }
      // Connections that came free go to waiting transfers at once, not
      // after the next wake-up.
      if (admit() > 0) continue;
      // Sleeps until a socket is ready, curl's next timer, or a wakeup from
      // submit()/stop(); while transfers wait or are watched, no longer
      // than the watch needs.
      const bool watching = shares.waiting() > 0 || watched > 0;
      curl_multi_poll(multi, nullptr, 0, watching ? static_cast<int>(kWatchEvery.count()) : 1000, nullptr);
    }
  }
};

namespace {

void hand_back(const std::weak_ptr<Client::Impl>& client, std::shared_ptr<BufferOrder> order) {
  if (auto alive = client.lock()) alive->resume(std::move(order));
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Put: return "PUT";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (zelk_path::ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> canonical_reason(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_text(std::uint16_t status) {
  auto reason = canonical_reason(status);
  return fmt::format("{} {}", status, reason ? *reason : std::string_view("<unknown status code>"));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  if (!impl_) return;
  if (::getpid() != impl_->pid) {
    // A forked child: the transfer thread and the multi handle belong to the
    // parent. Nothing of them may run here, not even a destructor.
    new std::shared_ptr<Impl>(std::move(impl_));
    return;
  }
  impl_->stop();
  // After the join no transfer thread touches any caller's executor.
  if (impl_->thread && impl_->thread->joinable() &&
      impl_->thread->get_id() != std::this_thread::get_id()) {
    impl_->thread->join();
  }
}

const ClientOptions& Client::options() const { return impl_->options; }

zelk::Result<std::shared_ptr<Client>, Error> Client::create(ClientOptions options) {
  if (CURLcode code = global_init(); code != CURLE_OK) {
    return zelk::unexpected(Error{Error::Kind::Build,
                                  fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(code))});
  }
  auto impl = std::make_shared<Impl>(std::move(options));
  errno = 0;
  impl->multi = curl_multi_init();
  const int made_errno = errno;
  if (impl->multi == nullptr) {
    return zelk::unexpected(Error{Error::Kind::Build, "cannot create a libcurl multi handle"});
  }
  // Curl makes a multi handle without its wake-up descriptors when it has
  // no descriptor left to make them with; the transfer thread would then see
  // a new request only at its next timer, up to a second later, for the life
  // of the client. Such a client is not built (the next caller tries again).
  if (zelk::out_of_descriptors(made_errno) && curl_multi_wakeup(impl->multi) != CURLM_OK) {
    return zelk::unexpected(Error{Error::Kind::Build,
                                  fmt::format("cannot create an HTTP client: {}", zelk::descriptor_error_text(made_errno)),
                                  made_errno});
  }
  // Left to curl, the idle cache grows to four times the most transfers
  // ever in flight at once and keeps those sockets open for minutes. The
  // client's own admission (ConnectionShares) shares the connections between
  // hosts and never has more transfers in curl than the total allows
  // (Impl::fit_curl_total), so curl closes an idle connection to make room
  // rather than queue one.
  impl->curl_total = static_cast<long>(impl->shares.ceiling());
  if (curl_multi_setopt(impl->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, impl->curl_total) != CURLM_OK ||
      curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, impl->options.max_idle) != CURLM_OK) {
    return zelk::unexpected(Error{Error::Kind::Build, "cannot bound the connections of a libcurl multi handle"});
  }
  try {
    // ~Client joins it, and the Client holds `impl` until then.
    impl->thread = std::make_unique<std::thread>([state = impl.get()] { state->run(); });
  } catch (const std::exception& e) {
    return zelk::unexpected(Error{Error::Kind::Build,
                                  fmt::format("cannot start the HTTP transfer thread: {}", e.what())});
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

namespace {

// The client of one process. Slots of a fork's parent are leaked, never
// freed, so a child never runs the parent client's destructor.
struct CurrentSlot {
  pid_t pid;
  std::shared_ptr<Client> client;
};
std::atomic<CurrentSlot*> g_current{nullptr};

}  // namespace

zelk::Result<std::shared_ptr<Client>, Error> Client::current() {
  const pid_t pid = ::getpid();
  CurrentSlot* seen = g_current.load(std::memory_order_acquire);
  if (seen != nullptr && seen->pid == pid) return seen->client;

  // No lock: a mutex held by some thread at fork time would stay locked in
  // the child forever. Racing builders each make a client; one wins.
  auto built = create();
  if (!built) return zelk::unexpected(std::move(built).error());
  auto* mine = new CurrentSlot{pid, std::move(*built)};
  while (!g_current.compare_exchange_weak(seen, mine, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
    if (seen != nullptr && seen->pid == pid) {
      delete mine;
      return seen->client;
    }
  }
  return mine->client;
}

asio::awaitable<zelk::Result<Response, Error>> Client::send(Request request) {
  // The frame keeps the client's state alive. The initiation captures only
  // raw pointers: GCC 12 can destroy a temporary of a co_await expression
  // twice, which a captured shared_ptr would not survive.
  std::shared_ptr<Impl> impl = impl_;
  Impl* state = impl.get();
  Request* rq = &request;
  std::weak_ptr<Impl> weak = impl;
  std::weak_ptr<Impl>* weak_state = &weak;
  auto initiation = [state, rq, weak_state](auto handler) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(*rq);
    t->client = *weak_state;
    t->executor = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Emitted on the caller's executor, as is the completion, which clears
      // the slot first: the two never overlap.
      t->ticket = std::make_shared<Ticket>();
      slot.assign([ticket = t->ticket, weak = *weak_state](asio::cancellation_type) {
        if (auto alive = weak.lock()) alive->abandon(ticket);
      });
      t->handler = Completion([h = std::move(handler), slot](ResponseResult r) mutable {
        slot.clear();
        std::move(h)(std::move(r));
      });
    } else {
      t->handler = Completion(std::move(handler));
    }
    state->submit(std::move(t));
  };
  ResponseResult result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ResponseResult)>(
          initiation, asio::use_awaitable);
  co_return result;
}

}  // namespace zelk_storage::http
