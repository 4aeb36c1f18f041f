// Credentials for signing S3 requests, and the standard credential chain
// (environment, shared config and credentials files with profiles, STS,
// single sign-on, web identity, container and instance metadata).
//
// The S3 client asks its `CredentialProvider` whenever a request needs a
// signature. The chain is loaded once per client build; its provider caches
// what it resolved and refreshes credentials ahead of their expiry.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store::aws {

struct AwsCredential {
  std::string key_id;
  std::string secret_key;
  std::optional<std::string> token;  // session token of temporary credentials
};

// What the S3 client signs with.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual Async<std::shared_ptr<const AwsCredential>> get_credential() = 0;
};

// Credentials as a chain source resolves them, with their expiry if any.
struct ChainCredentials {
  AwsCredential credential;
  std::optional<Time> expiry;
};

// The chain's own provider: resolves (and caches, refreshing ahead of
// expiry) credentials from the first source of the chain that has them.
class ChainProvider {
 public:
  virtual ~ChainProvider() = default;
  virtual Async<ChainCredentials> provide_credentials() = 0;
};

// The standard configuration as the chain loads it: its credentials provider
// (absent when no source of the chain is configured at all) and the region
// of the selected profile, if any.
struct LoadedConfig {
  std::shared_ptr<ChainProvider> credentials_provider;
  std::optional<std::string> region;
};

// Loads the standard chain from the environment of this moment. Never fails:
// a source that cannot be used is left out and surfaces at request time.
asio::awaitable<LoadedConfig> load_default_config();

}  // namespace zelk_storage::object_store::aws
