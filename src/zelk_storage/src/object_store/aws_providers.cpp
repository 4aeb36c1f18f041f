/*
 * Supplies AWS credentials in three ways: a fixed credential returned unchanged, one read from the
 * AWS_* environment variables, and one fetched through a chain provider whose errors are rewrapped
 * as generic S3 errors.
 */
#include "zelk_storage/object_store/aws_providers.hpp"

#include <utility>
#include <vector>

#include "zelk_storage/object_store/cloud_http.hpp"

namespace zelk_storage::object_store::aws {

Async<std::shared_ptr<const AwsCredential>> StaticCredentialProvider::get_credential() {
  co_return credential_;
}

zelk::Result<std::optional<AwsCredential>, Error> credential_from_env() {
  auto id = cloud::env_var("AWS_ACCESS_KEY_ID", false);
  // An unset AWS_ACCESS_KEY_ID means there is no environment credential, which is not an error;
  // once it is set, an empty id or a missing secret fails.
  if (!id) return std::optional<AwsCredential>();
  auto secret = cloud::env_var("AWS_SECRET_ACCESS_KEY");
  if (id->empty() || !secret) {
    return zelk::unexpected(Error::generic(
        "S3", id->empty() ? "AWS_ACCESS_KEY_ID is set but empty"
                          : "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is missing or empty"));
  }
  return std::optional<AwsCredential>(
      AwsCredential{std::move(*id), std::move(*secret), cloud::env_var("AWS_SESSION_TOKEN")});
}

Async<std::shared_ptr<const AwsCredential>> SdkChainCredentialProvider::get_credential() {
  auto chain = provider;  // kept alive across the wait
  auto got = co_await chain->provide_credentials();
  if (!got) {
    Error e = std::move(got).error();
    // The chain error's own text leads the causes, followed by its causes in order, so none of it
    // is lost under the S3 error.
    std::vector<Cause> causes{Cause::text(e.to_string())};
    for (const auto& c : e.causes()) causes.push_back(c);
    co_return zelk::unexpected(Error::generic("S3", std::move(causes)));
  }
  co_return std::make_shared<const AwsCredential>(std::move(got->credential));
}

}  // namespace zelk_storage::object_store::aws
