/*
 * Implements the object store over Azure Blob Storage's REST API. AzureStore holds only a shared
 * pointer to a Shared block with the Options and the cached user delegation key. Each public
 * method hands that pointer to a free coroutine, which builds an http::Request and passes it
 * through send; send retries, dates and authorizes each attempt and reports bearer tokens the
 * service refused. Listings arrive as XML, and parse_list_page turns them into paths, objects and
 * prefixes; copies poll the destination until the service reports them finished. options_from_env
 * builds Options from a connection string and AZURE_STORAGE_* variables, and signed_url makes SAS
 * URLs from an account key or a user delegation key.
 */
#include "zelk_storage/object_store/azure.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>

#include "zelk_log/log.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_storage/object_store/cloud_request.hpp"
#include "zelk_storage/object_store/checksum.hpp"
#include "zelk_storage/object_store/crypto.hpp"
#include "zelk_storage/object_store/aws_sigv4.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/encoding.hpp"
#include "zelk_storage/object_store/page_rules.hpp"
#include "zelk_storage/service_call.hpp"

namespace zelk_storage::object_store::azure {

namespace {

constexpr std::string_view kStore = "MicrosoftAzure";
constexpr std::string_view kLogTarget = "zelk.native.storage.registry";
// Sent as maxresults on every listing page.
constexpr int kPageSize = 5000;
// The longest a user delegation key may be valid.
constexpr std::chrono::hours kMaxDelegationKeyLife{24 * 7};
// A fresh key is asked for at least this long, so that the URLs signed in
// the next while share it.
constexpr std::chrono::hours kDelegationKeyLife{1};


Error generic(std::string message) { return Error::generic(std::string(kStore), std::move(message)); }

// Splits "Name=Value;Name=Value" text. Items without '=' are skipped, and a repeated name keeps
// its last value. Each value runs from the first '=', so a base64 AccountKey ending in "==" stays
// whole.
std::map<std::string, std::string> parse_connection_string(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto semi = text.find(';');
    std::string_view item = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
  }
  return out;
}

}  // namespace

// State shared by the store and every coroutine it starts; the coroutines hold it by shared
// pointer, so it outlives the store while they run.
struct AzureStore::Shared {
  Options options;
  // The last user delegation key, reused while it outlives the URL to sign.
  mutable std::mutex key_mutex;
  mutable std::optional<UserDelegationKey> delegation_key;

  // The key is encoded by cloud::encode_key, while the container name goes in as is, which
  // valid_container_name keeps URL-safe.
  std::string blob_url(std::string_view name) const {
    return fmt::format("{}/{}/{}", options.endpoint, options.container, cloud::encode_key(name));
  }
  // query must already be form-encoded.
  std::string container_url(std::string_view query) const {
    return fmt::format("{}/{}?{}", options.endpoint, options.container, query);
  }
};

namespace {

using SharedPtr = std::shared_ptr<const AzureStore::Shared>;

// The service's reason comes from the x-ms-error-code header when present; conditional is passed
// on for writes made with If-None-Match.
Error refused(const http::Response& r, std::string_view location, bool conditional = false) {
  auto code = http::find_header(r.headers, "x-ms-error-code");
  return cloud_request::status_error(kStore, r.status, location, code.value_or(""), conditional);
}

// `copy_source`: a copy request whose source is authorized with the same
// bearer token as the request itself. Each attempt is dated and authorized
// anew.
Async<http::Response> send(const SharedPtr& s, http::Request request, bool copy_source = false,
                           cloud::Retry retry = cloud::Retry::Idempotent) {
  // Each attempt copies request, so headers added here never pile up across retries.
  co_return co_await cloud::with_retries(retry, [&]() -> Async<http::Response> {
    http::Request req = request;  // the body is shared, not copied
    // A request retried only once is sent on a fresh connection rather than a pooled one.
    req.fresh_connection = retry == cloud::Retry::Once;
    req.headers.push_back({"x-ms-version", std::string(kServiceVersion)});
    req.headers.push_back(
        {"x-ms-date", encoding::http_date(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now()))});
    auto authorized = co_await s->options.credential->authorize(req);
    if (!authorized) co_return zelk::unexpected(std::move(authorized).error());
    // For copies under a token, the same bearer header also authorizes reading the source; a
    // non-bearer Authorization is not copied.
    if (copy_source) {
      auto auth = http::find_header(req.headers, "Authorization");
      if (auth && auth->starts_with("Bearer ")) {
        req.headers.push_back({"x-ms-copy-source-authorization", std::string(*auth)});
      }
    }
    std::string sent_with;
    // Only bearer credentials record the token sent, so only they can be told that it was refused.
    if (s->options.credential->bearer()) sent_with = std::string(http::find_header(req.headers, "Authorization").value_or(""));
    auto r = co_await cloud_request::send(kStore, std::move(req));
    // A token the service no longer takes (revoked, or past a life longer
    // than it really had): the next request fetches another. A refusal for
    // lack of permission (403 "AuthorizationPermissionMismatch") keeps it.
    if (r && !sent_with.empty() &&
        (r->status == 401 ||
         (r->status == 403 && http::find_header(r->headers, "x-ms-error-code") == "AuthenticationFailed"))) {
      s->options.credential->refused(sent_with);
    }
    co_return r;
  });
}

