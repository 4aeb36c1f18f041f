// Credentials of the Google Cloud Storage client: a service-account key
// (OAuth2 token by a signed JWT grant), an authorized-user refresh token,
// the instance metadata server, or none (an emulator).
//
// Loading reads the environment and the key file only; every token is
// fetched at request time and kept until shortly before it expires.
#pragma once

#include <memory>
#include <optional>
#include <string>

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
  // The key that signed URLs are made with, when there is one.
  virtual const ServiceAccountKey* signing_key() const { return nullptr; }
  // What the credentials are, for debug messages (never a secret).
  virtual std::string_view kind() const = 0;
};

std::shared_ptr<Credentials> anonymous();
std::shared_ptr<Credentials> service_account(ServiceAccountKey key);
std::shared_ptr<Credentials> authorized_user(std::string client_id, std::string client_secret,
                                             std::string refresh_token, std::string token_uri);
// `host` is "host[:port]" of the metadata server.
std::shared_ptr<Credentials> metadata_server(std::string host);

// Parses a credentials file ("service_account" or "authorized_user"). The
// error text never quotes the file's content.
zelk::Result<std::shared_ptr<Credentials>, Error> from_json_file(const std::string& path);

// The RS256 JWT that a service-account key trades for a token.
zelk::Result<std::string, Error> jwt_assertion(const ServiceAccountKey& key, std::string_view scope,
                                               std::chrono::system_clock::time_point now);

}  // namespace zelk_storage::object_store::gcs
