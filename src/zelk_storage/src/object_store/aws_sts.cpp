// STS: AssumeRole (signed with the source credentials) and
// AssumeRoleWithWebIdentity (unsigned, with a token read from a file).
#include <cctype>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "zelk_storage/object_store/aws_chain.hpp"
#include "object_store/aws_chain_internal.hpp"
#include "zelk_storage/object_store/aws_sigv4.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"

namespace zelk_storage::object_store::aws {
namespace {

using Form = cloud::FormParams;

// A form-encoded POST to the endpoint's root path that asks for XML; both STS actions use this
// shape.
http::Request sts_request(const std::string& endpoint, const Form& form) {
  http::Request req;
  req.method = http::Method::Post;
  req.url = endpoint + "/";
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"});
  req.headers.push_back({"Accept", "application/xml"});
  req.body = Bytes(cloud::form_encode(form));
  return req;
}

// Trimmed text of a child element, or empty when the child is missing.
std::string child_text(const pugi::xml_node& node, const char* name) {
  return trim_copy(node.child(name).text().as_string());
}

// The credentials of an STS answer, or why there are none. Error texts carry
// STS's own code and message, never the request.
zelk::Result<ChainCredentials, std::string> parse_sts_answer(const http::Response& resp, const char* result_name) {
  // The body is parsed before the status is checked, so a refusal can still report STS's error
  // code and message.
  pugi::xml_document doc;
  auto body = resp.body.view();
  const bool parsed = doc.load_buffer(body.data(), body.size());
  if (!resp.is_success()) {
    std::string detail;
    if (parsed) {
      // The Error element is searched anywhere in the document, so its nesting does not matter.
      auto err = doc.select_node("//Error").node();
      if (err) {
        auto code = child_text(err, "Code");
        auto message = child_text(err, "Message");
        if (!code.empty()) detail = ": " + code;
        if (!message.empty()) detail += ": " + message;
      }
    }
    // A refusal with Code AccessDenied, for example, reads "STS answered <status>: AccessDenied:
    // <message>".
    return zelk::unexpected(fmt::format("STS answered {}{}", http::status_text(resp.status), detail));
  }
  if (!parsed) return zelk::unexpected(std::string("STS answered a body that is not XML"));
  // Credentials sit under the root element's <result_name> child, such as AssumeRoleResult.
  auto creds = doc.document_element().child(result_name).child("Credentials");
  if (!creds) return zelk::unexpected(fmt::format("STS answered no {}/Credentials", result_name));
  ChainCredentials out{AwsCredential{child_text(creds, "AccessKeyId"), child_text(creds, "SecretAccessKey"),
                                     child_text(creds, "SessionToken")},
                       std::nullopt};
  if (out.credential.key_id.empty() || out.credential.secret_key.empty()) {
    return zelk::unexpected(std::string("STS answered credentials without keys"));
  }
  // child_text always yields a string, so token is set here; an empty token means there is no
  // session token.
  if (out.credential.token->empty()) out.credential.token.reset();
  auto exp = child_text(creds, "Expiration");
  // A missing Expiration leaves expiry unset, but one that is present and cannot be parsed fails
  // the whole answer.
  if (!exp.empty()) {
    out.expiry = parse_timestamp(exp);
    if (!out.expiry) return zelk::unexpected(std::string("STS answered an Expiration that is not a time"));
  }
  return out;
}

// Sends an STS request and reads its credentials. The texts of its errors
// have every one of `secrets` (what the request carried) blotted out, since
// STS's messages may echo the request.
Async<ChainCredentials> call_sts(std::string what, http::Request req, const char* result_name,
                                 std::vector<std::string> secrets) {
  // Views into the by-value secrets parameter, which lives in the coroutine frame for the whole
  // call.
  const std::vector<std::string_view> hide(secrets.begin(), secrets.end());
  // The built-in endpoints are https: only AWS_ENDPOINT_URL_STS can name
  // plain http.
  if (auto endpoint = checked_service_endpoint(req.url, "AWS_ENDPOINT_URL_STS"); !endpoint) {
    co_return zelk::unexpected(chain_error(fmt::format("{}: {}", what, endpoint.error())));
  }
  auto resp = co_await chain_send(std::move(req), kStsTimeout);
  if (!resp) co_return zelk::unexpected(chain_error(redact(fmt::format("{}: {}", what, resp.error().message), hide)));
  auto creds = parse_sts_answer(*resp, result_name);
  if (!creds) co_return zelk::unexpected(chain_error(redact(fmt::format("{}: {}", what, creds.error()), hide)));
  co_return std::move(*creds);
}

// Credentials from AssumeRole, signed with whatever base_ loads; each load reloads the base source
// and calls STS again.
class AssumeRoleSource final : public CredentialSource {
 public:
  AssumeRoleSource(std::string what, ChainSettings settings, std::shared_ptr<CredentialSource> base,
                   AssumeRoleParams params, std::string endpoint, std::string region)
      : what_(std::move(what)),
        settings_(std::move(settings)),
        base_(std::move(base)),
        params_(std::move(params)),
        endpoint_(std::move(endpoint)),
        region_(std::move(region)) {}

  std::string describe() const override { return what_; }