// Missing or unparseable headers leave their fields at default values; Content-Length is read with
// strtoull, so a malformed value gives 0.
ObjectMeta meta_from_headers(Path location, const http::Response& r) {
  ObjectMeta m;
  m.location = std::move(location);
  if (auto len = http::find_header(r.headers, "Content-Length")) m.size = std::strtoull(std::string(*len).c_str(), nullptr, 10);
  if (auto lm = http::find_header(r.headers, "Last-Modified")) {
    if (auto t = cloud::parse_http_date(*lm)) m.last_modified = *t;
  }
  if (auto et = http::find_header(r.headers, "ETag")) m.e_tag = std::string(*et);
  if (auto v = http::find_header(r.headers, "x-ms-version-id")) m.version = std::string(*v);
  return m;
}

void warn_unaddressable(std::string_view key) {
  ZELK_WARN(kLogTarget, "skipping listed blob {} in an Azure container: its name cannot be addressed as a URL",
            zelk_storage::quote_text(key));
}

using Listed = ListPage;

}  // namespace

// In raw mode each blob name goes into keys only, with no metadata. Otherwise names gets every
// listed name, while objects and prefixes get only the names that form a Path.
zelk::Result<ListPage, Error> parse_list_page(const Bytes& body, bool raw) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) {
    return zelk::unexpected(generic("the blob listing is not XML"));
  }
  Listed out;
  // Whatever else answers a listing in XML (an error page of a gateway, a
  // body meant for another request) lists nothing: it is no empty page.
  auto root = doc.child("EnumerationResults");
  if (!root) return zelk::unexpected(generic("the blob listing is XML without EnumerationResults"));
  auto blobs = root.child("Blobs");
  // A name that XML cannot carry comes percent-encoded, marked Encoded="true".
  auto name_of = [](const pugi::xml_node& n) {
    auto node = n.child("Name");
    std::string text = node.child_value();
    return node.attribute("Encoded").as_bool() ? aws::percent_decode(text) : text;
  };
  for (auto b : blobs.children("Blob")) {
    std::string name = name_of(b);
    if (raw) {
      out.keys.push_back(std::move(name));
      continue;
    }
    // The name is recorded even when it cannot become a Path.
    out.names.push_back(name);
    auto path = encoding::path_from_listed_key(name);
    if (!path) {
      warn_unaddressable(name);
      continue;
    }
    ObjectMeta m;
    m.location = std::move(*path);
    auto props = b.child("Properties");
    // A missing Content-Length reads as 0.
    m.size = std::strtoull(props.child_value("Content-Length"), nullptr, 10);
    if (auto t = cloud::parse_http_date(props.child_value("Last-Modified"))) m.last_modified = *t;
    if (const char* et = props.child_value("Etag"); *et) m.e_tag = std::string(et);
    out.objects.push_back(std::move(m));
  }
  for (auto p : blobs.children("BlobPrefix")) {
    const std::string name = name_of(p);
    out.names.push_back(name);
    // A prefix arrives with its trailing delimiter: "a/b/" becomes the path "a/b".
    std::string_view bare = name;
    if (bare.ends_with('/')) bare.remove_suffix(1);
    if (auto path = encoding::path_from_listed_key(bare)) {
      out.prefixes.push_back(std::move(*path));
    } else {
      warn_unaddressable(name);
    }
  }
  // Empty when the element is absent.
  out.next = root.child_value("NextMarker");
  return out;
}

