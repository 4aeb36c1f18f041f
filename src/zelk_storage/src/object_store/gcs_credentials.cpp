/*
 * Builds Google Cloud Storage credentials of several kinds: anonymous, a service-account key used
 * only for signing, a service-account key traded for a token through a signed JWT, an authorized
 * user's refresh token, the instance metadata server, and impersonation that trades another
 * credential's token for a service account's through an IAM generateAccessToken call. The
 * token-fetching kinds derive from Fetching, which builds a fresh HTTP request for each fetch and
 * keeps the result in a TokenCache. refused() passes a token the server rejected back to that
 * cache. Credentials files are read under a size cap, parsed without exceptions and dispatched on
 * their "type" field. An impersonation file's source_credentials are parsed with nested set, so
 * they cannot themselves be impersonation.
 */
#include "zelk_storage/object_store/gcs_credentials.hpp"

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk_common/untrusted_file.hpp"
#include "zelk_storage/object_store/aws_sigv4.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/crypto.hpp"
#include "zelk_storage/object_store/encoding.hpp"
#include "zelk_storage/service_call.hpp"

namespace zelk_storage::object_store::gcs {

namespace {

// Tags every error raised here and names the store for the token cache and HTTP helpers.
constexpr std::string_view kStore = "GCS";
// Scope that service-account keys ask for when built by service_account() or loaded as a file's
// top-level object.
constexpr std::string_view kStorageScope = "https://www.googleapis.com/auth/devstorage.full_control";
// What an impersonated account's token and its source's token are asked for:
// the IAM credentials calls (token exchange, signBlob) need it.
constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
// Used when a credentials file has no token_uri; the default still goes through
// checked_token_endpoint like a given one.
constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
constexpr std::string_view kAdcName = "application_default_credentials.json";
// 1 << 20 = 1,048,576 bytes: the read limit for any credentials file, also passed to describe() so
// a too-large error can name it.
constexpr std::size_t kMaxCredentialsFile = 1 << 20;

// Every configuration failure in this file becomes a generic error tagged with kStore.
Error config_error(std::string message) { return Error::generic(std::string(kStore), std::move(message)); }

// Yields an empty optional from token() rather than an error, and reports anonymous() as true.
class Anonymous final : public Credentials {
 public:
  Async<std::optional<std::string>> token() override { co_return std::optional<std::string>(); }
  bool anonymous() const override { return true; }
  std::string_view kind() const override { return "anonymous"; }
};

// Holds a key that can sign but fetches no token: token() is an empty optional while signing_key()
// still points at the key.
class KeyWithoutToken final : public Credentials {
 public:
  explicit KeyWithoutToken(ServiceAccountKey key) : key_(std::move(key)) {}
  Async<std::optional<std::string>> token() override { co_return std::optional<std::string>(); }
  const ServiceAccountKey* signing_key() const override { return &key_; }
  std::string_view kind() const override { return "anonymous (a service-account key for signing only)"; }

 private:
  ServiceAccountKey key_;
};

// Fetches through `request()` and keeps the token in a cache.
class Fetching : public Credentials, public std::enable_shared_from_this<Fetching> {
 public:
  // The cache receives a fetch closure rather than a token, so building and sending the request
  // happen inside cache_.get.
  Async<std::optional<std::string>> token() override {
    // The fetch may outlive this call and the store: it holds the credentials.
    std::function<Async<cloud_request::AccessToken>()> fetch =
        [self = shared_from_this()]() -> Async<cloud_request::AccessToken> {
      // request() is called anew on each fetch, so a service-account assertion gets a fresh iat
      // every time; a request error ends the fetch before anything is sent.
      auto req = self->request();
      if (!req) co_return zelk::unexpected(std::move(req).error());
      co_return co_await cloud_request::fetch_token(kStore, std::move(req).value());
    };
    auto token = co_await cache_.get(kStore, std::move(fetch));
    if (!token) co_return zelk::unexpected(std::move(token).error());
    co_return std::optional<std::string>(std::move(token).value());
  }
  // Hands a token the server rejected back to this object's own cache.
  void refused(std::string_view token) override { cache_.refused(token); }

 protected:
  // Each subclass supplies the token request; only ServiceAccount can fail here, when signing the
  // assertion fails.
  virtual zelk::Result<http::Request, Error> request() const = 0;

