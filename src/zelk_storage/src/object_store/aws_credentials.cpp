// The standard credential chain: which source serves, the selected profile's
// credentials, and the cache in front of the source.
#include "zelk_storage/object_store/aws_credentials.hpp"

#include <charconv>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "zelk_log/log.hpp"
#include "zelk_storage/object_store/aws_chain.hpp"
#include "zelk_storage/object_store/renewal.hpp"
#include "object_store/aws_chain_internal.hpp"

namespace zelk_storage::object_store::aws {
namespace {

// Log target for the debug lines written by settle and load_config; they name the source and the
// error, never the credential values.
constexpr std::string_view kLogTarget = "zelk.native.storage.credentials";

// Each load hands back the same credential with no expiry, so CachingProvider caches it with no
// refresh point and does not call load again after the first success.
class StaticSource final : public CredentialSource {
 public:
  StaticSource(std::string what, AwsCredential credential)
      : what_(std::move(what)), credential_(std::move(credential)) {}
  std::string describe() const override { return what_; }
  Async<ChainCredentials> load() override { co_return ChainCredentials{credential_, std::nullopt}; }

 private:
  std::string what_;
  AwsCredential credential_;
};

// Turns the profiles into a source, following source_profile links.
class ProfileResolver {
 public:
  // Holds references to the settings and the profile set, so it must not outlive them;
  // profile_source builds it on the stack for one resolution. sts_region_ is the region every STS
  // call made for these profiles uses.
  ProfileResolver(const ChainSettings& settings, const ProfileSet& files, std::string sts_region)
      : settings_(settings), files_(files), sts_region_(std::move(sts_region)) {}

  // nullptr: the profile holds no credentials of any kind (only allowed for
  // the selected profile; a source profile without them is an error).
  std::shared_ptr<CredentialSource> resolve(const std::string& name, bool selected) {
    // The same text serves as a failing source's description and as the prefix of its error.
    const std::string what = "profile " + name;
    const Properties* p = files_.profile(name);
    if (p == nullptr) return failing_source(what, what + ": no such profile in the shared config files");
    // visited_ is never cleared within one resolver, so a profile met a second time fails: default
    // with source_profile A, and A with source_profile default, fails on reaching default again.
    if (!visited_.insert(name).second) return failing_source(what, what + ": source_profile forms a cycle");

    // Order of precedence: role_arn, then SSO, then credential_process, then static keys. A
    // profile holding role_arn and static keys assumes the role, and uses its keys only if
    // source_profile names itself.
    if (auto role = property(*p, "role_arn")) return assume_role(name, *p, *role);
    if (property(*p, "sso_session") || property(*p, "sso_start_url")) return sso(name, *p);
    if (auto command = property(*p, "credential_process")) {
      return process_source(what + ": credential_process", settings_, *command);
    }
    if (auto keys = static_keys(name, *p)) return keys;
    // Only the selected profile may be empty: the null result lets plan_chain go on to web
    // identity, container and instance metadata.
    if (selected) return nullptr;
    return failing_source(what, what + ": the profile holds no credentials");
  }

 private:
  // Returns nullptr when neither key is set, a failing source when only one is, and a static
  // source otherwise; aws_session_token is optional.
  std::shared_ptr<CredentialSource> static_keys(const std::string& name, const Properties& p) {
    const std::string what = "profile " + name;
    auto id = property(p, "aws_access_key_id");
    auto secret = property(p, "aws_secret_access_key");
    if (!id && !secret) return nullptr;
    if (!id || !secret) {
      return failing_source(what, what + ": aws_access_key_id and aws_secret_access_key must be given together");
    }
    return static_source(what + ": static keys", AwsCredential{*id, *secret, property(p, "aws_session_token")});
  }

