#include "zelk_auth/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <new>

#include <curl/curl.h>
#include <fmt/format.h>

#include "zelk_common/interrupted.hpp"
#include "zelk_storage/http_rules.hpp"
#include "zelk_storage/io_error.hpp"
#include "zelk_url/redact.hpp"

namespace zelk_auth::http {

namespace ca_bundle_data {
extern const unsigned char kBytes[];
extern const std::size_t kSize;
extern const char kSha256[];
extern const char kSourceVersion[];
}  // namespace ca_bundle_data

std::string_view ca_bundle() {
  return {reinterpret_cast<const char*>(ca_bundle_data::kBytes), ca_bundle_data::kSize};
}
std::string_view ca_bundle_sha256() { return ca_bundle_data::kSha256; }
std::string_view ca_bundle_source() { return ca_bundle_data::kSourceVersion; }

namespace {

using zelk_storage::http::valid_header_name;
using zelk_storage::http::valid_header_value;

struct UrlParts {
  std::string url;  // normalised full text
  std::string scheme;
  std::string host;
  std::string port;
};

// Parses (and with `base`, resolves against it) a URL; nullopt when curl
// cannot make an absolute URL of it.
std::optional<UrlParts> parse_url(std::string_view text, const std::string* base = nullptr) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  for (unsigned char c : text) {
    if (c <= 32 || c == 127) return std::nullopt;  // no blanks or controls in a URL
  }
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  const std::string owned(text);
  bool ok = true;
  if (base != nullptr) ok = curl_url_set(h, CURLUPART_URL, base->c_str(), 0) == CURLUE_OK;
  ok = ok && curl_url_set(h, CURLUPART_URL, owned.c_str(), 0) == CURLUE_OK;
  auto get = [&](CURLUPart part, unsigned flags, std::string& into) {
    char* value = nullptr;
    if (!ok || curl_url_get(h, part, &value, flags) != CURLUE_OK) {
      ok = false;
      return;
    }
    into = value;
    curl_free(value);
  };
  UrlParts parts;
  get(CURLUPART_URL, 0, parts.url);
  get(CURLUPART_SCHEME, 0, parts.scheme);
  get(CURLUPART_HOST, 0, parts.host);
  get(CURLUPART_PORT, CURLU_DEFAULT_PORT, parts.port);
  if (ok) {
    for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out = std::move(parts);
  }
  curl_url_cleanup(h);
  return out;
}

using zelk_storage::http::canonical_loopback_host;

// `given` is the URL as its caller wrote it: the loopback rule reads that
// text, never libcurl's normalised form (which turns "127.1" or
// "0x7f000001" into "127.0.0.1").
bool scheme_allowed(const UrlParts& u, std::string_view given) {
  if (u.scheme == "https") return true;
#ifdef ZELK_TEST_HOOKS
  if (u.scheme == "http" && zelk_storage::http::loopback_connect_address(given)) return true;
#else
  (void)given;
#endif
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One transfer's receiving state.
struct Sink {
  const AgentOptions* options = nullptr;
  std::size_t cap = 0;  // body bytes taken in at most
  bool head_seen = false;
  unsigned status = 0;
  std::vector<Header> headers;
  std::string body;
  bool skipped = false;
  bool malformed = false;  // Content-Length lines that disagree
  // Why the answer was refused for its size; empty while it fits.
  std::string too_large;
};

// At the end of a final head whose body is read: a body announced longer
// than the cap is refused before any byte of it.
bool announced_body_fits(Sink& s) {
  if (s.status < 200 || s.status == 204 || s.status == 304) return true;
  std::optional<std::uint64_t> announced;
  for (const auto& h : s.headers) {
    // A chunked body's own framing rules; its Content-Length means nothing.
    if (h.name == "transfer-encoding") return true;
    if (h.name == "content-length") announced = zelk_storage::http::content_length_value(h.value);
  }
  if (!announced || *announced <= s.cap) return true;
  s.too_large = fmt::format("the answer announces {} body bytes, more than the {} this request takes", *announced,
                            s.cap);
  return false;
}

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::string_view line(data, size * nmemb);
  try {
    if (line.starts_with("HTTP/")) {
      s->head_seen = true;
      s->headers.clear();
      s->status = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        const auto rest = line.substr(sp + 1);
        for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
          s->status = s->status * 10 + static_cast<unsigned>(rest[i] - '0');
        }
      }
      return size * nmemb;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // End of a head: an answer whose body is not wanted stops here, one
      // whose body cannot fit before any of it is read.
      if (trim(line).empty()) {
        if (s->options->skip_body_from_status && s->status >= 200 &&
            s->status >= *s->options->skip_body_from_status) {
          s->skipped = true;
          return 0;
        }
        if (!announced_body_fits(*s)) return 0;
      }
      return size * nmemb;
    }
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (name == "content-length") {
      // Curl frames the body by the last line, the headers below keep the
      // first: they must say the same.
      const auto n = zelk_storage::http::content_length_value(value);
      const auto earlier = std::find_if(s->headers.begin(), s->headers.end(),
                                        [](const Header& h) { return h.name == "content-length"; });
      if (!n || (earlier != s->headers.end() && zelk_storage::http::content_length_value(earlier->value) != n)) {
        s->malformed = true;
        return 0;
      }
    }
    for (const auto& h : s->headers) {
      if (h.name == name) {
        value = h.value;
        break;
      }
    }
    s->headers.push_back(Header{std::move(name), std::move(value)});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return size * nmemb;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t n = size * nmemb;
  try {
    // Refused as soon as the byte past the cap arrives: the call never holds
    // more than the cap, however long the answer goes on.
    if (n > s->cap - s->body.size()) {
      s->too_large = fmt::format("the body is longer than the {} bytes this request takes", s->cap);
      return 0;
    }
    s->body.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::Kind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return Error::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return Error::Kind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    // libcurl says this of a request it cannot build (a head past its
    // buffer): it fails the same way at every attempt.
    case CURLE_OUT_OF_MEMORY:
      return Error::Kind::InvalidRequest;
    case CURLE_FAILED_INIT:
      return Error::Kind::Build;
    default:
      return Error::Kind::Transfer;
  }
}