namespace {

// The trailing '/' on the prefix keeps "a" from matching "ab"; an empty marker asks for the first
// page.
Async<Listed> list_call(SharedPtr s, Path prefix, std::string marker, bool delimited, bool raw = false) {
  cloud::FormParams q{{"restype", "container"}, {"comp", "list"}};
  if (!prefix.is_root()) q.emplace_back("prefix", prefix.as_str() + "/");
  if (delimited) q.emplace_back("delimiter", "/");
  if (!marker.empty()) q.emplace_back("marker", marker);
  q.emplace_back("maxresults", std::to_string(kPageSize));
  http::Request req;
  req.url = s->container_url(cloud::form_encode(q));
  auto r = co_await send(s, std::move(req));
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) co_return zelk::unexpected(refused(*r, prefix.as_str()));
  co_return parse_list_page(r->body, raw);
}

// Object operations take the name as text: a name that a listing gave may
// be one no Path can hold.
Async<PutResult> put_blob(SharedPtr s, std::string location, Bytes data, bool if_absent) {
  // An empty name would address the container itself, so it is refused.
  if (location.empty()) co_return zelk::unexpected(cloud::bucket_root("write"));
  // Checked before any request is built, so an oversized body is never sent.
  if (data.size() > kMaxSinglePut) {
    co_return zelk::unexpected(generic(fmt::format(
        "cannot store {}: {} bytes exceed the {} bytes one Put Blob may carry", location, data.size(),
        kMaxSinglePut)));
  }
  http::Request req;
  req.method = http::Method::Put;
  req.url = s->blob_url(location);
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  req.headers.push_back({"x-ms-blob-type", "BlockBlob"});
  if (if_absent) req.headers.push_back({"If-None-Match", "*"});
  // The service stores the blob only when the body it received has this MD5.
  const std::string sent_md5 = checksum::md5_base64(data.view());
  req.headers.push_back({"Content-MD5", sent_md5});
  req.body = std::move(data);
  // A conditional write is tried only once, because repeating it after a write that landed would
  // be refused by If-None-Match.
  auto r = co_await send(s, std::move(req), false, if_absent ? cloud::Retry::Once : cloud::Retry::Idempotent);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) co_return zelk::unexpected(refused(*r, location, if_absent));
  // Put Blob answers 201 Created, with the MD5 of what it stored: any other
  // success (a gateway's page, an answer meant for another request) does
  // not say the blob was written.
  if (r->status != 201) {
    co_return zelk::unexpected(generic(fmt::format("the write of {} was answered {} instead of 201 Created",
                                                   location, http::status_text(r->status))));
  }
  // An answer without Content-MD5 is accepted; only a differing MD5 fails.
  if (auto stored = http::find_header(r->headers, "Content-MD5"); stored && *stored != sent_md5) {
    co_return zelk::unexpected(generic(fmt::format(
        "the write of {} was stored with md5 {}, but the body sent has md5 {}", location,
        zelk_storage::quote_text(*stored), zelk_storage::quote_text(sent_md5))));
  }
  PutResult out;
  if (auto et = http::find_header(r->headers, "ETag")) out.e_tag = std::string(*et);
  if (auto v = http::find_header(r->headers, "x-ms-version-id")) out.version = std::string(*v);
  co_return out;
}

// into and cap go to the request as is; get_at_most uses cap to bound the read.
Async<Bytes> get_blob(SharedPtr s, std::string location, ReadBufferFn into = nullptr,
                      std::size_t cap = cloud::kUncapped) {
  if (location.empty()) co_return zelk::unexpected(cloud::bucket_root("read"));
  http::Request req;
  req.url = s->blob_url(location);
  req.into = into;
  req.max_body = cap;
  auto r = co_await send(s, std::move(req));
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) co_return zelk::unexpected(refused(*r, location));
  if (auto whole = cloud::check_whole_object(kStore, location, *r); !whole) {
    co_return zelk::unexpected(std::move(whole).error());
  }
  // The whole blob's stored MD5 (a blob put in blocks may have none).
  if (auto md5 = http::find_header(r->headers, "Content-MD5")) {
    auto checked = cloud::check_body(kStore, location, "md5", *md5, *r);
    if (!checked) co_return zelk::unexpected(std::move(checked).error());
  }
  co_return std::move(r->body);
}

