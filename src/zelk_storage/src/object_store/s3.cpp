/*
 * Talks to an S3-compatible service over HTTP. S3Builder collects bucket, region, endpoint and
 * credentials, optionally from the environment, validates them in build and fixes the bucket URL.
 * Each S3Store method hands a shared pointer to the store to a free coroutine that builds one
 * request; execute fetches credentials once, then signs and sends each attempt under
 * cloud::with_retries. Answers are checked for status, and reads and writes also for checksums,
 * before anything is returned. Listings use ListObjectsV2: list_keys returns raw keys a page at a
 * time, and list_with_delimiter runs list_delimited over pages keeping only what a Path can
 * address.
 */
#include "zelk_storage/object_store/s3.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "zelk_log/log.hpp"
#include "zelk_path/path.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_storage/object_store/aws_providers.hpp"
#include "zelk_storage/object_store/aws_sigv4.hpp"
#include "zelk_storage/object_store/checksum.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/page_rules.hpp"
#include "zelk_storage/object_store/s3_xml.hpp"

namespace zelk_storage::object_store {
namespace {

constexpr std::string_view kStore = "S3";
constexpr std::string_view kLogTarget = "zelk.native.storage.registry";

using Self = std::shared_ptr<const S3Store>;
using VoidResult = zelk::Result<void, Error>;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool looks_like_ipv4(std::string_view s) {
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

Time now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string host_suffix(std::string_view region) {
  // Regions starting with "cn-", such as "cn-north-1", use the ".amazonaws.com.cn" host.
  return region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
}

std::string object_url(const S3Store& s, std::string_view key) {
  std::string url = s.bucket_url();
  url += '/';
  url += cloud::encode_key(key);
  return url;
}

// A listed key addresses the same object through a Path (and so through a
// URL) only when the strict parse keeps it exactly.
bool addressable(std::string_view key) {
  // "a/b" is addressable; "/a" parses to "a" and "a//b" fails to parse, so neither is.
  auto p = Path::parse(key);
  return p && p->as_str() == key;
}

void warn_unaddressable(std::string_view bucket, std::string_view key) {
  ZELK_WARN(kLogTarget, "skipping {} in s3 bucket {}: that key cannot be addressed as a URL",
            quote_text(key), bucket);
}

// Signs (unless the client is unsigned) and sends one request, again while
// the failure is transient (cloud::with_retries).
Async<http::Response> execute(const Self& self, http::Request rq, std::string_view payload_sha256,
                              std::string_view location, cloud::Retry retry = cloud::Retry::Idempotent) {
  const S3Config& cfg = self->config();
  std::shared_ptr<const aws::AwsCredential> cred;
  if (!cfg.unsigned_requests) {
    // A signed client without a provider fails before any request is sent.
    if (!cfg.credentials) {
      co_return zelk::unexpected(
          Error::unauthenticated(location, "no credentials are configured for the S3 client"));
    }
    auto provider = cfg.credentials;
    // Credentials are fetched once per call, outside the retry loop, so every attempt signs with
    // the same credential.
    auto got = co_await provider->get_credential();
    if (!got) co_return zelk::unexpected(std::move(got).error());
    cred = std::move(got).value();
  }
  co_return co_await cloud::with_retries(retry, [&]() -> Async<http::Response> {
    // Signing adds headers, so each attempt signs its own copy of the untouched rq.
    http::Request signed_rq = rq;  // the body is shared, not copied
    // Attempts of a Retry::Once request ask for a fresh connection.
    signed_rq.fresh_connection = retry == cloud::Retry::Once;
    if (cred) {
      // Signing inside the loop gives each attempt its own timestamp from now().
      auto s = aws::sign_request(signed_rq, *cred, {cfg.region, "s3"}, payload_sha256, now());
      if (!s) co_return zelk::unexpected(std::move(s).error());
    }
    co_return co_await cloud::send(std::move(signed_rq), kStore);
  });
}

// The whole-object checksums a GET in checksum mode may answer with.
constexpr std::pair<std::string_view, std::string_view> kChecksumHeaders[] = {
    {"x-amz-checksum-crc32c", "crc32c"},
    {"x-amz-checksum-crc32", "crc32"},
    {"x-amz-checksum-sha256", "sha256"},
    {"x-amz-checksum-sha1", "sha1"},
};

// Checks the body against the first whole-object checksum of the answer. A
// multipart object's checksum is one of its parts' checksums ("...-3"), no
// checksum of the body, and is left alone.
VoidResult check_checksum(const http::Response& r, std::string_view location) {
  auto type = http::find_header(r.headers, "x-amz-checksum-type");
  // A COMPOSITE checksum is left unchecked, as is a multipart one below.
  if (type && zelk_path::ascii_iequals(*type, "COMPOSITE")) return {};
  for (const auto& [name, algorithm] : kChecksumHeaders) {
    auto value = http::find_header(r.headers, name);
    if (!value) continue;
    if (value->find('-') != std::string_view::npos) return {};
    // Only the first header found in kChecksumHeaders order is checked: with both CRC32C and
    // SHA-256 present, CRC32C decides.
    return cloud::check_body(kStore, location, algorithm, *value, r);
  }
  // An answer with no checksum header passes.
  return {};
}

Error refused(std::string_view location, const http::Response& r) {
  // The detail is taken from the XML error body through s3::error_detail.
  return cloud::status_error(kStore, location, r.status, s3::error_detail(r.body));
}

std::optional<std::string> header(const http::Response& r, std::string_view name) {
  auto v = http::find_header(r.headers, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

PutResult put_result(const http::Response& r) {
  // Either field is empty when its header is absent.
  return PutResult{header(r, "ETag"), header(r, "x-amz-version-id")};
}

// Object operations take the key as text: a key that a listing gave may be
// one no Path can hold.
Async<Bytes> do_get(Self self, std::string location, ReadBufferFn into = nullptr,
                    std::size_t cap = cloud::kUncapped) {
  // The empty key names the bucket root, which is no object.
  if (location.empty()) co_return zelk::unexpected(cloud::bucket_root("read"));
  http::Request rq;
  rq.method = http::Method::Get;
  rq.url = object_url(*self, location);
  rq.into = into;
  rq.max_body = cap;
  rq.crc32c_of_body_with = "x-amz-checksum-crc32c";
  // Asks S3 to send the object's stored checksum headers, which check_checksum then compares with
  // the body.
  rq.headers.push_back({"x-amz-checksum-mode", "ENABLED"});
  auto r = co_await execute(self, std::move(rq), aws::kEmptyPayloadSha256, location);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  // The checks run in order: status, then cloud::check_whole_object, then the checksum.
  if (!r->is_success()) co_return zelk::unexpected(refused(location, *r));
  if (auto whole = cloud::check_whole_object(kStore, location, *r); !whole) {
    co_return zelk::unexpected(std::move(whole).error());
  }
  if (auto checked = check_checksum(*r, location); !checked) co_return zelk::unexpected(std::move(checked).error());
  co_return std::move(r->body);
}

Async<PutResult> do_put(Self self, std::string location, Bytes data, bool if_absent) {
  if (location.empty()) co_return zelk::unexpected(cloud::bucket_root("write"));
  // An oversized body fails before any hashing or sending.
  if (data.size() > kS3MaxSinglePut) {
    co_return zelk::unexpected(Error::generic(
        std::string(kStore),
        fmt::format("cannot put {}: {} bytes is more than a single S3 put may carry (5 GiB)",
                    quote_text(location), data.size())));
  }
  http::Request rq;
  rq.method = http::Method::Put;
  rq.url = object_url(*self, location);
  // If-None-Match: * asks S3 to store the object only if no object has this key; S3 otherwise
  // answers 412, which becomes already_exists below.
  if (if_absent) rq.headers.push_back({"If-None-Match", "*"});
  // Signed with the other headers: the server stores the object only when
  // the body it received has this CRC.
  auto sums = checksum::crc32c_and_sha256(data.view());
  // The CRC is sent as base64 in the x-amz-checksum-crc32c header and kept to compare with the
  // echo below.
  const std::string sent_crc = checksum::crc_base64(sums.crc32c);
  rq.headers.push_back({"x-amz-checksum-crc32c", sent_crc});
  // The SHA-256 hex becomes the signed payload hash; both sums are taken before data is moved into
  // the body.
  std::string hash = std::move(sums.sha256_hex);
  rq.body = std::move(data);
  // A conditional put is sent with Retry::Once, every other put with Retry::Idempotent.
  auto r = co_await execute(self, std::move(rq), hash, location,
                            if_absent ? cloud::Retry::Once : cloud::Retry::Idempotent);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (if_absent && r->status == 412) {
    co_return zelk::unexpected(Error::already_exists(location, "If-None-Match: * failed"));
  }
  if (!r->is_success()) co_return zelk::unexpected(refused(location, *r));
  // PutObject answers 200 with the stored object's ETag, and with the CRC it
  // checked when it echoes one: any other success (a gateway's page, an
  // answer meant for another request) does not say the object was written.
  const auto stored_crc = http::find_header(r->headers, "x-amz-checksum-crc32c");
  // So a 204, a 200 without an ETag, or a 200 whose echoed CRC differs from sent_crc all fail; an
  // answer that echoes no CRC at all passes on status and ETag alone.
  if (r->status != 200 || !http::find_header(r->headers, "ETag") || (stored_crc && *stored_crc != sent_crc)) {
    co_return zelk::unexpected(Error::generic(
        std::string(kStore), fmt::format("the write of {} was answered {}{}{} instead of 200 OK with the object's ETag",
                                         quote_text(location), http::status_text(r->status),
                                         http::find_header(r->headers, "ETag") ? "" : " without an ETag",
                                         stored_crc && *stored_crc != sent_crc ? " with another CRC32C" : "")));
  }
  co_return put_result(*r);
}

Async<ObjectMeta> do_head(Self self, Path location) {
  // The bucket root cannot be headed.
  if (location.is_root()) co_return zelk::unexpected(cloud::bucket_root_is_no_object());
  http::Request rq;
  rq.method = http::Method::Head;
  rq.url = object_url(*self, location.as_str());
  auto r = co_await execute(self, std::move(rq), aws::kEmptyPayloadSha256, location.as_str());
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) co_return zelk::unexpected(refused(location.as_str(), *r));
  ObjectMeta m;
  if (auto len = http::find_header(r->headers, "Content-Length")) {
    auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), m.size);
    // An unparsable Content-Length such as "abc" sets size 0.
    if (ec != std::errc()) m.size = 0;
  }
  if (auto lm = http::find_header(r->headers, "Last-Modified")) {
    // An unparsable Last-Modified leaves last_modified as ObjectMeta starts it.
    if (auto t = cloud::parse_http_date(*lm)) m.last_modified = *t;
  }
  m.e_tag = header(*r, "ETag");
  m.version = header(*r, "x-amz-version-id");
  m.location = std::move(location);
  co_return m;
}

// One ListObjectsV2 request.
Async<s3::ListPageXml> list_request(const Self& self, const Path& prefix, bool delimited,
                                    const std::string& token) {
  std::string url = self->bucket_url();
  // encoding-type=url asks S3 to URL-encode the keys in its answer.
  url += "?list-type=2&encoding-type=url";
  if (!prefix.is_root()) {
    url += "&prefix=";
    // The prefix sent always ends in "/", so "a/b" lists keys under "a/b/" and not "a/bc"; the
    // root sends no prefix at all.
    url += aws::uri_encode(prefix.as_str() + "/", false);
  }
  // With the delimiter, keys below the next "/" fold into common prefixes.
  if (delimited) url += "&delimiter=%2F";
  // An empty token asks for the first page.
  if (!token.empty()) {
    url += "&continuation-token=";
    url += aws::uri_encode(token, false);
  }
  http::Request rq;
  rq.method = http::Method::Get;
  rq.url = std::move(url);
  auto r = co_await execute(self, std::move(rq), aws::kEmptyPayloadSha256, prefix.as_str());
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) co_return zelk::unexpected(refused(prefix.as_str(), *r));
  co_return s3::parse_list_page(r->body);
}

std::optional<ObjectMeta> to_meta(const S3Store& s, s3::ListedObject o) {
  // An unaddressable key is logged and dropped from the objects.
  if (!addressable(o.key)) {
    warn_unaddressable(s.config().bucket, o.key);
    return std::nullopt;
  }
  ObjectMeta m;
  // value() cannot fail here, since addressable has just parsed the same key.
  m.location = std::move(Path::parse(o.key)).value();
  m.last_modified = o.last_modified;
  m.size = o.size;
  m.e_tag = std::move(o.e_tag);
  return m;
}

Async<KeyPage> do_list_keys(Self self, Path prefix, std::string token) {
  auto page = co_await list_request(self, prefix, false, token);
  if (!page) co_return zelk::unexpected(std::move(page).error());
  KeyPage out;
  out.keys.reserve(page->objects.size());
  // Keys are passed on as listed, unaddressable ones too, so the *_key operations can reach them.
  for (auto& o : page->objects) out.keys.push_back(std::move(o.key));
  out.next_token = std::move(page->next_token);
  co_return out;
}

// One page of a delimited listing: the addressable objects and prefixes,
// and every name listed (what the page rules count).
Async<ListPage> delimited_page(Self self, Path prefix, std::string token) {
  auto page = co_await list_request(self, prefix, true, token);
  if (!page) co_return zelk::unexpected(std::move(page).error());
  ListPage out;
  for (auto& o : page->objects) {
    // Every listed name goes into names, skipped ones too, so a page of only unaddressable keys
    // still counts as news for PageRules.
    out.names.push_back(o.key);
    if (auto m = to_meta(*self, std::move(o))) out.objects.push_back(std::move(*m));
  }
  for (auto& p : page->common_prefixes) {
    out.names.push_back(p);
    std::string_view text = p;
    // A common prefix such as "a/b/" is checked and stored as "a/b".
    if (text.ends_with('/')) text.remove_suffix(1);
    if (!addressable(text)) {
      warn_unaddressable(self->config().bucket, p);
      continue;
    }
    out.prefixes.push_back(std::move(Path::parse(text)).value());
  }
  out.next = std::move(page->next_token);
  co_return out;
}

Async<ListResult> do_list_with_delimiter(Self self, Path prefix) {
  // Not a coroutine itself: list_delimited drives the pages, and the lambda's copy of self keeps
  // the store alive between them.
  return list_delimited(std::string(kStore), prefix, [self = std::move(self), prefix](std::string token) {
    return delimited_page(self, prefix, std::move(token));
  });
}

Async<void> do_remove(Self self, std::string location) {
  if (location.empty()) co_return zelk::unexpected(cloud::bucket_root("delete"));
  http::Request rq;
  rq.method = http::Method::Delete;
  rq.url = object_url(*self, location);
  auto r = co_await execute(self, std::move(rq), aws::kEmptyPayloadSha256, location);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) co_return zelk::unexpected(refused(location, *r));
  co_return VoidResult();
}