// The I/O error kind behind a failure: from the curl code where it says more
// than the operating system's last error, else from that error.
std::string io_kind_of(CURLcode code, int os_code) {
  using zelk_storage::IoErrorKind;
  std::optional<IoErrorKind> kind;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: kind = IoErrorKind::TimedOut; break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: kind = IoErrorKind::UnexpectedEof; break;
    default: break;
  }
  if (!kind && os_code != 0) {
    const auto k = zelk_storage::io_error_kind_from_errno(os_code);
    if (k != IoErrorKind::Other) kind = k;
  }
  if (!kind) {
    switch (code) {
      case CURLE_COULDNT_CONNECT: kind = IoErrorKind::ConnectionRefused; break;
      case CURLE_RECV_ERROR: kind = IoErrorKind::ConnectionReset; break;
      case CURLE_SEND_ERROR: kind = IoErrorKind::BrokenPipe; break;
      default: break;
    }
  }
  return kind ? std::string(zelk_storage::io_error_kind_name(*kind)) : std::string();
}

// libcurl builds a request's head, with a body of up to 64 KiB after it, in
// one buffer of at most 1 MiB, and fails a larger one as "out of memory"
// every time it is tried. Its own header lines (Host, Content-Length) are
// counted with a margin.
constexpr std::size_t kCurlRequestBuffer = 1 << 20;
constexpr std::size_t kCurlInlineBody = 64 * 1024;
constexpr std::size_t kCurlOwnLines = 1024;

