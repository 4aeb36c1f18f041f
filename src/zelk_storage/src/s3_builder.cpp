/*
 * Builds the cloud entry for one S3 bucket: it checks the bucket name, learns whether the bucket
 * allows anonymous reads, picks credentials and a region, and builds the store. Anonymous access
 * comes from one of three places. With a custom endpoint in the environment nothing is probed; a
 * built-in bucket answers from a fixed table; any other bucket gets a live probe. An anonymous
 * bucket is set unsigned and gets a public base URL. For any other bucket, the AWS SDK default
 * chain is consulted only when the environment has no access key id.
 */
#include "zelk_storage/s3_builder.hpp"

#include <utility>

#include "zelk_log/log.hpp"
#include "zelk_storage/object_store/aws_credentials.hpp"
#include "zelk_storage/object_store/aws_providers.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/s3.hpp"

namespace zelk_storage::registry {
namespace {

constexpr std::string_view kLogTarget = "zelk.native.storage.registry";

}  // namespace

// AWS_REGION wins over AWS_DEFAULT_REGION; with neither set the result is nullopt.
std::optional<std::string> env_s3_region() {
  if (auto r = object_store::cloud::env_var("AWS_REGION")) return r;
  return object_store::cloud::env_var("AWS_DEFAULT_REGION");
}

// Example: probed "eu-west-1" and configured "us-east-1" logs the mismatch and returns
// "eu-west-1". With no probed region, the configured one is used. With neither, nullopt leaves the
// region unset on the builder.
std::optional<std::string> effective_region(std::string_view bucket,
                                            const std::optional<std::string>& probed,
                                            const std::optional<std::string>& configured) {
  if (probed) {
    if (configured && *configured != *probed) {
      ZELK_INFO(kLogTarget, "s3 bucket {} is in region {}; using it instead of the configured region {}",
                bucket, *probed, *configured);
    }
    return probed;
  }
  if (configured) return configured;
  ZELK_DEBUG(kLogTarget,
             "no region resolved for s3 bucket {}; zelk_storage::object_store defaults to us-east-1",
             bucket);
  return std::nullopt;
}

Async<CloudEntry> build_s3(std::string bucket) {
  return build_s3(std::move(bucket), s3_public::aws_probe_target());
}

Async<CloudEntry> build_s3(std::string bucket, s3_public::ProbeTarget probe) {
  // The probe and the credential chain below send requests: a name that no
  // request may carry (a user part with its password among them) is refused
  // first.
  if (!object_store::valid_s3_bucket_name(bucket)) {
    co_return zelk::unexpected(StorageError(object_store::invalid_s3_bucket_name(bucket)));
  }
  // The builder starts from the environment's settings and is then pinned to this bucket.
  auto builder = object_store::S3Builder::from_env();
  builder.with_bucket(bucket);

  // With a custom endpoint these facts stay default-constructed, so the bucket is not treated as
  // anonymous.
  s3_public::S3BucketFacts facts;
  if (object_store::env_s3_endpoint()) {
    ZELK_DEBUG(kLogTarget, "custom s3 endpoint configured; skipping the public-access probe for {}",
               bucket);
  } else if (auto known = s3_public::builtin_public_s3_bucket(bucket)) {
    facts = std::move(*known);
  } else {
    facts = co_await s3_public::probe_anonymous_access(bucket, std::move(probe));
  }

  std::optional<std::string> configured = env_s3_region();
  if (facts.anonymous) {
    ZELK_DEBUG(kLogTarget, "configuring s3 bucket {} for unsigned (anonymous) access", bucket);
    builder.with_unsigned(true);
  } else if (!object_store::cloud::env_var("AWS_ACCESS_KEY_ID", false)) {
    ZELK_DEBUG(kLogTarget, "resolving credentials for s3 bucket {} via the AWS SDK default chain",
               bucket);
    auto loaded = co_await object_store::aws::load_default_config();
    if (loaded.credentials_provider) {
      builder.with_credentials(std::make_shared<object_store::aws::SdkChainCredentialProvider>(
          std::move(loaded.credentials_provider)));
    }
    // A region from the SDK configuration only fills in when the environment gave none. It still
    // loses to a probed region in effective_region.
    if (!configured && loaded.region) configured = std::move(loaded.region);
  }

  if (auto region = effective_region(bucket, facts.region, configured)) {
    builder.with_region(std::move(*region));
  }
  auto store = builder.build();
  if (!store) co_return zelk::unexpected(StorageError(std::move(store).error()));
  CloudEntry entry;
  // The same built store serves as both the object store and the URL signer.
  entry.store = *store;
  entry.signer = *store;
  // Only anonymous buckets get a public base URL, built from the probed region.
  if (facts.anonymous) entry.public_base_url = s3_public::public_base_url(bucket, facts.region);
  co_return entry;
}

// Forwards to build_s3 with the default AWS probe target.
Async<CloudEntry> build_s3_boxed(std::string bucket) { return build_s3(std::move(bucket)); }

}  // namespace zelk_storage::registry