 private:
  cloud_request::TokenCache cache_;
};

class ServiceAccount final : public Fetching {
 public:
  // scope_ is a string_view, so the scope text must outlive the object; the callers in this file
  // pass the file-level scope constants.
  ServiceAccount(ServiceAccountKey key, std::string_view scope) : key_(std::move(key)), scope_(scope) {}
  const ServiceAccountKey* signing_key() const override { return &key_; }
  Async<std::string> service_account_email() override { co_return key_.client_email; }
  std::string_view kind() const override { return "service account key"; }

 protected:
  // Posts a one-hour RS256 assertion as a jwt-bearer grant to the key's own token_uri.
  zelk::Result<http::Request, Error> request() const override {
    auto jwt = jwt_assertion(key_, scope_, std::chrono::system_clock::now());
    if (!jwt) return zelk::unexpected(std::move(jwt).error());
    return cloud_request::token_form(key_.token_uri, {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                                      {"assertion", std::move(jwt).value()}});
  }

 private:
  ServiceAccountKey key_;
  std::string_view scope_;
};

class AuthorizedUser final : public Fetching {
 public:
  AuthorizedUser(std::string id, std::string secret, std::string refresh, std::string uri)
      : id_(std::move(id)), secret_(std::move(secret)), refresh_(std::move(refresh)), uri_(std::move(uri)) {}
  std::string_view kind() const override { return "authorized user"; }

 protected:
  // A refresh_token grant; the client id and secret travel in the form body to uri_.
  zelk::Result<http::Request, Error> request() const override {
    return cloud_request::token_form(uri_, {{"grant_type", "refresh_token"},
                                            {"client_id", id_},
                                            {"client_secret", secret_},
                                            {"refresh_token", refresh_}});
  }

 private:
  std::string id_, secret_, refresh_, uri_;
};

// A small text the metadata server or the IAM service answered, under the
// limits of a token endpoint.
Async<http::Response> send_bounded(http::Request req) {
  // Applies the token-endpoint call limits to the request before sending it.
  service_call::apply(req, service_call::kTokenEndpoint);
  co_return co_await cloud_request::send(kStore, std::move(req));
}

class MetadataServer final : public Fetching {
 public:
  explicit MetadataServer(std::string host) : host_(std::move(host)) {}
  std::string_view kind() const override { return "metadata server"; }

  // The email is cached after the first success; the lock is dropped before the network await, so
  // concurrent first callers may each query the server and each store the same kind of answer.
  Async<std::string> service_account_email() override {
    {
      std::lock_guard lock(mutex_);
      if (email_) co_return *email_;
    }
    http::Request req;
    req.url = fmt::format("http://{}/computeMetadata/v1/instance/service-accounts/default/email", host_);
    req.headers.push_back({"Metadata-Flavor", "Google"});
    auto r = co_await send_bounded(std::move(req));
    if (!r) co_return zelk::unexpected(std::move(r).error());
    if (!r->is_success()) {
      co_return zelk::unexpected(config_error(fmt::format(
          "the metadata server refused the service account's email: {}", http::status_text(r->status))));
    }
    std::string email(r->body.view());
    while (!email.empty() && (email.back() == '\n' || email.back() == '\r' || email.back() == ' ')) email.pop_back();
    // Rejects an empty answer, one without '@', one with '/', one with a space left inside it, or
    // one with bytes outside visible ASCII.
    if (email.empty() || email.find('@') == std::string::npos || email.find('/') != std::string::npos ||
        !cloud::is_visible_ascii(email) || email.find(' ') != std::string::npos) {
      co_return zelk::unexpected(config_error("the metadata server answered no usable service-account email"));
    }
    std::lock_guard lock(mutex_);
    email_ = email;
    co_return email;
  }

 protected:
  // The token request carries no body, only the Metadata-Flavor header the metadata server
  // expects.
  zelk::Result<http::Request, Error> request() const override {
    http::Request r;
    r.url = fmt::format("http://{}/computeMetadata/v1/instance/service-accounts/default/token", host_);
    r.headers.push_back({"Metadata-Flavor", "Google"});
    return r;
  }

