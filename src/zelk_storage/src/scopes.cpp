/*
 * Front end to the process-wide static-scope registry. Scope URLs are registered and unregistered
 * by their location prefix key, and lookups work by key or by URL. Writes landing in, or reaching
 * over, a static scope are refused with explanatory messages. The registry and the set of issued
 * warnings are singletons allocated once with new. The fork hooks lock both before a fork and
 * release them in reverse order after it. The registry's shared pointer is also exposed as process
 * state under kStateName.
 */
#include "zelk_storage/scopes.hpp"

#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "zelk_common/fork_held.hpp"
#include "zelk_log/log.hpp"
#include "zelk_storage/local_location.hpp"

namespace zelk_storage::scopes {

namespace {

// Allocated on first call and never deleted, so no destructor runs on it at exit. Every caller
// shares this one instance.
std::shared_ptr<StaticRegistry>& registry_ptr() {
  static auto* p = new std::shared_ptr<StaticRegistry>(std::make_shared<StaticRegistry>(kStateName));
  return *p;
}

// Holds (kind, scope text) pairs already warned about, so each warning is logged once per process;
// mu guards seen.
struct WarnedSet {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> seen;
};

WarnedSet& warned() {
  static auto* w = new WarnedSet;
  return *w;
}

}  // namespace

LocationKey key_of(std::string_view url) { return location_key(url); }

zelk_url::PrefixKey key_of(const ScopeUrl& scope) { return location_key(scope.url()).prefix; }

// Static is the only axis; the return after the switch repeats its answer.
std::string_view axis_debug(ScopeAxis axis) {
  switch (axis) {
    case ScopeAxis::Static: return "Static";
  }
  return "Static";
}

// below picks the wording. True means the static scope lies under the written URL; false means the
// destination lies inside the scope.
std::string StaticScopeWrite::to_string() const {
  if (below) {
    return fmt::format(
        "{} of {} is refused: the static scope {}, declared by {}, lies below it, and a static "
        "scope keeps its content \u2014 it is scanned once and then parked, so consumers in other "
        "processes will not see the change. Either carve the scope out with `static: false` in a "
        "config.zelk.yaml there, or stop declaring {} static.",
        op, url, scope, source, scope);
  }
  return fmt::format(
      "{} to {} is refused: the destination is inside the static scope {}, declared by {}. "
      "A static scope is scanned once and then parked, so nothing written there is ever picked "
      "up \u2014 consumers in other processes will not see it. Either carve an exception out "
      "with `static: false` in a config.zelk.yaml at the location you need to write, or stop "
      "declaring {} static.",
      op, url, scope, source, scope);
}

StaticRegistry& registry() { return *registry_ptr(); }

// Registry first, then the warning mutex; unlock_after_fork releases them in the reverse order.
void lock_for_fork() {
  registry().lock_for_fork();
  warned().mu.lock();
}

void unlock_after_fork(bool in_child) {
  zelk::release_after_fork(warned().mu, in_child);
  registry().unlock_after_fork(in_child);
}

// Returns the same shared pointer the registry functions use, so the process-state machinery sees
// the same instance.
std::shared_ptr<zelk_isolation::ProcessState> process_state() { return registry_ptr(); }

zelk_isolation::ProcessStateEntry process_state_entry() {
  return zelk_isolation::ProcessStateEntry{kStateName, &process_state};
}

// A custom scheme only draws a warning; the scope is still registered under its prefix key.
std::optional<bool> register_scope(const ScopeUrl& scope, bool value, Precedence precedence,
                                   std::string source) {
  const zelk_url::Scheme& scheme = scope.url().scheme();
  if (scheme == zelk_url::Scheme::Custom) {
    ZELK_WARN("zelk.storage.scopes",
              "scope {} registered on axis {} with non-built-in URL scheme \"{}\": kept "
              "verbatim, but it will only match URLs with that exact scheme \u2014 check for a "
              "typo or a missing custom adapter",
              scope.to_string(), axis_debug(ScopeAxis::Static), scheme.name());
  }
  return registry().register_entry(key_of(scope), scope, value, precedence, std::move(source));
}

std::size_t unregister(const ScopeUrl& scope, std::optional<Precedence> precedence,
                       std::optional<std::string_view> source) {
  return registry().unregister(key_of(scope), precedence, source);
}

std::optional<bool> lookup(const zelk_url::PrefixKey& key) { return registry().lookup_key(key); }

// Only a stored true counts. Both an unset key and a false value give false.
bool is_set(const zelk_url::PrefixKey& key) { return lookup(key) == true; }

std::optional<ProvenanceRecord> provenance(const zelk_url::PrefixKey& key) {
  return registry().lookup_provenance_key(key);
}

std::vector<ProvenanceRecord> all_provenance(const zelk_url::PrefixKey& key) {
  return registry().lookup_all_provenance(key);
}

// The URL overloads reduce the URL to its location key and use its prefix.
std::optional<bool> lookup(std::string_view url) { return lookup(key_of(url).prefix); }

bool is_set(std::string_view url) { return is_set(key_of(url).prefix); }

std::optional<ProvenanceRecord> provenance(std::string_view url) { return provenance(key_of(url).prefix); }

std::vector<ProvenanceRecord> all_provenance(std::string_view url) { return all_provenance(key_of(url).prefix); }

namespace {

// Predicate for first_winner_under: selects declarations whose value is true, that is, static.
constexpr auto kStatic = [](bool value) { return value; };

StaticScopeWrite refusal(std::string_view op, std::string_view url, ProvenanceRecord declaration, bool below) {
  return StaticScopeWrite{std::string(op), std::string(url), declaration.scope.to_string(),
                          std::move(declaration.source), below};
}

}  // namespace

// First the declaration that wins for the location's own prefix: if it is static, the write is
// held there with below false. Failing that, a location that may act on its whole scheme is held
// by the first static declaration anywhere under the scheme root, with below true.
std::optional<WriteHold> holding_write(const LocationKey& at) {
  if (auto w = registry().lookup_provenance_key(at.prefix); w && w->value) return WriteHold{std::move(*w), false};
  // A location that may act on its whole scheme lies in no scope lexically,
  // yet a store that takes it may land anywhere in the scheme: written as
  // into its root. The walk visits each declared prefix of the scheme once.
  if (!at.whole_scheme) return std::nullopt;
  auto below = registry().first_winner_under(*at.whole_scheme, kStatic);
  if (!below) return std::nullopt;
  return WriteHold{std::move(*below), true};
}

std::optional<StaticScopeWrite> reject_if_static(std::string_view op, std::string_view url, const LocationKey& at) {
  auto hold = holding_write(at);
  if (!hold) return std::nullopt;
  return refusal(op, url, std::move(hold->declaration), hold->below);
}

// Unlike reject_if_static, this also searches below the location's own prefix when the location is
// not whole-scheme. So an operation covering a subtree that contains a static scope is refused.
std::optional<StaticScopeWrite> reject_if_reaches_static(std::string_view op, std::string_view url,
                                                         const LocationKey& at) {
  if (auto w = registry().lookup_provenance_key(at.prefix); w && w->value) {
    return refusal(op, url, std::move(*w), false);
  }
  auto w = registry().first_winner_under(at.whole_scheme.value_or(at.prefix), kStatic);
  if (!w) return std::nullopt;
  return refusal(op, url, std::move(*w), true);
}

// Returns true only when this call logged the warning. A key with no winning declaration, a
// non-static winner, or a scope already warned about returns false.
bool warn_static_notify(const zelk_url::PrefixKey& key) {
  auto w = registry().lookup_provenance_key(key);
  if (!w || !w->value) return false;
  std::string scope = w->scope.to_string();
  {
    auto& set = warned();
    std::lock_guard lock(set.mu);
    // A failed emplace means this scope was already warned about. The lock is released before
    // logging.
    if (!set.seen.emplace("static_notify", scope).second) return false;
  }
  ZELK_WARN("zelk.native.storage.registry",
            "notified a change in the static scope {} (declared by {}); this process will "
            "rescan, but indexers in other processes are parked and will not see it \u2014 if "
            "consumers elsewhere need to see updates here, the scope should not be static",
            scope, w->source);
  return true;
}

}  // namespace zelk_storage::scopes
