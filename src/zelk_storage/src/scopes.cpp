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

std::shared_ptr<StaticRegistry>& registry_ptr() {
  static auto* p = new std::shared_ptr<StaticRegistry>(std::make_shared<StaticRegistry>(kStateName));
  return *p;
}

struct WarnedSet {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> seen;
};

WarnedSet& warned() {
  static auto* w = new WarnedSet;
  return *w;
}

// A key that may name its location in another spelling than the one that
// location_text gives: a local path that is relative or has the leading
// "//", an alias token, abfss, or a query. The empty key is the root's.
bool needs_location(std::string_view key) {
  if (key.empty()) return false;
  if (key.find_first_of("<?") != std::string_view::npos || key.starts_with("abfss://") || key.starts_with("//")) {
    return true;
  }
  if (key.starts_with('/')) return false;
  return key.find("://") == std::string_view::npos;
}

// The root key of the store when `key` names an object location whose path
// climbs out of its bucket ("s3://" and "s3://b/.." are "s3://.", the parent
// of every bucket; "s3://../x" lies beside them): a store that takes such a
// path, an adapter's above all, may reach every bucket, while no declared
// prefix lies lexically below the key.
std::optional<zelk_url::PrefixKey> above_the_buckets(const zelk_url::PrefixKey& key) {
  // Every write asks: only a key whose path is empty or starts with a dot
  // is parsed (local keys are plain paths, without "://").
  const std::string_view text = key.view();
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || (sep + 3 < text.size() && text[sep + 3] != '.')) return std::nullopt;
  const zelk_url::Url url = zelk_url::Url::parse(text);
  switch (url.scheme().kind()) {
    case zelk_url::Scheme::File: case zelk_url::Scheme::Relative: case zelk_url::Scheme::Alias: return std::nullopt;
    default: break;
  }
  const std::string& path = url.path();
  // A normalised path holds ".." only at its start.
  if (path != "." && path != ".." && !path.starts_with("../")) return std::nullopt;
  return zelk_url::PrefixKey(location_text(fmt::format("{}:///", url.scheme().name())));
}

}  // namespace

zelk_url::PrefixKey key_of(std::string_view url) { return zelk_url::PrefixKey(location_text(url)); }

zelk_url::PrefixKey key_of(const ScopeUrl& scope) { return zelk_url::PrefixKey(location_text(scope.url())); }

zelk_url::PrefixKey key_of(const zelk_url::PrefixKey& key) {
  if (!needs_location(key.view())) return key;
  return key_of(key.view());
}

std::string_view axis_debug(ScopeAxis axis) {
  switch (axis) {
    case ScopeAxis::Static: return "Static";
  }
  return "Static";
}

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

void lock_for_fork() {
  registry().lock_for_fork();
  warned().mu.lock();
}

void unlock_after_fork(bool in_child) {
  zelk::release_after_fork(warned().mu, in_child);
  registry().unlock_after_fork(in_child);
}

std::shared_ptr<zelk_isolation::ProcessState> process_state() { return registry_ptr(); }

zelk_isolation::ProcessStateEntry process_state_entry() {
  return zelk_isolation::ProcessStateEntry{kStateName, &process_state};
}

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

std::optional<bool> lookup(std::string_view url) {
  return registry().lookup_key(key_of(url));
}

bool is_set(std::string_view url) { return lookup(url) == true; }

bool is_set_key(const zelk_url::PrefixKey& key) { return registry().lookup_key(key_of(key)) == true; }

std::optional<ProvenanceRecord> provenance(std::string_view url) {
  return registry().lookup_provenance_key(key_of(url));
}

std::vector<ProvenanceRecord> all_provenance(std::string_view url) {
  return registry().lookup_all_provenance(key_of(url));
}

std::optional<StaticScopeWrite> reject_if_static(std::string_view op, std::string_view url) {
  return reject_if_static(op, url, url);
}

std::optional<StaticScopeWrite> reject_if_static(std::string_view op, std::string_view url, std::string_view at) {
  const zelk_url::PrefixKey key = key_of(at);
  auto w = registry().lookup_provenance_key(key);
  if (w && w->value) {
    return StaticScopeWrite{std::string(op), std::string(url), w->scope.to_string(), std::move(w->source)};
  }
  // A path above the buckets lies in no scope lexically, yet a store that
  // takes it may land anywhere in the scheme: written as into its root.
  const auto above = above_the_buckets(key);
  if (!above) return std::nullopt;
  auto below = registry().first_winner_under(*above, [](bool value) { return value; });
  if (!below) return std::nullopt;
  return StaticScopeWrite{std::string(op), std::string(url), below->scope.to_string(), std::move(below->source),
                          true};
}

std::optional<StaticScopeWrite> reject_if_reaches_static(std::string_view op, std::string_view url,
                                                         std::string_view at) {
  const zelk_url::PrefixKey key = key_of(at);
  if (auto w = registry().lookup_provenance_key(key); w && w->value) {
    return StaticScopeWrite{std::string(op), std::string(url), w->scope.to_string(), std::move(w->source)};
  }
  auto w = registry().first_winner_under(above_the_buckets(key).value_or(key), [](bool value) { return value; });
  if (!w) return std::nullopt;
  return StaticScopeWrite{std::string(op), std::string(url), w->scope.to_string(), std::move(w->source), true};
}

bool warn_static_notify(const zelk_url::PrefixKey& key) {
  auto w = registry().lookup_provenance_key(key_of(key));
  if (!w || !w->value) return false;
  std::string scope = w->scope.to_string();
  {
    auto& set = warned();
    std::lock_guard lock(set.mu);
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
