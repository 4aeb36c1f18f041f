// The pieces of the standard credential chain: its sources, the cache in
// front of them and what they read from their surroundings.
//
// The chain is planned once when it is loaded: the first source that is
// configured (environment keys, the selected profile, web identity from the
// environment, a container endpoint, instance metadata) is the one that
// serves. A configured source that then fails reports its error instead of
// falling through to the next one, so a broken profile never silently turns
// into instance credentials.
//
// Every network step has a short time-out and follows no redirect. No text
// made here carries a key, a session token, a web identity or SSO token, or
// the output of a credential process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_common/shared_work.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/http_client.hpp"
#include "zelk_storage/object_store/aws_credentials.hpp"
#include "zelk_storage/object_store/aws_profile.hpp"

namespace zelk_storage::object_store::aws {

// What the chain reads from outside: environment variables (an empty value
// counts as unset) and the clock. Tests replace both.
struct ChainSettings {
  std::function<std::optional<std::string>(const std::string&)> env;
  std::function<Time()> now;

  // The process environment and the system clock.
  static ChainSettings system();
  std::optional<std::string> get(const std::string& name) const { return env(name); }
};

// Time-outs of the network steps.
inline constexpr std::chrono::milliseconds kMetadataTimeout{1000};
inline constexpr std::chrono::milliseconds kContainerTimeout{2000};
inline constexpr std::chrono::milliseconds kStsTimeout{5000};
inline constexpr std::chrono::milliseconds kSsoTimeout{5000};
inline constexpr std::chrono::milliseconds kProcessTimeout{30000};

// How long before their expiry cached credentials are refreshed (at most
// half their lifetime, so short-lived credentials are not refreshed on every
// call).
inline constexpr std::chrono::minutes kRefreshAhead{5};

// One way of getting credentials.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // What the source is, for errors and logs ("environment", "profile dev:
  // credential_process", ...); never a secret.
  virtual std::string describe() const = 0;
  virtual Async<ChainCredentials> load() = 0;
};

// Fixed keys (from the environment or a profile).
std::shared_ptr<CredentialSource> static_source(std::string what, AwsCredential credential);

// STS AssumeRole, signed with the credentials of `base`.
struct AssumeRoleParams {
  std::string role_arn;
  std::string session_name;
  std::optional<std::string> external_id;
  std::optional<int> duration_seconds;
};
std::shared_ptr<CredentialSource> assume_role_source(std::string what, ChainSettings settings,
                                                     std::shared_ptr<CredentialSource> base,
                                                     AssumeRoleParams params,
                                                     std::string sts_endpoint, std::string region);

// STS AssumeRoleWithWebIdentity (unsigned) with the token read from
// `token_file` at every load.
std::shared_ptr<CredentialSource> web_identity_source(std::string what, ChainSettings settings,
                                                      std::string token_file, std::string role_arn,
                                                      std::string session_name,
                                                      std::string sts_endpoint);

// A credential_process command, run without a shell; `limit` bounds it
// from its start to its exit.
std::shared_ptr<CredentialSource> process_source(std::string what, ChainSettings settings,
                                                 std::string command,
                                                 std::chrono::milliseconds limit = kProcessTimeout);

// SSO role credentials from the token cache of `cache_key` (the session name
// or the start URL) under `cache_dir`.
struct SsoParams {
  std::string cache_dir;
  std::string cache_key;
  std::string sso_region;
  std::string account_id;
  std::string role_name;
  std::string endpoint;  // portal base URL
};
std::shared_ptr<CredentialSource> sso_source(std::string what, ChainSettings settings, SsoParams params);

// The container credentials endpoint; nullptr when the environment names
// none. An endpoint that may not be used gives a source that fails with why.
std::shared_ptr<CredentialSource> container_source(const ChainSettings& settings);
// The URL the container source would ask, or an error text.
zelk::Result<std::string, std::string> container_url(const ChainSettings& settings);

// Instance metadata; nullptr when AWS_EC2_METADATA_DISABLED is "true".
std::shared_ptr<CredentialSource> imds_source(const ChainSettings& settings);

// The web identity source of AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN;
// nullptr when the token file is not named.
std::shared_ptr<CredentialSource> env_web_identity_source(const ChainSettings& settings);

// The credentials of the selected profile: nullptr when the profile holds
// none (the chain goes on), else a source (which may fail with a
// configuration error when loaded). `region` receives the profile's region.
struct ProfileSelection {
  std::shared_ptr<CredentialSource> source;
  std::optional<std::string> region;
};
ProfileSelection profile_source(const ChainSettings& settings, const ProfileSet& files,
                                bool files_found);

