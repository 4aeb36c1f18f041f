#include "zelk_storage/http_rules.hpp"

#include <cctype>
#include <mutex>

#include <curl/curl.h>

namespace zelk_storage::http {

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || c == ':' || c == ';') return false;
  }
  return true;
}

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
  return h == "localhost" || h == "[::1]" || canonical_dotted_quad_127(h);
}

std::optional<HttpAuthority> plain_http_authority(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || ascii_lower(url.substr(0, sep)) != "http") return std::nullopt;
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  HttpAuthority out{std::string(host), 80};
  if (!port.empty()) {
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

std::optional<std::string> loopback_connect_address(std::string_view url) {
  auto authority = plain_http_authority(url);
  if (!authority || !canonical_loopback_host(authority->host)) return std::nullopt;
  std::string host = ascii_lower(authority->host);
  if (host == "localhost") host = "127.0.0.1";
  return host + ":" + std::to_string(authority->port);
}

int curl_global_init_once() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_ALL); });
  return static_cast<int>(code);
}

}  // namespace zelk_storage::http
