#include "zelk_storage/object_store/gcs_credentials.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/crypto.hpp"
#include "zelk_storage/object_store/encoding.hpp"

namespace zelk_storage::object_store::gcs {

namespace {

constexpr std::string_view kStore = "GCS";
constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.full_control";
constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";

Error config_error(std::string message) { return Error::generic(std::string(kStore), std::move(message)); }

bool http_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

class Anonymous final : public Credentials {
 public:
  Async<std::optional<std::string>> token() override { co_return std::optional<std::string>(); }
  std::string_view kind() const override { return "anonymous"; }
};

// Fetches through `request()` and keeps the token in a cache.
class Fetching : public Credentials {
 public:
  Async<std::optional<std::string>> token() override {
    if (auto t = cache_.fresh()) co_return std::optional<std::string>(std::move(*t));
    auto req = request();
    if (!req) co_return zelk::unexpected(std::move(req).error());
    auto fetched = co_await cloud_request::fetch_token(kStore, std::move(req).value());
    if (!fetched) co_return zelk::unexpected(std::move(fetched).error());
    std::string token = fetched->token;
    cache_.store(std::move(fetched).value());
    co_return std::optional<std::string>(std::move(token));
  }

 protected:
  virtual zelk::Result<http::Request, Error> request() const = 0;

 private:
  cloud_request::TokenCache cache_;
};

class ServiceAccount final : public Fetching {
 public:
  explicit ServiceAccount(ServiceAccountKey key) : key_(std::move(key)) {}
  const ServiceAccountKey* signing_key() const override { return &key_; }
  std::string_view kind() const override { return "service account key"; }

 protected:
  zelk::Result<http::Request, Error> request() const override {
    auto jwt = jwt_assertion(key_, kScope, std::chrono::system_clock::now());
    if (!jwt) return zelk::unexpected(std::move(jwt).error());
    return cloud_request::token_form(key_.token_uri, {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                      {"assertion", std::move(jwt).value()}});
  }

 private:
  ServiceAccountKey key_;
};

class AuthorizedUser final : public Fetching {
 public:
  AuthorizedUser(std::string id, std::string secret, std::string refresh, std::string uri)
      : id_(std::move(id)), secret_(std::move(secret)), refresh_(std::move(refresh)), uri_(std::move(uri)) {}
  std::string_view kind() const override { return "authorized user"; }

 protected:
  zelk::Result<http::Request, Error> request() const override {
    return cloud_request::token_form(uri_, {{"grant_type", "refresh_token"},
                            {"client_id", id_},
                            {"client_secret", secret_},
                            {"refresh_token", refresh_}});
  }

 private:
  std::string id_, secret_, refresh_, uri_;
};

class MetadataServer final : public Fetching {
 public:
  explicit MetadataServer(std::string host) : host_(std::move(host)) {}
  std::string_view kind() const override { return "metadata server"; }

 protected:
  zelk::Result<http::Request, Error> request() const override {
    http::Request r;
    r.url = fmt::format("http://{}/computeMetadata/v1/instance/service-accounts/default/token", host_);
    r.headers.push_back({"Metadata-Flavor", "Google"});
    return r;
  }

 private:
  std::string host_;
};

std::optional<std::string> text_field(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::shared_ptr<Credentials> anonymous() { return std::make_shared<Anonymous>(); }
std::shared_ptr<Credentials> service_account(ServiceAccountKey key) {
  return std::make_shared<ServiceAccount>(std::move(key));
}
std::shared_ptr<Credentials> authorized_user(std::string client_id, std::string client_secret,
                                             std::string refresh_token, std::string token_uri) {
  return std::make_shared<AuthorizedUser>(std::move(client_id), std::move(client_secret),
                                          std::move(refresh_token), std::move(token_uri));
}
std::shared_ptr<Credentials> metadata_server(std::string host) {
  return std::make_shared<MetadataServer>(std::move(host));
}

zelk::Result<std::shared_ptr<Credentials>, Error> from_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return zelk::unexpected(config_error(fmt::format("cannot read credentials file {}", path)));
  std::stringstream ss;
  ss << in.rdbuf();
  // The non-throwing parse: a parser's message may quote the file's bytes.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return zelk::unexpected(config_error(fmt::format("credentials file {} is not a JSON object", path)));
  }
  const std::string type = text_field(j, "type").value_or("");
  if (type == "service_account") {
    ServiceAccountKey key;
    auto email = text_field(j, "client_email");
    auto pem = text_field(j, "private_key");
    if (!email || !pem) {
      return zelk::unexpected(config_error(
          fmt::format("credentials file {} lacks client_email or private_key", path)));
    }
    key.client_email = std::move(*email);
    key.private_key = std::move(*pem);
    key.private_key_id = text_field(j, "private_key_id").value_or("");
    key.token_uri = text_field(j, "token_uri").value_or(std::string(kDefaultTokenUri));
    if (!http_url(key.token_uri)) {
      return zelk::unexpected(config_error(fmt::format("credentials file {}: token_uri is not an http(s) URL", path)));
    }
    return service_account(std::move(key));
  }
  if (type == "authorized_user") {
    auto id = text_field(j, "client_id");
    auto secret = text_field(j, "client_secret");
    auto refresh = text_field(j, "refresh_token");
    if (!id || !secret || !refresh) {
      return zelk::unexpected(config_error(fmt::format(
          "credentials file {} lacks client_id, client_secret or refresh_token", path)));
    }
    std::string uri = text_field(j, "token_uri").value_or(std::string(kDefaultTokenUri));
    if (!http_url(uri)) {
      return zelk::unexpected(config_error(fmt::format("credentials file {}: token_uri is not an http(s) URL", path)));
    }
    return authorized_user(std::move(*id), std::move(*secret), std::move(*refresh), std::move(uri));
  }
  return zelk::unexpected(config_error(fmt::format(
      "credentials file {} has an unsupported type (expected service_account or authorized_user)", path)));
}

zelk::Result<std::string, Error> jwt_assertion(const ServiceAccountKey& key, std::string_view scope,
                                               std::chrono::system_clock::time_point now) {
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key.private_key_id.empty()) header["kid"] = key.private_key_id;
  nlohmann::json claims = {{"iss", key.client_email},
                           {"scope", scope},
                           {"aud", key.token_uri},
                           {"iat", iat},
                           {"exp", iat + 3600}};
  std::string input = crypto::base64_encode(header.dump(), true) + "." +
                      crypto::base64_encode(claims.dump(), true);
  auto sig = crypto::rsa_sha256_sign(key.private_key, input);
  if (!sig) return zelk::unexpected(config_error("cannot sign the token request: " + sig.error()));
  input += '.';
  input += crypto::base64_encode(*sig, true);
  return input;
}

}  // namespace zelk_storage::object_store::gcs
