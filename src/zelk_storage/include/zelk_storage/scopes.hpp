// The process-wide static-scope registry.
//
// A static scope is a prefix whose content is treated as settled: writes into
// it are refused, a notified change there is not signalled to other
// processes, and scans park it after the first pass. A declaration with value
// false carves a non-static exception out of a static prefix above it.
//
// Lock order: callers holding the configuration set's lock take this
// registry's lock after it. warn_static_notify never holds the registry lock
// and the warned-set mutex together.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_config/precedence.hpp"
#include "zelk_isolation/process_state.hpp"
#include "zelk_storage/local_location.hpp"
#include "zelk_storage/prefix_registry.hpp"
#include "zelk_storage/scope.hpp"
#include "zelk_url/prefix_index.hpp"

namespace zelk_storage::scopes {

using zelk_config::Precedence;

inline constexpr std::string_view kStateName = "zelk_storage::static_scopes";

enum class ScopeAxis { Static };
// "Static".
std::string_view axis_debug(ScopeAxis axis);

// (value, precedence, source, scope) of one declaration, copied out.
using ProvenanceRecord = prefix_registry::Provenance<bool>;
using StaticRegistry = prefix_registry::PrefixRegistry<bool>;

// The refusal of a write into a static scope, or of a delete or copy that
// would reach one below its target.
struct StaticScopeWrite {
  std::string op;      // the refused operation, as its caller names it
  std::string url;     // the destination as the caller gave it
  std::string scope;   // the winning scope's canonical text, ending in "/"
  std::string source;  // who declared it
  bool below = false;  // the scope lies below the destination

  // "{op} to {url} is refused: the destination is inside the static scope
  // {scope}, declared by {source}. ..." (the full refusal message); for a
  // scope below the destination, "{op} of {url} is refused: the static
  // scope {scope}, declared by {source}, lies below it. ...".
  std::string to_string() const;
  friend bool operator==(const StaticScopeWrite&, const StaticScopeWrite&) = default;
  friend std::ostream& operator<<(std::ostream& os, const StaticScopeWrite& w) {
    return os << w.to_string();
  }
};

// The process-wide registry, created empty on first use and never freed.
StaticRegistry& registry();

// Adds a declaration, or sets the value of the one with the same identity
// (scope, precedence, source) and answers the value it replaced. Logs a
// warning on "zelk.storage.scopes" every time the scope's scheme is custom.
std::optional<bool> register_scope(const ScopeUrl& scope, bool value, Precedence precedence,
                                   std::string source);

// Removes the declarations at the scope's prefix that match the given
// precedence and source (an absent filter matches all); answers how many.
std::size_t unregister(const ScopeUrl& scope, std::optional<Precedence> precedence = std::nullopt,
                       std::optional<std::string_view> source = std::nullopt);

// The key under which a URL text a caller gave is looked up: the key of its
// location (location_key), so "frozen/x", "./frozen/x", "//t/frozen/x",
// "<T>/frozen/x" with <T> leading to "/t", and abfs or abfss spellings meet
// a scope declared in any of them. Parses `url` once; never give it the text
// of a key.
LocationKey key_of(std::string_view url);
// The key a scope is filed under: the key of its URL, which for a relative
// path fixed to a directory (ScopeUrl::make of a located URL) is where it
// leads from there. Made by the same function as every looked-up key.
zelk_url::PrefixKey key_of(const ScopeUrl& scope);

// The winning declaration's value at a key; none when nothing covers it.
std::optional<bool> lookup(const zelk_url::PrefixKey& key);
bool is_set(const zelk_url::PrefixKey& key);
std::optional<ProvenanceRecord> provenance(const zelk_url::PrefixKey& key);
std::vector<ProvenanceRecord> all_provenance(const zelk_url::PrefixKey& key);
// The same for a URL text a caller gave (key_of).
std::optional<bool> lookup(std::string_view url);
bool is_set(std::string_view url);
std::optional<ProvenanceRecord> provenance(std::string_view url);
std::vector<ProvenanceRecord> all_provenance(std::string_view url);

// The static declaration that holds back a write at `at`: the winning one
// there when it is static; for a location that may act on its whole scheme
// (LocationKey::whole_scheme), the first static scope of the scheme.
// `below` says which.
struct WriteHold {
  ProvenanceRecord declaration;
  bool below = false;
};
std::optional<WriteHold> holding_write(const LocationKey& at);

// The refusal of a write at `at` (the location the caller's `url` was made
// at the call) when holding_write finds a declaration; `url` is only named
// in the message.
std::optional<StaticScopeWrite> reject_if_static(std::string_view op, std::string_view url, const LocationKey& at);

// The refusal of an operation that reaches everything below its target (a
// delete, a tree copy onto it): the target lies in a static scope, or a
// prefix at or below it (below its scheme's root for a location that may act
// on the whole scheme) is declared static and not carved out again by a
// declaration that wins there. `at` and `url` as for reject_if_static.
std::optional<StaticScopeWrite> reject_if_reaches_static(std::string_view op, std::string_view url,
                                                         const LocationKey& at);

// When the key's winning declaration is static and its scope was never
// warned about in this process: records it, logs the change warning on
// "zelk.native.storage.registry" and answers true. Otherwise false.
bool warn_static_notify(const zelk_url::PrefixKey& key);

// For the fork handlers: the forking thread holds the registry's write lock
// and the warned set's lock across fork(); neither is held with the other.
void lock_for_fork();
void unlock_after_fork(bool in_child);

// The process-state holder of the registry (the process-wide instance) and
// its registration entry.
std::shared_ptr<zelk_isolation::ProcessState> process_state();
zelk_isolation::ProcessStateEntry process_state_entry();

}  // namespace zelk_storage::scopes
