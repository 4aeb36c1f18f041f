// Single sign-on: role credentials from the SSO portal, with the access
// token that the CLI's sign-in left in its token cache.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk_storage/object_store/aws_chain.hpp"
#include "object_store/aws_chain_internal.hpp"
#include "zelk_storage/object_store/aws_sigv4.hpp"

namespace zelk_storage::object_store::aws {
namespace {

// Returns a string field's value, or nullopt when the key is missing, is not a string, or is
// empty, so callers treat all three cases as absent.
std::optional<std::string> text_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

class SsoSource final : public CredentialSource {
 public:
  SsoSource(std::string what, ChainSettings settings, SsoParams params)
      : what_(std::move(what)), settings_(std::move(settings)), params_(std::move(params)) {}

  std::string describe() const override { return what_; }

  // Reads the cached sign-in token, checks that it has not expired, then trades it at the portal
  // for role credentials; every failure message is prefixed with what_.
  Async<ChainCredentials> load() override {
    auto fail = [this](std::string why) { return zelk::unexpected(chain_error(fmt::format("{}: {}", what_, why))); };
    // The built-in portals are https: only AWS_ENDPOINT_URL_SSO can name
    // plain http.
    if (auto endpoint = checked_service_endpoint(params_.endpoint, "AWS_ENDPOINT_URL_SSO"); !endpoint) {
      co_return fail(endpoint.error());
    }
    // The cache file is named by the SHA-1 hex of cache_key, under cache_dir.
    const std::string path = params_.cache_dir + "/" + sha1_hex(params_.cache_key) + ".json";
    auto cached = co_await read_small_file(path);
    if (!cached) co_return fail("no cached SSO token; sign in first (" + cached.error() + ")");
    auto j = nlohmann::json::parse(*cached, nullptr, false);
    if (j.is_discarded() || !j.is_object()) co_return fail("the cached SSO token is not a JSON object");
    auto token = text_of(j, "accessToken");
    auto expires = text_of(j, "expiresAt");
    if (!token || !expires) co_return fail("the cached SSO token has no accessToken or expiresAt");
    auto expiry = parse_timestamp(*expires);
    if (!expiry) co_return fail("the cached SSO token's expiresAt is not a time");
    // An expiresAt equal to now already counts as expired.
    if (settings_.now() >= *expiry) co_return fail("the cached SSO token has expired; sign in again");
    // The token goes into a header value, where a CR or LF would break the header.
    if (token->find_first_of("\r\n") != std::string::npos) co_return fail("the cached SSO token is malformed");

    http::Request req;
    req.url = fmt::format("{}/federation/credentials?role_name={}&account_id={}", params_.endpoint,
                          uri_encode(params_.role_name, false), uri_encode(params_.account_id, false));
    req.headers.push_back({"x-amz-sso_bearer_token", *token});
    req.headers.push_back({"Accept", "application/json"});
    // Views into token, which outlives every use of them in this frame; they blot the token out of
    // transport error texts.
    const std::vector<std::string_view> secrets{*token};
    auto resp = co_await chain_send(std::move(req), kSsoTimeout);
    if (!resp) co_return fail(redact(resp.error().message, secrets));
    // Only the status is reported on refusal, not the body.
    if (!resp->is_success()) co_return fail(fmt::format("the SSO portal answered {}", http::status_text(resp->status)));
    // With exceptions turned off, a body that fails to parse yields a discarded value instead of
    // throwing.
    auto body = nlohmann::json::parse(resp->body.view(), nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("roleCredentials") ||
        !body["roleCredentials"].is_object()) {
      co_return fail("the SSO portal answered no roleCredentials");
    }
    const auto& rc = body["roleCredentials"];
    auto id = text_of(rc, "accessKeyId");
    auto secret = text_of(rc, "secretAccessKey");
    if (!id || !secret) co_return fail("the SSO portal answered credentials without keys");
    // sessionToken may be absent, and expiry stays unset unless expiration is an integer.
    ChainCredentials out{AwsCredential{*id, *secret, text_of(rc, "sessionToken")}, std::nullopt};
    if (auto e = rc.find("expiration"); e != rc.end() && e->is_number_integer()) {
      // The integer is read as milliseconds since the epoch.
      out.expiry = Time(std::chrono::milliseconds(e->get<std::int64_t>()));
    }
    co_return out;
  }

 private:
  std::string what_;
  ChainSettings settings_;
  SsoParams params_;
};

}  // namespace

// Hides SsoSource behind the CredentialSource interface.
std::shared_ptr<CredentialSource> sso_source(std::string what, ChainSettings settings, SsoParams params) {
  return std::make_shared<SsoSource>(std::move(what), std::move(settings), std::move(params));
}

}  // namespace zelk_storage::object_store::aws