Async<void> do_copy(Self self, std::string from, std::string to) {
  if (from.empty() || to.empty()) co_return zelk::unexpected(cloud::bucket_root("copy"));
  http::Request rq;
  rq.method = http::Method::Put;
  rq.url = object_url(*self, to);
  // The copy source is "/" + bucket + "/" + key, with the source key encoded like an object URL.
  rq.headers.push_back(
      {"x-amz-copy-source",
       "/" + aws::uri_encode(self->config().bucket, false) + "/" + cloud::encode_key(from)});
  auto r = co_await execute(self, std::move(rq), aws::kEmptyPayloadSha256, to);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  // The source's absence is reported against the source.
  if (r->status == 404) co_return zelk::unexpected(refused(from, *r));
  if (!r->is_success()) co_return zelk::unexpected(refused(to, *r));
  // The copy may fail after its 200 has been sent: the body then holds the error.
  if (auto failed = s3::copy_failure(r->body)) {
    co_return zelk::unexpected(Error::generic(
        std::string(kStore), fmt::format("copy of {} to {} failed: {}", quote_text(from),
                                         quote_text(to), *failed)));
  }
  co_return VoidResult();
}

Async<std::string> do_signed_url(Self self, Method method, Path location,
                                 std::chrono::nanoseconds expires_in) {
  // The bucket root cannot be signed.
  if (location.is_root()) co_return zelk::unexpected(cloud::bucket_root("sign"));
  const S3Config& cfg = self->config();
  // An anonymous client has no key to sign with; a signed client without a provider fails as
  // unauthenticated, as in execute.
  if (cfg.unsigned_requests) {
    co_return zelk::unexpected(Error::not_supported("an anonymous S3 client cannot sign URLs"));
  }
  if (!cfg.credentials) {
    co_return zelk::unexpected(Error::unauthenticated(
        location.as_str(), "no credentials are configured for the S3 client"));
  }
  auto provider = cfg.credentials;
  auto cred = co_await provider->get_credential();
  if (!cred) co_return zelk::unexpected(std::move(cred).error());
  http::Method m = http::Method::Get;
  switch (method) {
    case Method::Get: m = http::Method::Get; break;
    case Method::Put: m = http::Method::Put; break;
    case Method::Head: m = http::Method::Head; break;
    case Method::Delete: m = http::Method::Delete; break;
  }
  // The expiry rounds up to whole seconds: 1500 ms gives 2 s, 0 ns gives 0 s.
  auto secs = std::chrono::ceil<std::chrono::seconds>(expires_in);
  co_return aws::presign_url(m, object_url(*self, location.as_str()), **cred, {cfg.region, "s3"}, secs,
                             now());
}

}  // namespace

