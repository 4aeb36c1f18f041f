#include "zelk_storage/object_store/cloud_http.hpp"

#include <unistd.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "zelk_path/path.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_storage/http_rules.hpp"
#include "zelk_storage/object_store/aws_sigv4.hpp"
#include "zelk_storage/object_store/checksum.hpp"
#include "zelk_url/redact.hpp"

namespace zelk_storage::object_store::cloud {
namespace {

IoErrorKind io_kind_of(http::Error::Kind kind) {
  switch (kind) {
    case http::Error::Kind::Timeout:
      return IoErrorKind::TimedOut;
    case http::Error::Kind::Connect:
      return IoErrorKind::ConnectionRefused;
    case http::Error::Kind::Transfer:
      return IoErrorKind::ConnectionReset;
    case http::Error::Kind::InvalidUrl:
    case http::Error::Kind::InvalidRequest:
      return IoErrorKind::InvalidInput;
    case http::Error::Kind::Unsupported:
      return IoErrorKind::Unsupported;
    case http::Error::Kind::Malformed:
      return IoErrorKind::InvalidData;
    default:
      return IoErrorKind::Other;
  }
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::optional<Time> make_time(int y, int mon, int d, int h, int mi, int s,
                              std::chrono::nanoseconds frac) {
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return saturating_time(sys_seconds(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s), frac);
}

// Requests spread over clients of their own, each with its own transfer
// thread: the thread that receives a body copies every byte of it, so a few
// threads receiving a batch of large objects are what limits throughput
// otherwise (eight read a batch of 16 MiB objects about a fifth faster than
// four). The lanes share the connection limits that one client would have,
// 256 in the pool and three times that open at most; requests go round the
// lanes, so each lane sees every host's requests and shares its own pool
// between them (http::ClientOptions): one host alone has all 256, and
// hosts that hold every request they get (silent or dripping servers, each
// transfer bounded by the stall limit) leave every other host its share.
// Like the process's shared client, a lane belongs to the process that
// built it; a forked child builds its own and leaks the parent's (its
// thread does not exist there).
constexpr std::size_t kLanes = 8;

http::ClientOptions lane_options() {
  http::ClientOptions o;
  o.max_connections = 256 / kLanes;
  o.max_open_connections = 3 * o.max_connections;
  o.max_idle = 64 / kLanes;
  return o;
}

struct LaneSlot {
  pid_t pid;
  std::shared_ptr<http::Client> client;
};
std::array<std::atomic<LaneSlot*>, kLanes> g_lanes{};
std::atomic<std::size_t> g_next_lane{0};

zelk::Result<std::shared_ptr<http::Client>, http::Error> lane_client() {
  const std::size_t lane = g_next_lane.fetch_add(1, std::memory_order_relaxed) % kLanes;
  const pid_t pid = ::getpid();
  std::atomic<LaneSlot*>& slot = g_lanes[lane];
  LaneSlot* seen = slot.load(std::memory_order_acquire);
  if (seen != nullptr && seen->pid == pid) return seen->client;
  // No lock (a mutex held at fork time would stay locked in the child):
  // racing builders each make a client and one wins.
  auto built = http::Client::create(lane_options());
  if (!built) return zelk::unexpected(std::move(built).error());
  auto* mine = new LaneSlot{pid, std::move(*built)};
  while (!slot.compare_exchange_weak(seen, mine, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    if (seen != nullptr && seen->pid == pid) {
      delete mine;
      return seen->client;
    }
  }
  return mine->client;
}

}  // namespace

zelk::Result<std::string, Error> checked_base_url(std::string_view url, bool allow_http,
                                                 std::string_view store,
                                                 std::string_view allow_variable, Carries carries) {
  auto refuse = [&](std::string why) {
    return zelk::unexpected(Error::generic(std::string(store), std::move(why)));
  };
  auto sep = url.find("://");
  std::string_view scheme = sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
  const bool https = zelk_path::ascii_iequals(scheme, "https");
  if (!https && !zelk_path::ascii_iequals(scheme, "http")) {
    return refuse(fmt::format("endpoint {} is not an http or https URL", quote_text(url)));
  }
  if (!https && !allow_http) {
    return refuse(fmt::format("plain http to endpoint {} is refused; set {}=true to allow it", quote_text(url),
                              allow_variable));
  }
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find('/');
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find_first_of("@?#") != std::string_view::npos ||
      rest.find_first_of("?#") != std::string_view::npos) {
    return refuse(fmt::format("endpoint {} must be scheme://host[:port][/path]", quote_text(url)));
  }
  for (unsigned char c : rest) {
    if (c <= 32 || c >= 127) {
      return refuse(fmt::format("endpoint {} holds a character a URL may not", quote_text(url)));
    }
  }
  std::string out = fmt::format("{}://{}", https ? "https" : "http", rest);
  while (out.ends_with('/')) out.pop_back();
  if (!https && carries == Carries::Secrets && !http::loopback_connect_address(out)) {
    return refuse(fmt::format(
        "plain http to endpoint {} is refused: its requests carry credentials, which go over plain http only "
        "to localhost, a dotted quad in 127.0.0.0/8 without leading zeros, or [::1]; use https",
        quote_text(url)));
  }
  return out;
}

bool env_flag(std::string_view v) {
  return v == "1" || zelk_path::ascii_iequals(v, "true") || zelk_path::ascii_iequals(v, "yes") ||
         zelk_path::ascii_iequals(v, "on");
}

std::optional<std::string> env_var(const char* name, bool empty_is_unset) {
  const char* v = std::getenv(name);
  if (v == nullptr || (empty_is_unset && *v == '\0')) return std::nullopt;
  return std::string(v);
}

std::string form_encode(const FormParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += aws::uri_encode(k, false);
    out += '=';
    out += aws::uri_encode(v, false);
  }
  return out;
}

std::string encode_key(std::string_view key, bool keep_slash) {
  std::string out;
  out.reserve(key.size() + key.size() / 2);
  while (true) {
    const auto slash = keep_slash ? key.find('/') : std::string_view::npos;
    const std::string_view segment = key.substr(0, slash);
    if (segment == "." || segment == "..") {
      for (std::size_t i = 0; i < segment.size(); ++i) out += "%2E";
    } else {
      out += aws::uri_encode(segment, false);
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    key.remove_prefix(slash + 1);
  }
  return out;
}

Error invalid_bucket_name(std::string_view store, std::string_view noun, std::string_view name) {
  const auto user_end = name.rfind('@');
  if (user_end == std::string_view::npos) {
    return Error::generic(std::string(store), fmt::format("invalid {} name {}", noun, quote_text(name)));
  }
  std::string shown(name);
  if (const auto colon = name.substr(0, user_end).find(':'); colon != std::string_view::npos && colon + 1 < user_end) {
    shown = fmt::format("{}{}{}", name.substr(0, colon + 1), zelk_url::kRedacted, name.substr(user_end));
  }
  return Error::generic(std::string(store), fmt::format("invalid {} name {}: a store takes no credentials from a URL",
                                                        noun, quote_text(shown)));
}

Error bucket_root(std::string_view what) {
  return Error::invalid_path("", fmt::format("the bucket root names no object to {}", what));
}

Error bucket_root_is_no_object() { return Error::not_found("", "the bucket root is no object"); }

http::Request::ProgressLimits transfer_limits() {
  // A total time-out would cut off any object that takes longer than it to
  // move, however steadily it moves.
  http::Request::ProgressLimits limits{std::chrono::seconds(30), std::chrono::seconds(60)};
#ifdef ZELK_TEST_HOOKS
  // Lets tests see a stall without waiting a minute.
  auto ms = [](const char* name) -> std::optional<std::chrono::milliseconds> {
    auto v = env_var(name);
    if (!v) return std::nullopt;
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    if (end == v->c_str() || *end != '\0' || n <= 0) return std::nullopt;
    return std::chrono::milliseconds(n);
  };
  if (auto c = ms("ZELK_TEST_CLOUD_CONNECT_MS")) limits.connect = *c;
  if (auto s = ms("ZELK_TEST_CLOUD_STALL_MS")) limits.stall = *s;
#endif
  return limits;
}

bool transient(const zelk::Result<http::Response, Error>& r, Retry retry) {
  if (r) {
    const auto s = r->status;
    if (s == 429 || s == 503) return true;
    return retry == Retry::Idempotent && (s == 500 || s == 502 || s == 504);
  }
  const auto& causes = r.error().causes();
  if (r.error().kind() != ErrorKind::Generic || causes.empty() || !causes.front().io) return false;
  const IoErrorKind kind = causes.front().io->kind;
  return kind == IoErrorKind::ConnectionRefused ||
         (retry == Retry::Idempotent && kind == IoErrorKind::ConnectionReset);
}

Async<http::Response> with_retries(Retry retry, std::function<Async<http::Response>()> attempt) {
  constexpr int kAttempts = 3;
  std::chrono::milliseconds pause{50};
  for (int n = 1;; ++n) {
    auto r = co_await attempt();
    if (n == kAttempts || !transient(r, retry)) co_return r;
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause *= 4;
  }
}

asio::awaitable<zelk::Result<http::Response, http::Error>> send_pinned(http::Request request) {
  // Every answer is taken in up to a cap: an object read names its own, and
  // anything else is a control answer (a page, a token, a copy's status).
  if (!request.max_body) request.max_body = kControlAnswerCap;
  auto client = lane_client();
  if (!client) co_return zelk::unexpected(std::move(client).error());
  auto keep = std::move(client).value();
  // A redirect would carry the request's credentials, or a body it may not
  // send again, to wherever the answer points: a 3xx is the answer.
  request.redirects = http::RedirectPolicy::None;
  // Plain http carries secrets only to the loopback address that the
  // endpoint checks approved: a proxy of the environment or a resolver
  // would read the secret, or answer in the server's place.
  if (!request.connect_to) request.connect_to = http::loopback_connect_address(request.url);
  co_return co_await keep->send(std::move(request));
}

Async<http::Response> send(http::Request request, std::string_view store) {
  if (!request.timeout && !request.progress) request.progress = transfer_limits();
  std::string store_name(store);
  // Whether a write goes again is with_retries' call alone: curl's own
  // resend would add sends beyond its attempts, and repeat a conditional
  // create that the server may already have carried out.
  if (request.method != http::Method::Get && request.method != http::Method::Head) request.send_once = true;
  auto r = co_await send_pinned(std::move(request));
  if (!r) {
    const http::Error& e = r.error();
    if (e.kind == http::Error::Kind::TooLarge) co_return zelk::unexpected(over_cap(std::move(store_name), e.message));
    // Out of descriptors, the system's error goes with the text; it is
    // nothing a retry soon after would mend.
    IoError io = e.os_errno != 0 ? IoError{io_error_kind_from_errno(e.os_errno), e.message, e.os_errno}
                                 : IoError::make(io_kind_of(e.kind), e.message);
    co_return zelk::unexpected(Error::generic(std::move(store_name), std::vector<Cause>{Cause::from_io(std::move(io))}));
  }
  co_return std::move(r).value();
}

Error over_cap(std::string store, std::string_view detail) {
  return Error::generic(std::move(store), std::vector<Cause>{Cause::from_io(IoError{
                                              IoErrorKind::InvalidData, std::string(detail), EFBIG})});
}

bool is_over_cap(const Error& error) {
  for (const Cause& c : error.causes()) {
    if (c.io && c.io->os_code == EFBIG) return true;
  }
  return false;
}

zelk::Result<std::optional<Bytes>, Error> at_most(zelk::Result<Bytes, Error> got) {
  if (got) return std::optional<Bytes>(std::move(got).value());
  if (is_over_cap(got.error())) return std::optional<Bytes>();
  return zelk::unexpected(std::move(got).error());
}

zelk::Result<void, Error> check_whole_object(std::string_view store, std::string_view location,
                                             const http::Response& answer) {
  if (answer.status == 200) return {};
  return zelk::unexpected(Error::generic(
      std::string(store), fmt::format("the read of {} was answered {}, not with the whole object",
                                      quote_text(location), http::status_text(answer.status))));
}

Error status_error(std::string_view store, std::string_view location, std::uint16_t status,
                   std::string_view detail) {
  std::string text = http::status_text(status);
  if (!detail.empty()) text = fmt::format("{}: {}", text, detail);
  switch (status) {
    case 404:
      return Error::not_found(location, text);
    case 401:
      return Error::unauthenticated(location, text);
    case 403:
      return Error::permission_denied(location, text);
    case 412:
      return Error::precondition(location, text);
    default:
      return Error::generic(std::string(store), fmt::format("{} for {}", text, quote_text(location)));
  }
}

zelk::Result<void, Error> check_body(std::string_view store, std::string_view location,
                                     std::string_view algorithm, std::string_view expected,
                                     const http::Response& answer) {
  const Bytes& body = answer.body;
  auto actual = algorithm == "crc32c" && answer.body_crc32c ? std::optional(checksum::crc_base64(*answer.body_crc32c))
                                                            : checksum::of(algorithm, body.view());
  if (actual && *actual == expected) return {};
  return zelk::unexpected(Error::generic(
      std::string(store),
      fmt::format("the body received for {} ({} bytes) does not match the object's {} checksum {}{}",
                  quote_text(location), body.size(), algorithm, quote_text(expected),
                  actual ? fmt::format(" (received {})", *actual) : std::string())));
}

std::optional<Time> parse_http_date(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (t.size() != 29 || t[3] != ',' || !t.ends_with(" GMT")) return std::nullopt;
  std::string_view d = t.substr(5, 2), mon = t.substr(8, 3), y = t.substr(12, 4),
                   h = t.substr(17, 2), mi = t.substr(20, 2), s = t.substr(23, 2);
  if (!digits(d) || !digits(y) || !digits(h) || !digits(mi) || !digits(s)) return std::nullopt;
  int m = 0;
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == mon) m = i + 1;
  }
  if (m == 0) return std::nullopt;
  return make_time(to_int(y), m, to_int(d), to_int(h), to_int(mi), to_int(s), {});
}

