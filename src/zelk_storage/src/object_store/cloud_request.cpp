#include "zelk_storage/object_store/cloud_request.hpp"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/encoding.hpp"

namespace zelk_storage::object_store::cloud_request {

namespace {

// A token is renewed this long before it expires.
constexpr std::chrono::seconds kRenewAhead{60};
constexpr std::chrono::seconds kTokenTimeout{10};

bool dotted_quad_127(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    int value = 0;
    while (j < host.size() && j - i < 4 && host[j] >= '0' && host[j] <= '9') value = value * 10 + (host[j++] - '0');
    if (j == i || j - i > 3 || value > 255) return false;
    if (parts++ == 0) first = value;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

bool loopback_host(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h == "localhost" || h == "[::1]" || dotted_quad_127(h);
}

zelk::Result<std::string, Error> checked_token_endpoint(std::string_view url, std::string_view store,
                                                        std::string_view what) {
  auto refuse = [&](std::string_view why) {
    return zelk::unexpected(Error::generic(std::string(store), fmt::format("{} {}", what, why)));
  };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return refuse("is not an https address");
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos || rest.find('#') != std::string_view::npos) {
    return refuse("may not carry user information or a fragment");
  }
  for (unsigned char c : url) {
    if (c <= 32 || c >= 127) return refuse("holds a character a URL may not");
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    host = close == std::string_view::npos ? std::string_view() : host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return refuse("names no host");
  if (scheme == "https") return std::string(url);
  if (scheme == "http" && loopback_host(host)) return std::string(url);
  return refuse("must be an https address (plain http only to a loopback host)");
}

asio::awaitable<zelk::Result<http::Response, Error>> send(std::string_view store, http::Request request) {
  if (!request.redirects) request.redirects = http::RedirectPolicy::None;
  const std::string url = request.url;
  auto response = co_await cloud::send(std::move(request), store);
  if (!response && url.find('?') != std::string::npos) {
    std::vector<Cause> causes = response.error().causes();
    for (Cause& c : causes) {
      c.message = encoding::redact_query(std::move(c.message), url);
      if (c.io) c.io->message = encoding::redact_query(std::move(c.io->message), url);
    }
    co_return zelk::unexpected(Error::generic(std::string(store), std::move(causes)));
  }
  co_return response;
}

Error status_error(std::string_view store, std::uint16_t status, std::string_view location,
                   std::string_view detail, bool conditional_create) {
  if (conditional_create && (status == 409 || status == 412)) {
    std::string text = http::status_text(status);
    if (!detail.empty()) text = fmt::format("{}: {}", text, detail);
    return Error::already_exists(location, text);
  }
  return cloud::status_error(store, location, status, detail);
}

http::Request token_form(std::string url, const std::vector<std::pair<std::string, std::string>>& params) {
  http::Request r;
  r.method = http::Method::Post;
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  r.body = Bytes(cloud::form_encode(params));
  return r;
}

zelk::Result<AccessToken, std::string> parse_token_response(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return zelk::unexpected(std::string("the answer is not a JSON object"));
  auto tok = j.find("access_token");
  if (tok == j.end() || !tok->is_string() || tok->get<std::string>().empty()) {
    return zelk::unexpected(std::string("the answer holds no access_token"));
  }
  auto seconds_of = [](const nlohmann::json& v) -> std::optional<long long> {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      char* end = nullptr;
      long long n = std::strtoll(s.c_str(), &end, 10);
      if (end != s.c_str() && *end == '\0') return n;
    }
    return std::nullopt;
  };
  const auto now = std::chrono::system_clock::now();
  AccessToken out{tok->get<std::string>(), now + std::chrono::hours(1)};
  if (auto in = j.find("expires_in"); in != j.end()) {
    if (auto n = seconds_of(*in)) out.expires_at = now + std::chrono::seconds(*n);
  } else if (auto on = j.find("expires_on"); on != j.end()) {
    if (auto n = seconds_of(*on)) out.expires_at = std::chrono::system_clock::time_point(std::chrono::seconds(*n));
  }
  return out;
}

asio::awaitable<zelk::Result<AccessToken, Error>> fetch_token(std::string_view store, http::Request request) {
  request.timeout = kTokenTimeout;
  request.redirects = http::RedirectPolicy::None;
  const std::string where = encoding::without_query(request.url);
  auto response = co_await send(store, std::move(request));
  if (!response) co_return zelk::unexpected(std::move(response).error());
  if (!response->is_success()) {
    co_return zelk::unexpected(Error::generic(
        std::string(store),
        fmt::format("token request to {} refused: {}", where, http::status_text(response->status))));
  }
  auto token = parse_token_response(response->body.view());
  if (!token) {
    co_return zelk::unexpected(Error::generic(
        std::string(store), fmt::format("token answer of {} unusable: {}", where, token.error())));
  }
  co_return std::move(token).value();
}

std::optional<std::string> TokenCache::fresh() const {
  std::lock_guard lock(mutex_);
  if (token_ && std::chrono::system_clock::now() + kRenewAhead < token_->expires_at) return token_->token;
  return std::nullopt;
}

void TokenCache::store(AccessToken token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

}  // namespace zelk_storage::object_store::cloud_request
