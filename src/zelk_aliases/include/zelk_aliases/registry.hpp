// The process-wide table of URL aliases: a token `<NAME>` (an upper-case
// ASCII name in angle brackets) stands for a path prefix and is expanded at
// the start of a location. Entries are layered by precedence tier (higher
// wins) and carry the tag of the source that wrote them; a lookup takes the
// highest tier and, within it, the newest entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelk_common/fork_held.hpp"
#include "zelk_common/poison_mutex.hpp"
#include "zelk_common/result.hpp"
#include "zelk_config/precedence.hpp"
#include "zelk_isolation/process_state.hpp"

namespace zelk_aliases {

struct AliasError {
  enum class Kind {
    InvalidToken,   // text: the token exactly as passed in
    EmptyPath,
    NestedAlias,    // text: the path exactly as passed in (untrimmed)
    QueryInPath,    // text: the path exactly as passed in (untrimmed)
    Conflict,       // text: the full token; existing, new_path
    NotRegistered,  // text: the full token
    TokenNotFirst,  // text: the input
    CannotExpand,   // text: the input
    LockPoisoned,
  };
  Kind kind;
  std::string text;
  std::string existing;
  std::string new_path;

  static AliasError invalid_token(std::string token);
  static AliasError empty_path();
  static AliasError nested_alias(std::string path);
  static AliasError query_in_path(std::string path);
  static AliasError conflict(std::string token, std::string existing, std::string new_path);
  static AliasError not_registered(std::string token);
  static AliasError token_not_first(std::string input);
  static AliasError cannot_expand(std::string input);
  static AliasError lock_poisoned();

  // The fixed display text, e.g. "alias not registered: <A>", with the
  // signatures and credentials of the URLs it names left out
  // (zelk_url::redact_credentials), as every error text of the module.
  std::string message() const;

  friend bool operator==(const AliasError&, const AliasError&) = default;
};

// One alias slot inside a tier.
struct AliasEntry {
  std::string token;   // full token "<NAME>"
  std::string path;    // validated, normalised target
  std::string source;  // writer tag, stored unchanged

  friend bool operator==(const AliasEntry&, const AliasEntry&) = default;
};

// An entry with its tier, as iter_entries() reports it.
struct AliasEntryInfo {
  std::string token;
  std::string path;
  std::string source;
  zelk_config::Precedence precedence;

  friend bool operator==(const AliasEntryInfo&, const AliasEntryInfo&) = default;
};

// A pair that replace_source_aliases() skipped: the token as passed in and why.
struct RejectedAlias {
  std::string token;
  AliasError error;
};

// tier -> entries, oldest first. Tiers iterate ascending.
using AliasTiers = std::map<std::uint32_t, std::vector<AliasEntry>>;

namespace detail {

// The table behind a registry. Tier lists are linked lists so that one
// source's entries can be taken out without moving or even looking at anyone
// else's: a configuration file is republished in time proportional to its
// own aliases, however many other files have published theirs. Beside them,
// an index by token answers a lookup without walking the tiers.
struct AliasTable {
  struct Node {
    AliasEntry entry;
    std::uint32_t tier = 0;
    // The neighbours of this entry among the entries of its token in its
    // tier, in list order.
    Node* older = nullptr;
    Node* newer = nullptr;
  };
  using List = std::list<Node>;
  // One entry of one source. Map nodes and list nodes never move, so the
  // pointer and the iterator stay valid until the entry is removed.
  struct Slot {
    List* list;
    List::iterator entry;
  };
  // The entries of one token in one tier, oldest and newest.
  struct Chain {
    Node* oldest = nullptr;
    Node* newest = nullptr;
  };
  // tier -> chain, only tiers that hold the token; and the entry a lookup
  // chooses, kept at hand so that a lookup reads one index node.
  struct TokenTiers {
    std::map<std::uint32_t, Chain> tiers;
    Node* winner = nullptr;
  };
  struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // token -> its tiers; only tokens that some entry holds.
  using TokenIndex = std::unordered_map<std::string, TokenTiers, TokenHash, std::equal_to<>>;
  using SourceIndex = std::map<std::string, std::vector<Slot>, std::less<>>;

  std::map<std::uint32_t, List> tiers;
  // source -> its entries in the order they were added, which within one
  // tier is list order. Ordered, so that a source prefix is one range.
  SourceIndex by_source;
  TokenIndex by_token;