std::optional<Time> parse_iso8601(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fff...](Z|+hh:mm|-hh:mm)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  std::string_view y = t.substr(0, 4), mo = t.substr(5, 2), d = t.substr(8, 2),
                   h = t.substr(11, 2), mi = t.substr(14, 2), s = t.substr(17, 2);
  if (!digits(y) || !digits(mo) || !digits(d) || !digits(h) || !digits(mi) || !digits(s)) {
    return std::nullopt;
  }
  std::string_view rest = t.substr(19);
  std::chrono::nanoseconds frac{0};
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    long long ns = 0;
    int n = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      if (n < 9) {
        ns = ns * 10 + (rest.front() - '0');
        ++n;
      }
      rest.remove_prefix(1);
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) ns *= 10;
    frac = std::chrono::nanoseconds(ns);
  }
  std::chrono::minutes offset{0};
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             digits(rest.substr(1, 2)) && digits(rest.substr(4, 2))) {
    offset = std::chrono::minutes(to_int(rest.substr(1, 2)) * 60 + to_int(rest.substr(4, 2)));
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  auto base = make_time(to_int(y), to_int(mo), to_int(d), to_int(h), to_int(mi), to_int(s), frac);
  if (!base) return std::nullopt;
  return *base - offset;
}

bool load_xml(pugi::xml_document& doc, const Bytes& body) {
  if (body.empty()) return false;
  return static_cast<bool>(doc.load_buffer(body.data(), body.size()));
}

std::string_view child_text(const pugi::xml_node& node, const char* name) {
  return node.child(name).text().get();
}

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace zelk_storage::object_store::cloud
