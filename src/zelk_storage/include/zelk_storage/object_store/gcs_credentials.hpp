// Credentials of the Google Cloud Storage client: a service-account key
// (OAuth2 token by a signed JWT grant), an authorized-user refresh token, an
// impersonated service account (a token of other credentials traded at the
// IAM credentials service), the instance metadata server, or none (an
// emulator).
//
// Loading reads the environment and the credentials file only; every token
// is fetched at request time and kept until shortly before it expires. Every
// token endpoint is https or on a loopback host (the metadata server aside).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_storage/object_store/cloud_request.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store::gcs {

// The signing identity of a service-account key.
struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;     // PEM
  std::string private_key_id;  // may be empty
  std::string token_uri;
};

class Credentials {
 public:
  virtual ~Credentials() = default;
  // The bearer token for the next request; nullopt for anonymous access.
  virtual Async<std::optional<std::string>> token() = 0;
  // A request sent with `token` was refused as not authenticating (401):
  // credentials that fetch tokens drop it (cloud_request::TokenCache::refused).
  virtual void refused(std::string_view token) { (void)token; }
  // The key that signed URLs are made with, when there is one.
  virtual const ServiceAccountKey* signing_key() const { return nullptr; }
  // Without a key, URLs are signed by the IAM credentials service in the
  // name of this service account; an error when the credentials name none.
  virtual Async<std::string> service_account_email();
  // True when requests carry no credentials at all (nothing can be signed).
  virtual bool anonymous() const { return false; }
  // What the credentials are, for debug messages (never a secret).
  virtual std::string_view kind() const = 0;
};

std::shared_ptr<Credentials> anonymous();
std::shared_ptr<Credentials> service_account(ServiceAccountKey key);
std::shared_ptr<Credentials> authorized_user(std::string client_id, std::string client_secret,
                                             std::string refresh_token, std::string token_uri);
// `host` is "host[:port]" of the metadata server.
std::shared_ptr<Credentials> metadata_server(std::string host);
// `url` is the service account's generateAccessToken address at the IAM
// credentials service; `source` authorizes the call.
std::shared_ptr<Credentials> impersonated(std::shared_ptr<Credentials> source, std::string url,
                                          std::vector<std::string> delegates);
// Requests carry no token; signed URLs are still made with `key`.
std::shared_ptr<Credentials> key_without_token(ServiceAccountKey key);

// Parses a credentials file ("service_account", "authorized_user" or
// "impersonated_service_account"). The error text never quotes the file's
// content.
zelk::Result<std::shared_ptr<Credentials>, Error> from_json_file(const std::string& path);

// The application-default credentials file that the cloud SDK's sign-in
// writes: "$CLOUDSDK_CONFIG/application_default_credentials.json", else
// "$HOME/.config/gcloud/application_default_credentials.json". nullptr when
// there is no such file; an error when it exists but cannot be used.
zelk::Result<std::shared_ptr<Credentials>, Error> application_default();

// The RS256 JWT that a service-account key trades for a token.
zelk::Result<std::string, Error> jwt_assertion(const ServiceAccountKey& key, std::string_view scope,
                                               std::chrono::system_clock::time_point now);

}  // namespace zelk_storage::object_store::gcs