bool valid_s3_bucket_name(std::string_view b) {
  // Three to 63 characters of lowercase letters, digits, '-' and '.', starting and ending with a
  // letter or digit.
  if (b.size() < 3 || b.size() > 63) return false;
  if (!is_lower_alnum(b.front()) || !is_lower_alnum(b.back())) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    if (!is_lower_alnum(c) && c != '-' && c != '.') return false;
    // Because the first and last characters are letters or digits, a dot never sits at either end,
    // so b[i - 1] and b[i + 1] stay in range; "a..b", "a-.b" and "a.-b" are refused.
    if (c == '.' && (b[i - 1] == '.' || b[i - 1] == '-' || b[i + 1] == '-')) return false;
  }
  return !looks_like_ipv4(b);
}

Error invalid_s3_bucket_name(std::string_view bucket) {
  return cloud::invalid_bucket_name(kStore, "bucket", bucket);
}

bool valid_s3_region(std::string_view r) {
  // One to 64 letters of either case, digits or '-', not starting with '-': "us-east-1" passes,
  // "-x" and "us_east" do not.
  if (r.empty() || r.size() > 64) return false;
  for (char c : r) {
    if (!is_lower_alnum(c) && !(c >= 'A' && c <= 'Z') && c != '-') return false;
  }
  return r.front() != '-';
}

