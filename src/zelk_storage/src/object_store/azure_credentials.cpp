/*
 * Adds Azure Blob Storage authorization to outgoing http::Request objects: shared-key signing,
 * service and user-delegation SAS queries, and bearer credentials whose token request is picked
 * from environment variables. Each Credential's authorize changes the request in place. SharedKey
 * adds a signed Authorization header, Sas appends its query to the URL, and Bearer adds a token
 * from its own TokenCache. A Bearer holds a callable that builds the token request; the cache is
 * handed a fetch that runs this callable on the blocking pool and posts the result.
 * bearer_from_env tries client secret, federated token file, IDENTITY_ENDPOINT and IMDS, in that
 * order.
 */
#include "zelk_storage/object_store/azure_credentials.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "zelk_common/untrusted_file.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/object_store/crypto.hpp"
#include "zelk_storage/object_store/aws_sigv4.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/encoding.hpp"

namespace zelk_storage::object_store::azure {

namespace {

constexpr std::string_view kStore = "MicrosoftAzure";
constexpr std::string_view kResource = "https://storage.azure.com";
constexpr std::string_view kDefaultAuthority = "https://login.microsoftonline.com";
// Base of the instance metadata service, used when IMDS_ENDPOINT is unset.
constexpr std::string_view kDefaultImds = "http://169.254.169.254";
// A federated token is a JWT of a few KiB; a larger file is not one.
constexpr std::size_t kMaxTokenFile = 1 << 20;

// Every configuration error here is tagged with kStore as its store name.
Error config_error(std::string message) { return Error::generic(std::string(kStore), std::move(message)); }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs; callers that must drop CR or LF do so themselves.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Path (as sent) and query of an absolute URL.
std::pair<std::string_view, std::string_view> path_and_query(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find('/');
  std::string_view pq = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto q = pq.find('?');
  if (q == std::string_view::npos) return {pq, {}};
  return {pq.substr(0, q), pq.substr(q + 1)};
}

// Signs each request with the account key; account_key exposes that key to callers.
class SharedKey final : public Credential {
 public:
  SharedKey(std::string account, std::string key) : account_(std::move(account)), key_(std::move(key)) {}
  asio::awaitable<zelk::Result<void, Error>> authorize(http::Request& request) override {
    sign_shared_key(request, account_, key_);
    co_return zelk::Result<void, Error>();
  }
  const std::string* account_key() const override { return &key_; }
  std::string_view kind() const override { return "shared key"; }

 private:
  std::string account_, key_;
};

class Sas final : public Credential {
 public:
  explicit Sas(std::string query) : query_(std::move(query)) {}
  asio::awaitable<zelk::Result<void, Error>> authorize(http::Request& request) override {
    // Joins with '&' when the URL already has a query, so "u?x=1" becomes "u?x=1&<sas>".
    request.url += request.url.find('?') == std::string::npos ? '?' : '&';
    request.url += query_;
    co_return zelk::Result<void, Error>();
  }
  const std::string* sas() const override { return &query_; }
  std::string_view kind() const override { return "shared access signature"; }

 private:
  std::string query_;
};

// Must be owned by a shared_ptr, which the bearer() factory ensures, because authorize calls
// shared_from_this.
class Bearer final : public Credential, public std::enable_shared_from_this<Bearer> {
 public:
  Bearer(std::string kind, std::function<zelk::Result<http::Request, Error>()> request)
      : kind_(std::move(kind)), request_(std::move(request)) {}
  asio::awaitable<zelk::Result<void, Error>> authorize(http::Request& request) override {
    // The fetch may outlive this call and the store: it holds the credential.
    std::function<Async<cloud_request::AccessToken>()> fetch =
        [self = shared_from_this()]() -> Async<cloud_request::AccessToken> {
      // Made on the blocking pool: a request may read a token file.
      std::function<zelk::Result<http::Request, Error>()> make = self->request_;
      // Two failures are kept apart: the outer result fails if the blocking run itself fails, and
      // is reported as a config error; the inner one is the builder's own error, passed through
      // unchanged.
      auto made = co_await exec::run_blocking(std::move(make));
      if (!made) co_return zelk::unexpected(config_error(made.error().to_string()));
      auto req = std::move(made).value();
      if (!req) co_return zelk::unexpected(std::move(req).error());
      co_return co_await cloud_request::fetch_token(kStore, std::move(req).value());
    };
    // The token is taken from cache_, which receives fetch for getting a new one.
    auto token = co_await cache_.get(kStore, std::move(fetch));
    if (!token) co_return zelk::unexpected(std::move(token).error());
    request.headers.push_back({"Authorization", "Bearer " + *token});
    co_return zelk::Result<void, Error>();
  }
  void refused(std::string_view authorization) override {
    // Strips the 7-character "Bearer " prefix so the cache sees the bare token; headers using
    // other schemes are ignored.
    if (authorization.starts_with("Bearer ")) cache_.refused(authorization.substr(7));
  }
  bool bearer() const override { return true; }
  std::string_view kind() const override { return kind_; }

