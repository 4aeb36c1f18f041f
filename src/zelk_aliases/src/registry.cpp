/*
 * Keeps a thread-shared table that maps alias tokens of the form "<NAME>" to normalized paths,
 * with entries grouped by numeric precedence tier and tagged by source. Each entry is a node in
 * its tier's list; by_source holds, per source, slots that point at those nodes, and by_token
 * holds, per token and tier, a chain of nodes from oldest to newest, whose winner is the newest
 * node of the token's highest tier. Writers validate and allocate everything before the lock and
 * bracket the actual change with begin_change and end_change, so a throw inside that bracket
 * poisons the lock. Readers take a shared lock and then return empty, false or the input unchanged
 * while the lock is poisoned; expand_aliases swaps a leading token for its winner's path,
 * apply_aliases does the reverse by longest path prefix, and the snapshot, restore and fingerprint
 * members expose the whole table as process state.
 */
#include "zelk_aliases/registry.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "tokens.hpp"
#include "zelk_aliases/test_hooks.hpp"
#include "zelk_isolation/siphash.hpp"
#include "zelk_path/path.hpp"
#include "zelk_url/normalize.hpp"
#include "zelk_url/redact.hpp"
#include "zelk_url/url.hpp"

namespace zelk_aliases {

using zelk::Result;
using zelk::unexpected;

// ---- AliasError ------------------------------------------------------------

AliasError AliasError::invalid_token(std::string token) {
  // Fields are the kind, the text the error names, and, for a conflict only, the existing and new
  // paths; every other kind leaves those two empty.
  return {Kind::InvalidToken, std::move(token), {}, {}};
}
AliasError AliasError::empty_path() { return {Kind::EmptyPath, {}, {}, {}}; }
AliasError AliasError::nested_alias(std::string path) {
  return {Kind::NestedAlias, std::move(path), {}, {}};
}
AliasError AliasError::query_in_path(std::string path) {
  return {Kind::QueryInPath, std::move(path), {}, {}};
}
AliasError AliasError::conflict(std::string token, std::string existing, std::string new_path) {
  return {Kind::Conflict, std::move(token), std::move(existing), std::move(new_path)};
}
AliasError AliasError::not_registered(std::string token) {
  return {Kind::NotRegistered, std::move(token), {}, {}};
}
AliasError AliasError::token_not_first(std::string input) {
  return {Kind::TokenNotFirst, std::move(input), {}, {}};
}
AliasError AliasError::cannot_expand(std::string input) {
  return {Kind::CannotExpand, std::move(input), {}, {}};
}
AliasError AliasError::lock_poisoned() { return {Kind::LockPoisoned, {}, {}, {}}; }

namespace {

// The display text with every text as it was given.
std::string display(const AliasError& e) {
  using Kind = AliasError::Kind;
  const std::string& text = e.text;
  switch (e.kind) {
    case Kind::InvalidToken:
      return "invalid alias token: " + text +
             ". Must be uppercase letters, digits, underscores, starting with a letter";
    case Kind::EmptyPath:
      return "alias path cannot be empty";
    case Kind::NestedAlias:
      return "cannot nest aliases in path: " + text;
    case Kind::QueryInPath:
      return "alias path " + text +
             " carries a query (the text after \"?\"), which its store does not act on: every location "
             "below the alias would name the same object. Name the location without it";
    case Kind::Conflict:
      return "cannot change alias " + text + ": already registered as " + e.existing +
             ", new path: " + e.new_path + ". Use force=true to overwrite";
    case Kind::NotRegistered:
      return "alias not registered: " + text;
    case Kind::TokenNotFirst:
      return "alias token must be first in URL: " + text;
    case Kind::CannotExpand:
      return "cannot expand alias in: " + text;
    case Kind::LockPoisoned:
      return "alias registry lock poisoned";
  }
  // Reached only for a kind value outside the enumerators, which gives an empty message.
  return {};
}

}  // namespace

// The whole display text, including every path it embeds, goes through
// zelk_url::redact_credentials before it is returned.
std::string AliasError::message() const { return zelk_url::redact_credentials(display(*this)); }

// ---- Token and path forms --------------------------------------------------

Result<std::string, AliasError> AliasRegistry::bare_token(std::string_view token) {
  // Accepts a bare name or a bracketed token that fills the whole text: "<RAW>" has
  // leading_token_len 5, equal to its size, and gives "RAW", while "<RAW>/x" (length 7) is
  // rejected as invalid.
  if (detail::is_bare_name(token)) return std::string(token);
  if (auto n = detail::leading_token_len(token); n != 0 && n == token.size()) {
    return std::string(token.substr(1, n - 2));
  }
  return unexpected(AliasError::invalid_token(std::string(token)));
}

// Both "RAW" and "<RAW>" give "<RAW>", so every member that keys the table through this call
// treats the two spellings as one token.
Result<std::string, AliasError> AliasRegistry::make_token(std::string_view token) {
  auto bare = bare_token(token);
  if (!bare) return unexpected(std::move(bare).error());
  std::string out;
  out.reserve(bare->size() + 2);
  out += '<';
  out += *bare;
  out += '>';
  return out;
}

std::string AliasRegistry::normalize_path(std::string_view input) {
  std::string out;
  normalize_path_into(input, out);
  return out;
}

// Appends to `out` rather than replacing it; the steps below only look at text added after
// `start`, so whatever `out` held before the call is never trimmed.
void AliasRegistry::normalize_path_into(std::string_view input, std::string& out) {
  // Separators and drive letter: a text that needs neither is used as it is.
  auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  std::string_view t = !input.empty() && plain(input.front()) && plain(input.back())
                           ? input
                           : zelk_path::trim_whitespace(input);
  std::string converted;
  // A lowercase letter followed by ":" is treated as a drive letter and is uppercased together
  // with the separator rewrite.
  const bool lower_drive = t.size() >= 2 && t[1] == ':' && t[0] >= 'a' && t[0] <= 'z';
  if (lower_drive || t.find('\\') != std::string_view::npos) {
    converted = zelk_path::uppercase_windows_drive(zelk_path::normalize_separators(t));
    t = converted;
  }
  const std::size_t start = out.size();
  // Relative URLs are appended as given, after only the separator and drive steps above.
  if (zelk_url::is_relative_url(t)) {
    out.append(t);
    return;
  }
  // The canonical prefix (no trailing "/"), which keeps one trailing "/" of
  // the input; the text itself when that prefix is empty.
  zelk_url::append_canonical(t, out);
  while (out.size() > start && out.back() == '/') out.pop_back();
  // The canonical form came out empty or as nothing but slashes, so the input text is used in its
  // place.
  if (out.size() == start) {
    out.append(t);
    return;
  }
  // Exactly one trailing "/" is restored when the input had any, however many the canonical form
  // carried and the loop above removed.
  if (t.back() == '/') out.push_back('/');
}

// The checks run in order (empty, nested token, query) on the trimmed text; each error carries the
// path as passed in, untrimmed, and a path that passes is returned in normalized form.
Result<std::string, AliasError> AliasRegistry::validate_path(std::string_view path) {
  std::string_view t = zelk_path::trim_whitespace(path);
  if (t.empty()) return unexpected(AliasError::empty_path());
  // An alias only resolves at the start of a location, so a token inside a
  // target would never expand.
  if (detail::has_embedded_token(t)) return unexpected(AliasError::nested_alias(std::string(path)));
  // "<RAW>/a.csv" expands by putting the rest after the path, so with a
  // query in the path ("s3://b/raw?sig=...") the rest lands in the query and
  // every file below the alias is the one object "raw" to a store that acts
  // on the path alone.
  if (t.find('?') != std::string_view::npos && zelk_url::get_scheme(t).takes_no_query()) {
    return unexpected(AliasError::query_in_path(std::string(path)));
  }
  return normalize_path(t);
}

// ---- The table -------------------------------------------------------------

namespace detail {

// Expects the bracketed token form; returns null when the token has no entry in any tier.
const AliasEntry* AliasTable::winner(std::string_view token) const noexcept {
  auto it = by_token.find(token);
  if (it == by_token.end()) return nullptr;
  return &it->second.winner->entry;
}

// Growing the bucket array here, before a writer calls begin_change, leaves link's insertions with
// no rehash, which could allocate. Example: with 15 entries, 16 buckets and a load factor of 1,
// want is 16 and the table reserves max(16, 30) = 30.
void AliasTable::reserve_tokens(std::size_t tokens) {
  const std::size_t want = by_token.size() + tokens;
  // At the limit too: an insertion that brings the table to its load limit
  // already grows it.
  if (want >= by_token.bucket_count() * by_token.max_load_factor()) {
    // Doubling, so that a long run of single additions rehashes rarely.
    by_token.reserve(std::max(want, 2 * by_token.size()));
  }
}

namespace {
// Puts the node at the newest end of the chain; an empty chain also gets the node as its oldest.
void append(AliasTable::Chain& chain, AliasTable::Node& node) noexcept {
  node.older = chain.newest;
  node.newer = nullptr;
  if (chain.newest) {
    chain.newest->newer = &node;
  } else {
    chain.oldest = &node;
  }
  chain.newest = &node;
}
}  // namespace

// Allocates nothing: a missing token entry or tier chain is moved in from `spare`, which must hold
// both for this node's token and tier. The node becomes the winner only when its tier is the
// token's highest, since the tiers are kept in ascending order.
void AliasTable::link(Node& node, TokenIndex& spare) noexcept {
  auto it = by_token.find(node.entry.token);
  if (it == by_token.end()) {
    // The spare node of this token carries its tier already.
    it = by_token.insert(spare.extract(node.entry.token)).position;
  }
  auto& tiers = it->second.tiers;
  auto tier = tiers.find(node.tier);
  if (tier == tiers.end()) {
    // Reached only when the token was already in the table, because a token entry moved in from
    // `spare` brings this tier's chain with it, so the spare still holds the token's entry here.
    tier = tiers.insert(spare.find(node.entry.token)->second.tiers.extract(node.tier)).position;
  }
  append(tier->second, node);
  if (std::next(tier) == tiers.end()) it->second.winner = &node;
}

// Allocates missing token and tier entries on demand, so it may throw; restore_tiers uses it only
// on a table not yet shared.
void AliasTable::link_growing(Node& node) {
  auto& entry = by_token[node.entry.token];
  auto tier = entry.tiers.try_emplace(node.tier).first;
  append(tier->second, node);
  if (std::next(tier) == entry.tiers.end()) entry.winner = &node;
}

// The node must be linked. An emptied chain and then an emptied token entry are erased; otherwise
// the winner becomes the newest node of the highest remaining tier, which may be a lower tier than
// before.
void AliasTable::unlink(Node& node) noexcept {
  auto it = by_token.find(node.entry.token);
  auto& tiers = it->second.tiers;
  auto tier = tiers.find(node.tier);
  Chain& chain = tier->second;
  if (node.older) node.older->newer = node.newer;
  if (node.newer) node.newer->older = node.older;
  if (chain.oldest == &node) chain.oldest = node.newer;
  if (chain.newest == &node) chain.newest = node.older;
  node.older = node.newer = nullptr;
  if (!chain.oldest) tiers.erase(tier);
  if (tiers.empty()) {
    by_token.erase(it);
  } else {
    it->second.winner = tiers.rbegin()->second.newest;
  }
}

// Each slot's node leaves the token index and is spliced into `dropped`. Callers declare `dropped`
// before taking the lock, so the nodes are freed only after the lock is released.
void AliasTable::take(const std::vector<Slot>& slots, List& dropped) noexcept {
  for (const auto& s : slots) {
    unlink(*s.entry);
    dropped.splice(dropped.end(), *s.list, s.entry);
  }
}

}  // namespace detail

// ---- Writers ---------------------------------------------------------------
//
// Inputs are validated before the lock is taken, and every node a writer may
// add to the table (tier, source, index) is made before it too, so that a
// locked section only links what is ready: an allocation failure happens
// before the first change and leaves the table as it was.

namespace {

using detail::AliasTable;

// One spare index node per (token, tier) of `nodes`.
AliasTable::TokenIndex spare_tokens(const AliasTable::List& nodes) {
  // Several nodes with the same token and tier share one spare entry, which link uses only for the
  // first of them.
  AliasTable::TokenIndex spare;
  for (const auto& n : nodes) spare[n.entry.token].tiers.try_emplace(n.tier);
  return spare;
}

// Room for one more slot, growing geometrically.
void reserve_slot(std::vector<AliasTable::Slot>& slots) {
  // Makes the push_back inside the locked change step unable to allocate.
  if (slots.size() == slots.capacity()) slots.reserve(std::max<std::size_t>(4, 2 * slots.size()));
}

}  // namespace

// R is the change's own result type. A poisoned lock fails before the hook or the change runs.
template <class F>
auto AliasRegistry::write(F&& change) {
  auto g = mu_.lock();
  using R = decltype(change(g));
  if (g.poisoned()) return R(unexpected(AliasError::lock_poisoned()));
  try {
#ifdef ZELK_TEST_HOOKS
    test_hooks::writer_step(false);
#endif
    return change(g);
  } catch (...) {
    // A throw before begin_change left the table untouched, so it reaches the caller and the lock
    // stays usable; after begin_change the table may be half changed, so the lock is poisoned.
    if (!g.changing()) throw;
    mu_.poison();
    return R(unexpected(AliasError::lock_poisoned()));
  }
}

// Adds one entry for (token, tier, source), or rewrites the path of an entry already there. The
// node, its tier list, its source slot vector and its token index entry are all built before the
// lock.
Result<void, AliasError> AliasRegistry::register_alias(std::string_view token,
                                                       std::string_view path,
                                                       std::uint32_t precedence,
                                                       std::string_view source, bool force) {
  auto tok = make_token(token);
  if (!tok) return unexpected(std::move(tok).error());
  auto p = validate_path(path);
  if (!p) return unexpected(std::move(p).error());
  AliasTable::List fresh;
  fresh.push_back(AliasTable::Node{AliasEntry{std::move(*tok), std::move(*p), std::string(source)}, precedence});
  AliasTable::Node& node = fresh.front();
  AliasEntry& entry = node.entry;
  std::map<std::uint32_t, AliasTable::List> spare_tier;
  spare_tier.try_emplace(precedence);
  AliasTable::SourceIndex spare_source;
  spare_source.try_emplace(entry.source).first->second.reserve(1);
  AliasTable::TokenIndex spare_token = spare_tokens(fresh);

  return write([&](Lock::Guard& g) -> Result<void, AliasError> {
    auto tier = table_.tiers.find(precedence);
    auto known = table_.by_source.find(source);
    if (tier != table_.tiers.end() && known != table_.by_source.end()) {
      // The source's slots run in list order within a tier, so the first
      // match is the first (token, source) entry of the list.
      for (const auto& slot : known->second) {
        if (slot.list != &tier->second || slot.entry->entry.token != entry.token) continue;
        std::string& stored = slot.entry->entry.path;
        // Registering the same path again succeeds without any change.
        if (stored == entry.path) return {};
        // Copying the stored path may throw, but this happens before begin_change, so it only
        // leaves the call.
        if (!force) return unexpected(AliasError::conflict(std::move(entry.token), stored, std::move(entry.path)));
        // The forced path is swapped into the existing node, which keeps its position in the list
        // and chain and so keeps whichever node was winning.
        stored.swap(entry.path);
        return {};
      }
    }
    if (known != table_.by_source.end()) reserve_slot(known->second);
    table_.reserve_tokens(1);
    // From here on a throw poisons the lock; every step below only moves prepared nodes or uses
    // reserved room.
    g.begin_change();
#ifdef ZELK_TEST_HOOKS
    test_hooks::writer_step(true);
#endif
    if (tier == table_.tiers.end()) tier = table_.tiers.insert(spare_tier.extract(precedence)).position;
    if (known == table_.by_source.end()) {
      known = table_.by_source.insert(spare_source.extract(spare_source.begin())).position;
    }
    // The iterator stays valid after the splice below moves the node into the tier list.
    known->second.push_back(AliasTable::Slot{&tier->second, fresh.begin()});
    table_.link(node, spare_token);
    tier->second.splice(tier->second.end(), fresh);
    g.end_change();
    return {};
  });
}

// Returns the removed entry's path; a missing tier, source or (token, source) entry in that tier
// all give not_registered with the bracketed token.
Result<std::string, AliasError> AliasRegistry::unregister(std::string_view token,
                                                          std::uint32_t precedence,
                                                          std::string_view source) {
  auto tok = make_token(token);
  if (!tok) return unexpected(std::move(tok).error());

  // Declared outside the write so the removed node outlives the locked section, and the path can
  // be moved out of it in the return.
  AliasTable::List dropped;
  return write([&](Lock::Guard& g) -> Result<std::string, AliasError> {
    auto tier = table_.tiers.find(precedence);
    auto known = table_.by_source.find(source);
    if (tier == table_.tiers.end() || known == table_.by_source.end()) {
      return unexpected(AliasError::not_registered(std::move(*tok)));
    }
    auto& slots = known->second;
    auto slot = std::find_if(slots.begin(), slots.end(), [&](const AliasTable::Slot& s) {
      return s.list == &tier->second && s.entry->entry.token == *tok;
    });
    if (slot == slots.end()) return unexpected(AliasError::not_registered(std::move(*tok)));
    // Taken out where it stands, not swapped with the last entry: within a
    // tier the newest entry wins, so moving the last entry forward would
    // change where another token points.
    g.begin_change();
    table_.unlink(*slot->entry);
    dropped.splice(dropped.end(), tier->second, slot->entry);
    slots.erase(slot);
    // A source left with no slots is dropped from by_source.
    if (slots.empty()) table_.by_source.erase(known);
    g.end_change();
    // Moving the text out of a node the table no longer holds cannot fail.
    return std::move(dropped.front().entry.path);
  });
}

// Replaces all of the source's entries in every tier with the given ones, which go into
// `precedence`.
Result<std::vector<RejectedAlias>, AliasError> AliasRegistry::replace_source_aliases(
    std::uint32_t precedence, std::string_view source,
    std::span<const std::pair<std::string, std::string>> entries) {
  return replace_aliases(precedence, source, entries, false);
}

// Replaces only the source's entries in `precedence`; its entries in other tiers stay.
Result<std::vector<RejectedAlias>, AliasError> AliasRegistry::replace_source_aliases_in_tier(
    std::uint32_t precedence, std::string_view source,
    std::span<const std::pair<std::string, std::string>> entries) {
  return replace_aliases(precedence, source, entries, true);
}

// Entries whose token or path is invalid are returned as rejects and the rest are applied. A token
// given twice keeps both nodes; the later one is linked last and so wins within the tier.
Result<std::vector<RejectedAlias>, AliasError> AliasRegistry::replace_aliases(
    std::uint32_t precedence, std::string_view source,
    std::span<const std::pair<std::string, std::string>> entries, bool one_tier) {
  std::vector<RejectedAlias> rejects;
  AliasTable::List batch;
  for (const auto& [t, p] : entries) {
    auto tok = make_token(t);
    if (!tok) {
      rejects.push_back(RejectedAlias{t, std::move(tok).error()});
      continue;
    }
    auto q = validate_path(p);
    if (!q) {
      rejects.push_back(RejectedAlias{t, std::move(q).error()});
      continue;
    }
    batch.push_back(AliasTable::Node{AliasEntry{std::move(*tok), std::move(*q), std::string(source)}, precedence});
  }
  std::vector<AliasTable::Slot> slots;
  slots.reserve(batch.size());
  std::map<std::uint32_t, AliasTable::List> spare_tier;
  spare_tier.try_emplace(precedence);
  AliasTable::SourceIndex spare_source;
  if (!batch.empty()) spare_source.try_emplace(std::string(source));
  AliasTable::TokenIndex spare_token = spare_tokens(batch);
  AliasTable::List dropped;

  return write([&](Lock::Guard& g) -> Result<std::vector<RejectedAlias>, AliasError> {
    auto tier = table_.tiers.find(precedence);
    auto known = table_.by_source.find(source);
    // Counts every distinct token of the batch, including ones already in the table, so it may
    // reserve more than is needed.
    table_.reserve_tokens(spare_token.size());
    // In one tier, the source's entries of other tiers stay: they lead its
    // new list of slots, in their order.
    std::vector<AliasTable::Slot> taken;
    if (one_tier && known != table_.by_source.end()) {
      const AliasTable::List* in_tier = tier == table_.tiers.end() ? nullptr : &tier->second;
      const auto& all = known->second;
      // With no such tier yet, in_tier is null and no slot matches it, so all the source's slots
      // are kept.
      const auto in = static_cast<std::size_t>(
          std::count_if(all.begin(), all.end(), [&](const AliasTable::Slot& s) { return s.list == in_tier; }));
      taken.reserve(in);
      slots.reserve(all.size() - in + batch.size());
      for (const auto& s : all) (s.list == in_tier ? taken : slots).push_back(s);
    }
    // A reader sees the old slice or the new one, never half of each.
    g.begin_change();
#ifdef ZELK_TEST_HOOKS
    test_hooks::writer_step(true);
#endif
    if (tier == table_.tiers.end()) tier = table_.tiers.insert(spare_tier.extract(precedence)).position;
    AliasTable::List& target = tier->second;
    // Without one_tier every existing slot of the source is taken, whatever its tier.
    if (known != table_.by_source.end()) table_.take(one_tier ? taken : known->second, dropped);
    // Splicing keeps the batch's iterators valid, now inside `target`.
    for (auto it = batch.begin(); it != batch.end(); ++it) {
      slots.push_back({&target, it});
      table_.link(*it, spare_token);
    }
    if (slots.empty()) {
      if (known != table_.by_source.end()) table_.by_source.erase(known);
    } else {
      if (known == table_.by_source.end()) {
        known = table_.by_source.insert(spare_source.extract(spare_source.begin())).position;
      }
      // The old slot vector ends up in `slots`, which is freed after the lock is released.
      known->second.swap(slots);
    }
    target.splice(target.end(), batch);
    g.end_change();
    return std::move(rejects);
  });
}

// Returns quietly when the lock is poisoned or when the tier or source has no entries.
void AliasRegistry::remove_source_aliases_in_tier(std::uint32_t precedence, std::string_view source) {
  AliasTable::List dropped;
  auto g = mu_.lock();
  if (g.poisoned()) return;
  auto tier = table_.tiers.find(precedence);
  auto known = table_.by_source.find(source);
  if (tier == table_.tiers.end() || known == table_.by_source.end()) return;
  auto& slots = known->second;
  const AliasTable::List* in_tier = &tier->second;
  g.begin_change();
#ifdef ZELK_TEST_HOOKS
  test_hooks::writer_step(true);
#endif
  // The tier's entries to the back, both parts keeping their order; a
  // partition that finds no room works in place, so nothing here fails.
  auto first = std::stable_partition(slots.begin(), slots.end(),
                                     [&](const AliasTable::Slot& s) { return s.list != in_tier; });
  for (auto it = first; it != slots.end(); ++it) {
    table_.unlink(*it->entry);
    dropped.splice(dropped.end(), *it->list, it->entry);
  }
  slots.erase(first, slots.end());
  if (slots.empty()) table_.by_source.erase(known);
  g.end_change();
}

// Each listed source loses its entries in every tier; unknown sources and repeated names are
// skipped.
void AliasRegistry::remove_aliases_from_sources(std::span<const std::string> sources) {
  if (sources.empty()) return;
  AliasTable::List dropped;
  auto g = mu_.lock();
  if (g.poisoned()) return;
  g.begin_change();
  for (const auto& source : sources) {
    auto known = table_.by_source.find(source);
    if (known == table_.by_source.end()) continue;
    table_.take(known->second, dropped);
    table_.by_source.erase(known);
  }
  g.end_change();
}

// by_source is ordered, so the matches for a prefix follow its lower_bound contiguously; an empty
// prefix matches and removes every source. Example: prefix "cfg/" removes "cfg/a" and "cfg/b" and
// stops at the first source not starting with it.
void AliasRegistry::remove_aliases_by_source_prefix(std::span<const std::string> prefixes) {
  if (prefixes.empty()) return;
  AliasTable::List dropped;
  auto g = mu_.lock();
  if (g.poisoned()) return;
  g.begin_change();
  // Sources that start with a prefix sort together, from the prefix itself on.
  for (const auto& prefix : prefixes) {
    auto it = table_.by_source.lower_bound(prefix);
    while (it != table_.by_source.end() && it->first.starts_with(prefix)) {
      table_.take(it->second, dropped);
      it = table_.by_source.erase(it);
    }
  }
  g.end_change();
}

// Swapping with an empty table allocates nothing, and the old contents are freed after the guard
// is destroyed; unlike clear_tiers, this does nothing while the lock is poisoned.
void AliasRegistry::clear() {
  AliasTable dropped;
  auto g = mu_.lock();
  if (g.poisoned()) return;
  dropped.swap(table_);
}

// ---- Readers ---------------------------------------------------------------

std::optional<std::string> AliasRegistry::get(std::string_view token) const {
  // Returns a copy of the winner's path; an invalid token or a poisoned lock gives nullopt.
  auto tok = make_token(token);
  if (!tok) return std::nullopt;
  auto lock = mu_.lock_shared();
  if (poisoned()) return std::nullopt;
  if (auto* e = table_.winner(*tok)) return e->path;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> AliasRegistry::get_with_source(
    std::string_view token) const {
  auto tok = make_token(token);
  if (!tok) return std::nullopt;
  auto lock = mu_.lock_shared();
  if (poisoned()) return std::nullopt;
  if (auto* e = table_.winner(*tok)) return std::make_pair(e->path, e->source);
  return std::nullopt;
}

bool AliasRegistry::contains(std::string_view token) const {
  auto tok = make_token(token);
  if (!tok) return false;
  auto lock = mu_.lock_shared();
  if (poisoned()) return false;
  return table_.winner(*tok) != nullptr;
}

// Counts every entry of every tier, shadowed ones included, not the number of distinct tokens.
std::size_t AliasRegistry::len() const {
  auto lock = mu_.lock_shared();
  if (poisoned()) return 0;
  std::size_t n = 0;
  for (const auto& [tier, list] : table_.tiers) n += list.size();
  return n;
}

// Tokens come out in order of first appearance, walking tiers in ascending order and each list in
// order; each later entry for a token overwrites its path, so the last one met, which is in the
// highest tier, decides it.
std::vector<std::pair<std::string, std::string>> AliasRegistry::get_aliases() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto lock = mu_.lock_shared();
  if (poisoned()) return out;
  std::unordered_map<std::string_view, std::size_t> slot;
  for (const auto& [tier, list] : table_.tiers) {
    for (const auto& [e, t, older, newer] : list) {
      // The keys view tokens inside the table and are valid only while the shared lock is held.
      auto [it, fresh] = slot.try_emplace(e.token, out.size());
      if (fresh) {
        out.emplace_back(e.token, e.path);
      } else {
        out[it->second].second = e.path;
      }
    }
  }
  return out;
}

// Lists every entry, shadowed ones included, in ascending tier order.
std::vector<AliasEntryInfo> AliasRegistry::iter_entries() const {
  std::vector<AliasEntryInfo> out;
  auto lock = mu_.lock_shared();
  if (poisoned()) return out;
  for (const auto& [tier, list] : table_.tiers) {
    for (const auto& [e, t, older, newer] : list) {
      out.push_back(AliasEntryInfo{e.token, e.path, e.source, zelk_config::precedence_from_u32(tier)});
    }
  }
  return out;
}

// ---- Rewriting -------------------------------------------------------------

std::string AliasRegistry::apply_aliases(std::string_view input) const {
  auto lock = mu_.lock_shared();
  if (poisoned()) return std::string(input);
  const AliasEntry* best = nullptr;
  for (auto t = table_.tiers.rbegin(); t != table_.tiers.rend(); ++t) {
    for (const auto& [e, tier, older, newer] : t->second) {
      if (input.starts_with(e.path) && (!best || e.path.size() > best->path.size())) best = &e;
    }
  }
  if (!best) return std::string(input);
  std::string out = best->token;
  out.append(input.substr(best->path.size()));
  return out;
}

Result<std::string, AliasError> AliasRegistry::expand_aliases(std::string_view input,
                                                              bool allow_unexpanded) const {
  if (input.find('<') == std::string_view::npos) return std::string(input);
  if (auto n = detail::leading_token_len(input); n != 0) {
    std::string_view tok = input.substr(0, n);
    auto lock = mu_.lock_shared();
    if (poisoned()) return unexpected(AliasError::lock_poisoned());
    if (auto* e = table_.winner(tok)) {
      std::string out;
      out.reserve(e->path.size() + input.size() - n);
      out += e->path;
      out.append(input.substr(n));
      return out;
    }
    // The error text is built after the shared lock is released.
    lock.unlock();
    if (allow_unexpanded) return std::string(input);
    return unexpected(AliasError::cannot_expand(std::string(input)));
  }
  if (detail::has_embedded_token(input)) {
    return unexpected(AliasError::token_not_first(std::string(input)));
  }
  return std::string(input);
}

// Checks the syntax only; has_registered_alias_prefix also requires an entry.
bool AliasRegistry::has_alias_prefix(std::string_view input) {
  return detail::leading_token_len(input) != 0;
}

bool AliasRegistry::has_registered_alias_prefix(std::string_view input) const {
  auto n = detail::leading_token_len(input);
  if (n == 0) return false;
  auto lock = mu_.lock_shared();
  if (poisoned()) return false;
  return table_.winner(input.substr(0, n)) != nullptr;
}

// ---- Whole-table access ----------------------------------------------------

AliasTiers AliasRegistry::snapshot_tiers() const {
  AliasTiers out;
  auto lock = mu_.lock_shared();
  for (const auto& [tier, list] : table_.tiers) {
    auto& entries = out[tier];
    entries.reserve(list.size());
    for (const auto& n : list) entries.push_back(n.entry);
  }
  return out;
}

// The new table is built fully before the lock, so a throw leaves table_ as it was; the old table
// moves into `copy` and is freed after the lock is released.
void AliasRegistry::restore_tiers(const AliasTiers& tiers) {
  // Built outside the lock.
  AliasTable copy;
  for (const auto& [tier, entries] : tiers) {
    auto& list = copy.tiers[tier];
    for (const auto& e : entries) {
      auto& node = list.emplace_back(AliasTable::Node{e, tier});
      // The slot points at the node just emplaced, so each source's slots follow ascending tiers
      // and then the order of the entries.
      copy.by_source[e.source].push_back(AliasTable::Slot{&list, std::prev(list.end())});
      copy.link_growing(node);
    }
  }
  std::unique_lock lock(mu_.raw());
  table_.swap(copy);
}

void AliasRegistry::clear_tiers() {
  AliasTable dropped;
  std::unique_lock lock(mu_.raw());
  table_.swap(dropped);
}

// Hashes the tier count, each tier's id and entry count, then each entry's token, path and source,
// so the value depends on tier and list order as well as content; like snapshot_tiers it ignores
// poisoning.
std::uint64_t AliasRegistry::fingerprint() const {
  zelk_isolation::SipHasher13 h;
  auto lock = mu_.lock_shared();
  h.write_len(table_.tiers.size());
  for (const auto& [tier, list] : table_.tiers) {
    h.write_u32_le(tier);
    h.write_len(list.size());
    for (const auto& [e, t, older, newer] : list) {
      h.write_str(e.token);
      h.write_str(e.path);
      h.write_str(e.source);
    }
  }
  return h.finish();
}

// Expands a leading token directly. Otherwise the text is parsed as a URL, and only an
// alias-scheme URL whose path starts with a token is expanded, giving the expanded path alone
// without the scheme. `parsed` lives at function scope so the view of its path stays valid.
Result<std::string, AliasError> expand_leading_token(const AliasRegistry& registry, std::string_view url) {
  std::string_view tokened = url;
  zelk_url::Url parsed;
  if (!AliasRegistry::has_alias_prefix(url)) {
    // A text without "<" holds no token at all.
    if (url.find('<') == std::string_view::npos) return std::string(url);
    parsed = zelk_url::Url::parse(url);
    if (parsed.scheme().kind() != zelk_url::Scheme::Alias || !AliasRegistry::has_alias_prefix(parsed.path())) {
      return std::string(url);
    }
    tokened = parsed.path();
  }
  auto expanded = registry.expand_aliases(tokened, false);
  if (expanded) return expanded;
  if (expanded.error().kind == AliasError::Kind::CannotExpand) {
    // The error names just the leading token, not the whole input; other errors, such as a
    // poisoned lock, pass through.
    return unexpected(AliasError::not_registered(std::string(tokened.substr(0, detail::leading_token_len(tokened)))));
  }
  return unexpected(std::move(expanded).error());
}

// ---- Process-wide instance and its holder ----------------------------------

std::shared_ptr<AliasRegistry> global_registry() {
  // Leaked on purpose: runtime threads may still look aliases up while the
  // process runs its static destructors.
  static auto* instance = new std::shared_ptr<AliasRegistry>(std::make_shared<AliasRegistry>());
  // Each call returns a copy of the one heap-held pointer, so every caller shares the same
  // registry.
  return *instance;
}

namespace {

// Exposes a registry as process state: a snapshot copies its tiers into a typed payload, restore
// accepts only such a payload, and clear and fingerprint forward to the matching registry members.
// The shared pointer keeps the registry alive as long as this state.
class AliasRegistryState final : public zelk_isolation::ProcessState {
 public:
  explicit AliasRegistryState(std::shared_ptr<AliasRegistry> registry)
      : registry_(std::move(registry)) {}

