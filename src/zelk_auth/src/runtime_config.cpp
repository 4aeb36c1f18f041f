/*
 * Decides which service environment, dev or prod, the process talks to, and hands out that
 * environment's pinned endpoints and identity values. The environment comes from the variable
 * named by kEnvVar when it reads as dev or prod; otherwise it comes from a .dev marker recorded
 * once by note_source_tree. Pinned values live in a heap table behind a shared mutex: readers copy
 * them out under a shared lock, test hooks swap them under an exclusive one, and fork handling
 * holds the lock across fork. resolve_pinned_value accepts only an empty override or one of the
 * two pinned values, and RuntimeConfig builds on it.
 */
#include "zelk_auth/runtime_config.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "zelk_common/fork_held.hpp"
#include "zelk_common/sys.hpp"
#include "zelk_log/log.hpp"
#include "zelk_path/path.hpp"
#include "zelk_storage/error.hpp"

namespace zelk_auth {

namespace clock {
namespace {
// Nanoseconds added to every Clock reading in now(). It starts at zero, so now() matches
// Clock::now() until advance shifts it forward; relaxed order is used because it orders no other
// data.
std::atomic<std::int64_t> g_offset_ns{0};
}
Clock::time_point now() {
  return Clock::now() + std::chrono::nanoseconds(g_offset_ns.load(std::memory_order_relaxed));
}
#ifdef ZELK_TEST_HOOKS
void advance(std::chrono::nanoseconds by) { g_offset_ns.fetch_add(by.count(), std::memory_order_relaxed); }
#endif
}  // namespace clock

double wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch yields 0.0 rather than a negative number of seconds.
  if (since.count() < 0) return 0.0;
  return std::chrono::duration<double>(since).count();
}

namespace runtime_config {
namespace {

// The deployment's endpoints. No hosted deployment exists yet: every address
// lies under the reserved ".invalid" domain, so nothing can ever resolve it.
const Pinned kProd{
    "https://account-service.zelk.invalid/api",
    "https://account.zelk.invalid",
    "https://dashboard.zelk.invalid",
    "https://identity.zelk.invalid/eu-central-1_zelkprod/.well-known/jwks.json",
    "zelk-dashboard-prod",
    "eu-central-1_zelkprod",
    "eu-central-1",
};
const Pinned kDev{
    "https://account-service.dev.zelk.invalid/api",
    "https://account.dev.zelk.invalid",
    "https://dashboard.dev.zelk.invalid",
    "https://identity.zelk.invalid/eu-central-1_zelkdev/.well-known/jwks.json",
    "zelk-dashboard-dev",
    "eu-central-1_zelkdev",
    "eu-central-1",
};

// Mutable copies of kProd and kDev. pinned() reads them under a shared lock and test_set_pinned
// replaces one under an exclusive lock.
struct PinnedTable {
  std::shared_mutex mu;
  Pinned prod = kProd;
  Pinned dev = kDev;
};
PinnedTable& table() {
  static PinnedTable* t = new PinnedTable();  // outlives every caller
  return *t;
}

// -1 unset, 0 no marker, 1 marker found.
std::atomic<int> g_source_tree{-1};
// Set by the first dev call to RuntimeConfig::current, so the dev-backend warning is logged at
// most once per process.
std::atomic<bool> g_dev_warned{false};
std::atomic<bool> g_services_disabled{false};
std::atomic<TokenScheme> g_token_scheme{TokenScheme::Jwt};

}  // namespace

const Pinned& builtin_prod() { return kProd; }
const Pinned& builtin_dev() { return kDev; }

// Any env other than exactly "dev" gets the prod values, unknown names included. The result is a
// copy, so it stays valid after the lock is released.
Pinned pinned(std::string_view env) {
  auto& t = table();
  std::shared_lock lock(t.mu);
  return env == "dev" ? t.dev : t.prod;
}

// Takes the table lock exclusively so no thread holds it mid-update while the process forks;
// unlock_after_fork must follow in both parent and child.
void lock_for_fork() { table().mu.lock(); }

void unlock_after_fork(bool in_child) { zelk::release_after_fork(table().mu, in_child); }

#ifdef ZELK_TEST_HOOKS
Pinned test_set_pinned(std::string_view env, Pinned values) {
  auto& t = table();
  std::unique_lock lock(t.mu);
  Pinned& slot = env == "dev" ? t.dev : t.prod;
  std::swap(slot, values);
  return values;
}
#endif

void note_source_tree(std::string_view dir) {
  // Only the first recorded result counts: once -1 is replaced, later directories are ignored.
  if (g_source_tree.load(std::memory_order_acquire) != -1) return;
  std::string marker(dir);
  // Example: "/src/zelk" becomes "/src/zelk/.dev", while an empty dir yields the relative path
  // ".dev".
  if (!marker.empty() && marker.back() != '/') marker += '/';
  marker += ".dev";
  struct stat st {};
  // Any stat success counts, whether the marker is a file or a directory; any failure counts as no
  // marker.
  const int found = zelk::sys::stat(marker.c_str(), &st) == 0 ? 1 : 0;
  int unset = -1;
  // Compare-exchange from -1 keeps a racing caller's earlier result rather than overwriting it.
  g_source_tree.compare_exchange_strong(unset, found, std::memory_order_acq_rel);
}

std::string_view selected_env() {
  // The variable is used only when it is valid UTF-8, which lossy decoding leaves unchanged. It is
  // then trimmed and lower-cased, so " Dev " selects dev.
  if (const char* raw = std::getenv(kEnvVar.data()); raw != nullptr && zelk_path::utf8_lossy(raw) == raw) {
    std::string value(zelk_path::trim_whitespace(raw));
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value == "dev") return "dev";
    if (value == "prod") return "prod";
  }
  // An absent, non-UTF-8 or unrecognised value falls back to the source-tree marker; before
  // note_source_tree has run, this gives prod.
  return g_source_tree.load(std::memory_order_acquire) == 1 ? "dev" : "prod";
}