std::optional<std::string> env_s3_endpoint() {
  // AWS_ENDPOINT wins over AWS_ENDPOINT_URL when both are set.
  if (auto endpoint = cloud::env_var("AWS_ENDPOINT")) return endpoint;
  return cloud::env_var("AWS_ENDPOINT_URL");
}

S3Builder S3Builder::from_env() {
  S3Builder b;
  // AWS_REGION wins over AWS_DEFAULT_REGION.
  if (auto region = cloud::env_var("AWS_REGION")) {
    b.config_.region = std::move(*region);
  } else if (auto fallback = cloud::env_var("AWS_DEFAULT_REGION")) {
    b.config_.region = std::move(*fallback);
  }
  if (auto endpoint = env_s3_endpoint()) b.config_.endpoint = std::move(*endpoint);
  if (auto allow = cloud::env_var("AWS_ALLOW_HTTP")) b.config_.allow_http = cloud::env_flag(*allow);
  // A failure is stored rather than returned, so a builder later made unsigned or given
  // credentials can still build; no credentials in the environment leave no provider.
  auto cred = aws::credential_from_env();
  if (!cred) {
    b.env_error_ = std::move(cred).error();
  } else if (*cred) {
    b.config_.credentials = std::make_shared<aws::StaticCredentialProvider>(std::move(**cred));
  }
  return b;
}