 private:
  std::string kind_;
  std::function<zelk::Result<http::Request, Error>()> request_;
  cloud_request::TokenCache cache_;
};

// The tenant is formatted into the token URL's path, so only letters, digits, '-', '.' and '_' are
// accepted, and an empty tenant is rejected.
bool valid_tenant(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

zelk::Result<std::string, Error> authority_token_url(const std::string& tenant) {
  if (!valid_tenant(tenant)) return zelk::unexpected(config_error("AZURE_TENANT_ID is not a tenant id"));
  auto checked = cloud_request::checked_token_endpoint(
      cloud::env_var("AZURE_AUTHORITY_HOST").value_or(std::string(kDefaultAuthority)), kStore, "AZURE_AUTHORITY_HOST");
  if (!checked) return zelk::unexpected(std::move(checked).error());
  std::string authority = std::move(checked).value();
  // The tenant path is appended after the authority, so a query or fragment there would swallow
  // it.
  if (authority.find_first_of("?#") != std::string::npos) {
    return zelk::unexpected(config_error("AZURE_AUTHORITY_HOST may not carry a query"));
  }
  while (authority.ends_with('/')) authority.pop_back();
  return fmt::format("{}/{}/oauth2/v2.0/token", authority, tenant);
}

}  // namespace

// Builds the Shared Key string to sign: the method, fixed standard header slots, the x-ms-*
// headers, then the canonical resource with its query parameters. A missing header gives an empty
// line, so every field keeps its position.
std::string shared_key_string_to_sign(const http::Request& request, std::string_view account) {
  auto header = [&](std::string_view name) -> std::string {
    auto v = http::find_header(request.headers, name);
    return v ? std::string(*v) : std::string();
  };
  std::string length;
  // Content-Length stays empty for an absent or zero-length body rather than "0".
  if (request.body && !request.body->empty()) length = std::to_string(request.body->size());
  // The empty field between Content-Type and If-Modified-Since is left blank in every string.
  std::string out = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n\n{}\n{}\n{}\n{}\n{}\n", http::method_name(request.method),
                                header("Content-Encoding"), header("Content-Language"), length,
                                header("Content-MD5"), header("Content-Type"), header("If-Modified-Since"),
                                header("If-Match"), header("If-None-Match"), header("If-Unmodified-Since"),
                                header("Range"));
  // std::map sorts the x-ms-* names; if a name repeats, the last header's value wins.
  std::map<std::string, std::string> ms;
  for (const auto& h : request.headers) {
    std::string name = lower(h.name);
    if (name.starts_with("x-ms-")) ms[name] = trim(h.value);
  }
  for (const auto& [k, v] : ms) out += fmt::format("{}:{}\n", k, v);
  auto [path, query] = path_and_query(request.url);
  // Resource is "/account/path", e.g. "/acct/c/b" for account "acct" and path "/c/b".
  out += '/';
  out += account;
  out += path;
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty items from "a=1&&b=2" are skipped; an item with no '=' signs with an empty value.
    if (item.empty()) continue;
    auto eq = item.find('=');
    // Names are lowercased after decoding, so "Comp" and "comp" merge into one entry.
    std::string name = lower(aws::percent_decode(item.substr(0, eq)));
    std::string value = eq == std::string_view::npos ? std::string() : aws::percent_decode(item.substr(eq + 1));
    params[name].push_back(std::move(value));
  }
  for (auto& [k, values] : params) {
    // Repeated values are sorted and comma-joined, so "?b=2&b=1" adds "\nb:1,2" whatever the order
    // in the URL.
    std::sort(values.begin(), values.end());
    out += fmt::format("\n{}:{}", k, fmt::join(values, ","));
  }
  return out;
}

// Call only once the URL and all headers are final, since the signature covers them; the
// Authorization header is appended, not replaced.
void sign_shared_key(http::Request& request, std::string_view account, std::string_view key) {
  const std::string sig =
      crypto::base64_encode(crypto::hmac_sha256(key, shared_key_string_to_sign(request, account)));
  request.headers.push_back({"Authorization", fmt::format("SharedKey {}:{}", account, sig)});
}

