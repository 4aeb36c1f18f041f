/*
 * Finds out whether an S3 bucket can be read anonymously, and in which region, by sending HEAD
 * requests to the bucket's virtual-host URL with redirects turned off. It also builds the public
 * URLs for such buckets. classify turns a status and region header into Public, Moved or
 * NotPublic. The probe tries the global host first, then retries once at the regional host when a
 * 301 names a region. Every failure yields facts marked not anonymous, keeping any region already
 * learned.
 */
#include "zelk_storage/s3_public.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "zelk_log/log.hpp"
#include "zelk_storage/http_client.hpp"
#include "zelk_storage/object_store/aws_sigv4.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/s3.hpp"

namespace zelk_storage::s3_public {
namespace {

constexpr std::string_view kLogTarget = "zelk.native.storage.s3_public";
constexpr std::string_view kGlobalHost = "s3.amazonaws.com";
constexpr std::chrono::seconds kProbeTimeout{5};

// Example: "eu-west-1" gives "s3.eu-west-1.amazonaws.com", and "cn-north-1" gives
// "s3.cn-north-1.amazonaws.com.cn".
std::string regional_host(std::string_view region) {
  return fmt::format("s3.{}.amazonaws.com{}", region, region.starts_with("cn-") ? ".cn" : "");
}

// Renders an optional for log lines: Some("x") or None.
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

}  // namespace

// The three listed bucket names are answered without any network request, as anonymous in
// us-east-1.
std::optional<S3BucketFacts> builtin_public_s3_bucket(std::string_view bucket) {
  if (bucket == "zelk-public-examples" || bucket == "zelk-public-examples-2-2" ||
      bucket == "zelk-public-examples-2-2-dev") {
    return S3BucketFacts{std::string("us-east-1"), true};
  }
  return std::nullopt;
}

// 200 is Public and carries no region; the caller reads the header itself. A 301 with a region is
// Moved, and a 301 without one is NotPublic with no region. Any other status, such as 403, is
// NotPublic and keeps the region header when present.
BucketAccess classify(std::uint16_t status, std::optional<std::string_view> region_header) {
  if (status == 200) return BucketAccess{BucketAccess::Public, std::nullopt};
  std::optional<std::string> region;
  if (region_header) region = std::string(*region_header);
  if (status == 301 && region) return BucketAccess{BucketAccess::Moved, std::move(region)};
  if (status == 301) return BucketAccess{BucketAccess::NotPublic, std::nullopt};
  return BucketAccess{BucketAccess::NotPublic, std::move(region)};
}

ProbeTarget aws_probe_target() {
  return [](std::string_view bucket, std::optional<std::string_view> region) {
    return fmt::format("https://{}.{}/", bucket, region ? regional_host(*region)
                                                        : std::string(kGlobalHost));
  };
}

asio::awaitable<S3BucketFacts> probe_anonymous_access(std::string bucket) {
  return probe_anonymous_access(std::move(bucket), aws_probe_target());
}

asio::awaitable<S3BucketFacts> probe_anonymous_access(std::string bucket, ProbeTarget target) {
  // A name that cannot be a host label never goes into a host name.
  if (!object_store::valid_s3_bucket_name(bucket)) co_return S3BucketFacts{};
  http::ClientOptions options;
  // Redirects stay off so that a 301 reaches classify with its region header.
  options.redirects = http::RedirectPolicy::None;
  auto client = http::Client::create(options);
  if (!client) {
    ZELK_DEBUG(kLogTarget, "probe client build failed: {}", client.error().message);
    co_return S3BucketFacts{};
  }
  auto probe_client = std::move(client).value();
  std::optional<std::string> learned;
  // At most two attempts: the first goes to the global host, the second to the region that a first
  // 301 named.
  for (int attempt = 0; attempt < 2; ++attempt) {
    http::Request rq;
    rq.method = http::Method::Head;
    rq.url = target(bucket, learned ? std::optional<std::string_view>(*learned) : std::nullopt);
    rq.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
    // The URL is kept for the failure log because rq is moved into send.
    std::string url = rq.url;
    auto r = co_await probe_client->send(std::move(rq));
    if (!r) {
      ZELK_DEBUG(kLogTarget, "anonymous probe of {} failed: {}", url, r.error().message);
      // A transport failure or timeout counts as not anonymous and keeps the region learned from
      // an earlier 301.
      co_return S3BucketFacts{learned, false};
    }
    std::optional<std::string_view> header = http::find_header(r->headers, "x-amz-bucket-region");
    // A region header that is not visible ASCII or not a valid region name is dropped, so it never
    // reaches a host name or the result.
    if (header && !(object_store::cloud::is_visible_ascii(*header) &&
                    object_store::valid_s3_region(*header))) {
      header.reset();
    }
    BucketAccess access = classify(r->status, header);
    switch (access.kind) {
      case BucketAccess::Public: {
        std::optional<std::string> region;
        if (header) region = std::string(*header);
        ZELK_DEBUG(kLogTarget, "bucket {} allows anonymous reads (region {})", bucket,
                   debug_optional(region));
        // The region from this response's header is preferred; otherwise the region learned from
        // the earlier 301 is used.
        co_return S3BucketFacts{region ? region : learned, true};
      }
      case BucketAccess::Moved:
        // The first 301 triggers a retry at its region. A second 301 ends the probe as not
        // anonymous, carrying the newest region.
        if (!learned) {
          learned = std::move(access.region);
          continue;
        }
        co_return S3BucketFacts{std::move(access.region), false};
      case BucketAccess::NotPublic:
        co_return S3BucketFacts{access.region ? access.region : learned, false};
    }
  }
  co_return S3BucketFacts{learned, false};
}

std::string public_base_url(std::string_view bucket, const std::optional<std::string>& region) {
  // An unknown region and us-east-1 both use the global host. Any other region uses regional_host.
  if (!region || *region == "us-east-1") return fmt::format("https://{}.{}", bucket, kGlobalHost);
  return fmt::format("https://{}.{}", bucket, regional_host(*region));
}

std::string public_object_url(std::string_view base, std::string_view key) {
  std::string out(base);
  out += '/';
  out += object_store::aws::uri_encode(key, true);
  return out;
}

}  // namespace zelk_storage::s3_public