S3Builder& S3Builder::with_bucket(std::string bucket) {
  config_.bucket = std::move(bucket);
  return *this;
}
S3Builder& S3Builder::with_region(std::string region) {
  config_.region = std::move(region);
  return *this;
}
S3Builder& S3Builder::with_unsigned(bool unsigned_requests) {
  config_.unsigned_requests = unsigned_requests;
  return *this;
}
S3Builder& S3Builder::with_credentials(std::shared_ptr<aws::CredentialProvider> provider) {
  config_.credentials = std::move(provider);
  // Explicit credentials replace the environment's, so an earlier environment credential error no
  // longer stops build.
  env_error_.reset();
  return *this;
}
S3Builder& S3Builder::with_endpoint(std::optional<std::string> endpoint) {
  config_.endpoint = std::move(endpoint);
  return *this;
}
S3Builder& S3Builder::with_allow_http(bool allow) {
  config_.allow_http = allow;
  return *this;
}

zelk::Result<std::shared_ptr<S3Store>, Error> S3Builder::build() const {
  auto refuse = [](std::string why) {
    return zelk::unexpected(Error::generic(std::string(kStore), std::move(why)));
  };
  // The checks run in order: bucket name, region, then a stored environment error, which is
  // ignored for an unsigned client.
  if (!valid_s3_bucket_name(config_.bucket)) return zelk::unexpected(invalid_s3_bucket_name(config_.bucket));
  if (!valid_s3_region(config_.region)) {
    return refuse(fmt::format("invalid region {}", quote_text(config_.region)));
  }
  if (env_error_ && !config_.unsigned_requests) return zelk::unexpected(*env_error_);
  S3Config cfg = config_;
  // An unsigned client drops any provider, so execute never signs for it.
  if (cfg.unsigned_requests) cfg.credentials.reset();
  std::string bucket_url;
  if (cfg.endpoint) {
    auto base = cloud::checked_base_url(*cfg.endpoint, cfg.allow_http, kStore, "AWS_ALLOW_HTTP",
                                        cfg.unsigned_requests ? cloud::Carries::Nothing : cloud::Carries::Secrets);
    if (!base) return zelk::unexpected(std::move(base).error());
    // With an endpoint the bucket is added as a path segment after the checked base URL.
    bucket_url = *base + "/" + cfg.bucket;
  } else if (cfg.bucket.find('.') != std::string::npos) {
    bucket_url = "https://s3." + cfg.region + host_suffix(cfg.region) + "/" + cfg.bucket;
  } else {
    bucket_url = "https://" + cfg.bucket + ".s3." + cfg.region + host_suffix(cfg.region);
  }
  return std::make_shared<S3Store>(std::move(cfg), std::move(bucket_url));
}

