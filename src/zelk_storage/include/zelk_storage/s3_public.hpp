// Public (anonymously readable) S3 buckets: the built-in example buckets,
// the anonymous access probe, the classification of its answers, and the
// plain public URLs of an anonymous bucket's objects.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace zelk_storage::s3_public {

// The public-access facts of one bucket.
struct S3BucketFacts {
  std::optional<std::string> region;
  bool anonymous = false;
  friend bool operator==(const S3BucketFacts&, const S3BucketFacts&) = default;
};

// The example buckets known to be public, by exact name.
std::optional<S3BucketFacts> builtin_public_s3_bucket(std::string_view bucket);

// One probe answer.
struct BucketAccess {
  enum Kind { Public, Moved, NotPublic };
  Kind kind = NotPublic;
  std::optional<std::string> region;  // Moved: always; NotPublic: when the header gave one
  friend bool operator==(const BucketAccess&, const BucketAccess&) = default;
};

// 200: Public; 301 with a region: Moved; anything else NotPublic with the
// header's region if any (301 without one: no region).
BucketAccess classify(std::uint16_t status, std::optional<std::string_view> region_header);

// Where the probe sends its HEAD: the URL of the bucket's root at the global
// host (region absent) or at the host of a region. Tests point it at a fake
// server on loopback.
using ProbeTarget =
    std::function<std::string(std::string_view bucket, std::optional<std::string_view> region)>;

// The S3 service's virtual-hosted root URLs.
ProbeTarget aws_probe_target();

// Asks the service whether the bucket can be read without signing: at most
// two HEAD requests of 5 seconds each, no redirects followed. Never fails:
// any failure answers "not anonymous" with what region was learned. A region
// header that is not visible ASCII or not a valid region name counts as
// absent; a bucket name that cannot be a host label is not probed.
asio::awaitable<S3BucketFacts> probe_anonymous_access(std::string bucket);
asio::awaitable<S3BucketFacts> probe_anonymous_access(std::string bucket, ProbeTarget target);

// "https://{bucket}.s3.amazonaws.com" when the region is absent or
// "us-east-1", else "https://{bucket}.s3.{region}.amazonaws.com".
std::string public_base_url(std::string_view bucket, const std::optional<std::string>& region);

// base + "/" + the key with every byte but the unreserved characters and "/"
// percent-encoded in upper-case hex.
std::string public_object_url(std::string_view base, std::string_view key);

}  // namespace zelk_storage::s3_public