 private:
  std::string host_;
  std::mutex mutex_;
  std::optional<std::string> email_;
};

// The service account named by a generateAccessToken address
// (".../serviceAccounts/{email}:generateAccessToken").
std::optional<std::string> impersonated_email(std::string_view url) {
  constexpr std::string_view kMarker = "/serviceAccounts/";
  constexpr std::string_view kVerb = ":generateAccessToken";
  const std::string_view path = url.substr(0, url.find('?'));
  const auto at = path.rfind(kMarker);
  if (at == std::string_view::npos || !path.ends_with(kVerb)) return std::nullopt;
  // The verb begins with ':' and the marker ends with '/', so the two cannot overlap; an empty raw
  // name fails the '@' check below.
  const std::string_view raw = path.substr(at + kMarker.size(), path.size() - at - kMarker.size() - kVerb.size());
  std::string email = aws::percent_decode(raw);
  // Checked after decoding, so an encoded '/', ':' or space is rejected too.
  if (email.find('@') == std::string::npos || email.find_first_of("/: ") != std::string::npos ||
      !cloud::is_visible_ascii(email)) {
    return std::nullopt;
  }
  return email;
}

// Keeps its own token cache, separate from the source's; the source's token is only the bearer
// used for each exchange.
class Impersonated final : public Credentials, public std::enable_shared_from_this<Impersonated> {
 public:
  Impersonated(std::shared_ptr<Credentials> source, std::string url, std::vector<std::string> delegates,
               std::string email)
      : source_(std::move(source)), url_(std::move(url)), delegates_(std::move(delegates)), email_(std::move(email)) {}
  std::string_view kind() const override { return "impersonated service account"; }
  Async<std::string> service_account_email() override { co_return email_; }

  Async<std::optional<std::string>> token() override {
    // The fetch may outlive this call and the store: it holds the credentials.
    std::function<Async<cloud_request::AccessToken>()> fetch = [self = shared_from_this()] {
      return self->exchange();
    };
    auto token = co_await cache_.get(kStore, std::move(fetch));
    if (!token) co_return zelk::unexpected(std::move(token).error());
    co_return std::optional<std::string>(std::move(token).value());
  }
  void refused(std::string_view token) override { cache_.refused(token); }

 private:
  // The source's token traded for this account's.
  Async<cloud_request::AccessToken> exchange() {
    // The source is asked each time; a source with no token, such as an anonymous one, is a
    // configuration error.
    auto source = co_await source_->token();
    if (!source) co_return zelk::unexpected(std::move(source).error());
    if (!*source) co_return zelk::unexpected(config_error("the impersonating credentials give no token"));
    // Requests a 3600-second token with the cloud-platform scope; delegates are added only when
    // there are some.
    nlohmann::json body = {{"scope", {std::string(kCloudPlatformScope)}}, {"lifetime", "3600s"}};
    if (!delegates_.empty()) body["delegates"] = delegates_;
    http::Request req;
    req.method = http::Method::Post;
    req.url = url_;
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Authorization", "Bearer " + **source});
    req.body = Bytes(body.dump());
    // The query is dropped from the URL named in error messages.
    const std::string where = encoding::without_query(url_);
    auto r = co_await send_bounded(std::move(req));
    if (!r) co_return zelk::unexpected(std::move(r).error());
    if (!r->is_success()) {
      // Only a 401 tells the source that its token was rejected; other failing statuses leave the
      // source's token alone.
      if (r->status == 401) source_->refused(**source);
      co_return zelk::unexpected(config_error(
          fmt::format("token request to {} refused: {}", where, http::status_text(r->status))));
    }
    // Non-throwing parse: a discarded value is not an object, so malformed JSON gets the same
    // accessToken error.
    auto j = nlohmann::json::parse(r->body.view(), nullptr, false);
    auto tok = j.is_object() ? j.find("accessToken") : j.end();
    if (!j.is_object() || tok == j.end() || !tok->is_string() || tok->get<std::string>().empty()) {
      co_return zelk::unexpected(config_error(fmt::format("token answer of {} unusable: no accessToken", where)));
    }
    // Expiry defaults to now plus kUnreadLifetime with lifetime_read false; both change only when
    // expireTime is a string that parses.
    cloud_request::AccessToken out{tok->get<std::string>(),
                                   cloud_request::token_clock() + cloud_request::kUnreadLifetime, false};
    if (auto exp = j.find("expireTime"); exp != j.end() && exp->is_string()) {
      if (auto t = cloud::parse_iso8601(exp->get<std::string>())) {
        // The parsed time is cast to the system clock's duration before it is stored.
        out.expires_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
        out.lifetime_read = true;
      }
    }
    co_return out;
  }

