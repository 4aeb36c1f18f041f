/*
 * Implements AWS Signature Version 4 for signed requests and presigned URLs. Both paths split the
 * URL into scheme, lowercased host, path and query. They build a canonical request from the
 * method, path, sorted and re-encoded query, canonical headers, signed header names and payload
 * hash. That request is hashed into a string to sign together with the date and scope, and the
 * string is signed by HMAC under a key derived from the secret, day, region and service.
 * sign_request puts the result into an Authorization header; presign_url puts the auth parameters
 * in the query and appends the signature last.
 */
#include "zelk_storage/object_store/aws_sigv4.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace zelk_storage::object_store::aws {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// Seven days in seconds; presign_url accepts lifetimes from 1 second up to and including this.
constexpr std::chrono::seconds kMaxPresignExpiry{7 * 24 * 3600};

using Digest = std::array<unsigned char, 32>;

// Each byte becomes two lowercase hex digits, high nibble first: 0xAB gives "ab".
std::string to_hex(const unsigned char* p, std::size_t n) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexLower[p[i] >> 4];
    out[2 * i + 1] = kHexLower[p[i] & 15];
  }
  return out;
}

// HMAC-SHA256 of data under key, which fills all 32 bytes of the digest.
Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// Views the raw digest bytes as text, so one HMAC's output can key the next step of the derivation
// chain.
std::string_view as_view(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The characters SigV4 leaves unencoded: ASCII letters, digits and - . _ ~.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The value of one hex digit in either case, or -1 so that percent_decode keeps a malformed escape
// as literal text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The parts of an absolute URL that a signature covers.
struct UrlParts {
  std::string_view scheme;
  std::string host;  // as sent in the Host header
  std::string_view path;
  std::string_view query;
};

// The authority runs from after "://" to the first of "/?#" and may hold no userinfo; the fragment
// is dropped, and the path may come out empty.
zelk::Result<UrlParts, Error> split_url(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return zelk::unexpected(Error::invalid_path(url, why));
  };
  UrlParts p;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad("not an absolute URL");
  p.scheme = url.substr(0, sep);
  bool https = p.scheme == "https";
  if (!https && p.scheme != "http") return bad("only http and https URLs can be signed");
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return bad("the URL names no plain host");
  }
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  p.path = rest.substr(0, q);
  p.query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);

  // curl leaves the default port out of the Host header.
  std::string_view host = authority;
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  // A colon counts as a port separator only after the last ']', so the bracketed IPv6 literal
  // [::1] keeps its colons, while [::1]:80 under http loses its port.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = authority.substr(colon + 1);
    // Only an empty or default port is dropped; any other port, such as :8443, stays in the signed
    // host.
    if (port.empty() || (https && port == "443") || (!https && port == "80")) {
      host = authority.substr(0, colon);
    }
  }
  p.host.reserve(host.size());
  // Host names compare without case, so the signed host is lowercased ASCII.
  for (char c : host) p.host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return p;
}

// The canonical query: every parameter decoded, re-encoded strictly, sorted
// by name and then value, "name=value" joined by "&".
std::string canonical_query(std::string_view query,
                            const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(start, amp - start);
    // Empty items from "&&" or a trailing "&" are skipped, and an item without "=" gets an empty
    // value, so "a&b=1" canonicalizes to "a=&b=1".
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      std::string_view name = item.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      // Decoding before encoding makes "%7e" and "~" canonicalize alike, and turns a raw space
      // into "%20".
      params.emplace_back(uri_encode(percent_decode(name), false),
                          uri_encode(percent_decode(value), false));
    }
    start = amp + 1;
  }
  // Extra parameters are taken as plain values and are only encoded, never decoded.
  for (const auto& [n, v] : extra) params.emplace_back(uri_encode(n, false), uri_encode(v, false));
  // Sorting the encoded pairs orders them by name, then by value for repeated names.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [n, v] : params) {
    if (!out.empty()) out += '&';
    out += n;
    out += '=';
    out += v;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Trimmed, with runs of blanks inside the value collapsed to one.
std::string canonical_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out;
  out.reserve(v.size());
  // A run of blanks is written as one space only when a non-blank follows it, so "a \t b" becomes
  // "a b".
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

struct Canonical {
  std::string headers;         // "name:value\n" for each, sorted
  std::string signed_headers;  // "a;b;c"
};