  Async<ChainCredentials> load() override {
    // A local copy keeps the base source alive across the wait, even if this object is released
    // meanwhile.
    std::shared_ptr<CredentialSource> base = base_;
    auto source = co_await base->load();
    if (!source) {
      co_return zelk::unexpected(chain_error(
          fmt::format("{}: source credentials: {}", what_, source.error().to_string())));
    }
    Form form{{"Action", "AssumeRole"},
              {"Version", "2011-06-15"},
              {"RoleArn", params_.role_arn},
              {"RoleSessionName", params_.session_name}};
    if (params_.external_id) form.emplace_back("ExternalId", *params_.external_id);
    if (params_.duration_seconds) form.emplace_back("DurationSeconds", std::to_string(*params_.duration_seconds));
    http::Request req = sts_request(endpoint_, form);
    // SigV4 signs the body's hash, so the hash is taken from the encoded form only after
    // sts_request has built it.
    const std::string payload_hash = sha256_hex(req.body->view());
    auto signed_ok = sign_request(req, source->credential, SigningScope{region_, "sts"}, payload_hash,
                                  settings_.now());
    if (!signed_ok) {
      co_return zelk::unexpected(chain_error(fmt::format("{}: {}", what_, signed_ok.error().to_string())));
    }
    // The source secret and session token are blotted out of any error text that STS echoes back.
    std::vector<std::string> secrets{source->credential.secret_key, source->credential.token.value_or("")};
    co_return co_await call_sts(what_, std::move(req), "AssumeRoleResult", std::move(secrets));
  }

 private:
  std::string what_;
  ChainSettings settings_;
  std::shared_ptr<CredentialSource> base_;
  AssumeRoleParams params_;
  std::string endpoint_;
  std::string region_;
};

// Credentials from AssumeRoleWithWebIdentity: the request is unsigned and is authorized only by
// the token file's contents.
class WebIdentitySource final : public CredentialSource {
 public:
  WebIdentitySource(std::string what, std::string token_file, std::string role_arn, std::string session_name,
                    std::string endpoint)
      : what_(std::move(what)),
        token_file_(std::move(token_file)),
        role_arn_(std::move(role_arn)),
        session_name_(std::move(session_name)),
        endpoint_(std::move(endpoint)) {}

  std::string describe() const override { return what_; }

  Async<ChainCredentials> load() override {
    // Read at every load: the file is rotated under us.
    auto token = co_await read_small_file(token_file_);
    if (!token) {
      co_return zelk::unexpected(chain_error(fmt::format("{}: cannot read the token: {}", what_, token.error())));
    }
    // Surrounding whitespace, such as a trailing newline, is not part of the token.
    std::string tok = trim_copy(*token);
    if (tok.empty()) co_return zelk::unexpected(chain_error(fmt::format("{}: the token file is empty", what_)));
    Form form{{"Action", "AssumeRoleWithWebIdentity"},
              {"Version", "2011-06-15"},
              {"RoleArn", role_arn_},
              {"RoleSessionName", session_name_},
              {"WebIdentityToken", tok}};
    // The token itself is the secret to hide from error texts.
    std::vector<std::string> secrets{tok};
    http::Request req = sts_request(endpoint_, form);
    co_return co_await call_sts(what_, std::move(req), "AssumeRoleWithWebIdentityResult", std::move(secrets));
  }

 private:
  std::string what_;
  std::string token_file_;
  std::string role_arn_;
  std::string session_name_;
  std::string endpoint_;
};

}  // namespace

// An AWS_ENDPOINT_URL_STS override wins, with trailing slashes removed so that sts_request's "/"
// is not doubled. Otherwise the host is sts.<region>.amazonaws.com, or amazonaws.com.cn for
// regions starting with "cn-".
std::string sts_endpoint(const ChainSettings& settings, std::string_view region) {
  if (auto ep = settings.get("AWS_ENDPOINT_URL_STS")) {
    std::string e = *ep;
    while (e.ends_with('/')) e.pop_back();
    return e;
  }
  // The region goes into a host name: anything else than a region name gets
  // the global endpoint.
  if (!valid_region_name(region)) return "https://sts.amazonaws.com";
  const char* suffix = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://sts.{}.{}", region, suffix);
}

std::shared_ptr<CredentialSource> assume_role_source(std::string what, ChainSettings settings,
                                                     std::shared_ptr<CredentialSource> base,
                                                     AssumeRoleParams params, std::string endpoint,
                                                     std::string region) {
  return std::make_shared<AssumeRoleSource>(std::move(what), std::move(settings), std::move(base),
                                            std::move(params), std::move(endpoint), std::move(region));
}

std::shared_ptr<CredentialSource> web_identity_source(std::string what, ChainSettings settings,
                                                      std::string token_file, std::string role_arn,
                                                      std::string session_name, std::string endpoint) {
  (void)settings;
  return std::make_shared<WebIdentitySource>(std::move(what), std::move(token_file), std::move(role_arn),
                                             std::move(session_name), std::move(endpoint));
}

// nullptr means the environment names no web identity, so this source does not apply; a token file
// without AWS_ROLE_ARN yields failing_source with that reason instead of nothing.
std::shared_ptr<CredentialSource> env_web_identity_source(const ChainSettings& settings) {
  auto token_file = settings.get("AWS_WEB_IDENTITY_TOKEN_FILE");
  if (!token_file) return nullptr;
  const std::string what = "web identity from the environment";
  auto role = settings.get("AWS_ROLE_ARN");
  if (!role) return failing_source(what, what + ": AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not");
  auto session = settings.get("AWS_ROLE_SESSION_NAME").value_or(default_session_name(settings));
  // The region comes from the environment alone, since no profile is involved.
  return web_identity_source(what, settings, *token_file, *role, session,
                             sts_endpoint(settings, chain_region(settings, std::nullopt)));
}

// Precedence: AWS_REGION, then AWS_DEFAULT_REGION, then the profile's region, then us-east-1.
std::string chain_region(const ChainSettings& settings, const std::optional<std::string>& profile_region) {
  if (auto r = settings.get("AWS_REGION")) return *r;
  if (auto r = settings.get("AWS_DEFAULT_REGION")) return *r;
  if (profile_region) return *profile_region;
  return "us-east-1";
}

}  // namespace zelk_storage::object_store::aws