  std::shared_ptr<CredentialSource> assume_role(const std::string& name, const Properties& p, const std::string& role) {
    const std::string what = "profile " + name;
    if (property(p, "mfa_serial")) {
      return failing_source(what, what + ": mfa_serial needs a token code, which this client cannot ask for");
    }
    // Session name falls back to default_session_name; external_id stays optional; the duration is
    // left unset unless the profile gives one.
    AssumeRoleParams params{role, property(p, "role_session_name").value_or(default_session_name(settings_)),
                            property(p, "external_id"), std::nullopt};
    if (auto d = property(p, "duration_seconds")) {
      int v = 0;
      // The whole value must parse: "3600s" fails because end stops before the s, and "600" parses
      // but is below the range.
      auto [end, ec] = std::from_chars(d->data(), d->data() + d->size(), v);
      if (ec != std::errc() || end != d->data() + d->size() || v < 900 || v > 43200) {
        return failing_source(what, what + ": duration_seconds must be a number from 900 to 43200");
      }
      params.duration_seconds = v;
    }

    // base supplies the credentials that sign the AssumeRole call; it is built from exactly one of
    // source_profile or credential_source.
    std::shared_ptr<CredentialSource> base;
    if (auto src = property(p, "source_profile")) {
      if (*src == name) {
        // A profile may be its own source through its static keys.
        base = static_keys(name, p);
        if (!base) return failing_source(what, what + ": source_profile names itself but it has no static keys");
      } else {
        // selected is false so that a source profile with nothing in it is an error rather than a
        // null base.
        base = resolve(*src, false);
      }
    } else if (auto cs = property(p, "credential_source")) {
      if (*cs == "Environment") {
        auto id = settings_.get("AWS_ACCESS_KEY_ID");
        auto secret = settings_.get("AWS_SECRET_ACCESS_KEY");
        if (!id || !secret) return failing_source(what, what + ": credential_source Environment, but no keys are set");
        base = static_source("environment", AwsCredential{*id, *secret, settings_.get("AWS_SESSION_TOKEN")});
      } else if (*cs == "Ec2InstanceMetadata") {
        // imds_source returns nullptr when AWS_EC2_METADATA_DISABLED is true, and container_source
        // returns nullptr when no endpoint is set; both cases become errors here.
        base = imds_source(settings_);
        if (!base) return failing_source(what, what + ": credential_source Ec2InstanceMetadata, but it is disabled");
      } else if (*cs == "EcsContainer") {
        base = container_source(settings_);
        if (!base) return failing_source(what, what + ": credential_source EcsContainer, but no endpoint is set");
      } else {
        return failing_source(what, fmt::format("{}: unknown credential_source {}", what, *cs));
      }
    } else if (auto token_file = property(p, "web_identity_token_file")) {
      // Returns at once, with no base: the web identity source exchanges the token file for
      // credentials itself.
      return web_identity_source(what + ": web identity", settings_, *token_file, role, params.session_name,
                                 sts_endpoint(settings_, sts_region_));
    } else {
      return failing_source(what, what + ": role_arn needs source_profile, credential_source or web_identity_token_file");
    }
    return assume_role_source(what + ": assume role " + role, settings_, std::move(base), std::move(params),
                              sts_endpoint(settings_, sts_region_), sts_region_);
  }

  std::shared_ptr<CredentialSource> sso(const std::string& name, const Properties& p) {
    const std::string what = "profile " + name + ": sso";
    SsoParams params;
    std::optional<std::string> region;
    // Two layouts: with sso_session, the start URL and region come from that sso-session section
    // and the session name is the cache key; otherwise both come from the profile and the start
    // URL is the key.
    if (auto session = property(p, "sso_session")) {
      const Properties* s = files_.sso_session(*session);
      if (s == nullptr) return failing_source(what, fmt::format("{}: no sso-session {} in the config file", what, *session));
      if (!property(*s, "sso_start_url")) return failing_source(what, what + ": the sso-session has no sso_start_url");
      region = property(*s, "sso_region");
      params.cache_key = *session;
    } else {
      region = property(p, "sso_region");
      // Dereferenced without a check: resolve only calls sso when sso_session or sso_start_url is
      // set, and this branch means sso_session is not.
      params.cache_key = *property(p, "sso_start_url");
    }
    auto account = property(p, "sso_account_id");
    auto role = property(p, "sso_role_name");
    if (!region || !account || !role) {
      return failing_source(what, what + ": sso_region, sso_account_id and sso_role_name are all needed");
    }
    // The cached SSO token is looked up under HOME, so without it no SSO profile can load.
    auto home = settings_.get("HOME");
    if (!home) return failing_source(what, what + ": HOME is not set, so the SSO token cache cannot be found");
    params.cache_dir = *home + "/.aws/sso/cache";
    params.sso_region = *region;
    params.account_id = *account;
    params.role_name = *role;
    if (auto ep = settings_.get("AWS_ENDPOINT_URL_SSO")) {
      // Trailing slashes are stripped so paths appended later do not produce a double slash; a
      // value ending in two slashes loses both.
      params.endpoint = *ep;
      while (params.endpoint.ends_with('/')) params.endpoint.pop_back();
    } else if (valid_region_name(*region)) {
      params.endpoint = fmt::format("https://portal.sso.{}.amazonaws.com", *region);
    } else {
      return failing_source(what, what + ": sso_region is not a region name");
    }
    return sso_source(what, settings_, std::move(params));
  }