std::size_t request_head_size(const Request& rq, const std::string& url) {
  std::size_t n = kCurlOwnLines + url.size();
  for (const auto& h : rq.headers) n += h.name.size() + h.value.size() + 4;
  if (rq.body && rq.body->size() < kCurlInlineBody) n += rq.body->size();
  return n;
}

// A URL for an error text: without its signatures and credentials, and a
// long one cut, so the text stays short.
std::string shown_url(std::string_view written) {
  constexpr std::size_t kShown = 200;
  const std::string url = zelk_url::redact_credentials(written);
  if (url.size() <= kShown) return url;
  return fmt::format("{}... ({} bytes)", url.substr(0, kShown), url.size());
}

// Every error text names its URL through shown_url: a URL carries ids of
// any length.
Error make_error(Error::Kind kind, std::string_view url, std::string_view detail, bool in_body = false) {
  Error e;
  e.kind = kind;
  e.in_body = in_body;
  e.message = fmt::format("{} {}: {}", in_body ? "error reading response body for" : "error sending request for",
                          shown_url(url), detail);
  return e;
}

// Whether a URL reference starts with a scheme ("http:", "HTTPS:"), so that
// it is absolute rather than relative to the URL it came from.
bool has_scheme(std::string_view ref) {
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  for (char c : ref.substr(1, colon - 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The refusal of a request whose head libcurl could not build.
std::optional<Error> head_too_large(const Request& rq, const std::string& url) {
  const std::size_t head = request_head_size(rq, url);
  if (head <= kCurlRequestBuffer) return std::nullopt;
  return make_error(Error::Kind::InvalidRequest, url,
                    fmt::format("the request head would take {} bytes, more than the {} that can be sent", head,
                                kCurlRequestBuffer));
}

// Whether the connection a handle keeps (at most one, CURLOPT_MAXCONNECTS)
// has no bytes nobody asked for waiting: a second answer behind the last
// one, which the next request sent on it would take for its own. On HTTP/2
// the bytes waiting are the protocol's own.
bool connection_is_clean(CURL* e) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  long version = 0;
  if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD ||
      curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) {
    return true;
  }
  return (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) ||
         !zelk_storage::http::bytes_waiting(fd);
}

// An easy handle and the multi handle that runs its transfers, whose waits
// are bounded so that the calling thread can stop between them (`perform`).
// The multi holds the handle's connections between requests, as an easy
// perform's own would; after a transfer the easy stays added to it, since
// only then can its connection be looked at (connection_is_clean).
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool added = false;

  static std::optional<Handle> make() {
    Handle h{curl_easy_init(), curl_multi_init(), false};
    if (h.easy == nullptr || h.multi == nullptr ||
        curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) {
      h.destroy();
      return std::nullopt;
    }
    return h;
  }
  void detach() {
    if (added) curl_multi_remove_handle(multi, easy);
    added = false;
  }
  // Closes its connections.
  void destroy() {
    detach();
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

// Runs the transfer set up on `h.easy`, waking at least every
// kStopPollInterval to ask whether the calling thread's call must stop
// (`zelk::stop_requested`); `stopped` tells that it did, and the transfer
// is then dropped with its connection. Bound: the transfer's own time-outs
// (CURLOPT_TIMEOUT_MS, the connect time-out) end it.
CURLcode perform(Handle& h, bool& stopped) {
  stopped = false;
  h.detach();
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  h.added = true;
  constexpr int kWaitMs = static_cast<int>(zelk::kStopPollInterval.count());
  for (;;) {
    int running = 0;
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(h.multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == h.easy) return m->data.result;
    }
    if (zelk::stop_requested()) {
      stopped = true;
      h.detach();
      return CURLE_ABORTED_BY_CALLBACK;
    }
    if (curl_multi_poll(h.multi, nullptr, 0, kWaitMs, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
  }
}

// A handle pool that belongs to one process: a forked child never uses (or
// frees) a handle whose connections its parent still owns.
struct HandlePool {
  pid_t pid = ::getpid();
  std::mutex mu;
  std::vector<Handle> idle;  // at most kIdleHandles
};
constexpr std::size_t kIdleHandles = 16;

}  // namespace

std::optional<std::string> encode_path_segment(std::string_view text) {
  if (text == "." || text == "..") return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> encode_path_segments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto slash = text.find('/');
    auto segment = encode_path_segment(text.substr(0, slash));
    if (!segment) return std::nullopt;
    out += *segment;
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    text.remove_prefix(slash + 1);
  }
}

bool url_allowed(std::string_view url) {
  auto parts = parse_url(url);
  return parts && scheme_allowed(*parts, url);
}

struct Agent::Impl {
  zelk_storage::service_call::Limits limits;
  AgentOptions options;
  // Swapped for a fresh pool in a forked child; the parent's is leaked.
  std::atomic<HandlePool*> pool{new HandlePool()};

  HandlePool* current_pool() {
    HandlePool* p = pool.load(std::memory_order_acquire);
    const pid_t me = ::getpid();
    while (p->pid != me) {
      auto* fresh = new HandlePool();
      if (pool.compare_exchange_weak(p, fresh, std::memory_order_acq_rel)) return fresh;
      delete fresh;
    }
    return p;
  }

  std::optional<Handle> take() {
    if (options.keep_idle) {
      HandlePool* p = current_pool();
      std::lock_guard lock(p->mu);
      while (!p->idle.empty()) {
        Handle h = p->idle.back();
        p->idle.pop_back();
        if (!connection_is_clean(h.easy)) {
          h.destroy();
          continue;
        }
        h.detach();
        curl_easy_reset(h.easy);  // the multi keeps the handle's live connections
        return h;
      }
    }
    return Handle::make();
  }

  void give_back(Handle h) {
    if (options.keep_idle) {
      HandlePool* p = current_pool();
      std::lock_guard lock(p->mu);
      if (p->idle.size() < kIdleHandles) {
        p->idle.push_back(h);
        return;
      }
    }
    h.destroy();
  }

  zelk::Result<Response, Error> once(Handle& h, const Request& rq, const UrlParts& url,
                                     std::chrono::milliseconds total, std::chrono::milliseconds connect,
                                     std::size_t cap) {
    // Options are set with the handle out of its multi.
    h.detach();
    CURL* e = h.easy;
    Sink sink;
    sink.options = &options;
    sink.cap = cap;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_slist* header_list = nullptr;
    zelk_storage::http::PinnedConnections pins;
    struct ListGuard {
      curl_slist*& l;
      ~ListGuard() { if (l) curl_slist_free_all(l); }
    } guard{header_list};

    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, url.url.c_str());
#ifdef ZELK_TEST_HOOKS
    set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
    set(CURLOPT_PROTOCOLS_STR, "https");
#endif
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf.data());
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&sink));
    // TLS: only the compiled-in roots.
    curl_blob blob{const_cast<unsigned char*>(ca_bundle_data::kBytes), ca_bundle_data::kSize,
                   CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    ok = ok && curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK;
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // A proxy from the environment is fine for remote hosts; loopback never
    // goes through one.
    if (canonical_loopback_host(url.host)) set(CURLOPT_PROXY, "");
    // Every connection of the transfer goes to the loopback address that
    // scheme_allowed approved, never through a resolver.
    if (auto pinned = zelk_storage::http::loopback_connect_address(url.url)) {
      if (!pins.apply(e, *pinned)) return zelk::unexpected(make_error(Error::Kind::Build, url.url, "cannot pin the connection"));
    }

    auto ms = [](std::chrono::milliseconds d) { return std::max<long>(1, static_cast<long>(d.count())); };
    set(CURLOPT_CONNECTTIMEOUT_MS, ms(std::min(connect, total)));
    set(CURLOPT_TIMEOUT_MS, ms(total));
    if (options.read_timeout) {
      set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(CURLOPT_LOW_SPEED_TIME,
          std::max<long>(1, static_cast<long>(
                                std::chrono::duration_cast<std::chrono::seconds>(*options.read_timeout).count())));
    }
    if (!options.keep_idle) {
      set(CURLOPT_FRESH_CONNECT, 1L);
      set(CURLOPT_FORBID_REUSE, 1L);
    }
    // One kept connection per handle, the one connection_is_clean looks at.
    set(CURLOPT_MAXCONNECTS, 1L);

    switch (rq.method) {
      case Method::Get:
        set(CURLOPT_HTTPGET, 1L);
        break;
      case Method::Put: {
        set(CURLOPT_CUSTOMREQUEST, "PUT");
        const std::string& body = rq.body ? *rq.body : std::string();
        static const char kEmpty[] = "";
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        set(CURLOPT_POSTFIELDS, rq.body && !rq.body->empty() ? rq.body->data() : kEmpty);
        break;
      }
      case Method::Delete:
        set(CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    std::vector<std::string> lines;
    for (const auto& h : rq.headers) lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    if (rq.method == Method::Put) {
      lines.emplace_back("Expect:");
      lines.emplace_back("Content-Type:");
    }
    for (const auto& line : lines) {
      curl_slist* next = curl_slist_append(header_list, line.c_str());
      if (next == nullptr) return zelk::unexpected(make_error(Error::Kind::Build, url.url, "out of memory"));
      header_list = next;
    }
    if (header_list != nullptr) set(CURLOPT_HTTPHEADER, header_list);
    if (!ok) return zelk::unexpected(make_error(Error::Kind::Build, url.url, "cannot configure the transfer"));

    bool stopped = false;
    const CURLcode code = perform(h, stopped);
    if (stopped) {
      Error err = make_error(Error::Kind::Interrupted, url.url, "the call was interrupted", sink.head_seen);
      err.curl_code = static_cast<int>(code);
      return zelk::unexpected(std::move(err));
    }
    if (code == CURLE_WRITE_ERROR && sink.malformed) {
      Error err = make_error(Error::Kind::Transfer, url.url, "the answer's Content-Length values disagree or cannot be read",
                             true);
      err.curl_code = static_cast<int>(code);
      return zelk::unexpected(std::move(err));
    }
    if (code == CURLE_WRITE_ERROR && !sink.too_large.empty()) {
      Error err = make_error(Error::Kind::TooLarge, url.url, sink.too_large, true);
      err.curl_code = static_cast<int>(code);
      return zelk::unexpected(std::move(err));
    }
    const bool cut_short = code == CURLE_WRITE_ERROR && sink.skipped;
    if (code != CURLE_OK && !cut_short) {
      long os = 0;
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os);
      const std::string_view detail =
          errbuf[0] != '\0' ? std::string_view(errbuf.data()) : std::string_view(curl_easy_strerror(code));
      Error err = make_error(kind_of(code), url.url, trim(detail), sink.head_seen);
      err.curl_code = static_cast<int>(code);
      err.os_code = static_cast<int>(os);
      err.io_kind = io_kind_of(code, err.os_code);
      return zelk::unexpected(std::move(err));
    }
    Response r;
    r.status = static_cast<std::uint16_t>(sink.status);
    r.headers = std::move(sink.headers);
    r.body = std::move(sink.body);
    r.body_skipped = sink.skipped;
    return r;
  }
};

