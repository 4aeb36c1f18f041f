#include "zelk_aliases/registry.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "tokens.hpp"
#include "zelk_isolation/siphash.hpp"
#include "zelk_path/path.hpp"
#include "zelk_url/normalize.hpp"

namespace zelk_aliases {

using zelk::Result;
using zelk::unexpected;

// ---- AliasError ------------------------------------------------------------

AliasError AliasError::invalid_token(std::string token) {
  return {Kind::InvalidToken, std::move(token), {}, {}};
}
AliasError AliasError::empty_path() { return {Kind::EmptyPath, {}, {}, {}}; }
AliasError AliasError::nested_alias(std::string path) {
  return {Kind::NestedAlias, std::move(path), {}, {}};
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

std::string AliasError::message() const {
  switch (kind) {
    case Kind::InvalidToken:
      return "invalid alias token: " + text +
             ". Must be uppercase letters, digits, underscores, starting with a letter";
    case Kind::EmptyPath:
      return "alias path cannot be empty";
    case Kind::NestedAlias:
      return "cannot nest aliases in path: " + text;
    case Kind::Conflict:
      return "cannot change alias " + text + ": already registered as " + existing +
             ", new path: " + new_path + ". Use force=true to overwrite";
    case Kind::NotRegistered:
      return "alias not registered: " + text;
    case Kind::TokenNotFirst:
      return "alias token must be first in URL: " + text;
    case Kind::CannotExpand:
      return "cannot expand alias in: " + text;
    case Kind::LockPoisoned:
      return "alias registry lock poisoned";
  }
  return {};
}

// ---- Token and path forms --------------------------------------------------

Result<std::string, AliasError> AliasRegistry::bare_token(std::string_view token) {
  if (detail::is_bare_name(token)) return std::string(token);
  if (auto n = detail::leading_token_len(token); n != 0 && n == token.size()) {
    return std::string(token.substr(1, n - 2));
  }
  return unexpected(AliasError::invalid_token(std::string(token)));
}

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

void AliasRegistry::normalize_path_into(std::string_view input, std::string& out) {
  // Separators and drive letter: a text that needs neither is used as it is.
  auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  std::string_view t = !input.empty() && plain(input.front()) && plain(input.back())
                           ? input
                           : zelk_path::trim_whitespace(input);
  std::string converted;
  const bool lower_drive = t.size() >= 2 && t[1] == ':' && t[0] >= 'a' && t[0] <= 'z';
  if (lower_drive || t.find('\\') != std::string_view::npos) {
    converted = zelk_path::uppercase_windows_drive(zelk_path::normalize_separators(t));
    t = converted;
  }
  const std::size_t start = out.size();
  if (zelk_url::is_relative_url(t)) {
    out.append(t);
    return;
  }
  // The canonical prefix (no trailing "/"), which keeps one trailing "/" of
  // the input; the text itself when that prefix is empty.
  zelk_url::append_canonical(t, out);
  while (out.size() > start && out.back() == '/') out.pop_back();
  if (out.size() == start) {
    out.append(t);
    return;
  }
  if (t.back() == '/') out.push_back('/');
}

Result<std::string, AliasError> AliasRegistry::validate_path(std::string_view path) {
  std::string_view t = zelk_path::trim_whitespace(path);
  if (t.empty()) return unexpected(AliasError::empty_path());
  // An alias only resolves at the start of a location, so a token inside a
  // target would never expand.
  if (detail::has_embedded_token(t)) return unexpected(AliasError::nested_alias(std::string(path)));
  return normalize_path(t);
}

// ---- Writers ---------------------------------------------------------------
//
// Inputs are validated before the lock is taken. Every locked section runs
// inside a catch-all: an allocation failure there marks the lock poisoned,
// which is how a writer that failed half-way is made observable.

namespace {

using detail::AliasTable;

// Moves the entries of `slots` out of their tier lists into `dropped`, so
// that the caller frees them after releasing the lock.
void take_entries(const std::vector<AliasTable::Slot>& slots, AliasTable::List& dropped) {
  for (const auto& s : slots) dropped.splice(dropped.end(), *s.list, s.entry);
}

}  // namespace

Result<void, AliasError> AliasRegistry::register_alias(std::string_view token,
                                                       std::string_view path,
                                                       std::uint32_t precedence,
                                                       std::string_view source, bool force) {
  auto tok = make_token(token);
  if (!tok) return unexpected(std::move(tok).error());
  auto p = validate_path(path);
  if (!p) return unexpected(std::move(p).error());
  AliasTable::List fresh;
  fresh.push_back(AliasEntry{std::move(*tok), std::move(*p), std::string(source)});
  AliasEntry& entry = fresh.front();

  std::unique_lock lock(mu_);
  if (poisoned()) return unexpected(AliasError::lock_poisoned());
  try {
    auto& list = table_.tiers[precedence];
    auto known = table_.by_source.find(source);
    if (known != table_.by_source.end()) {
      // The source's slots run in list order within a tier, so the first
      // match is the first (token, source) entry of the list.
      for (const auto& slot : known->second) {
        if (slot.list != &list || slot.entry->token != entry.token) continue;
        if (slot.entry->path == entry.path) return {};
        if (!force) {
          return unexpected(
              AliasError::conflict(std::move(entry.token), slot.entry->path, std::move(entry.path)));
        }
        slot.entry->path.swap(entry.path);
        return {};
      }
    } else {
      known = table_.by_source.try_emplace(std::string(source)).first;
    }
    known->second.push_back(AliasTable::Slot{&list, fresh.begin()});
    list.splice(list.end(), fresh);
    return {};
  } catch (...) {
    mark_poisoned();
    return unexpected(AliasError::lock_poisoned());
  }
}

Result<std::string, AliasError> AliasRegistry::unregister(std::string_view token,
                                                          std::uint32_t precedence,
                                                          std::string_view source) {
  auto tok = make_token(token);
  if (!tok) return unexpected(std::move(tok).error());

  AliasTable::List dropped;
  std::unique_lock lock(mu_);
  if (poisoned()) return unexpected(AliasError::lock_poisoned());
  auto tier = table_.tiers.find(precedence);
  auto known = table_.by_source.find(source);
  if (tier == table_.tiers.end() || known == table_.by_source.end()) {
    return unexpected(AliasError::not_registered(std::move(*tok)));
  }
  auto& slots = known->second;
  auto slot = std::find_if(slots.begin(), slots.end(), [&](const AliasTable::Slot& s) {
    return s.list == &tier->second && s.entry->token == *tok;
  });
  if (slot == slots.end()) return unexpected(AliasError::not_registered(std::move(*tok)));
  // Taken out where it stands, not swapped with the last entry: within a
  // tier the newest entry wins, so moving the last entry forward would change
  // where another token points.
  dropped.splice(dropped.end(), tier->second, slot->entry);
  slots.erase(slot);
  if (slots.empty()) table_.by_source.erase(known);
  return std::move(dropped.front().path);
}

Result<std::vector<RejectedAlias>, AliasError> AliasRegistry::replace_source_aliases(
    std::uint32_t precedence, std::string_view source,
    std::span<const std::pair<std::string, std::string>> entries) {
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
    batch.push_back(AliasEntry{std::move(*tok), std::move(*q), std::string(source)});
  }
  std::vector<AliasTable::Slot> slots;
  slots.reserve(batch.size());
  AliasTable::List dropped;

  std::unique_lock lock(mu_);
  if (poisoned()) return unexpected(AliasError::lock_poisoned());
  try {
    // Everything that can throw happens before the first change, so a
    // reader never sees the old slice half replaced.
    auto& target = table_.tiers[precedence];
    auto known = table_.by_source.find(source);
    if (known == table_.by_source.end() && !batch.empty()) {
      known = table_.by_source.try_emplace(std::string(source)).first;
    }
    if (known != table_.by_source.end()) {
      take_entries(known->second, dropped);
      // Splicing keeps the batch's iterators valid, now inside `target`.
      for (auto it = batch.begin(); it != batch.end(); ++it) slots.push_back({&target, it});
      if (slots.empty()) {
        table_.by_source.erase(known);
      } else {
        known->second.swap(slots);
      }
    }
    target.splice(target.end(), batch);
  } catch (...) {
    mark_poisoned();
    return unexpected(AliasError::lock_poisoned());
  }
  return rejects;
}

void AliasRegistry::remove_aliases_from_sources(std::span<const std::string> sources) {
  if (sources.empty()) return;
  AliasTable::List dropped;
  std::unique_lock lock(mu_);
  if (poisoned()) return;
  for (const auto& source : sources) {
    auto known = table_.by_source.find(source);
    if (known == table_.by_source.end()) continue;
    take_entries(known->second, dropped);
    table_.by_source.erase(known);
  }
}

void AliasRegistry::remove_aliases_by_source_prefix(std::span<const std::string> prefixes) {
  if (prefixes.empty()) return;
  AliasTable::List dropped;
  std::unique_lock lock(mu_);
  if (poisoned()) return;
  // Sources that start with a prefix sort together, from the prefix itself on.
  for (const auto& prefix : prefixes) {
    auto it = table_.by_source.lower_bound(prefix);
    while (it != table_.by_source.end() && it->first.starts_with(prefix)) {
      take_entries(it->second, dropped);
      it = table_.by_source.erase(it);
    }
  }
}

void AliasRegistry::clear() {
  AliasTable dropped;
  {
    std::unique_lock lock(mu_);
    if (poisoned()) return;
    dropped.swap(table_);
  }
}

// ---- Readers ---------------------------------------------------------------

namespace {

// The entry a lookup of `tok` chooses: highest tier, newest entry.
const AliasEntry* find_winner(const std::map<std::uint32_t, AliasTable::List>& tiers,
                              std::string_view tok) {
  for (auto t = tiers.rbegin(); t != tiers.rend(); ++t) {
    for (auto e = t->second.rbegin(); e != t->second.rend(); ++e) {
      if (e->token == tok) return &*e;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> AliasRegistry::get(std::string_view token) const {
  auto tok = make_token(token);
  if (!tok) return std::nullopt;
  std::shared_lock lock(mu_);
  if (poisoned()) return std::nullopt;
  if (auto* e = find_winner(table_.tiers, *tok)) return e->path;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> AliasRegistry::get_with_source(
    std::string_view token) const {
  auto tok = make_token(token);
  if (!tok) return std::nullopt;
  std::shared_lock lock(mu_);
  if (poisoned()) return std::nullopt;
  if (auto* e = find_winner(table_.tiers, *tok)) return std::make_pair(e->path, e->source);
  return std::nullopt;
}

bool AliasRegistry::contains(std::string_view token) const {
  auto tok = make_token(token);
  if (!tok) return false;
  std::shared_lock lock(mu_);
  if (poisoned()) return false;
  return find_winner(table_.tiers, *tok) != nullptr;
}

std::size_t AliasRegistry::len() const {
  std::shared_lock lock(mu_);
  if (poisoned()) return 0;
  std::size_t n = 0;
  for (const auto& [tier, list] : table_.tiers) n += list.size();
  return n;
}

std::vector<std::pair<std::string, std::string>> AliasRegistry::get_aliases() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::shared_lock lock(mu_);
  if (poisoned()) return out;
  std::unordered_map<std::string_view, std::size_t> slot;
  for (const auto& [tier, list] : table_.tiers) {
    for (const auto& e : list) {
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

std::vector<AliasEntryInfo> AliasRegistry::iter_entries() const {
  std::vector<AliasEntryInfo> out;
  std::shared_lock lock(mu_);
  if (poisoned()) return out;
  for (const auto& [tier, list] : table_.tiers) {
    for (const auto& e : list) {
      out.push_back(AliasEntryInfo{e.token, e.path, e.source, zelk_config::precedence_from_u32(tier)});
    }
  }
  return out;
}

// ---- Rewriting -------------------------------------------------------------

std::string AliasRegistry::apply_aliases(std::string_view input) const {
  std::shared_lock lock(mu_);
  if (poisoned()) return std::string(input);
  const AliasEntry* best = nullptr;
  for (auto t = table_.tiers.rbegin(); t != table_.tiers.rend(); ++t) {
    for (const auto& e : t->second) {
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
    std::shared_lock lock(mu_);
    if (poisoned()) return unexpected(AliasError::lock_poisoned());
    if (auto* e = find_winner(table_.tiers, tok)) {
      std::string out;
      out.reserve(e->path.size() + input.size() - n);
      out += e->path;
      out.append(input.substr(n));
      return out;
    }
    lock.unlock();
    if (allow_unexpanded) return std::string(input);
    return unexpected(AliasError::cannot_expand(std::string(input)));
  }
  if (detail::has_embedded_token(input)) {
    return unexpected(AliasError::token_not_first(std::string(input)));
  }
  return std::string(input);
}

bool AliasRegistry::has_alias_prefix(std::string_view input) {
  return detail::leading_token_len(input) != 0;
}

bool AliasRegistry::has_registered_alias_prefix(std::string_view input) const {
  auto n = detail::leading_token_len(input);
  if (n == 0) return false;
  std::shared_lock lock(mu_);
  if (poisoned()) return false;
  return find_winner(table_.tiers, input.substr(0, n)) != nullptr;
}

// ---- Whole-table access ----------------------------------------------------

AliasTiers AliasRegistry::snapshot_tiers() const {
  AliasTiers out;
  std::shared_lock lock(mu_);
  for (const auto& [tier, list] : table_.tiers) {
    out[tier].assign(list.begin(), list.end());
  }
  return out;
}

void AliasRegistry::restore_tiers(const AliasTiers& tiers) {
  // Built outside the lock.
  AliasTable copy;
  for (const auto& [tier, entries] : tiers) {
    auto& list = copy.tiers[tier];
    for (const auto& e : entries) {
      list.push_back(e);
      copy.by_source[e.source].push_back(AliasTable::Slot{&list, std::prev(list.end())});
    }
  }
  std::unique_lock lock(mu_);
  table_.swap(copy);
}

void AliasRegistry::clear_tiers() {
  AliasTable dropped;
  std::unique_lock lock(mu_);
  table_.swap(dropped);
}

std::uint64_t AliasRegistry::fingerprint() const {
  zelk_isolation::SipHasher13 h;
  std::shared_lock lock(mu_);
  h.write_len(table_.tiers.size());
  for (const auto& [tier, list] : table_.tiers) {
    h.write_u32_le(tier);
    h.write_len(list.size());
    for (const auto& e : list) {
      h.write_str(e.token);
      h.write_str(e.path);
      h.write_str(e.source);
    }
  }
  return h.finish();
}

// ---- Process-wide instance and its holder ----------------------------------

std::shared_ptr<AliasRegistry> global_registry() {
  // Leaked on purpose: runtime threads may still look aliases up while the
  // process runs its static destructors.
  static auto* instance = new std::shared_ptr<AliasRegistry>(std::make_shared<AliasRegistry>());
  return *instance;
}

namespace {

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
    auto* tiers = zelk_isolation::payload_as<AliasTiers>(payload);
    if (!tiers) {
      return zelk::unexpected(zelk_isolation::ProcessStateError{
          zelk_isolation::ProcessStateError::Kind::WrongSnapshotType, std::string(kAliasStateName)});
    }
    registry_->restore_tiers(*tiers);
    return {};
  }

  std::uint64_t fingerprint() const override { return registry_->fingerprint(); }
  void clear() override { registry_->clear_tiers(); }

 private:
  std::shared_ptr<AliasRegistry> registry_;
};

}  // namespace

std::shared_ptr<zelk_isolation::ProcessState> make_alias_process_state(
    std::shared_ptr<AliasRegistry> registry) {
  return std::make_shared<AliasRegistryState>(std::move(registry));
}

std::shared_ptr<zelk_isolation::ProcessState> alias_process_state() {
  static auto* holder =
      new std::shared_ptr<zelk_isolation::ProcessState>(make_alias_process_state(global_registry()));
  return *holder;
}

zelk_isolation::ProcessStateEntry alias_process_state_entry() {
  return {kAliasStateName, &alias_process_state};
}

}  // namespace zelk_aliases