  std::string_view state_name() const override { return kAliasStateName; }

  std::unique_ptr<zelk_isolation::StatePayload> snapshot() const override {
    return std::make_unique<zelk_isolation::TypedPayload<AliasTiers>>(registry_->snapshot_tiers());
  }

  zelk::Result<void, zelk_isolation::ProcessStateError> restore(
      const zelk_isolation::StatePayload& payload) override {
    // A payload of any other type yields null and a WrongSnapshotType error naming the alias
    // state.
    auto* tiers = zelk_isolation::payload_as<AliasTiers>(payload);
    if (!tiers) {
      return zelk::unexpected(zelk_isolation::ProcessStateError{
          zelk_isolation::ProcessStateError::Kind::WrongSnapshotType, std::string(kAliasStateName)});
    }
    registry_->restore_tiers(*tiers);
    return {};
  }

  std::uint64_t fingerprint() const override { return registry_->fingerprint(); }
  // Uses clear_tiers, which empties the table even while the lock is poisoned.
  void clear() override { registry_->clear_tiers(); }

 private:
  std::shared_ptr<AliasRegistry> registry_;
};

}  // namespace

// Works for any registry, not just the process-wide one.
std::shared_ptr<zelk_isolation::ProcessState> make_alias_process_state(
    std::shared_ptr<AliasRegistry> registry) {
  return std::make_shared<AliasRegistryState>(std::move(registry));
}

std::shared_ptr<zelk_isolation::ProcessState> alias_process_state() {
  // Created on the first call and never destroyed; every call returns the same state, bound to
  // global_registry.
  static auto* holder =
      new std::shared_ptr<zelk_isolation::ProcessState>(make_alias_process_state(global_registry()));
  return *holder;
}

zelk_isolation::ProcessStateEntry alias_process_state_entry() {
  // Pairs the state name with the factory above.
  return {kAliasStateName, &alias_process_state};
}

}  // namespace zelk_aliases
