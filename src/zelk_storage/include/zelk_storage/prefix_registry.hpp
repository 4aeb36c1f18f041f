// PrefixRegistry<V>: declarations of a value over scope prefixes, each
// identified by (prefix, precedence, source). A URL takes the value of the
// longest declared prefix that covers it; at that prefix the highest
// precedence wins, and among equal precedences the identity added last.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_common/fork_held.hpp"
#include "zelk_config/precedence.hpp"
#include "zelk_isolation/process_state.hpp"
#include "zelk_isolation/siphash.hpp"
#include "zelk_storage/scope.hpp"
#include "zelk_url/prefix_index.hpp"

namespace zelk_storage::prefix_registry {

using zelk_config::Precedence;

template <class V>
struct BucketEntry {
  ScopeUrl scope;
  V value;
  Precedence precedence;
  std::string source;
  friend bool operator==(const BucketEntry&, const BucketEntry&) = default;
};

// A copy of one declaration, never a reference into the registry.
template <class V>
struct Provenance {
  V value;
  Precedence precedence;
  std::string source;
  ScopeUrl scope;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

// Fingerprint framing of a declared value; overload for other value types.
inline void hash_value(zelk_isolation::SipHasher13& h, bool v) { h.write_u8(v ? 1 : 0); }

// Thread-safe: queries take the read lock, changes the write lock, each only
// for its own work. Implements the process-state holder interface under
// `name`.
template <class V>
class PrefixRegistry final : public zelk_isolation::ProcessState {
 public:
  using Entries = std::vector<BucketEntry<V>>;
  // Invariant: no key maps to an empty list.
  using Index = zelk_url::PrefixIndex<Entries>;

  explicit PrefixRegistry(std::string_view name) : name_(name) {}

  std::string_view name() const noexcept { return name_; }

  // For the fork handlers: the forking thread holds the write lock across
  // fork(), so no fork lands while another thread changes the registry.
  void lock_for_fork() const { mu_.lock(); }
  void unlock_after_fork(bool in_child) const noexcept { zelk::release_after_fork(mu_, in_child); }

  // Adds the declaration, or sets the value of the one with the same
  // identity (which keeps its place in the list) and answers the old value.
  std::optional<V> register_entry(const ScopeUrl& scope, V value, Precedence precedence,
                                  std::string source) {
    return register_entry(zelk_url::PrefixKey(scope.to_string()), scope, std::move(value), precedence,
                          std::move(source));
  }
  // The same, filed under `key` (the key a lookup of the scope's location
  // makes, when that is not the key of its text).
  std::optional<V> register_entry(zelk_url::PrefixKey key, const ScopeUrl& scope, V value,
                                  Precedence precedence, std::string source) {
    std::unique_lock lock(mu_);
    Entries& list = index_.entry(std::move(key));
    for (auto& e : list) {
      if (e.precedence == precedence && e.source == source) {
        std::optional<V> old(std::move(e.value));
        e.value = std::move(value);
        return old;
      }
    }
    list.push_back(BucketEntry<V>{scope, std::move(value), precedence, std::move(source)});
    return std::nullopt;
  }

  // Removes the declarations at `key` matching both filters (an absent filter
  // matches all); the key goes when its list empties. Answers how many went.
  std::size_t unregister(const zelk_url::PrefixKey& key, std::optional<Precedence> precedence,
                         std::optional<std::string_view> source) {
    std::unique_lock lock(mu_);
    Entries* list = index_.get(key);
    if (list == nullptr) return 0;
    auto gone = std::erase_if(*list, [&](const BucketEntry<V>& e) {
      return (!precedence || e.precedence == *precedence) && (!source || e.source == *source);
    });
    if (list->empty()) index_.remove(key);
    return gone;
  }

  std::optional<Provenance<V>> lookup_provenance_key(const zelk_url::PrefixKey& key) const {
    std::shared_lock lock(mu_);
    const BucketEntry<V>* w = winner_locked(key);
    if (w == nullptr) return std::nullopt;
    return Provenance<V>{w->value, w->precedence, w->source, w->scope};
  }