Async<void> remove_blob(SharedPtr s, std::string location) {
  if (location.empty()) co_return zelk::unexpected(cloud::bucket_root("delete"));
  http::Request req;
  req.method = http::Method::Delete;
  req.url = s->blob_url(location);
  auto r = co_await send(s, std::move(req));
  if (!r) co_return zelk::unexpected(std::move(r).error());
  // As with S3, removing what is already gone succeeds: a prefix delete
  // that races another deleter must not fail on an object it listed.
  const bool gone = r->status == 404 && http::find_header(r->headers, "x-ms-error-code") == "BlobNotFound";
  if (!r->is_success() && !gone) co_return zelk::unexpected(refused(*r, location));
  co_return zelk::Result<void, Error>();
}

// True when any '/'-separated segment is exactly "." or "..": "a/../b" is true, while "a/..b" and
// "" are false.
bool has_dot_segment(std::string_view key) {
  while (true) {
    const auto slash = key.find('/');
    const std::string_view segment = key.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    key.remove_prefix(slash + 1);
  }
}

Async<void> copy_blob(SharedPtr s, std::string from, std::string to) {
  if (from.empty() || to.empty()) co_return zelk::unexpected(cloud::bucket_root("copy"));
  // A copy source's URL is parsed by the service, which may resolve "." and
  // ".." segments even when encoded (Azurite does) and copy another blob:
  // such a blob is copied through memory.
  if (has_dot_segment(from)) {
    // The copy through memory reads the whole blob and writes it with one Put Blob, so it is
    // bounded by put_blob's size limit.
    auto got = co_await get_blob(s, from);
    if (!got) co_return zelk::unexpected(std::move(got).error());
    auto put = co_await put_blob(s, std::move(to), std::move(got).value(), false);
    if (!put) co_return zelk::unexpected(std::move(put).error());
    co_return zelk::Result<void, Error>();
  }
  std::string source = s->blob_url(from);
  // With a SAS credential, its token is appended to the source URL so the service can read the
  // source under it.
  if (const std::string* sas = s->options.credential->sas()) source += "?" + *sas;
  http::Request req;
  req.method = http::Method::Put;
  req.url = s->blob_url(to);
  req.headers.push_back({"x-ms-copy-source", source});
  // copy_source makes send pass a bearer token on as the source's authorization.
  auto r = co_await send(s, std::move(req), true);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) {
    // A missing source is reported by its own key.
    co_return zelk::unexpected(refused(*r, r->status == 404 ? from : to));
  }
  // Copy Blob always answers the copy's state; an answer without it tells
  // nothing of whether anything was copied.
  auto copy_status = [&](const http::Response& answer) -> zelk::Result<std::string, Error> {
    auto v = http::find_header(answer.headers, "x-ms-copy-status");
    if (!v) {
      return zelk::unexpected(generic(fmt::format("the copy of {} to {} was answered without x-ms-copy-status",
                                                  from, to)));
    }
    return std::string(*v);
  };
  auto first = copy_status(*r);
  if (!first) co_return zelk::unexpected(std::move(first).error());
  std::string status = std::move(first).value();
  // Polling stops once copy_wait has passed since the first answer.
  const auto deadline = std::chrono::steady_clock::now() + s->options.copy_wait;
  auto wait = std::chrono::milliseconds(50);
  while (status == "pending") {
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return zelk::unexpected(generic(fmt::format(
          "copy of {} to {} still pending after {} s", from, to, s->options.copy_wait.count())));
    }
    // The timer runs on this coroutine's executor, so waiting suspends the coroutine rather than
    // blocking a thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    // Waits double from 50 ms up to a 2 s cap: 50, 100, 200, 400, 800, 1600, then 2000 each time.
    wait = std::min(wait * 2, std::chrono::milliseconds(2000));
    http::Request probe;
    // A HEAD on the destination reports the copy's current state.
    probe.method = http::Method::Head;
    probe.url = s->blob_url(to);
    auto p = co_await send(s, std::move(probe));
    if (!p) co_return zelk::unexpected(std::move(p).error());
    if (!p->is_success()) co_return zelk::unexpected(refused(*p, to));
    auto now = copy_status(*p);
    if (!now) co_return zelk::unexpected(std::move(now).error());
    status = std::move(now).value();
    // Any state other than pending or success ends the copy, with the service's description in the
    // error.
    if (status != "pending" && status != "success") {
      co_return zelk::unexpected(generic(fmt::format(
          "copy of {} to {} ended {}: {}", from, to, status,
          http::find_header(p->headers, "x-ms-copy-status-description").value_or(""))));
    }
  }
  // Also reached when the first answer is neither pending nor success, so the loop never ran.
  if (status != "success") {
    co_return zelk::unexpected(generic(fmt::format("copy of {} to {} ended {}", from, to, status)));
  }
  co_return zelk::Result<void, Error>();
}

}  // namespace