// Builds a SAS for one blob (sr=b) with only an expiry; start, identifier, IP, protocol and the
// other optional fields are signed empty and left out of the query.
std::string service_sas_query(std::string_view account, std::string_view key, std::string_view container,
                              std::string_view blob_name, std::string_view permissions, Time expiry) {
  const std::string se = encoding::iso_extended(expiry);
  const std::string resource = fmt::format("/blob/{}/{}/{}", account, container, blob_name);
  // permissions, start, expiry, resource, identifier, IP, protocol, version,
  // signed resource, snapshot time, encryption scope, and the five
  // response-header overrides.
  const std::string to_sign = fmt::format("{}\n\n{}\n{}\n\n\n\n{}\nb\n\n\n\n\n\n\n", permissions, se, resource,
                                          kServiceVersion);
  // The key is used as the HMAC key exactly as given.
  const std::string sig = crypto::base64_encode(crypto::hmac_sha256(key, to_sign));
  // The query carries the same permissions, expiry and version that were signed, so the service
  // can rebuild the identical string.
  return cloud::form_encode(
      {{"sv", std::string(kServiceVersion)}, {"sr", "b"}, {"sp", std::string(permissions)}, {"se", se}, {"sig", sig}});
}

// Request body asking for a user delegation key valid from start to expiry.
std::string user_delegation_key_request(Time start, Time expiry) {
  return fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyInfo><Start>{}</Start><Expiry>{}</Expiry></KeyInfo>",
                     encoding::iso_extended(start), encoding::iso_extended(expiry));
}

// Returns nullopt on malformed XML, on any of the six Signed* fields being empty, not visible
// ASCII or containing a newline, on an unparsable SignedExpiry, or on a Value that is not valid
// base64 or decodes to nothing.
std::optional<UserDelegationKey> parse_user_delegation_key(const Bytes& body) {
  pugi::xml_document doc;
  if (!cloud::load_xml(doc, body)) return std::nullopt;
  const pugi::xml_node root = doc.child("UserDelegationKey");
  UserDelegationKey key;
  std::pair<const char*, std::string*> fields[] = {
      {"SignedOid", &key.signed_oid},         {"SignedTid", &key.signed_tid},
      {"SignedStart", &key.signed_start},     {"SignedExpiry", &key.signed_expiry},
      {"SignedService", &key.signed_service}, {"SignedVersion", &key.signed_version}};
  for (auto& [name, out] : fields) {
    *out = std::string(cloud::child_text(root, name));
    // These go into the string-to-sign and the URL as they stand.
    if (out->empty() || !cloud::is_visible_ascii(*out) || out->find('\n') != std::string::npos) return std::nullopt;
  }
  // The parsed expiry is kept alongside the raw SignedExpiry text, which must stay as sent for
  // signing.
  auto expiry = cloud::parse_iso8601(key.signed_expiry);
  auto value = crypto::base64_decode(cloud::child_text(root, "Value"));
  if (!expiry || !value || value->empty()) return std::nullopt;
  key.expiry = *expiry;
  key.value = std::move(value).value();
  return key;
}

// Like service_sas_query, but signed with the decoded delegation key, and the six key fields are
// put into both the signed string and the query verbatim.
std::string user_delegation_sas_query(const UserDelegationKey& key, std::string_view account,
                                      std::string_view container, std::string_view blob_name,
                                      std::string_view permissions, Time expiry) {
  const std::string se = encoding::iso_extended(expiry);
  const std::string resource = fmt::format("/blob/{}/{}/{}", account, container, blob_name);
  // permissions, start, expiry, resource, the key's object id, tenant id,
  // start, expiry, service and version, the authorized and unauthorized
  // object ids, correlation id, IP, protocol, version, signed resource,
  // snapshot time, encryption scope, and the five response-header overrides.
  const std::string to_sign =
      fmt::format("{}\n\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n\n\n\n\n\n{}\nb\n\n\n\n\n\n\n", permissions, se,
                  resource, key.signed_oid, key.signed_tid, key.signed_start, key.signed_expiry,
                  key.signed_service, key.signed_version, kServiceVersion);
  const std::string sig = crypto::base64_encode(crypto::hmac_sha256(key.value, to_sign));
  return cloud::form_encode({{"skoid", key.signed_oid},
                             {"sktid", key.signed_tid},
                             {"skt", key.signed_start},
                             {"ske", key.signed_expiry},
                             {"sks", key.signed_service},
                             {"skv", key.signed_version},
                             {"sv", std::string(kServiceVersion)},
                             {"sr", "b"},
                             {"sp", std::string(permissions)},
                             {"se", se},
                             {"sig", sig}});
}

// decoded_key is used directly as the HMAC key; no base64 decoding happens here.
std::shared_ptr<Credential> shared_key(std::string account, std::string decoded_key) {
  return std::make_shared<SharedKey>(std::move(account), std::move(decoded_key));
}

