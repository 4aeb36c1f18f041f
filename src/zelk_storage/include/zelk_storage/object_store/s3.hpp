// The S3 store: one bucket of an S3 service (AWS or any server that speaks
// the protocol at a custom endpoint), reached through the process's HTTP
// client and signed with SigV4.
//
// Addressing: path-style ("{endpoint}/{bucket}/{key}") for a custom endpoint
// and for bucket names with dots (their virtual host would not match the
// service's certificate); virtual-hosted ("https://{bucket}.s3.{region}.
// amazonaws.com/{key}") otherwise. Bucket names and regions are checked
// before they go into a host name or a signature.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zelk_common/result.hpp"
#include "zelk_storage/object_store/aws_credentials.hpp"
#include "zelk_storage/object_store/signer.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store {

// The largest object one PUT may carry.
inline constexpr std::uint64_t kS3MaxSinglePut = 5ull << 30;

struct S3Config {
  std::string bucket;
  // The client's default when nothing names one.
  std::string region = "us-east-1";
  // A custom endpoint ("http(s)://host[:port][/path]"); absent: the AWS
  // service's own host names.
  std::optional<std::string> endpoint;
  // Plain http allowed to a custom endpoint.
  bool allow_http = false;
  // Requests go out unsigned (anonymous access); no credentials are asked.
  bool unsigned_requests = false;
  // What requests are signed with; absent (and signed): every request fails
  // as unauthenticated.
  std::shared_ptr<aws::CredentialProvider> credentials;
};

// The custom endpoint the environment names: the first non-empty of
// AWS_ENDPOINT and AWS_ENDPOINT_URL (a variable left set but empty names
// none, as with the region variables); nullopt when neither does.
std::optional<std::string> env_s3_endpoint();

// The client builder, started from the environment in the client's standard
// way: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN (fixed
// credentials), AWS_REGION then AWS_DEFAULT_REGION, env_s3_endpoint,
// AWS_ALLOW_HTTP.
class S3Builder {
 public:
  static S3Builder from_env();

  S3Builder& with_bucket(std::string bucket);
  S3Builder& with_region(std::string region);
  S3Builder& with_unsigned(bool unsigned_requests);
  S3Builder& with_credentials(std::shared_ptr<aws::CredentialProvider> provider);
  S3Builder& with_endpoint(std::optional<std::string> endpoint);
  S3Builder& with_allow_http(bool allow);

  const S3Config& config() const noexcept { return config_; }

  // Refuses an invalid bucket name or region, an endpoint that is not http
  // or https (plain http without AWS_ALLOW_HTTP), and environment keys that
  // are incomplete: the generic error of store "S3".
  zelk::Result<std::shared_ptr<class S3Store>, Error> build() const;

 private:
  S3Config config_;
  std::optional<Error> env_error_;  // incomplete environment credentials
};

// S3 bucket names as they may appear in a host name: 3 to 63 of lower-case
// letters, digits, "." and "-", starting and ending with a letter or digit,
// no "..", not an IPv4 address.
bool valid_s3_bucket_name(std::string_view bucket);
// The refusal of a name that valid_s3_bucket_name refuses (cloud::invalid_bucket_name).
Error invalid_s3_bucket_name(std::string_view bucket);
// Region names as they may appear in a host name and a signing scope: 1 to
// 64 of letters, digits and "-", starting with a letter or digit.
bool valid_s3_region(std::string_view region);

class S3Store final : public ObjectStore,
                      public Signer,
                      public std::enable_shared_from_this<S3Store> {
 public:
  // Use S3Builder; the config must have passed its checks.
  explicit S3Store(S3Config config, std::string bucket_url);

  std::string_view name() const noexcept override { return "S3"; }
  const S3Config& config() const noexcept { return config_; }
  // "{endpoint}/{bucket}" or "https://{bucket}.s3.{region}.amazonaws.com".
  const std::string& bucket_url() const noexcept { return bucket_url_; }

  Async<Bytes> get(Path location) override;
  Async<Bytes> get_into(Path location, ReadBufferFn into) override;
  Async<std::optional<Bytes>> get_at_most(Path location, std::size_t max_bytes) override;
  Async<PutResult> put(Path location, Bytes data) override;
  Async<PutResult> put_if_absent(Path location, Bytes data) override;
  Async<ObjectMeta> head(Path location) override;
  Async<KeyPage> list_keys(Path prefix, std::string token) override;
  Async<ListResult> list_with_delimiter(Path prefix) override;
  Async<void> remove(Path location) override;
  Async<void> copy(Path from, Path to) override;
  Async<Bytes> get_key(std::string key) override;
  Async<PutResult> put_key(std::string key, Bytes data) override;
  Async<void> remove_key(std::string key) override;
  Async<void> copy_key(std::string from, std::string to) override;
  // A presigned URL; not-supported for an unsigned client. The bucket root
  // is refused (it would be a listing URL).
  Async<std::string> signed_url(Method method, Path location,
                                std::chrono::nanoseconds expires_in) override;

 private:
  S3Config config_;
  std::string bucket_url_;
};

}  // namespace zelk_storage::object_store
