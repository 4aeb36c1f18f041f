// Instance metadata credentials: a session token first, then the role name
// and its credentials.
#include <cctype>

#include <fmt/format.h>

#include "object_store/aws_chain_internal.hpp"
#include "zelk_storage/object_store/aws_chain.hpp"

namespace zelk_storage::object_store::aws {
namespace {

// Accepts 1 to 128 letters, digits and the characters +=,.@_- only, so the name appended to the
// credentials path cannot add a segment or query: "a/b" is refused.
bool valid_role_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && std::string_view("+=,.@_-").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

class ImdsSource final : public CredentialSource {
 public:
  explicit ImdsSource(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  std::string describe() const override { return "instance metadata"; }

  // Three requests in order: a PUT for a session token, a GET of the role name, then a GET of that
  // role's credentials, each with kMetadataTimeout.
  Async<ChainCredentials> load() override {
    auto fail = [](std::string why) { return zelk::unexpected(chain_error("instance metadata: " + why)); };
    http::Request put;
    put.method = http::Method::Put;
    put.url = endpoint_ + "/latest/api/token";
    put.headers.push_back({"X-aws-ec2-metadata-token-ttl-seconds", "21600"});
    auto tok = co_await chain_send(std::move(put), kMetadataTimeout);
    if (!tok) co_return fail(tok.error().message);
    std::optional<std::string> token;
    // The token goes into a request header, so an empty answer, or one holding CR or LF, is
    // refused.
    if (tok->is_success()) {
      token = std::string(trim_copy(std::string(tok->body.view())));
      if (token->empty() || token->find_first_of("\r\n") != std::string::npos) {
        co_return fail("the session token answer is not a token");
      }
    } else if (tok->status != 404 && tok->status != 405) {
      // 404/405: a service without session tokens; anything else refuses.
      co_return fail(fmt::format("the session token request answered {}", http::status_text(tok->status)));
    }

    // The token header is added only when one was obtained; after a 404 or 405 the later requests
    // go without it.
    auto get = [&](std::string path) {
      http::Request r;
      r.url = endpoint_ + path;
      if (token) r.headers.push_back({"X-aws-ec2-metadata-token", *token});
      return r;
    };
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    auto roles = co_await chain_send(get(base), kMetadataTimeout);
    if (!roles) co_return fail(roles.error().message);
    if (!roles->is_success()) {
      co_return fail(fmt::format("the role name request answered {}", http::status_text(roles->status)));
    }
    std::string role(roles->body.view());
    // Only the first line of the answer is used as the role name, trimmed.
    role = trim_copy(role.substr(0, role.find('\n')));
    if (!valid_role_name(role)) co_return fail("no valid instance role name");
    auto creds = co_await chain_send(get(base + role), kMetadataTimeout);
    if (!creds) co_return fail(creds.error().message);
    if (!creds->is_success()) {
      co_return fail(fmt::format("the credentials request answered {}", http::status_text(creds->status)));
    }
    auto parsed = parse_metadata_credentials(creds->body.view());
    if (!parsed) co_return fail(parsed.error());
    co_return std::move(*parsed);
  }

 private:
  std::string endpoint_;
};

}  // namespace

// Returns nullptr when AWS_EC2_METADATA_DISABLED is "true" in any case, ignoring surrounding
// spaces. An explicit endpoint wins over the IPv6 mode, which wins over the default IPv4 endpoint.
std::shared_ptr<CredentialSource> imds_source(const ChainSettings& settings) {
  auto disabled = settings.get("AWS_EC2_METADATA_DISABLED");
  if (disabled && ascii_lower(trim_copy(*disabled)) == "true") return nullptr;
  std::string endpoint;
  if (auto ep = settings.get("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    endpoint = *ep;
  } else if (auto mode = settings.get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
             mode && ascii_lower(*mode) == "ipv6") {
    endpoint = "http://[fd00:ec2::254]";
  } else {
    endpoint = "http://169.254.169.254";
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  // Trailing slashes are gone by now, so the paths joined in load start with a single slash.
  return std::make_shared<ImdsSource>(std::move(endpoint));
}

}  // namespace zelk_storage::object_store::aws