  AliasTable() = default;
  // Slots point into this very table: a copy would point into the original.
  AliasTable(const AliasTable&) = delete;
  AliasTable& operator=(const AliasTable&) = delete;

  void swap(AliasTable& other) noexcept {
    tiers.swap(other.tiers);
    by_source.swap(other.by_source);
    by_token.swap(other.by_token);
  }

  // The entry a lookup of `token` chooses: highest tier, newest entry.
  const AliasEntry* winner(std::string_view token) const noexcept;
  // Makes room in the index for `tokens` more tokens, so that linking them
  // allocates nothing.
  void reserve_tokens(std::size_t tokens);
  // Appends `node` to its token's chain in its tier, taking missing index
  // nodes from `spare`, which holds one for every (token, tier) being linked.
  void link(Node& node, TokenIndex& spare) noexcept;
  // As link, allocating what is missing; for a table nobody sees yet.
  void link_growing(Node& node);
  void unlink(Node& node) noexcept;
  // Unlinks the entries of `slots` and moves them out of their tier lists
  // into `dropped`, so that the caller frees them after releasing the lock.
  void take(const std::vector<Slot>& slots, List& dropped) noexcept;
};

}  // namespace detail

// Every operation is safe from any thread. The registry lock is the
// innermost lock of the system: callers may hold their own lock while calling
// in, and the registry never calls out while holding it.
class AliasRegistry {
 public:
  AliasRegistry() = default;
  AliasRegistry(const AliasRegistry&) = delete;
  AliasRegistry& operator=(const AliasRegistry&) = delete;

  // Token and path forms (no lock, no registry state).

  // "HOME" or "<HOME>" -> "HOME"; anything else (no trimming) -> InvalidToken.
  static zelk::Result<std::string, AliasError> bare_token(std::string_view token);
  // "HOME" or "<HOME>" -> "<HOME>".
  static zelk::Result<std::string, AliasError> make_token(std::string_view token);
  // Trimmed and normalised, or EmptyPath / NestedAlias.
  static zelk::Result<std::string, AliasError> validate_path(std::string_view path);
  // Relative texts are trimmed with backslashes turned to "/"; absolute
  // paths and URLs get their canonical form, keeping one trailing "/".
  static std::string normalize_path(std::string_view input);
  // Appends normalize_path(input) to `out`.
  static void normalize_path_into(std::string_view input, std::string& out);

  // Writers. (`register` is a C++ keyword, hence register_alias.)

  // Adds (token, path, source) at tier `precedence`; the same (token, source)
  // in that tier with the same path is a no-op, with another path a Conflict
  // unless `force`, which replaces the path in place.
  zelk::Result<void, AliasError> register_alias(std::string_view token, std::string_view path,
                                                std::uint32_t precedence,
                                                std::string_view source, bool force = false);
  // Removes the first (token, source) entry of tier `precedence`, keeping the
  // order of the others; returns its path. The tier stays, even when empty.
  zelk::Result<std::string, AliasError> unregister(std::string_view token,
                                                   std::uint32_t precedence,
                                                   std::string_view source);
  // Under one write lock: drops every entry of `source` from every tier, then
  // appends the valid pairs to tier `precedence` (created even when none is
  // valid). Invalid pairs come back in input order; the only failure is
  // LockPoisoned, which changes nothing.
  zelk::Result<std::vector<RejectedAlias>, AliasError> replace_source_aliases(
      std::uint32_t precedence, std::string_view source,
      std::span<const std::pair<std::string, std::string>> entries);
  // The same with only the source's entries of tier `precedence` dropped:
  // what the source holds in other tiers stays, in its place.
  zelk::Result<std::vector<RejectedAlias>, AliasError> replace_source_aliases_in_tier(
      std::uint32_t precedence, std::string_view source,
      std::span<const std::pair<std::string, std::string>> entries);
  // Drops the source's entries of tier `precedence` (the tier stays).
  void remove_source_aliases_in_tier(std::uint32_t precedence, std::string_view source);
  void remove_aliases_from_sources(std::span<const std::string> sources);
  // Byte prefixes; the empty prefix matches every source.
  void remove_aliases_by_source_prefix(std::span<const std::string> prefixes);
  // Drops every tier.
  void clear();