ServiceResult<std::string> resolve_pinned_value(std::string_view value, std::string_view label,
                                                std::string_view production, std::string_view dev) {
  // Example: an empty value while dev is selected returns the dev pinned value.
  if (value.empty()) return std::string(selected_env() == "dev" ? dev : production);
  // Either pinned value is accepted, whichever environment is selected.
  if (value == production || value == dev) return std::string(value);
  return zelk::unexpected(ServiceCallError::rejected(fmt::format(
      "refusing {} {} — release builds only accept the pinned production ({}) or dev ({}) value. "
      "Use a debug build of zelk-native to override.",
      label, zelk_storage::quote_text(value), zelk_storage::quote_text(production),
      zelk_storage::quote_text(dev))));
}

ServiceResult<std::string> resolve_jwks_url(std::string_view value) {
  // Both environments are copied from the current table, so test overrides take part in the check.
  const Pinned prod = pinned("prod"), dev = pinned("dev");
  return resolve_pinned_value(value, "JWKS URL", prod.jwks_url, dev.jwks_url);
}

ServiceResult<std::string> resolve_jwt_verify_audience(std::string_view value) {
  const Pinned prod = pinned("prod"), dev = pinned("dev");
  return resolve_pinned_value(value, "JWT audience", prod.identity_client, dev.identity_client);
}

std::string effective_dashboard_url() { return pinned(selected_env()).dashboard_url; }

bool is_saas_services_disabled() { return g_services_disabled.load(std::memory_order_acquire); }
void set_saas_services_disabled(bool disabled) {
  g_services_disabled.store(disabled, std::memory_order_release);
}
TokenScheme token_scheme() { return g_token_scheme.load(std::memory_order_acquire); }
void set_token_scheme(TokenScheme scheme) { g_token_scheme.store(scheme, std::memory_order_release); }

}  // namespace runtime_config

RuntimeConfig RuntimeConfig::current() {
  const std::string env(runtime_config::selected_env());
  const runtime_config::Pinned p = runtime_config::pinned(env);
  // exchange returns the previous flag, so only the first dev call logs.
  if (env == "dev" && !runtime_config::g_dev_warned.exchange(true, std::memory_order_acq_rel)) {
    ZELK_WARN("zelk.native.auth",
              "using the ZELK dev SaaS backend on a release wheel (ZELK_RUNTIME_CONFIG=dev); intended "
              "only for staged QA");
  }
  return RuntimeConfig{env,        p.account_service_url, p.account_url,     p.jwks_url,
                       p.identity_client, p.identity_region, p.identity_client, p.identity_user_pool};
}

ServiceResult<RuntimeConfig> RuntimeConfig::with_jwks_url(std::string_view value) && {
  // An empty value keeps the field current() set, without resolving it again against the selected
  // environment.
  if (value.empty()) return std::move(*this);
  auto resolved = runtime_config::resolve_jwks_url(value);
  if (!resolved) return zelk::unexpected(std::move(resolved).error());
  jwks_url = std::move(*resolved);
  return std::move(*this);
}

ServiceResult<RuntimeConfig> RuntimeConfig::with_jwt_audience(std::string_view value) && {
  if (value.empty()) return std::move(*this);
  auto resolved = runtime_config::resolve_jwt_verify_audience(value);
  if (!resolved) return zelk::unexpected(std::move(resolved).error());
  jwt_audience = std::move(*resolved);
  return std::move(*this);
}

}  // namespace zelk_auth