// Lowercases names and canonicalizes values; the host from the URL is signed only when the request
// carries no Host header of its own.
Canonical canonical_headers(const http::Headers& headers, const std::string& host) {
  std::vector<std::pair<std::string, std::string>> hs;
  hs.reserve(headers.size() + 1);
  bool has_host = false;
  for (const auto& h : headers) {
    std::string name = lower(h.name);
    if (name == "host") has_host = true;
    hs.emplace_back(std::move(name), canonical_value(h.value));
  }
  if (!has_host) hs.emplace_back("host", host);
  // A stable sort by name alone keeps repeated headers in the order given, which the comma join
  // below depends on.
  std::stable_sort(hs.begin(), hs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Canonical c;
  for (std::size_t i = 0; i < hs.size(); ++i) {
    // Repeated names join their values with commas, in the order given.
    if (i > 0 && hs[i].first == hs[i - 1].first) {
      // Drops the previous entry's newline so the value continues that entry: x-a:1 followed by
      // x-a:2 becomes "x-a:1,2".
      c.headers.pop_back();
      c.headers += ',';
      c.headers += hs[i].second;
      c.headers += '\n';
      continue;
    }
    if (!c.signed_headers.empty()) c.signed_headers += ';';
    c.signed_headers += hs[i].first;
    c.headers += hs[i].first;
    c.headers += ':';
    c.headers += hs[i].second;
    c.headers += '\n';
  }
  return c;
}

// An empty path is signed as "/"; any other path is signed exactly as given, without re-encoding.
std::string canonical_path(std::string_view path) { return path.empty() ? "/" : std::string(path); }

// The signature over a canonical request, and the scope it was made for.
struct Signature {
  std::string scope;
  std::string hex;
};

Signature signature(const AwsCredential& cred, SigningScope scope, const std::string& date,
                    std::string_view canonical_request) {
  // The first 8 characters of amz_date's text are its YYYYMMDD day, which both the scope and the
  // key derivation use.
  std::string day = date.substr(0, 8);
  Signature s;
  s.scope = fmt::format("{}/{}/{}/aws4_request", day, scope.region, scope.service);
  std::string to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, date, s.scope,
                                    sha256_hex(canonical_request));
  // The signing key comes from four HMAC steps, each keyed by the previous output: "AWS4" plus the
  // secret over the day, then the region, the service and "aws4_request".
  std::string secret = "AWS4" + cred.secret_key;
  Digest k = hmac(secret, day);
  k = hmac(as_view(k), scope.region);
  k = hmac(as_view(k), scope.service);
  k = hmac(as_view(k), "aws4_request");
  Digest sig = hmac(as_view(k), to_sign);
  // The secret's copy is wiped rather than left in freed memory.
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(k.data(), k.size());
  s.hex = to_hex(sig.data(), sig.size());
  return s;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return to_hex(d.data(), d.size());
}

// Percent-encodes every byte outside the unreserved set in uppercase hex, so a space becomes
// "%20"; keep_slash leaves "/" bare for paths.
std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Formats the instant, floored to whole seconds, as UTC YYYYMMDDTHHMMSSZ via gmtime_r.
std::string amz_date(Time at) {
  auto secs = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Appends x-amz-date, x-amz-content-sha256 and, when there is a session token,
// x-amz-security-token before canonicalizing, so all of them are signed; Authorization is added
// last and is not signed. Each call appends again, so a request should be signed only once.
zelk::Result<void, Error> sign_request(http::Request& request, const AwsCredential& credential,
                                       SigningScope scope, std::string_view payload_sha256,
                                       Time now) {
  // A URL that cannot be split fails before any header is added to the request.
  auto parts = split_url(request.url);
  if (!parts) return zelk::unexpected(std::move(parts).error());
  std::string date = amz_date(now);
  request.headers.push_back({"x-amz-date", date});
  request.headers.push_back({"x-amz-content-sha256", std::string(payload_sha256)});
  if (credential.token) request.headers.push_back({"x-amz-security-token", *credential.token});

  Canonical c = canonical_headers(request.headers, parts->host);
  std::string creq = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", http::method_name(request.method),
                                 canonical_path(parts->path), canonical_query(parts->query, {}),
                                 c.headers, c.signed_headers, payload_sha256);
  Signature sig = signature(credential, scope, date, creq);
  request.headers.push_back(
      {"Authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}",
                                    kAlgorithm, credential.key_id, sig.scope, c.signed_headers,
                                    sig.hex)});
  return {};
}

// Builds a query-string signed URL: the X-Amz-* parameters join the URL's own query, only host is
// signed, and the payload hash is the unsigned-payload marker.
zelk::Result<std::string, Error> presign_url(http::Method method, std::string_view url,
                                             const AwsCredential& credential, SigningScope scope,
                                             std::chrono::seconds expires_in, Time now,
                                             std::string_view service_name) {
  // Lifetimes outside 1 second to seven days are refused before the URL is parsed.
  if (expires_in < std::chrono::seconds(1) || expires_in > kMaxPresignExpiry) {
    return zelk::unexpected(Error::generic(
        std::string(service_name),
        fmt::format("a presigned URL must expire after 1 second to 7 days, not {} seconds",
                    expires_in.count())));
  }
  auto parts = split_url(url);
  if (!parts) return zelk::unexpected(std::move(parts).error());
  std::string date = amz_date(now);
  std::string day = date.substr(0, 8);
  std::vector<std::pair<std::string, std::string>> extra = {
      {"X-Amz-Algorithm", std::string(kAlgorithm)},
      {"X-Amz-Credential", fmt::format("{}/{}/{}/{}/aws4_request", credential.key_id, day,
                                       scope.region, scope.service)},
      {"X-Amz-Date", date},
      {"X-Amz-Expires", std::to_string(expires_in.count())},
      {"X-Amz-SignedHeaders", "host"},
  };
  if (credential.token) extra.emplace_back("X-Amz-Security-Token", *credential.token);
  std::string query = canonical_query(parts->query, extra);
  // The canonical headers are just "host:<host>\n", which is why a blank line comes before the
  // signed header list.
  std::string creq = fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\n{}", http::method_name(method),
                                 canonical_path(parts->path), query, parts->host,
                                 kUnsignedPayload);
  Signature sig = signature(credential, scope, date, creq);
  std::string out;
  // The URL up to its query or fragment; the canonical query replaces the original query, so the
  // URL carries exactly what was signed.
  std::string_view base = url.substr(0, url.find_first_of("?#"));
  out.reserve(base.size() + query.size() + 100);
  out += base;
  out += '?';
  out += query;
  // The signature goes last and stays outside the sort, since it cannot be part of what it signs.
  out += "&X-Amz-Signature=";
  out += sig.hex;
  return out;
}

}  // namespace zelk_storage::object_store::aws