  // Readers. All answers are copies.

  std::optional<std::string> get(std::string_view token) const;
  // (path, source) of the entry get() would choose.
  std::optional<std::pair<std::string, std::string>> get_with_source(std::string_view token) const;
  bool contains(std::string_view token) const;
  // Entries over all tiers; entries sharing a token count separately.
  std::size_t len() const;
  // One (token, path) per distinct token, by first appearance (tiers
  // ascending, oldest first), each with the path get() answers.
  std::vector<std::pair<std::string, std::string>> get_aliases() const;
  // Every entry, tiers ascending, oldest first.
  std::vector<AliasEntryInfo> iter_entries() const;

  // Rewriting locations.

  // Longest registered path that is a byte prefix of `input` replaced by its
  // token (ties: higher tier, then older entry); else `input` unchanged.
  std::string apply_aliases(std::string_view input) const;
  // A leading token replaced by its path (no separator added). An
  // unregistered leading token: `input` unchanged when `allow_unexpanded`,
  // else CannotExpand. A token anywhere but the start: TokenNotFirst.
  zelk::Result<std::string, AliasError> expand_aliases(std::string_view input,
                                                       bool allow_unexpanded = true) const;
  // Whether `input` starts with something shaped like a token. No lock.
  static bool has_alias_prefix(std::string_view input);
  // Whether `input` starts with a token that some tier holds.
  bool has_registered_alias_prefix(std::string_view input) const;

  // Whole-table access for the process-state holder. These ignore the
  // poisoned mark (and leave it in place).
  AliasTiers snapshot_tiers() const;
  void restore_tiers(const AliasTiers& tiers);
  void clear_tiers();
  // SipHash-1-3 (zero keys) over: tier count; per tier ascending its number,
  // entry count and each entry's token, path, source. Empty tiers count.
  std::uint64_t fingerprint() const;

  // The poisoned mark: set when a writer failed part way through changing
  // the table, never cleared. Writers then refuse with LockPoisoned and
  // readers answer as on an empty table. A writer that fails before its
  // first change leaves the table as it was and passes its error (an
  // allocation failure) to its caller. mark_poisoned() exists for fault tests.
  bool poisoned() const noexcept { return mu_.poisoned(); }
  void mark_poisoned() noexcept { mu_.poison(); }

  // For the fork handlers: the forking thread holds the write lock across
  // fork(), so no fork lands while another thread changes the table.
  void lock_for_fork() const { mu_.raw().lock(); }
  void unlock_after_fork(bool in_child) const noexcept { zelk::release_after_fork(mu_.raw(), in_child); }

 private:
  using Lock = zelk::PoisonMutex<std::shared_mutex>;
  // Runs `change` under the write lock: LockPoisoned on a poisoned lock; an
  // exception before the change began is rethrown, one after it poisons.
  template <class F>
  auto write(F&& change);
  zelk::Result<std::vector<RejectedAlias>, AliasError> replace_aliases(
      std::uint32_t precedence, std::string_view source,
      std::span<const std::pair<std::string, std::string>> entries, bool one_tier);

  mutable Lock mu_;
  detail::AliasTable table_;
};

// The process's one registry, created on first use and never freed.
std::shared_ptr<AliasRegistry> global_registry();

// A location text with its leading alias token replaced by the token's path.
// The token is found where the I/O API looks for it: at the very start of
// the text, or where URL parsing finds one (past leading blanks, behind
// backslashes). A text that starts with no token comes back as it is; one
// whose token `registry` holds no path for fails with NotRegistered naming
// the token (LockPoisoned on a poisoned registry).
zelk::Result<std::string, AliasError> expand_leading_token(const AliasRegistry& registry, std::string_view url);

// The process-state holder over the global registry, state name
// "zelk_aliases::AliasRegistry".
inline constexpr std::string_view kAliasStateName = "zelk_aliases::AliasRegistry";
std::shared_ptr<zelk_isolation::ProcessState> alias_process_state();
// The registration record for the process-state list.
zelk_isolation::ProcessStateEntry alias_process_state_entry();

// A holder over any registry (the global one, or a private one in tests).
std::shared_ptr<zelk_isolation::ProcessState> make_alias_process_state(
    std::shared_ptr<AliasRegistry> registry);

}  // namespace zelk_aliases