// Container names have 3 to 63 lowercase letters, digits and hyphens, start and end with a letter
// or digit, and never have two hyphens in a row; "ab" and "a--b" both fail.
bool valid_container_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '-') {
      // name[i - 1] exists because the first character was already checked to be alphanumeric.
      if (name[i - 1] == '-') return false;
    } else if (!alnum(name[i])) {
      return false;
    }
  }
  return true;
}

// Account names have 3 to 24 characters, all lowercase letters or digits.
bool valid_account_name(std::string_view name) {
  return name.size() >= 3 && name.size() <= 24 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Non-empty connection string fields win over the matching environment variables. The credential
// is picked in order: account key, then SAS token, then a bearer credential from the environment.
zelk::Result<Options, Error> options_from_env(std::string container) {
  if (!valid_container_name(container)) {
    return zelk::unexpected(cloud::invalid_bucket_name(kStore, "container", container));
  }
  std::map<std::string, std::string> cs;
  if (auto text = cloud::env_var("AZURE_STORAGE_CONNECTION_STRING")) {
    cs = parse_connection_string(*text);
    if (cs.contains("UseDevelopmentStorage")) {
      return zelk::unexpected(generic(
          "UseDevelopmentStorage is not supported: give AccountName, AccountKey and BlobEndpoint explicitly"));
    }
  }
  auto pick = [&](const char* cs_name, const char* env_name) -> std::optional<std::string> {
    // An empty connection-string field falls back to the environment variable.
    if (auto it = cs.find(cs_name); it != cs.end() && !it->second.empty()) return it->second;
    return cloud::env_var(env_name);
  };
  Options o;
  o.container = std::move(container);
  o.account = pick("AccountName", "AZURE_STORAGE_ACCOUNT_NAME").value_or("");
  if (!o.account.empty() && !valid_account_name(o.account)) {
    return zelk::unexpected(generic(fmt::format("invalid storage account name {}", zelk_storage::quote_text(o.account))));
  }
  if (auto ep = pick("BlobEndpoint", "AZURE_STORAGE_BLOB_ENDPOINT")) {
    o.endpoint = *ep;
  } else {
    if (o.account.empty()) {
      return zelk::unexpected(generic("no storage account: set AZURE_STORAGE_ACCOUNT_NAME or AZURE_STORAGE_BLOB_ENDPOINT"));
    }
    std::string proto = cs.contains("DefaultEndpointsProtocol") ? cs["DefaultEndpointsProtocol"] : "https";
    std::string suffix = cs.contains("EndpointSuffix") ? cs["EndpointSuffix"] : "core.windows.net";
    o.endpoint = fmt::format("{}://{}.blob.{}", proto, o.account, suffix);
  }
  // The endpoint, explicit or built, is validated by checked_base_url, with
  // AZURE_STORAGE_ALLOW_HTTP read as a flag.
  auto endpoint = cloud::checked_base_url(o.endpoint,
                                         cloud::env_flag(cloud::env_var("AZURE_STORAGE_ALLOW_HTTP").value_or("")),
                                         kStore, "AZURE_STORAGE_ALLOW_HTTP");
  if (!endpoint) return zelk::unexpected(std::move(endpoint).error());
  o.endpoint = std::move(endpoint).value();
  if (auto key = pick("AccountKey", "AZURE_STORAGE_ACCOUNT_KEY")) {
    if (o.account.empty()) return zelk::unexpected(generic("an account key needs AZURE_STORAGE_ACCOUNT_NAME"));
    // A key that decodes to nothing is refused, as is one that does not decode at all.
    auto decoded = crypto::base64_decode(*key);
    if (!decoded || decoded->empty()) return zelk::unexpected(generic("the account key is not base64 text"));
    o.credential = shared_key(o.account, std::move(decoded).value());
  } else if (auto sas = pick("SharedAccessSignature", "AZURE_STORAGE_SAS_TOKEN")) {
    o.credential = sas_token(std::move(*sas));
  } else {
    auto b = bearer_from_env();
    if (!b) return zelk::unexpected(std::move(b).error());
    o.credential = std::move(b).value();
  }
  ZELK_DEBUG(kLogTarget, "azure container {} uses {} credentials", o.container, o.credential->kind());
  return o;
}

namespace {

// A user delegation key valid at least until `until`: the cached one, or one
// from "Get User Delegation Key" under the credential's token.
Async<UserDelegationKey> user_delegation_key(SharedPtr s, Time now, Time until) {
  {
    // The lock is held only to read the cache and never across the request, so callers racing here
    // may each fetch a key, and the last to finish is cached.
    std::lock_guard lock(s->key_mutex);
    if (s->delegation_key && s->delegation_key->expiry >= until) co_return *s->delegation_key;
  }
  // The key requested lasts until at least until and for at least an hour, but never past seven
  // days: a URL due in 10 minutes gets a 1-hour key, and one due in 3 days gets a 3-day key.
  const Time key_expiry = std::min(std::max(until, now + kDelegationKeyLife), now + kMaxDelegationKeyLife);
  http::Request req;
  req.method = http::Method::Post;
  req.url = fmt::format("{}/?restype=service&comp=userdelegationkey", s->options.endpoint);
  req.headers.push_back({"Content-Type", "application/xml"});
  req.body = Bytes(user_delegation_key_request(std::chrono::time_point_cast<std::chrono::seconds>(now),
                                               std::chrono::time_point_cast<std::chrono::seconds>(key_expiry)));
  // A small control answer: a service that drips it holds the signing call
  // no longer than the deadline of each attempt.
  service_call::apply(req, service_call::kSigning);
  auto r = co_await send(s, std::move(req));
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) co_return zelk::unexpected(refused(*r, "user delegation key"));
  auto key = parse_user_delegation_key(r->body);
  if (!key) co_return zelk::unexpected(generic("the user delegation key answer is not usable"));
  // The service may grant a shorter key than requested; one that ends before the URL would is
  // refused rather than cached.
  if (key->expiry < until) co_return zelk::unexpected(generic("the user delegation key expires before the URL would"));
  std::lock_guard lock(s->key_mutex);
  s->delegation_key = *key;
  co_return std::move(*key);
}

}  // namespace