  std::optional<V> lookup_key(const zelk_url::PrefixKey& key) const {
    std::shared_lock lock(mu_);
    const BucketEntry<V>* w = winner_locked(key);
    if (w == nullptr) return std::nullopt;
    return w->value;
  }

  // Every declaration that applies: covering prefixes longest first; within
  // one, highest precedence first and, among equals, the later-added first.
  std::vector<Provenance<V>> lookup_all_provenance(const zelk_url::PrefixKey& key) const {
    std::vector<Provenance<V>> out;
    std::shared_lock lock(mu_);
    for (const auto& [k, list] : index_.all_covering_entries(key)) {
      std::vector<const BucketEntry<V>*> order;
      order.reserve(list.size());
      for (auto it = list.rbegin(); it != list.rend(); ++it) order.push_back(&*it);
      // Reversed list + stable sort: later-added first among equals.
      std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) {
        return zelk_config::to_u32(a->precedence) > zelk_config::to_u32(b->precedence);
      });
      for (auto* e : order) out.push_back(Provenance<V>{e->value, e->precedence, e->source, e->scope});
    }
    return out;
  }

  // The winning declaration of the first declared prefix at or under `key`,
  // in key order, whose winner `pred` accepts. Visits each declared prefix
  // under the key once, so a walk is bounded by the registry's size.
  template <class Pred>
  std::optional<Provenance<V>> first_winner_under(const zelk_url::PrefixKey& key, Pred pred) const {
    std::shared_lock lock(mu_);
    for (const auto& [k, list] : index_.range_under_entries(key)) {
      const BucketEntry<V>* w = best_of(list);
      if (w != nullptr && pred(w->value)) return Provenance<V>{w->value, w->precedence, w->source, w->scope};
    }
    return std::nullopt;
  }

  Index copy_index() const {
    std::shared_lock lock(mu_);
    return index_;
  }
  void replace_index(Index index) {
    std::unique_lock lock(mu_);
    index_ = std::move(index);
  }

  // --- process-state holder ---
  std::string_view state_name() const override { return name_; }
  std::unique_ptr<zelk_isolation::StatePayload> snapshot() const override {
    return std::make_unique<zelk_isolation::TypedPayload<Index>>(copy_index());
  }
  zelk::Result<void, zelk_isolation::ProcessStateError> restore(
      const zelk_isolation::StatePayload& payload) override {
    const Index* index = zelk_isolation::payload_as<Index>(payload);
    if (index == nullptr) {
      return zelk::unexpected(zelk_isolation::ProcessStateError{
          zelk_isolation::ProcessStateError::Kind::WrongSnapshotType, std::string(name_)});
    }
    replace_index(*index);
    return {};
  }
  std::uint64_t fingerprint() const override {
    zelk_isolation::SipHasher13 h;
    std::shared_lock lock(mu_);
    h.write_len(index_.size());
    for (const auto& [key, list] : index_) {
      h.write_str(key.view());
      h.write_len(list.size());
      for (const auto& e : list) {
        const zelk_url::Url& u = e.scope.url();
        h.write_str(u.scheme().name());
        h.write_str("://");
        h.write_str(u.path());
        if (!u.query().empty()) {
          h.write_str("?");
          h.write_str(u.query());
        }
        hash_value(h, e.value);
        h.write_u32_le(zelk_config::to_u32(e.precedence));
        h.write_str(e.source);
      }
    }
    return h.finish();
  }
  void clear() override {
    std::unique_lock lock(mu_);
    index_.clear();
  }

 private:
  const BucketEntry<V>* winner_locked(const zelk_url::PrefixKey& key) const {
    auto covering = index_.all_covering_entries(key);
    auto it = covering.begin();
    if (it == covering.end()) return nullptr;
    return best_of(it->second);
  }

  // One prefix's winner: the highest precedence, then the one added last.
  static const BucketEntry<V>* best_of(const Entries& list) {
    const BucketEntry<V>* best = nullptr;
    for (const auto& e : list) {
      if (best == nullptr ||
          zelk_config::to_u32(e.precedence) >= zelk_config::to_u32(best->precedence)) {
        best = &e;
      }
    }
    return best;
  }

  const std::string_view name_;
  mutable std::shared_mutex mu_;
  Index index_;
};

}  // namespace zelk_storage::prefix_registry