Agent::Agent(zelk_storage::service_call::Limits limits, AgentOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->options = std::move(options);
}

Agent::~Agent() {
  HandlePool* p = impl_->pool.load();
  if (p->pid != ::getpid()) return;  // a parent's handles: leave them alone
  for (Handle& h : p->idle) h.destroy();
  delete p;
}

const AgentOptions& Agent::options() const { return impl_->options; }

zelk::Result<Response, Error> Agent::send(const Request& request,
                                          std::optional<std::chrono::milliseconds> total_timeout) {
  if (zelk_storage::http::curl_global_init_once() != CURLE_OK) {
    return zelk::unexpected(make_error(Error::Kind::Build, request.url, "cannot initialise libcurl"));
  }
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name)) {
      return zelk::unexpected(make_error(Error::Kind::InvalidRequest, request.url, "invalid header name"));
    }
    if (!valid_header_value(h.value)) {
      return zelk::unexpected(make_error(Error::Kind::InvalidRequest, request.url,
                                         fmt::format("the value of header {} holds CR, LF or NUL", h.name)));
    }
  }
  auto url = parse_url(request.url);
  if (!url) return zelk::unexpected(make_error(Error::Kind::InvalidRequest, "<unparsable URL>", "not an absolute URL"));
  if (!scheme_allowed(*url, request.url)) {
    return zelk::unexpected(make_error(Error::Kind::InvalidRequest, url->url, "only https URLs are allowed"));
  }
  if (auto refused = head_too_large(request, url->url)) return zelk::unexpected(std::move(*refused));
  const auto limits = zelk_storage::service_call::in_force(impl_->limits);
  const auto total = total_timeout ? std::min(*total_timeout, limits.deadline) : limits.deadline;
  // The limit covers the whole exchange, redirects included: each hop gets
  // what the earlier ones left.
  const auto deadline = std::chrono::steady_clock::now() + total;

  std::optional<Handle> h = impl_->take();
  if (!h) return zelk::unexpected(make_error(Error::Kind::Build, url->url, "cannot create a handle"));
  Request current = request;
  int hops = 0;
  // At most 1 + max_redirects hops, all within the deadline.
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      h->destroy();
      Error err = make_error(Error::Kind::Timeout, url->url,
                             fmt::format("the time limit of {} ms ran out across redirects", total.count()));
      err.curl_code = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
      err.io_kind = io_kind_of(CURLE_OPERATION_TIMEDOUT, 0);
      return zelk::unexpected(std::move(err));
    }
    auto answer = impl_->once(*h, current, *url, left, limits.connect, limits.body_cap);
    if (!answer) {
      // A failed (or stopped) handle may hold a broken connection: do not
      // pool it.
      h->destroy();
      return answer;
    }
    const auto status = answer->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!connection_is_clean(h->easy)) {
      // Its connection goes with it; a redirect's next hop gets a new handle.
      h->destroy();
      h = Handle::make();
      if (!h) return answer;
    }
    if (!redirect || impl_->options.redirects == RedirectRule::None || hops >= impl_->options.max_redirects) {
      impl_->give_back(*h);
      return answer;
    }
    std::optional<UrlParts> next;
    std::string_view location;
    for (const auto& h : answer->headers) {
      if (h.name == "location") {
        location = h.value;
        next = parse_url(h.value, &url->url);
        break;
      }
    }
    const bool same_origin = next && next->scheme == url->scheme && next->host == url->host && next->port == url->port;
    // A location that names a host is read by the loopback rule as it was
    // written; one that keeps the origin stays where the rule approved.
    const bool names_host = has_scheme(location) || location.starts_with("//");
    const bool follow =
        next && (names_host ? scheme_allowed(*next, location) : same_origin) &&
        !(url->scheme == "https" && next->scheme != "https") &&
        (impl_->options.redirects == RedirectRule::AnyHttps ? (next->scheme == url->scheme) : same_origin);
    if (!follow) {
      impl_->give_back(*h);
      return answer;
    }
    ++hops;
    if (status == 303) {
      current.method = Method::Get;
      current.body.reset();
    }
    // Every hop's head is held to the limit of the first.
    if (auto refused = head_too_large(current, next->url)) {
      impl_->give_back(*h);
      return zelk::unexpected(std::move(*refused));
    }
    current.url = next->url;
    url = std::move(next);
    h->detach();
    curl_easy_reset(h->easy);
  }
}

}  // namespace zelk_auth::http
