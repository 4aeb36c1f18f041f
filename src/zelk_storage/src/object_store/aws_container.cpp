// Container credentials: the endpoint of the container agent (or a pod
// identity agent), with its authorization token.
#include <cctype>

#include <fmt/format.h>

#include "object_store/aws_chain_internal.hpp"
#include "zelk_storage/http_rules.hpp"
#include "zelk_storage/object_store/aws_chain.hpp"

namespace zelk_storage::object_store::aws {
namespace {

// Base of the relative-URI form: the relative path is appended to it.
constexpr std::string_view kContainerHost = "http://169.254.170.2";

// Plain http may go only where no one else can listen: a canonical loopback
// host, or the link-local addresses of the container and pod identity
// agents. The answer is the address the connection is pinned to, so the
// authorization token never goes where a resolver would send the URL's host.
std::optional<std::string> pinned_http_address(std::string_view url) {
  // Loopback hosts come first. Otherwise only the three agent addresses qualify, compared
  // lower-cased so that "[FD00:EC2::23]" matches.
  if (auto loopback = http::loopback_connect_address(url)) return loopback;
  auto authority = http::plain_http_authority(url);
  if (!authority) return std::nullopt;
  std::string h = authority->host;
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "169.254.170.2" || h == "169.254.170.23" || h == "[fd00:ec2::23]") {
    // The host keeps its brackets for IPv6, and the port is the one plain_http_authority reports.
    return fmt::format("{}:{}", h, authority->port);
  }
  return std::nullopt;
}

// Fetches credentials from the agent endpoint that container_url chose, sending the token as the
// Authorization header when there is one.
class ContainerSource final : public CredentialSource {
 public:
  ContainerSource(std::string url, std::optional<std::string> token, std::optional<std::string> token_file)
      : url_(std::move(url)), token_(std::move(token)), token_file_(std::move(token_file)) {}

  std::string describe() const override { return "container credentials"; }

  Async<ChainCredentials> load() override {
    std::optional<std::string> token = token_;
    // The file is read again on every load and wins over the token variable, so a token rewritten
    // in the file is used on the next load.
    if (token_file_) {
      auto text = co_await read_small_file(*token_file_);
      if (!text) {
        co_return zelk::unexpected(chain_error(
            fmt::format("container credentials: cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE: {}",
                        text.error())));
      }
      // Trimmed so that a trailing newline in the file does not end up in the header.
      token = trim_copy(*text);
    }
    http::Request req;
    req.url = url_;
    // Nullopt when the URL qualifies for none of the pinned addresses.
    req.connect_to = pinned_http_address(url_);
    req.headers.push_back({"Accept", "application/json"});
    // An empty token sends no Authorization header.
    if (token && !token->empty()) {
      // A CR or LF would split the header into further header lines.
      if (token->find_first_of("\r\n") != std::string::npos) {
        co_return zelk::unexpected(chain_error("container credentials: the authorization token holds a line break"));
      }
      req.headers.push_back({"Authorization", *token});
    }
    auto resp = co_await chain_send(std::move(req), kContainerTimeout);
    if (!resp) {
      co_return zelk::unexpected(chain_error(fmt::format("container credentials: {}", resp.error().message)));
    }
    if (!resp->is_success()) {
      // The error reports only the status; the answer's body is not included.
      co_return zelk::unexpected(chain_error(
          fmt::format("container credentials: {} answered {}", url_, http::status_text(resp->status))));
    }
    auto creds = parse_metadata_credentials(resp->body.view());
    if (!creds) {
      co_return zelk::unexpected(chain_error(fmt::format("container credentials: {}", creds.error())));
    }
    co_return std::move(*creds);
  }

 private:
  std::string url_;
  std::optional<std::string> token_;
  std::optional<std::string> token_file_;
};

}  // namespace

zelk::Result<std::string, std::string> container_url(const ChainSettings& settings) {
  if (auto rel = settings.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    // The relative path must start with '/' and hold no space, CR or LF, since it is appended to
    // the host directly.
    if (rel->front() != '/' || rel->find_first_of(" \r\n") != std::string::npos) {
      return zelk::unexpected(std::string("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is not a path"));
    }
    return std::string(kContainerHost) + *rel;
  }
  auto full = settings.get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (!full) return zelk::unexpected(std::string("no container credentials endpoint"));
  auto sep = full->find("://");
  if (sep == std::string::npos) {
    return zelk::unexpected(std::string("AWS_CONTAINER_CREDENTIALS_FULL_URI is not an absolute URL"));
  }
  std::string scheme = full->substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto rest = std::string_view(*full).substr(sep + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info is refused outright rather than stripped.
  if (authority.find('@') != std::string_view::npos) {
    return zelk::unexpected(std::string("AWS_CONTAINER_CREDENTIALS_FULL_URI may not carry user information"));
  }
  std::string_view host = authority;
  // A bracketed IPv6 host keeps its brackets. Otherwise the host ends at the port's colon.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (scheme == "https" && !host.empty()) return *full;
  if (scheme == "http" && pinned_http_address(*full)) return *full;
  return zelk::unexpected(
      std::string("AWS_CONTAINER_CREDENTIALS_FULL_URI must use https, or http to a loopback host"));
}

std::shared_ptr<CredentialSource> container_source(const ChainSettings& settings) {
  // Nullptr when neither endpoint variable is set: this source has nothing to try.
  if (!settings.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") &&
      !settings.get("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    return nullptr;
  }
  auto url = container_url(settings);
  // A bad endpoint becomes a source that fails when loaded, with container_url's reason.
  if (!url) return failing_source("container credentials", "container credentials: " + url.error());
  return std::make_shared<ContainerSource>(std::move(*url), settings.get("AWS_CONTAINER_AUTHORIZATION_TOKEN"),
                                           settings.get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"));
}

}  // namespace zelk_storage::object_store::aws
