#include "zelk_aliases/registry.hpp"

#include <algorithm>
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

Result<void, AliasError> AliasRegistry::register_alias(std::string_view token,
                                                       std::string_view path,
                                                       std::uint32_t precedence,
                                                       std::string_view source, bool force) {
  auto tok = make_token(token);
  if (!tok) return unexpected(std::move(tok).error());
  auto p = validate_path(path);
  if (!p) return unexpected(std::move(p).error());

  std::unique_lock lock(mu_);
  if (poisoned()) return unexpected(AliasError::lock_poisoned());
  try {
    auto& list = tiers_[precedence];
    for (auto& e : list) {
      if (e.token != *tok || e.source != source) continue;
      if (e.path == *p) return {};
      if (!force) return unexpected(AliasError::conflict(std::move(*tok), e.path, std::move(*p)));
      e.path = std::move(*p);
      return {};
    }
    list.push_back(AliasEntry{std::move(*tok), std::move(*p), std::string(source)});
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

  std::unique_lock lock(mu_);
  if (poisoned()) return unexpected(AliasError::lock_poisoned());
  auto tier = tiers_.find(precedence);
  if (tier == tiers_.end()) return unexpected(AliasError::not_registered(std::move(*tok)));
  auto& list = tier->second;
  auto it = std::find_if(list.begin(), list.end(), [&](const AliasEntry& e) {
    return e.token == *tok && e.source == source;
  });
  if (it == list.end()) return unexpected(AliasError::not_registered(std::move(*tok)));
  // Erase, not swap-remove: within a tier the newest entry wins, so moving
  // the last entry forward would change where another token points.
  std::string removed = std::move(it->path);
  list.erase(it);
  return removed;
}

Result<std::vector<RejectedAlias>, AliasError> AliasRegistry::replace_source_aliases(
    std::uint32_t precedence, std::string_view source,
    std::span<const std::pair<std::string, std::string>> entries) {
  std::vector<RejectedAlias> rejects;
  std::vector<AliasEntry> batch;
  batch.reserve(entries.size());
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

  std::unique_lock lock(mu_);
  if (poisoned()) return unexpected(AliasError::lock_poisoned());
  try {
    // Everything that can throw happens before the first change, so a
    // reader never sees the old slice half replaced.
    auto& target = tiers_[precedence];
    target.reserve(target.size() + batch.size());
    for (auto& [tier, list] : tiers_) {
      std::erase_if(list, [&](const AliasEntry& e) { return e.source == source; });
    }
    for (auto& e : batch) target.push_back(std::move(e));
  } catch (...) {
    mark_poisoned();
    return unexpected(AliasError::lock_poisoned());
  }
  return rejects;
}

void AliasRegistry::remove_aliases_from_sources(std::span<const std::string> sources) {
  if (sources.empty()) return;
  std::unique_lock lock(mu_);
  if (poisoned()) return;
  for (auto& [tier, list] : tiers_) {
    std::erase_if(list, [&](const AliasEntry& e) {
      return std::find(sources.begin(), sources.end(), e.source) != sources.end();
    });
  }
}

void AliasRegistry::remove_aliases_by_source_prefix(std::span<const std::string> prefixes) {
  if (prefixes.empty()) return;
  std::unique_lock lock(mu_);
  if (poisoned()) return;
  for (auto& [tier, list] : tiers_) {
    std::erase_if(list, [&](const AliasEntry& e) {
      return std::any_of(prefixes.begin(), prefixes.end(),
                         [&](const std::string& p) { return e.source.starts_with(p); });
    });
  }
}

void AliasRegistry::clear() {
  AliasTiers dropped;
  {
    std::unique_lock lock(mu_);
    if (poisoned()) return;
    dropped.swap(tiers_);
  }
}

// ---- Readers ---------------------------------------------------------------

namespace {

// The entry a lookup of `tok` chooses: highest tier, newest entry.
const AliasEntry* find_winner(const AliasTiers& tiers, std::string_view tok) {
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
  if (auto* e = find_winner(tiers_, *tok)) return e->path;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> AliasRegistry::get_with_source(
    std::string_view token) const {
  auto tok = make_token(token);
  if (!tok) return std::nullopt;
  std::shared_lock lock(mu_);
  if (poisoned()) return std::nullopt;
  if (auto* e = find_winner(tiers_, *tok)) return std::make_pair(e->path, e->source);
  return std::nullopt;
}

bool AliasRegistry::contains(std::string_view token) const {
  auto tok = make_token(token);
  if (!tok) return false;
  std::shared_lock lock(mu_);
  if (poisoned()) return false;
  return find_winner(tiers_, *tok) != nullptr;
}

std::size_t AliasRegistry::len() const {
  std::shared_lock lock(mu_);
  if (poisoned()) return 0;
  std::size_t n = 0;
  for (const auto& [tier, list] : tiers_) n += list.size();
  return n;
}

std::vector<std::pair<std::string, std::string>> AliasRegistry::get_aliases() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::shared_lock lock(mu_);
  if (poisoned()) return out;
  std::unordered_map<std::string_view, std::size_t> slot;
  for (const auto& [tier, list] : tiers_) {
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
  for (const auto& [tier, list] : tiers_) {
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
  for (auto t = tiers_.rbegin(); t != tiers_.rend(); ++t) {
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
    if (auto* e = find_winner(tiers_, tok)) {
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
  return find_winner(tiers_, input.substr(0, n)) != nullptr;
}

// ---- Whole-table access ----------------------------------------------------

AliasTiers AliasRegistry::snapshot_tiers() const {
  std::shared_lock lock(mu_);
  return tiers_;
}

void AliasRegistry::restore_tiers(const AliasTiers& tiers) {
  AliasTiers copy = tiers;  // copied outside the lock
  std::unique_lock lock(mu_);
  tiers_.swap(copy);
}

void AliasRegistry::clear_tiers() {
  AliasTiers dropped;
  std::unique_lock lock(mu_);
  tiers_.swap(dropped);
}

std::uint64_t AliasRegistry::fingerprint() const {
  zelk_isolation::SipHasher13 h;
  std::shared_lock lock(mu_);
  h.write_len(tiers_.size());
  for (const auto& [tier, list] : tiers_) {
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