S3Store::S3Store(S3Config config, std::string bucket_url)
    : config_(std::move(config)), bucket_url_(std::move(bucket_url)) {}

// Each operation runs in a free coroutine that holds the store by shared
// pointer, so a caller may drop its own reference while a request is out.
Async<Bytes> S3Store::get(Path location) { return do_get(shared_from_this(), location.as_str()); }
Async<Bytes> S3Store::get_into(Path location, ReadBufferFn into) {
  return do_get(shared_from_this(), location.as_str(), into);
}
Async<std::optional<Bytes>> S3Store::get_at_most(Path location, std::size_t max_bytes) {
  // The read is capped at max_bytes, and cloud::at_most turns its result into an optional.
  auto got = co_await do_get(shared_from_this(), location.as_str(), nullptr, max_bytes);
  co_return cloud::at_most(std::move(got));
}
// The *_key variants take the key as text, so keys from list_keys that no Path can hold still
// reach their object.
Async<Bytes> S3Store::get_key(std::string key) { return do_get(shared_from_this(), std::move(key)); }
Async<PutResult> S3Store::put(Path location, Bytes data) {
  return do_put(shared_from_this(), location.as_str(), std::move(data), false);
}
Async<PutResult> S3Store::put_key(std::string key, Bytes data) {
  return do_put(shared_from_this(), std::move(key), std::move(data), false);
}
Async<PutResult> S3Store::put_if_absent(Path location, Bytes data) {
  // put_if_absent is the only caller that asks do_put for a conditional write.
  return do_put(shared_from_this(), location.as_str(), std::move(data), true);
}
Async<ObjectMeta> S3Store::head(Path location) {
  return do_head(shared_from_this(), std::move(location));
}
Async<KeyPage> S3Store::list_keys(Path prefix, std::string token) {
  return do_list_keys(shared_from_this(), std::move(prefix), std::move(token));
}
Async<ListResult> S3Store::list_with_delimiter(Path prefix) {
  return do_list_with_delimiter(shared_from_this(), std::move(prefix));
}
Async<void> S3Store::remove(Path location) { return do_remove(shared_from_this(), location.as_str()); }
Async<void> S3Store::remove_key(std::string key) { return do_remove(shared_from_this(), std::move(key)); }
Async<void> S3Store::copy(Path from, Path to) {
  return do_copy(shared_from_this(), from.as_str(), to.as_str());
}
Async<void> S3Store::copy_key(std::string from, std::string to) {
  return do_copy(shared_from_this(), std::move(from), std::move(to));
}
Async<std::string> S3Store::signed_url(Method method, Path location,
                                       std::chrono::nanoseconds expires_in) {
  return do_signed_url(shared_from_this(), method, std::move(location), expires_in);
}

}  // namespace zelk_storage::object_store
