/*
 * Object store over the Google Cloud Storage JSON API: reads, writes, conditional writes,
 * metadata, listings, deletes, copies by rewrite, and V4 signed URLs. GcsStore methods pass a
 * shared pointer to the immutable Shared state (options and encoded bucket) into free coroutines,
 * so a pending call keeps that state alive. Every request goes through send, which retries,
 * attaches a bearer token from the credentials and drops a token the service refused with 401. An
 * answer is checked before use: its JSON shape, the object name it reports, and CRC32C or MD5
 * against the stored hashes.
 */
#include "zelk_storage/object_store/gcs.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk_log/log.hpp"
#include "zelk_path/path.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_storage/object_store/cloud_request.hpp"
#include "zelk_storage/object_store/checksum.hpp"
#include "zelk_storage/object_store/crypto.hpp"
#include "zelk_storage/object_store/aws_sigv4.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/encoding.hpp"
#include "zelk_storage/object_store/page_rules.hpp"
#include "zelk_storage/service_call.hpp"

namespace zelk_storage::object_store::gcs {

namespace {

constexpr std::string_view kStore = "GCS";
constexpr std::string_view kLogTarget = "zelk.native.storage.registry";
constexpr std::string_view kDefaultBase = "https://storage.googleapis.com";
constexpr std::string_view kDefaultMetadataHost = "169.254.169.254";
// Largest page asked for in one listing call, sent as maxResults.
constexpr int kPageSize = 1000;
// A rewrite of one object that asks for more calls than this is reported.
constexpr int kMaxRewriteCalls = 10000;

using Json = nlohmann::json;

Error generic(std::string message) { return Error::generic(std::string(kStore), std::move(message)); }

}  // namespace

// Set once in the GcsStore constructor, then read through a pointer to const by every call.
struct GcsStore::Shared {
  Options options;
  // The bucket name URI-encoded once, for building request URLs.
  std::string bucket_enc;

  // The object name is one segment of the path, its "/" encoded.
  std::string object_url(std::string_view name, std::string_view query = {}) const {
    // For example, the name "a/b" becomes the single segment ".../o/a%2Fb".
    std::string u = fmt::format("{}/storage/v1/b/{}/o/{}", options.base_url, bucket_enc,
                                cloud::encode_key(name, false));
    if (!query.empty()) {
      u += '?';
      u += query;
    }
    return u;
  }
};

namespace {

using SharedPtr = std::shared_ptr<const GcsStore::Shared>;

// The reason code of a JSON error answer ("notFound", "conditionNotMet").
std::string error_reason(const http::Response& r) {
  // Parses without exceptions: a non-JSON body gives a discarded value, and any missing or
  // mistyped step yields an empty reason.
  auto j = Json::parse(r.body.view(), nullptr, false);
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      if (auto errs = e->find("errors"); errs != e->end() && errs->is_array() && !errs->empty()) {
        if (auto reason = (*errs)[0].find("reason"); reason != (*errs)[0].end() && reason->is_string()) {
          return reason->get<std::string>();
        }
      }
    }
  }
  return {};
}

Error refused(const http::Response& r, std::string_view location, bool conditional = false) {
  // conditional marks the refusal of a conditional write and is passed on to status_error.
  return cloud_request::status_error(kStore, r.status, location, error_reason(r), conditional);
}

Async<http::Response> send(const SharedPtr& s, http::Request req, cloud::Retry retry = cloud::Retry::Idempotent) {
  // Each attempt rebuilds its request from req, so headers added for one attempt, such as
  // Authorization, never pile up across retries.
  co_return co_await cloud::with_retries(retry, [&]() -> Async<http::Response> {
    http::Request attempt = req;  // the body is shared, not copied
    // Retry::Once asks the transport for a new connection.
    attempt.fresh_connection = retry == cloud::Retry::Once;
    // The token is fetched per attempt, so one dropped by refused() is not reused by a later
    // attempt.
    auto token = co_await s->options.credentials->token();
    if (!token) co_return zelk::unexpected(std::move(token).error());
    // When the credentials give no token, the request goes out without an Authorization header.
    if (*token) attempt.headers.push_back({"Authorization", "Bearer " + **token});
    auto r = co_await cloud_request::send(kStore, std::move(attempt));
    // A token the service no longer takes (revoked, or past a life longer
    // than it really had): the next request fetches another. A refusal for
    // lack of permission (403) keeps it.
    if (r && r->status == 401 && *token) s->options.credentials->refused(**token);
    co_return r;
  });
}