AzureStore::AzureStore(Options options) {
  auto s = std::make_shared<Shared>();
  s->options = std::move(options);
  shared_ = std::move(s);
}

Async<Bytes> AzureStore::get(Path location) { return get_blob(shared_, location.as_str()); }
Async<Bytes> AzureStore::get_into(Path location, ReadBufferFn into) {
  return get_blob(shared_, location.as_str(), into);
}
// The read is capped at max_bytes, and cloud::at_most turns the outcome into the optional result.
Async<std::optional<Bytes>> AzureStore::get_at_most(Path location, std::size_t max_bytes) {
  auto got = co_await get_blob(shared_, location.as_str(), nullptr, max_bytes);
  co_return cloud::at_most(std::move(got));
}
// Takes the name as text, so keys from list_keys that no Path can hold can still be read.
Async<Bytes> AzureStore::get_key(std::string key) { return get_blob(shared_, std::move(key)); }

Async<PutResult> AzureStore::put(Path location, Bytes data) {
  return put_blob(shared_, location.as_str(), std::move(data), false);
}
Async<PutResult> AzureStore::put_key(std::string key, Bytes data) {
  return put_blob(shared_, std::move(key), std::move(data), false);
}

Async<PutResult> AzureStore::put_if_absent(Path location, Bytes data) {
  return put_blob(shared_, location.as_str(), std::move(data), true);
}

Async<ObjectMeta> AzureStore::head(Path location) {
  SharedPtr s = shared_;
  // The container root is not a blob, so it is refused before any request.
  if (location.is_root()) co_return zelk::unexpected(cloud::bucket_root_is_no_object());
  http::Request req;
  req.method = http::Method::Head;
  req.url = s->blob_url(location.as_str());
  auto r = co_await send(s, std::move(req));
  if (!r) co_return zelk::unexpected(std::move(r).error());
  if (!r->is_success()) co_return zelk::unexpected(refused(*r, location.as_str()));
  co_return meta_from_headers(std::move(location), *r);
}