  const ChainSettings& settings_;
  const ProfileSet& files_;
  std::string sts_region_;
  std::set<std::string> visited_;
};

// Only "~" alone or a "~/" prefix is expanded: with HOME /h, "~/c" becomes /h/c, while "~user/c"
// and any path without HOME come back unchanged.
std::string expand_home(const ChainSettings& settings, std::string path) {
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = settings.get("HOME")) return *home + path.substr(1);
  }
  return path;
}

// Adapter with a non-const parameter for exec::run_blocking, which load_config hands its settings
// to.
ChainPlan plan_job(ChainSettings& settings) { return plan_chain(settings); }

}  // namespace

std::shared_ptr<CredentialSource> static_source(std::string what, AwsCredential credential) {
  return std::make_shared<StaticSource>(std::move(what), std::move(credential));
}

// AWS_PROFILE picks the profile, else "default". A missing default yields an empty selection, so
// the chain tries its other sources; a named profile that is missing yields a failing source.
ProfileSelection profile_source(const ChainSettings& settings, const ProfileSet& files, bool files_found) {
  auto chosen = settings.get("AWS_PROFILE");
  const std::string name = chosen.value_or("default");
  const Properties* p = files.profile(name);
  if (p == nullptr) {
    // Naming a profile that is not there is a mistake to report, not a
    // reason to fall back on other credentials.
    if (chosen) {
      return {failing_source("profile " + name,
                             fmt::format("profile {} is not in the shared config files{}", name,
                                         files_found ? "" : " (none was found)")),
              std::nullopt};
    }
    return {};
  }
  ProfileSelection out;
  out.region = property(*p, "region");
  // chain_region is given the profile's region to decide the region the resolver's STS calls use.
  ProfileResolver resolver(settings, files, chain_region(settings, out.region));
  out.source = resolver.resolve(name, true);
  return out;
}

// Order of sources: environment keys, an unreadable shared file, the selected profile, web
// identity from the environment, the container endpoint, and last instance metadata.
ChainPlan plan_chain(const ChainSettings& settings) {
  ChainPlan plan;
  auto id = settings.get("AWS_ACCESS_KEY_ID");
  auto secret = settings.get("AWS_SECRET_ACCESS_KEY");

  ProfileSet files;
  bool found = false;
  const auto home = settings.get("HOME");
  auto config_path = settings.get("AWS_CONFIG_FILE");
  auto creds_path = settings.get("AWS_SHARED_CREDENTIALS_FILE");
  // An explicit AWS_CONFIG_FILE or AWS_SHARED_CREDENTIALS_FILE wins; without it and without HOME
  // that file is skipped.
  if (!config_path && home) config_path = *home + "/.aws/config";
  if (!creds_path && home) creds_path = *home + "/.aws/credentials";
  // A file that is there but cannot be read (a FIFO, a device, too large,
  // no permission) may hold the selected profile: the chain reports it
  // instead of going on without it.
  std::optional<std::string> unreadable;
  // Config first: the credentials file's keys win for the same profile.
  for (auto [path, kind] : {std::pair{config_path, ProfileFileKind::Config},
                            std::pair{creds_path, ProfileFileKind::Credentials}}) {
    if (!path) continue;
    bool missing = false;
    auto text = read_small_file_now(expand_home(settings, *path), &missing);
    if (!text) {
      // Only the first unreadable file's error is kept.
      if (!missing && !unreadable) unreadable = text.error();
      continue;  // a missing file is the usual case
    }
    found = true;
    // Both files parse into the same set, so a key in the credentials file overwrites the same key
    // from config.
    parse_profile_file(*text, kind, files);
  }
  auto profile = profile_source(settings, files, found);
  plan.region = profile.region;

  // Both environment keys must be set; only then do they win, ahead of even an unreadable shared
  // file.
  if (id && secret) {
    plan.source = static_source("environment", AwsCredential{*id, *secret, settings.get("AWS_SESSION_TOKEN")});
  } else if (unreadable) {
    plan.source = failing_source("shared config files", "shared config files: " + *unreadable);
  } else if (profile.source) {
    plan.source = std::move(profile.source);
  } else if (auto web = env_web_identity_source(settings)) {
    plan.source = std::move(web);
  } else if (auto container = container_source(settings)) {
    plan.source = std::move(container);
  } else {
    // imds_source may return nullptr when metadata is disabled, leaving plan.source empty;
    // load_config then builds no provider.
    plan.source = imds_source(settings);
  }
  return plan;
}