std::shared_ptr<Credential> sas_token(std::string query) {
  while (!query.empty() && query.front() == '?') query.erase(0, 1);
  return std::make_shared<Sas>(std::move(query));
}

std::shared_ptr<Credential> bearer(std::string kind, std::function<zelk::Result<http::Request, Error>()> request) {
  return std::make_shared<Bearer>(std::move(kind), std::move(request));
}

// Picks the first source that applies: client secret and federated token both need AZURE_CLIENT_ID
// and AZURE_TENANT_ID. With a secret but no tenant, for example, it falls through to the later
// sources and ends at IMDS, which needs no variable at all.
zelk::Result<std::shared_ptr<Credential>, Error> bearer_from_env() {
  const std::string scope = std::string(kResource) + "/.default";
  auto client_id = cloud::env_var("AZURE_CLIENT_ID");
  auto tenant = cloud::env_var("AZURE_TENANT_ID");
  // The secret is captured by value, so the credential keeps it after the environment changes.
  if (auto secret = cloud::env_var("AZURE_CLIENT_SECRET"); secret && client_id && tenant) {
    auto url = authority_token_url(*tenant);
    if (!url) return zelk::unexpected(std::move(url).error());
    return bearer("client secret", [url = *url, id = *client_id, secret = *secret, scope] {
      return zelk::Result<http::Request, Error>(cloud_request::token_form(
          url, {{"grant_type", "client_credentials"}, {"client_id", id}, {"client_secret", secret}, {"scope", scope}}));
    });
  }
  if (auto file = cloud::env_var("AZURE_FEDERATED_TOKEN_FILE"); file && client_id && tenant) {
    auto url = authority_token_url(*tenant);
    if (!url) return zelk::unexpected(std::move(url).error());
    // The file is read at every fetch: the platform rotates it.
    return bearer("workload identity", [url = *url, id = *client_id, file = *file, scope]()
                                           -> zelk::Result<http::Request, Error> {
      // The size bound rejects files far larger than any token before they are used.
      auto text = zelk::read_untrusted_file(file, kMaxTokenFile);
      if (!text) {
        return zelk::unexpected(config_error(fmt::format("cannot read federated token file {}: {}", file,
                                                         zelk::describe(text.error(), kMaxTokenFile))));
      }
      std::string assertion = trim(*text);
      while (!assertion.empty() && (assertion.back() == '\n' || assertion.back() == '\r')) assertion.pop_back();
      return cloud_request::token_form(url, {{"grant_type", "client_credentials"},
                              {"client_id", id},
                              {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                              {"client_assertion", assertion},
                              {"scope", scope}});
    });
  }
  if (auto endpoint = cloud::env_var("IDENTITY_ENDPOINT")) {
    auto checked = cloud_request::checked_token_endpoint(*endpoint, kStore, "IDENTITY_ENDPOINT");
    if (!checked) return zelk::unexpected(std::move(checked).error());
    // AZURE_CLIENT_ID is optional here; without it the request names no client.
    cloud::FormParams q{{"api-version", "2019-08-01"}, {"resource", std::string(kResource)}};
    if (client_id) q.emplace_back("client_id", *client_id);
    // Joins with '&' if the configured endpoint already carries a query.
    std::string url = *endpoint + (endpoint->find('?') == std::string::npos ? "?" : "&") + cloud::form_encode(q);
    // IDENTITY_HEADER is read once, when the credential is built, and sent only if it was set.
    return bearer("managed identity", [url, header = cloud::env_var("IDENTITY_HEADER")] {
      http::Request r;
      r.url = url;
      if (header) r.headers.push_back({"X-IDENTITY-HEADER", *header});
      return zelk::Result<http::Request, Error>(std::move(r));
    });
  }
  std::string imds = cloud::env_var("IMDS_ENDPOINT").value_or(std::string(kDefaultImds));
  // Only the scheme is checked here; trailing slashes are then dropped so the path joins cleanly.
  if (!imds.starts_with("http://") && !imds.starts_with("https://")) {
    return zelk::unexpected(config_error("IMDS_ENDPOINT is not an http(s) address"));
  }
  while (imds.ends_with('/')) imds.pop_back();
  cloud::FormParams q{{"api-version", "2018-02-01"}, {"resource", std::string(kResource)}};
  if (client_id) q.emplace_back("client_id", *client_id);
  std::string url = imds + "/metadata/identity/oauth2/token?" + cloud::form_encode(q);
  return bearer("managed identity", [url] {
    http::Request r;
    r.url = url;
    // Each IMDS token request carries the header "Metadata: true".
    r.headers.push_back({"Metadata", "true"});
    return zelk::Result<http::Request, Error>(std::move(r));
  });
}

}  // namespace zelk_storage::object_store::azure