// The STS endpoint: AWS_ENDPOINT_URL_STS, else the regional host of `region`.
std::string sts_endpoint(const ChainSettings& settings, std::string_view region);

// The first configured source of the chain (nullptr: none is), and the
// selected profile's region. Reads the shared files.
struct ChainPlan {
  std::shared_ptr<CredentialSource> source;
  std::optional<std::string> region;
};
ChainPlan plan_chain(const ChainSettings& settings);

// Caches what the source gives and refreshes it ahead of its expiry.
// Concurrent callers share one refresh: while it runs, callers get the
// cached credentials if they are still valid; callers without valid ones
// (and the caller that found them due) wait and take its answer, success or
// failure, instead of starting their own. The refresh runs as a task of its
// own on the runtime's workers (exec::shared_work_executor), so no caller's
// executor needs to run for the others to get its answer, and no caller
// that gives up cuts it short. A refresh that fails, or answers credentials
// that the renewal rule of renewal.hpp refuses (expired already, or expiring
// no later than those held), is a failed refresh: while the cached
// credentials are still valid those are answered, and the next refresh is
// tried renewal::kRetryAfter later (or at their expiry, if sooner).
class CachingProvider final : public ChainProvider,
                              public std::enable_shared_from_this<CachingProvider> {
 public:
  CachingProvider(std::shared_ptr<CredentialSource> source, std::function<Time()> now);
  Async<ChainCredentials> provide_credentials() override;
  const CredentialSource& source() const { return *source_; }

 private:
  struct Cached {
    ChainCredentials credentials;
    std::optional<Time> refresh_at;
  };
  using Answer = zelk::Result<ChainCredentials, Error>;
  using Refresh = zelk_common::SharedOutcome<Answer>;
  // When credentials that expire at `expiry` are refreshed: kRefreshAhead
  // before, or half their life when that is less.
  static Time refresh_point(Time now, Time expiry);
  // The refresh task: loads from the source, keeps what the renewal rule
  // takes and publishes what the waiters get. Bound: the source's own
  // time-outs (kProcessTimeout at most).
  static asio::awaitable<void> refresh(std::shared_ptr<CachingProvider> self, std::shared_ptr<Refresh> outcome);
  // What a refresh that loaded `loaded` answers; with mu_ held.
  Answer settle(Answer loaded);
  std::shared_ptr<CredentialSource> source_;
  std::function<Time()> now_;
  std::mutex mu_;  // never held across a suspension
  std::optional<Cached> cached_;
  std::shared_ptr<Refresh> refreshing_;  // the refresh under way, if any
};

// Loads the chain with explicit settings (load_default_config uses the
// system's).
asio::awaitable<LoadedConfig> load_config(ChainSettings settings);

// --- Helpers shared by the sources -------------------------------------

// An ISO 8601 / RFC 3339 time ("2026-01-02T03:04:05Z", fractions and
// numeric offsets allowed).
std::optional<Time> parse_timestamp(std::string_view text);

// Words of a command line as POSIX shell quoting splits them (no expansion):
// whitespace separates, '...' is literal, "..." allows \" and \\, a
// backslash outside quotes escapes the next character. nullopt for an
// unclosed quote or a trailing backslash.
std::optional<std::vector<std::string>> split_command(std::string_view command);

// The credentials of a credential_process's output (JSON, "Version": 1).
zelk::Result<ChainCredentials, std::string> parse_process_output(std::string_view output);

// The credentials of a container or instance metadata answer
// ("AccessKeyId", "SecretAccessKey", "Token", "Expiration").
zelk::Result<ChainCredentials, std::string> parse_metadata_credentials(std::string_view body);

// Lower-case hex SHA-1 (the SSO token cache's file names).
std::string sha1_hex(std::string_view data);

// `text` with every non-empty `secrets` occurrence replaced by "***".
std::string redact(std::string text, const std::vector<std::string_view>& secrets);

// The chain's error.
Error chain_error(std::string message);

// Sends one request of the chain (no redirects, the given time-out) through
// cloud::send_pinned: plain http to a canonical loopback host connects to
// that address only, never through a proxy.
asio::awaitable<zelk::Result<http::Response, http::Error>> chain_send(http::Request request,
                                                                     std::chrono::milliseconds timeout);

}  // namespace zelk_storage::object_store::aws