  std::shared_ptr<Credentials> source_;
  std::string url_;
  std::vector<std::string> delegates_;
  std::string email_;
  cloud_request::TokenCache cache_;
};

// A field that is missing or not a string counts as absent, so a numeric client_email is treated
// the same as none.
std::optional<std::string> text_field(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Both a given token_uri and the default must pass checked_token_endpoint; the message names the
// file and field.
zelk::Result<std::string, Error> token_uri_of(const nlohmann::json& j, const std::string& path) {
  return cloud_request::checked_token_endpoint(text_field(j, "token_uri").value_or(std::string(kDefaultTokenUri)),
                                               kStore, fmt::format("credentials file {}: token_uri", path));
}

// One credentials object; `scope` is what a service-account key asks for.
zelk::Result<std::shared_ptr<Credentials>, Error> credentials_of(const nlohmann::json& j, const std::string& path,
                                                            std::string_view scope, bool nested) {
  // A missing or non-string type becomes "", which matches no branch and gives the
  // unsupported-type error.
  const std::string type = text_field(j, "type").value_or("");
  if (type == "service_account") {
    ServiceAccountKey key;
    auto email = text_field(j, "client_email");
    auto pem = text_field(j, "private_key");
    if (!email || !pem) {
      return zelk::unexpected(config_error(fmt::format("credentials file {} lacks client_email or private_key", path)));
    }
    auto uri = token_uri_of(j, path);
    if (!uri) return zelk::unexpected(std::move(uri).error());
    key.client_email = std::move(*email);
    key.private_key = std::move(*pem);
    // Optional: an empty id leaves kid out of the JWT header.
    key.private_key_id = text_field(j, "private_key_id").value_or("");
    key.token_uri = std::move(uri).value();
    return std::shared_ptr<Credentials>(std::make_shared<ServiceAccount>(std::move(key), scope));
  }
  if (type == "authorized_user") {
    auto id = text_field(j, "client_id");
    auto secret = text_field(j, "client_secret");
    auto refresh = text_field(j, "refresh_token");
    if (!id || !secret || !refresh) {
      return zelk::unexpected(config_error(
          fmt::format("credentials file {} lacks client_id, client_secret or refresh_token", path)));
    }
    auto uri = token_uri_of(j, path);
    if (!uri) return zelk::unexpected(std::move(uri).error());
    // authorized_user() ignores scope; only the key and impersonation branches use it.
    return authorized_user(std::move(*id), std::move(*secret), std::move(*refresh), std::move(uri).value());
  }
  // When nested is true, an impersonation entry falls through to the unsupported-type error, so
  // impersonation goes only one level deep.
  if (type == "impersonated_service_account" && !nested) {
    auto url = text_field(j, "service_account_impersonation_url");
    auto source = j.find("source_credentials");
    if (!url || source == j.end() || !source->is_object()) {
      return zelk::unexpected(config_error(fmt::format(
          "credentials file {} lacks service_account_impersonation_url or source_credentials", path)));
    }
    // The checked URL, not the raw field, is what the Impersonated object later posts to.
    auto checked = cloud_request::checked_token_endpoint(
        *url, kStore, fmt::format("credentials file {}: service_account_impersonation_url", path));
    if (!checked) return zelk::unexpected(std::move(checked).error());
    auto email = impersonated_email(*url);
    if (!email) {
      return zelk::unexpected(config_error(fmt::format(
          "credentials file {}: service_account_impersonation_url names no service account", path)));
    }
    std::vector<std::string> delegates;
    // An absent or non-array delegates field means none; non-string items are skipped without
    // error.
    if (auto d = j.find("delegates"); d != j.end() && d->is_array()) {
      for (const auto& item : *d) {
        if (item.is_string()) delegates.push_back(item.get<std::string>());
      }
    }
    // The source is parsed with the cloud-platform scope and nested set; its errors are returned
    // as they are.
    auto src = credentials_of(*source, path, kCloudPlatformScope, true);
    if (!src) return zelk::unexpected(std::move(src).error());
    return std::shared_ptr<Credentials>(std::make_shared<Impersonated>(std::move(src).value(), std::move(checked).value(),
                                                                       std::move(delegates), std::move(*email)));
  }
  return zelk::unexpected(config_error(fmt::format(
      "credentials file {} has an unsupported type (expected service_account, authorized_user or "
      "impersonated_service_account)",
      path)));
}

// Anything other than a JSON object, including a top-level array, is rejected before dispatch.
zelk::Result<std::shared_ptr<Credentials>, Error> parse_file_text(const std::string& text, const std::string& path) {
  // The non-throwing parse: a parser's message may quote the file's bytes.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return zelk::unexpected(config_error(fmt::format("credentials file {} is not a JSON object", path)));
  }
  return credentials_of(j, path, kStorageScope, false);
}

}  // namespace

// Default for kinds that cannot name a service account; the message includes kind() so the user
// sees which credentials were found.
Async<std::string> Credentials::service_account_email() {
  co_return zelk::unexpected(config_error(fmt::format(
      "signing gs URLs with {} credentials needs a service account: use a service-account key, "
      "impersonated service-account credentials or the metadata server",
      kind())));
}

std::shared_ptr<Credentials> anonymous() { return std::make_shared<Anonymous>(); }
std::shared_ptr<Credentials> service_account(ServiceAccountKey key) {
  return std::make_shared<ServiceAccount>(std::move(key), kStorageScope);
}
std::shared_ptr<Credentials> authorized_user(std::string client_id, std::string client_secret,
                                             std::string refresh_token, std::string token_uri) {
  return std::make_shared<AuthorizedUser>(std::move(client_id), std::move(client_secret),
                                          std::move(refresh_token), std::move(token_uri));
}
std::shared_ptr<Credentials> metadata_server(std::string host) {
  return std::make_shared<MetadataServer>(std::move(host));
}
std::shared_ptr<Credentials> impersonated(std::shared_ptr<Credentials> source, std::string url,
                                          std::vector<std::string> delegates) {
  // Unlike the file path, an unparseable URL is not an error here: the email is simply left empty.
  std::string email = impersonated_email(url).value_or("");
  return std::make_shared<Impersonated>(std::move(source), std::move(url), std::move(delegates), std::move(email));
}
std::shared_ptr<Credentials> key_without_token(ServiceAccountKey key) {
  return std::make_shared<KeyWithoutToken>(std::move(key));
}

zelk::Result<std::shared_ptr<Credentials>, Error> from_json_file(const std::string& path) {
  // The read is capped at kMaxCredentialsFile; read errors are described with that limit.
  auto text = zelk::read_untrusted_file(path, kMaxCredentialsFile);
  if (!text) {
    return zelk::unexpected(config_error(fmt::format("cannot read credentials file {}: {}", path,
                                                     zelk::describe(text.error(), kMaxCredentialsFile))));
  }
  return parse_file_text(*text, path);
}

// CLOUDSDK_CONFIG takes precedence over HOME; with neither set the result is a null pointer, not
// an error.
zelk::Result<std::shared_ptr<Credentials>, Error> application_default() {
  std::string path;
  if (auto dir = cloud::env_var("CLOUDSDK_CONFIG")) {
    path = fmt::format("{}/{}", *dir, kAdcName);
  } else if (auto home = cloud::env_var("HOME")) {
    path = fmt::format("{}/.config/gcloud/{}", *home, kAdcName);
  } else {
    return std::shared_ptr<Credentials>();
  }
  auto text = zelk::read_untrusted_file(path, kMaxCredentialsFile);
  if (!text) {
    const auto& e = text.error();
    // A missing file or missing directory also yields a null pointer; other failures, such as an
    // oversized file, are reported.
    if (e.kind == zelk::UntrustedReadError::Kind::Os && (e.err == ENOENT || e.err == ENOTDIR)) {
      return std::shared_ptr<Credentials>();
    }
    return zelk::unexpected(config_error(fmt::format("cannot read credentials file {}: {}", path,
                                                     zelk::describe(e, kMaxCredentialsFile))));
  }
  return parse_file_text(*text, path);
}

zelk::Result<std::string, Error> jwt_assertion(const ServiceAccountKey& key, std::string_view scope,
                                               std::chrono::system_clock::time_point now) {
  // iat is whole seconds since the epoch; exp is one hour later, e.g. iat 1000 gives exp 4600.
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key.private_key_id.empty()) header["kid"] = key.private_key_id;
  nlohmann::json claims = {{"iss", key.client_email},
                           {"scope", scope},
                           {"aud", key.token_uri},
                           {"iat", iat},
                           {"exp", iat + 3600}};
  // The signing input is the encoded header and claims joined by '.'; the encoded signature
  // becomes the third part.
  std::string input = crypto::base64_encode(header.dump(), true) + "." +
                      crypto::base64_encode(claims.dump(), true);
  auto sig = crypto::rsa_sha256_sign(key.private_key, input);
  // The signer's error text is appended to the message.
  if (!sig) return zelk::unexpected(config_error("cannot sign the token request: " + sig.error()));
  input += '.';
  input += crypto::base64_encode(*sig, true);
  return input;
}

}  // namespace zelk_storage::object_store::gcs