// A raw, undelimited page: keys holds every blob name as listed, including ones no Path can hold,
// along with the marker for the next page.
Async<KeyPage> AzureStore::list_keys(Path prefix, std::string token) {
  auto listed = co_await list_call(shared_, std::move(prefix), std::move(token), false, true);
  if (!listed) co_return zelk::unexpected(std::move(listed).error());
  co_return KeyPage{std::move(listed->keys), std::move(listed->next)};
}

Async<ListResult> AzureStore::list_with_delimiter(Path prefix) {
  // The page fetcher captures the shared state and the prefix by value, so later pages need no
  // reference to this store.
  return list_delimited(std::string(kStore), prefix, [s = shared_, prefix](std::string token) {
    return list_call(s, prefix, std::move(token), true);
  });
}

Async<void> AzureStore::remove(Path location) { return remove_blob(shared_, location.as_str()); }
Async<void> AzureStore::remove_key(std::string key) { return remove_blob(shared_, std::move(key)); }

Async<void> AzureStore::copy(Path from, Path to) { return copy_blob(shared_, from.as_str(), to.as_str()); }
Async<void> AzureStore::copy_key(std::string from, std::string to) {
  return copy_blob(shared_, std::move(from), std::move(to));
}

Async<std::string> AzureStore::signed_url(Method method, Path location, std::chrono::nanoseconds expires_in) {
  SharedPtr s = shared_;
  if (location.is_root()) co_return zelk::unexpected(cloud::bucket_root("sign"));
  // Indexed by the method's enum value, so only the first four values of Method are valid here.
  static constexpr std::string_view kPermissions[] = {"r", "cw", "r", "d"};
  const std::string_view permissions = kPermissions[static_cast<int>(method)];
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // In whole seconds, where no sum can wrap: an expiry past the clock's range
  // would wrap into the past, and one already due grants nothing.
  const auto lifetime = std::chrono::ceil<std::chrono::seconds>(expires_in);
  // Rounding up turns 1.5 s into a 2-second lifetime; anything below 1 s is refused before that
  // matters.
  if (expires_in < std::chrono::seconds(1)) {
    co_return zelk::unexpected(generic("a signed URL must expire at least 1 second from now"));
  }
  if (lifetime > std::chrono::floor<std::chrono::seconds>(Time::max() - now)) {
    co_return zelk::unexpected(generic(fmt::format("a signed URL must expire within {} seconds from now",
                                                   std::chrono::floor<std::chrono::seconds>(Time::max() - now).count())));
  }
  // The expiry is now, truncated to seconds, plus the rounded lifetime.
  const auto expiry = std::chrono::time_point_cast<std::chrono::seconds>(now) + lifetime;
  // An account key signs a service SAS directly, with no request to the service.
  if (const std::string* key = s->options.credential->account_key()) {
    co_return s->blob_url(location.as_str()) + "?" +
        service_sas_query(s->options.account, *key, s->options.container, location.as_str(), permissions, expiry);
  }
  if (!s->options.credential->bearer()) {
    // A shared-access signature cannot make another one, and handing out its
    // own would grant whatever it grants, for as long as it lasts.
    co_return zelk::unexpected(Error::not_supported("signing Azure blob URLs needs the account key or a token credential"));
  }
  // A delegation key lives at most seven days, so no URL signed with one can outlast that.
  if (expires_in > kMaxDelegationKeyLife) {
    co_return zelk::unexpected(generic("a user-delegation signed URL must expire within 7 days"));
  }
  if (s->options.account.empty()) {
    co_return zelk::unexpected(generic("signing Azure blob URLs needs the account name: set AZURE_STORAGE_ACCOUNT_NAME"));
  }
  auto key = co_await user_delegation_key(s, now, expiry);
  if (!key) co_return zelk::unexpected(std::move(key).error());
  co_return s->blob_url(location.as_str()) + "?" +
      user_delegation_sas_query(*key, s->options.account, s->options.container, location.as_str(), permissions, expiry);
}

}  // namespace zelk_storage::object_store::azure