// now_ is injected so refresh timing follows the settings' clock.
CachingProvider::CachingProvider(std::shared_ptr<CredentialSource> source, std::function<Time()> now)
    : source_(std::move(source)), now_(std::move(now)) {}

// Serves the cache while fresh; otherwise joins the one refresh in flight, or starts it. All cache
// and refreshing_ access happens under mu_.
Async<ChainCredentials> CachingProvider::provide_credentials() {
  // self keeps the provider alive for the detached refresh, which may outlive this caller.
  auto self = shared_from_this();
  std::shared_ptr<Refresh> outcome;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    const Time now = now_();
    // Fresh means no refresh point, as with static keys, or one not yet reached.
    if (cached_ && (!cached_->refresh_at || now < *cached_->refresh_at)) co_return cached_->credentials;
    if (refreshing_) {
      // Credentials due for refresh but still valid are handed out while
      // another task refreshes them: only the task that found them due
      // waits.
      if (cached_ && (!cached_->credentials.expiry || now < *cached_->credentials.expiry)) {
        co_return cached_->credentials;
      }
    } else {
      // Only the caller that finds no refresh in flight starts one; every later caller takes the
      // same Refresh and waits on its single published answer.
      refreshing_ = Refresh::make();
      start = true;
    }
    outcome = refreshing_;
  }
  if (start) {
    // Detached, so a caller that stops waiting does not cancel the refresh other callers share.
    asio::co_spawn(exec::shared_work_executor(co_await asio::this_coro::executor), refresh(self, outcome),
                   asio::detached);
  }
  co_return co_await outcome->wait();
}

asio::awaitable<void> CachingProvider::refresh(std::shared_ptr<CachingProvider> self,
                                               std::shared_ptr<Refresh> outcome) {
  // Waiters are answered, and the next caller refreshes again, even when
  // this frame is destroyed unfinished (its executor shut down).
  struct Unfinished {
    // Holds references, not owners: refresh's self and outcome parameters outlive this guard in
    // the same frame.
    CachingProvider& provider;
    Refresh& outcome;
    bool done = false;
    // Clears refreshing_ so the next caller starts afresh, and answers waiters with an error;
    // exceptions are swallowed because this runs in a destructor.
    ~Unfinished() {
      if (done) return;
      try {
        {
          std::lock_guard lock(provider.mu_);
          provider.refreshing_.reset();
        }
        outcome.publish(zelk::unexpected(chain_error(
            fmt::format("{}: the credential refresh ended unfinished", provider.source_->describe()))));
      } catch (...) {
      }
    }
  } unfinished{*self, *outcome};
  // The answer if load throws, since the catch below discards the exception.
  Answer loaded = zelk::unexpected(chain_error(self->source_->describe() + ": the credential refresh failed"));
  try {
    loaded = co_await self->source_->load();
  } catch (...) {
  }
  // refreshing_ is cleared and the cache updated under one lock, so a caller arriving next either
  // sees the new cache or starts a new refresh.
  Answer answer = [&] {
    std::lock_guard lock(self->mu_);
    self->refreshing_.reset();
    return self->settle(std::move(loaded));
  }();
  // Set before publish so the guard does not publish a second answer.
  unfinished.done = true;
  outcome->publish(std::move(answer));
}

