/*
 * Checks and parses parts of HTTP traffic: header names and values, plain http URLs, loopback host
 * names and Content-Length lists. loopback_connect_address turns an http URL with a canonical
 * loopback host into a lowercase "host:port" string. PinnedConnections::apply hands that string to
 * libcurl so the transfer's connections go there. The lists it builds stay alive in the object
 * until its destructor frees them, so it must outlive transfers that use them. bytes_waiting peeks
 * at a socket without consuming data, and curl_global_init_once runs libcurl's global setup once
 * per process.
 */
#include "zelk_storage/http_rules.hpp"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>

#include <curl/curl.h>

namespace zelk_storage::http {

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Bytes up to 32 cover controls and space, and 127 and above cover DEL and non-ASCII; colon
    // and semicolon are also refused.
    if (c <= 32 || c >= 127 || c == ':' || c == ';') return false;
  }
  return true;
}

// An empty value passes; only CR, LF and NUL fail, since they could end or cut the header line.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Four decimal parts of 0 to 255, each "0" or without a leading zero, the
// first 127.
bool canonical_dotted_quad_127(std::string_view host) {
  int parts = 0;
  for (;;) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

bool canonical_loopback_host(std::string_view host) {
  const std::string h = ascii_lower(host);
  // Lowercasing lets "LocalHost" match, but IPv6 loopback is only accepted as the exact bracketed
  // "[::1]".
  return h == "localhost" || h == "[::1]" || canonical_dotted_quad_127(h);
}

std::optional<HttpAuthority> plain_http_authority(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || ascii_lower(url.substr(0, sep)) != "http") return std::nullopt;
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Authorities with userinfo are refused.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The host keeps its brackets, so "[::1]:8080" gives host "[::1]" and port "8080".
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // Port 80 is kept when there is no port or only a trailing colon, as in "host:".
  HttpAuthority out{std::string(host), 80};
  if (!port.empty()) {
    // "08080" is refused for its leading zero, and "65536" passes here but fails the range check
    // below.
    if (port.size() > 5 || port.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

std::vector<std::string> localhost_addresses() { return {"127.0.0.1", "::1"}; }

std::optional<std::string> loopback_connect_address(std::string_view url) {
  auto authority = plain_http_authority(url);
  if (!authority || !canonical_loopback_host(authority->host)) return std::nullopt;
  return ascii_lower(authority->host) + ":" + std::to_string(authority->port);
}

PinnedConnections::~PinnedConnections() {
  if (connect_to_ != nullptr) curl_slist_free_all(connect_to_);
  if (resolve_ != nullptr) curl_slist_free_all(resolve_);
}

bool PinnedConnections::apply(CURL* easy, std::string_view address) {
  // Empty host and port: every connection of the transfer.
  connect_to_ = curl_slist_append(connect_to_, ("::" + std::string(address)).c_str());
  if (connect_to_ == nullptr) return false;
  bool ok = curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_) == CURLE_OK;
  constexpr std::string_view kLocalhost = "localhost:";
  if (ascii_lower(address.substr(0, kLocalhost.size())) == kLocalhost) {
    // Tried in turn, as with any name that resolves to several addresses.
    std::string entry = "localhost:" + std::string(address.substr(kLocalhost.size())) + ":";
    bool first = true;
    for (const std::string& a : localhost_addresses()) {
      entry += first ? "" : ",";
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
      first = false;
    }
    resolve_ = curl_slist_append(resolve_, entry.c_str());
    if (resolve_ == nullptr) return false;
    ok = ok && curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_) == CURLE_OK;
  }
  return ok;
}

// Returns false on a bad socket, on an error such as no data yet, and on end of stream (0); an
// interrupted call is retried.
bool bytes_waiting(curl_socket_t fd) {
  if (fd == CURL_SOCKET_BAD) return false;
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

std::optional<std::uint64_t> content_length_value(std::string_view value) {
  std::optional<std::uint64_t> out;
  for (;;) {
    const auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // "5, 5" yields 5, while "5,6", "", "5," and values too large for 64 bits all yield nullopt.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || (out && *out != n)) {
      return std::nullopt;
    }
    out = n;
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

int curl_global_init_once() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  // The result is kept, so later calls return the first call's code, and a failure is not retried.
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_ALL); });
  return static_cast<int>(code);
}

}  // namespace zelk_storage::http
