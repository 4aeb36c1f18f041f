// The credential providers the S3 client signs with: fixed credentials (the
// client's own AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN,
// read once when the client is built) and the adapter over the standard
// credential chain.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zelk_common/result.hpp"
#include "zelk_storage/object_store/aws_credentials.hpp"

namespace zelk_storage::object_store::aws {

class StaticCredentialProvider final : public CredentialProvider {
 public:
  explicit StaticCredentialProvider(AwsCredential credential)
      : credential_(std::make_shared<const AwsCredential>(std::move(credential))) {}
  Async<std::shared_ptr<const AwsCredential>> get_credential() override;

 private:
  std::shared_ptr<const AwsCredential> credential_;
};

// The client's own environment credentials: nullopt when AWS_ACCESS_KEY_ID
// is unset; a generic error (naming the missing variable, never a value)
// when it is set but it or AWS_SECRET_ACCESS_KEY is empty or missing.
zelk::Result<std::optional<AwsCredential>, Error> credential_from_env();

// Lets the S3 client sign with credentials from the standard chain. Keeps
// nothing between calls: every request for credentials goes to the chain's
// provider, whose own caching and refresh apply.
class SdkChainCredentialProvider final : public CredentialProvider {
 public:
  explicit SdkChainCredentialProvider(std::shared_ptr<ChainProvider> provider)
      : provider(std::move(provider)) {}
  // The chain's credentials without their expiry; the chain's failure as the
  // generic error of store "S3" with the chain's error as its source.
  Async<std::shared_ptr<const AwsCredential>> get_credential() override;

  std::shared_ptr<ChainProvider> provider;
};

}  // namespace zelk_storage::object_store::aws