// Called with mu_ held; turns a loaded answer into the one handed to waiters, updating cached_ on
// success and the retry time on failure.
CachingProvider::Answer CachingProvider::settle(Answer loaded) {
  const Time now = now_();
  if (loaded && loaded->expiry) {
    // The renewal rule of every token source (renewal.hpp): credentials
    // that have expired already, or expire no later than those held, are a
    // failed refresh. Credentials due at once are those expired: they are
    // refreshed half their life ahead when that is less than kRefreshAhead.
    const Time expiry = *loaded->expiry;
    // Credentials already expired are due at their expiry. Otherwise, e.g. for credentials valid
    // two minutes when kRefreshAhead exceeds one minute, half the life counts and they are due one
    // minute from now.
    const Time due = expiry > now ? refresh_point(now, expiry) : expiry;
    const bool refused =
        cached_ ? renewal::failed<Time>(now, expiry, due, cached_->credentials.expiry.value_or(Time::max()))
                : renewal::failed<Time>(now, expiry, due, std::nullopt);
    if (refused) {
      loaded = zelk::unexpected(chain_error(fmt::format(
          "{}: the credentials it gave expire {}", source_->describe(),
          expiry <= now ? "at once: they have expired" : "no later than those held")));
    }
  }
  if (!loaded) {
    ZELK_DEBUG(kLogTarget, "credential refresh from {} failed: {}", source_->describe(), loaded.error().to_string());
    // On failure, still-valid cached credentials are served instead, and the next attempt is put
    // off until now plus kRetryAfter, but no later than their expiry.
    if (cached_ && (!cached_->credentials.expiry || now < *cached_->credentials.expiry)) {
      // Served while valid; the next refresh waits rather than coming with
      // every request.
      cached_->refresh_at = std::min(now + renewal::kRetryAfter, cached_->credentials.expiry.value_or(Time::max()));
      return cached_->credentials;
    }
    return loaded;
  }
  Cached c{*loaded, std::nullopt};
  // Credentials with no expiry get no refresh point and stay cached until the provider is gone.
  if (loaded->expiry) c.refresh_at = refresh_point(now, *loaded->expiry);
  cached_ = std::move(c);
  return loaded;
}

// Refreshes ahead by kRefreshAhead or half the remaining life, whichever is less; a past expiry
// clamps the lead to zero so the result is the expiry itself.
Time CachingProvider::refresh_point(Time now, Time expiry) {
  const auto lifetime = expiry - now;
  auto ahead = std::min<std::chrono::nanoseconds>(kRefreshAhead, lifetime / 2);
  if (ahead < std::chrono::nanoseconds::zero()) ahead = std::chrono::nanoseconds::zero();
  return expiry - ahead;
}

asio::awaitable<LoadedConfig> load_config(ChainSettings settings) {
  // The clock is copied out before settings is moved into the blocking job.
  auto now = settings.now;
  auto planned = co_await exec::run_blocking(plan_job, std::move(settings));
  LoadedConfig config;
  // A planning failure is only logged: the config comes back with no region and no provider rather
  // than as an error.
  if (!planned) {
    ZELK_DEBUG(kLogTarget, "credential chain could not be planned: {}", planned.error().to_string());
    co_return config;
  }
  config.region = planned->region;
  if (planned->source) {
    ZELK_DEBUG(kLogTarget, "credential chain: using {}", planned->source->describe());
    config.credentials_provider = std::make_shared<CachingProvider>(std::move(planned->source), std::move(now));
  } else {
    ZELK_DEBUG(kLogTarget, "credential chain: no source is configured");
  }
  co_return config;
}

// Plans from the process's own settings via ChainSettings::system.
asio::awaitable<LoadedConfig> load_default_config() { co_return co_await load_config(ChainSettings::system()); }

}  // namespace zelk_storage::object_store::aws