// The "crc32c=...,md5=..." values of an answer's x-goog-hash headers (one
// header, or one per algorithm).
std::optional<std::string_view> goog_hash(const http::Response& r, std::string_view algorithm) {
  for (const auto& h : r.headers) {
    // Header names compare case-insensitively, and the first matching item across all such headers
    // wins.
    if (!zelk_path::ascii_iequals(h.name, "x-goog-hash")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (item.starts_with(' ')) item.remove_prefix(1);
      // The item must be "algorithm=" plus at least one character: with "md5", "crc32c=AAA,
      // md5=BBB" gives "BBB", while "md5=" alone gives nothing.
      if (item.size() > algorithm.size() && item.starts_with(algorithm) && item[algorithm.size()] == '=') {
        return item.substr(algorithm.size() + 1);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number_of(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return std::nullopt;
  // Accepts an unsigned JSON number or a string of decimal digits: "1024" gives 1024, while "",
  // "12x" or a negative JSON number give nullopt.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_string()) {
    const std::string t = it->get<std::string>();
    char* end = nullptr;
    auto v = std::strtoull(t.c_str(), &end, 10);
    if (end != t.c_str() && *end == '\0') return v;
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& j, const char* name) {
  auto it = j.find(name);
  // nullopt when the field is absent or is not a string.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The metadata of one object resource; nullopt when its name cannot be
// addressed as an object path (skipped by listings).
std::optional<ObjectMeta> meta_of(const Json& item) {
  auto name = text_of(item, "name");
  if (!name) return std::nullopt;
  auto path = encoding::path_from_listed_key(*name);
  if (!path) return std::nullopt;
  ObjectMeta m;
  m.location = std::move(*path);
  // A missing or unreadable size becomes 0, and an unparsable updated time leaves last_modified at
  // its default.
  m.size = number_of(item, "size").value_or(0);
  if (auto u = text_of(item, "updated")) {
    if (auto t = cloud::parse_iso8601(*u)) m.last_modified = *t;
  }
  m.e_tag = text_of(item, "etag");
  // The object's generation serves as its version.
  m.version = text_of(item, "generation");
  return m;
}

void warn_unaddressable(std::string_view key) {
  ZELK_WARN(kLogTarget, "skipping listed object {} in a gs bucket: its name cannot be addressed as a URL",
            zelk_storage::quote_text(key));
}

zelk::Result<Json, Error> json_body(const http::Response& r) {
  auto j = Json::parse(r.body.view(), nullptr, false);
  // A body that is not JSON and JSON that is not an object fail with the same error.
  if (j.is_discarded() || !j.is_object()) return zelk::unexpected(generic("the service answered with no JSON object"));
  return j;
}

using Listed = ListPage;

}  // namespace

zelk::Result<ListPage, Error> parse_list_page(const Bytes& body, bool raw) {
  auto j = Json::parse(body.view(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return zelk::unexpected(generic("the service answered with no JSON object"));
  // A page of objects is marked "storage#objects" and leaves out "items" and
  // "prefixes" when it has none of them; any other object (an error body, an
  // object's metadata, an answer meant for another request) lists nothing
  // and is no empty page.
  const auto items = j.find("items");
  const auto ps = j.find("prefixes");
  const auto kind = j.find("kind");
  const auto next = j.find("nextPageToken");
  const bool marked = kind != j.end() && kind->is_string() && kind->get<std::string>() == "storage#objects";
  // This rejects a kind other than storage#objects, items, prefixes or nextPageToken of the wrong
  // type, and an unmarked object with neither items nor prefixes, so "{}" is an error while
  // {"kind":"storage#objects"} is an empty page.
  if ((kind != j.end() && !marked) || (items != j.end() && !items->is_array()) ||
      (ps != j.end() && !ps->is_array()) || (next != j.end() && !next->is_string()) ||
      (!marked && items == j.end() && ps == j.end())) {
    return zelk::unexpected(generic("the object listing answered a JSON object that is no page of objects"));
  }
  Listed out;
  if (items != j.end()) {
    for (const auto& item : *items) {
      // Raw listings keep every name as text, whether addressable or not, and fill nothing else.
      if (raw) {
        if (auto name = text_of(item, "name")) out.keys.push_back(std::move(*name));
        continue;
      }
      // names records every listed name, while objects keeps only those that meta_of can turn into
      // a Path.
      if (auto name = text_of(item, "name")) out.names.push_back(std::move(*name));
      if (auto m = meta_of(item)) {
        out.objects.push_back(std::move(*m));
      } else {
        warn_unaddressable(text_of(item, "name").value_or(""));
      }
    }
  }
  if (ps != j.end()) {
    for (const auto& p : *ps) {
      if (!p.is_string()) continue;
      std::string text = p.get<std::string>();
      out.names.push_back(text);
      std::string_view bare = text;
      // Prefixes come back ending in the delimiter: "logs/a/" becomes the path "logs/a", while the
      // text with its slash still goes into names.
      if (bare.ends_with('/')) bare.remove_suffix(1);
      if (auto path = encoding::path_from_listed_key(bare)) {
        out.prefixes.push_back(std::move(*path));
      } else {
        warn_unaddressable(text);
      }
    }
  }
  // An empty next marks the last page.
  out.next = text_of(j, "nextPageToken").value_or("");
  return out;
}

namespace {

Async<Listed> list_call(SharedPtr s, Path prefix, std::string token, bool delimited, bool raw = false) {
  cloud::FormParams q;
  // The trailing "/" keeps prefix "a" from matching "ab": prefix a/b sends prefix=a/b/, and the
  // root sends none, which lists the whole bucket.
  if (!prefix.is_root()) q.emplace_back("prefix", prefix.as_str() + "/");
  // With a delimiter, names below the next "/" come back folded into prefixes.
  if (delimited) q.emplace_back("delimiter", "/");
  if (!token.empty()) q.emplace_back("pageToken", token);
  q.emplace_back("maxResults", std::to_string(kPageSize));
  http::Request req;
  req.url = fmt::format("{}/storage/v1/b/{}/o?{}", s->options.base_url, s->bucket_enc, cloud::form_encode(q));
  auto r = co_await send(s, std::move(req));
  if (!r) co_return zelk::unexpected(std::move(r).error());
  // Refusals name the prefix as the location.
  if (!r->is_success()) co_return zelk::unexpected(refused(*r, prefix.as_str()));
  co_return parse_list_page(r->body, raw);
}

// Object operations take the name as text: a name that a listing gave may
// be one no Path can hold.
Async<PutResult> upload(SharedPtr s, std::string location, Bytes data, bool if_absent) {
  // An empty name would address the bucket itself.
  if (location.empty()) co_return zelk::unexpected(cloud::bucket_root("write"));
  cloud::FormParams q{{"uploadType", "media"}, {"name", location}};
  // ifGenerationMatch=0 makes the write succeed only if no live object has that name.
  if (if_absent) q.emplace_back("ifGenerationMatch", "0");
  http::Request req;
  req.method = http::Method::Post;
  req.url = fmt::format("{}/upload/storage/v1/b/{}/o?{}", s->options.base_url, s->bucket_enc,
                        cloud::form_encode(q));
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  // The service stores the object only when the body it received has this
  // CRC; a server or gateway that does not check it stores whatever came.
  const std::string sent_crc = checksum::crc_base64(checksum::crc32c(data.view()));
  req.headers.push_back({"x-goog-hash", "crc32c=" + sent_crc});
  // Kept because data moves into the request body, and the MD5 check below may still need it.
  const Bytes sent = data;
  req.body = std::move(data);
  // A conditional write uses Retry::Once instead of the idempotent policy, and its refusal is
  // flagged as conditional.
  auto r = co_await send(s, std::move(req), if_absent ? cloud::Retry::Once : cloud::Retry::Idempotent);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) co_return zelk::unexpected(refused(*r, location, if_absent));
  // The answer is the object resource as stored; anything else (a gateway's
  // page, an answer meant for another request) does not say the object was
  // written.
  auto j = json_body(*r);
  // Comparing the optional with location also fails when the answer has no name.
  if (!j || text_of(*j, "name") != location) {
    co_return zelk::unexpected(generic(fmt::format(
        "the write of {} was answered with {}", quote_text(location),
        j ? "a JSON object that does not describe it" : "no JSON object")));
  }
  PutResult out;
  {
    // As on reads, the stored CRC32C decides, and its MD5 only where it
    // gives no CRC32C (an MD5 over a large body costs more than the upload
    // over loopback).
    std::optional<std::string> stored = text_of(*j, "crc32c");
    std::string_view algorithm = "crc32c";
    std::string expected = sent_crc;
    // Without a stored CRC32C, the MD5 is computed only when the answer has md5Hash; with neither
    // field, nothing is compared.
    if (!stored) {
      stored = text_of(*j, "md5Hash");
      algorithm = "md5";
      if (stored) expected = checksum::md5_base64(sent.view());
    }
    if (stored && *stored != expected) {
      co_return zelk::unexpected(generic(fmt::format(
          "the write of {} was stored with {} {}, but the body sent has {} {}", quote_text(location), algorithm,
          quote_text(*stored), algorithm, quote_text(expected))));
    }
    // The stored object's etag and generation become the PutResult.
    out.e_tag = text_of(*j, "etag");
    out.version = text_of(*j, "generation");
  }
  co_return out;
}

// The signature of `text` by `email`'s Google-managed key, made by the IAM
// credentials service (signBlob) under the store's own token.
Async<std::string> sign_blob(SharedPtr s, std::string email, std::string text) {
  http::Request req;
  req.method = http::Method::Post;
  req.url = fmt::format("{}/v1/projects/-/serviceAccounts/{}:signBlob", s->options.iam_base_url,
                        aws::uri_encode(email, false));
  req.headers.push_back({"Content-Type", "application/json"});
  // The payload is standard base64 with padding.
  req.body = Bytes(Json{{"payload", crypto::base64_encode(text)}}.dump());
  // A small control answer: a service that drips it holds the signing call
  // no longer than the deadline of each attempt.
  service_call::apply(req, service_call::kSigning);
  auto r = co_await send(s, std::move(req));
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) {
    co_return zelk::unexpected(cloud_request::status_error(
        kStore, r->status, fmt::format("signBlob for {}", email), error_reason(*r)));
  }
  auto j = json_body(*r);
  if (!j) co_return zelk::unexpected(std::move(j).error());
  auto blob = text_of(*j, "signedBlob");
  // A missing signedBlob is mapped to a failed decode so that both cases share the error below,
  // and an empty decoded signature counts as missing too.
  auto signature = blob ? crypto::base64_decode(*blob) : zelk::Result<std::string, std::string>(zelk::unexpected(std::string()));
  if (!signature || signature->empty()) {
    co_return zelk::unexpected(generic("the IAM credentials service answered no signedBlob"));
  }
  co_return std::move(signature).value();
}

}  // namespace

bool valid_bucket_name(std::string_view name) {
  // Rules: 3 to 222 characters, first and last a lowercase letter or digit, only lowercase
  // letters, digits, '-', '_' and '.', and each dot-separated part 1 to 63 characters; "my.bucket"
  // passes, while "a..b", "Ab1" and ".abc" fail.
  if (name.size() < 3 || name.size() > 222) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  std::size_t part = 0;
  for (char c : name) {
    if (c == '.') {
      // Two dots in a row leave an empty part.
      if (part == 0) return false;
      part = 0;
      continue;
    }
    if (!alnum(c) && c != '-' && c != '_') return false;
    if (++part > 63) return false;
  }
  return true;
}

zelk::Result<Options, Error> options_from_env(std::string bucket) {
  if (!valid_bucket_name(bucket)) {
    return zelk::unexpected(cloud::invalid_bucket_name(kStore, "bucket", bucket));
  }
  Options o;
  o.bucket = std::move(bucket);
  auto emulator = cloud::env_var("STORAGE_EMULATOR_HOST");
  if (emulator) {
    std::string base = *emulator;
    if (base.find("://") == std::string::npos) base = "http://" + base;
    // An emulator speaks plain http; naming one is the consent.
    auto checked = cloud::checked_base_url(base, true, kStore, "STORAGE_EMULATOR_HOST", cloud::Carries::Nothing);
    if (!checked) return zelk::unexpected(std::move(checked).error());
    o.base_url = std::move(checked).value();
  } else {
    o.base_url = std::string(kDefaultBase);
  }
  auto file = cloud::env_var("GOOGLE_APPLICATION_CREDENTIALS");
  if (emulator) {
    // An emulator takes no token, and a token sent to it would travel in
    // plain http: requests stay anonymous.
    o.credentials = anonymous();
    // A key file can still supply a signing key, so signed URLs can be made for the emulator while
    // requests carry no token.
    if (file) {
      auto c = from_json_file(*file);
      if (!c) return zelk::unexpected(std::move(c).error());
      if (const ServiceAccountKey* key = (*c)->signing_key()) o.credentials = key_without_token(*key);
    }
  } else if (file) {
    auto c = from_json_file(*file);
    if (!c) return zelk::unexpected(std::move(c).error());
    o.credentials = std::move(c).value();
  } else {
    auto adc = application_default();
    if (!adc) return zelk::unexpected(std::move(adc).error());
    // application_default may succeed with no credentials; then the metadata server at
    // GCE_METADATA_HOST, or at the default host, provides them.
    o.credentials = *adc ? std::move(adc).value()
                         : metadata_server(cloud::env_var("GCE_METADATA_HOST").value_or(std::string(kDefaultMetadataHost)));
  }
#ifdef ZELK_TEST_HOOKS
  // Test builds: the Google API hosts (storage and IAM credentials) replaced
  // by one loopback test server; the credentials stay as found.
  if (auto apis = cloud::env_var("ZELK_TEST_HOOK_GOOGLE_APIS"); apis && !emulator) {
    auto checked = cloud_request::checked_token_endpoint(*apis, kStore, "ZELK_TEST_HOOK_GOOGLE_APIS");
    if (!checked || !apis->starts_with("http://")) {
      return zelk::unexpected(generic("ZELK_TEST_HOOK_GOOGLE_APIS must be an http address on a loopback host"));
    }
    std::string base = std::move(checked).value();
    while (base.ends_with('/')) base.pop_back();
    o.base_url = base;
    o.iam_base_url = base;
  }
#endif
  ZELK_DEBUG(kLogTarget, "gs bucket {} uses {} credentials", o.bucket, o.credentials->kind());
  return o;
}

zelk::Result<V4Unsigned, Error> v4_unsigned(std::string_view email, std::string_view base_url,
                                            std::string_view bucket, std::string_view object_name,
                                            std::string_view method, std::chrono::seconds expires_in, Time now) {
  // The expiry must be 1 second to 7 days (604800 seconds), both ends inclusive.
  if (expires_in < std::chrono::seconds(1) || expires_in > std::chrono::hours(24 * 7)) {
    return zelk::unexpected(generic("a signed URL must expire within 1 second to 7 days"));
  }
  const auto scheme_end = base_url.find("://");
  std::string_view host = base_url.substr(scheme_end + 3);
  host = host.substr(0, host.find('/'));
  const std::string date = aws::amz_date(now);
  // The credential scope uses the date's first 8 characters, its YYYYMMDD day.
  const std::string day = date.substr(0, 8);
  const std::string scope = day + "/auto/storage/goog4_request";
  const std::string path = fmt::format("/{}/{}", aws::uri_encode(bucket, false), aws::uri_encode(object_name, true));
  cloud::FormParams q{{"X-Goog-Algorithm", "GOOG4-RSA-SHA256"},
                      {"X-Goog-Credential", fmt::format("{}/{}", email, scope)},
                      {"X-Goog-Date", date},
                      {"X-Goog-Expires", std::to_string(expires_in.count())},
                      {"X-Goog-SignedHeaders", "host"}};
  // The canonical request needs the query parameters in sorted order, and the URL carries the same
  // encoded string.
  std::sort(q.begin(), q.end());
  const std::string query = cloud::form_encode(q);
  // Canonical request lines: method, path, query, the host header, a blank line ending the
  // headers, the signed header list, and the unsigned payload marker.
  const std::string canonical =
      fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", method, path, query, host);
  // The string to sign ends with the hex SHA-256 of the canonical request, and the caller signs it
  // and appends the signature.
  return V4Unsigned{fmt::format("{}{}?{}", base_url, path, query),
                    fmt::format("GOOG4-RSA-SHA256\n{}\n{}\n{}", date, scope, crypto::hex(crypto::sha256(canonical)))};
}

zelk::Result<std::string, Error> presign_v4(const ServiceAccountKey& key, std::string_view base_url,
                                            std::string_view bucket, std::string_view object_name,
                                            std::string_view method, std::chrono::seconds expires_in,
                                            Time now) {
  auto unsigned_url = v4_unsigned(key.client_email, base_url, bucket, object_name, method, expires_in, now);
  if (!unsigned_url) return zelk::unexpected(std::move(unsigned_url).error());
  auto sig = crypto::rsa_sha256_sign(key.private_key, unsigned_url->string_to_sign);
  if (!sig) return zelk::unexpected(generic("cannot sign the URL: " + sig.error()));
  // The hex signature goes after all signed parameters, since it is not part of the signed query.
  return fmt::format("{}&X-Goog-Signature={}", unsigned_url->url, crypto::hex(*sig));
}

GcsStore::GcsStore(Options options) {
  auto s = std::make_shared<Shared>();
  // bucket_enc is read from options before options moves into s; in the other order it would
  // encode a moved-from string.
  s->bucket_enc = aws::uri_encode(options.bucket, false);
  s->options = std::move(options);
  shared_ = std::move(s);
}

namespace {

Async<Bytes> get_object(SharedPtr s, std::string location, ReadBufferFn into = nullptr,
                        std::size_t cap = cloud::kUncapped) {
  if (location.empty()) co_return zelk::unexpected(cloud::bucket_root("read"));
  http::Request req;
  // alt=media asks for the object's bytes instead of its JSON metadata.
  req.url = s->object_url(location, "alt=media");
  req.into = into;
  // cap limits the body that is read, and cloud::kUncapped means no limit.
  req.max_body = cap;
  req.crc32c_of_body_with = "x-goog-hash";
  auto r = co_await send(s, std::move(req));
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) co_return zelk::unexpected(refused(*r, location));
  if (auto whole = cloud::check_whole_object(kStore, location, *r); !whole) {
    co_return zelk::unexpected(std::move(whole).error());
  }
  // The hashes are those of the stored bytes: an object stored compressed
  // and served decompressed has other bytes.
  auto stored_encoding = http::find_header(r->headers, "x-goog-stored-content-encoding");
  // Hashes are checked only when the object is stored with no content encoding or as identity.
  if (!stored_encoding || zelk_path::ascii_iequals(*stored_encoding, "identity")) {
    // CRC32C is preferred, MD5 is checked only when no crc32c value is present, and at most one
    // algorithm is checked.
    for (std::string_view algorithm : {"crc32c", "md5"}) {
      auto expected = goog_hash(*r, algorithm);
      if (!expected) continue;
      auto checked = cloud::check_body(kStore, location, algorithm, *expected, *r);
      if (!checked) co_return zelk::unexpected(std::move(checked).error());
      break;
    }
  }
  co_return std::move(r->body);
}

Async<void> remove_object(SharedPtr s, std::string location) {
  if (location.empty()) co_return zelk::unexpected(cloud::bucket_root("delete"));
  http::Request req;
  req.method = http::Method::Delete;
  req.url = s->object_url(location);
  auto r = co_await send(s, std::move(req));
  if (!r) co_return zelk::unexpected(std::move(r).error());
  // As with S3, removing what is already gone succeeds: a prefix delete
  // that races another deleter must not fail on an object it listed.
  if (!r->is_success() && r->status != 404) co_return zelk::unexpected(refused(*r, location));
  co_return zelk::Result<void, Error>();
}

Async<void> copy_object(SharedPtr s, std::string from, std::string to) {
  if (from.empty() || to.empty()) co_return zelk::unexpected(cloud::bucket_root("copy"));
  // The rewrite URL is the source object URL followed by /rewriteTo/b/<bucket>/o/<encoded target>,
  // within the same bucket.
  const std::string base = fmt::format("{}/rewriteTo/b/{}/o/{}", s->object_url(from), s->bucket_enc,
                                       cloud::encode_key(to, false));
  std::string token;
  for (int call = 0; call < kMaxRewriteCalls; ++call) {
    http::Request req;
    req.method = http::Method::Post;
    // The first call has no token, and each later call passes the token from the previous answer.
    req.url = token.empty() ? base : base + "?rewriteToken=" + aws::uri_encode(token, false);
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = Bytes(std::string("{}"));
    auto r = co_await send(s, std::move(req));
    if (!r) co_return zelk::unexpected(std::move(r).error());
    if (!r->is_success()) co_return zelk::unexpected(refused(*r, from));
    auto j = json_body(*r);
    if (!j) co_return zelk::unexpected(std::move(j).error());
    auto done = j->find("done");
    // done must be the boolean true; a missing or false done continues the loop.
    if (done != j->end() && done->is_boolean() && done->get<bool>()) co_return zelk::Result<void, Error>();
    token = text_of(*j, "rewriteToken").value_or("");
    if (token.empty()) {
      co_return zelk::unexpected(generic(fmt::format(
          "rewrite of {} to {} is not done and gave no token to continue", from, to)));
    }
  }
  // Reaching kMaxRewriteCalls without done is an error.
  co_return zelk::unexpected(generic(fmt::format("rewrite of {} to {} did not finish after {} calls",
                                                 from, to, kMaxRewriteCalls)));
}

}  // namespace

Async<Bytes> GcsStore::get(Path location) { return get_object(shared_, location.as_str()); }
Async<Bytes> GcsStore::get_into(Path location, ReadBufferFn into) {
  return get_object(shared_, location.as_str(), into);
}
Async<std::optional<Bytes>> GcsStore::get_at_most(Path location, std::size_t max_bytes) {
  auto got = co_await get_object(shared_, location.as_str(), nullptr, max_bytes);
  // The capped read result passes through cloud::at_most, which yields the optional.
  co_return cloud::at_most(std::move(got));
}
Async<Bytes> GcsStore::get_key(std::string key) { return get_object(shared_, std::move(key)); }

Async<PutResult> GcsStore::put(Path location, Bytes data) {
  return upload(shared_, location.as_str(), std::move(data), false);
}
Async<PutResult> GcsStore::put_key(std::string key, Bytes data) {
  return upload(shared_, std::move(key), std::move(data), false);
}

Async<PutResult> GcsStore::put_if_absent(Path location, Bytes data) {
  return upload(shared_, location.as_str(), std::move(data), true);
}

Async<ObjectMeta> GcsStore::head(Path location) {
  SharedPtr s = shared_;
  // The bucket root is no object, so head refuses it before any request.
  if (location.is_root()) co_return zelk::unexpected(cloud::bucket_root_is_no_object());
  http::Request req;
  // Without alt=media the answer is the object's JSON resource, which meta_of reads.
  req.url = s->object_url(location.as_str());
  auto r = co_await send(s, std::move(req));
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) co_return zelk::unexpected(refused(*r, location.as_str()));
  auto j = json_body(*r);
  if (!j) co_return zelk::unexpected(std::move(j).error());
  auto m = meta_of(*j);
  if (!m) co_return zelk::unexpected(generic("the object's metadata names no usable object"));
  co_return std::move(*m);
}

Async<KeyPage> GcsStore::list_keys(Path prefix, std::string token) {
  // A raw, undelimited listing: keys keep every name, addressable or not.
  auto listed = co_await list_call(shared_, std::move(prefix), std::move(token), false, true);
  if (!listed) co_return zelk::unexpected(std::move(listed).error());
  co_return KeyPage{std::move(listed->keys), std::move(listed->next)};
}

Async<ListResult> GcsStore::list_with_delimiter(Path prefix) {
  // The lambda holds its own shared pointer and copy of prefix, because list_delimited calls it
  // once per page token.
  return list_delimited(std::string(kStore), prefix, [s = shared_, prefix](std::string token) {
    return list_call(s, prefix, std::move(token), true);
  });
}

Async<void> GcsStore::remove(Path location) { return remove_object(shared_, location.as_str()); }
Async<void> GcsStore::remove_key(std::string key) { return remove_object(shared_, std::move(key)); }

Async<void> GcsStore::copy(Path from, Path to) { return copy_object(shared_, from.as_str(), to.as_str()); }
Async<void> GcsStore::copy_key(std::string from, std::string to) {
  return copy_object(shared_, std::move(from), std::move(to));
}

Async<std::string> GcsStore::signed_url(Method method, Path location, std::chrono::nanoseconds expires_in) {
  SharedPtr s = shared_;
  if (location.is_root()) co_return zelk::unexpected(cloud::bucket_root("sign"));
  // Indexed by Method's underlying value, so this order must match the enum's.
  static constexpr std::string_view kMethods[] = {"GET", "PUT", "HEAD", "DELETE"};
  const std::string_view verb = kMethods[static_cast<int>(method)];
  // Rounded up to whole seconds: 1500 ms signs for 2 s, and 0 ns gives 0 s, which v4_unsigned
  // rejects.
  const auto secs = std::chrono::ceil<std::chrono::seconds>(expires_in);
  const Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  Credentials& credentials = *s->options.credentials;
  // With a local service account key, the URL is signed here without any request.
  if (const ServiceAccountKey* key = credentials.signing_key()) {
    auto url = presign_v4(*key, s->options.base_url, s->options.bucket, location.as_str(), verb, secs, now);
    if (!url) co_return zelk::unexpected(std::move(url).error());
    co_return std::move(url).value();
  }
  if (credentials.anonymous()) {
    co_return zelk::unexpected(Error::not_supported("signing gs URLs needs credentials"));
  }
  // Otherwise the credentials name their service account, and signBlob signs under the store's
  // token.
  auto email = co_await credentials.service_account_email();
  if (!email) co_return zelk::unexpected(std::move(email).error());
  auto unsigned_url = v4_unsigned(*email, s->options.base_url, s->options.bucket, location.as_str(), verb, secs, now);
  if (!unsigned_url) co_return zelk::unexpected(std::move(unsigned_url).error());
  auto signature = co_await sign_blob(s, *email, unsigned_url->string_to_sign);
  if (!signature) co_return zelk::unexpected(std::move(signature).error());
  co_return fmt::format("{}&X-Goog-Signature={}", unsigned_url->url, crypto::hex(*signature));
}

}  // namespace zelk_storage::object_store::gcs
