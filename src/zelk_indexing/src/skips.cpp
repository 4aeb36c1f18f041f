/*
 * Keeps the skip entries of an indexer: leaf entries keyed by an exact URL, prefix entries keyed
 * by a PrefixKey, each with a reason, a retry count and a retry time from a backoff table scaled
 * by a multiplier. Recording replaces the entry and reports whether one was still active, and
 * queries such as should_skip and probe_check test leaves first and then covering prefixes. Every
 * clear is counted and kept in a bounded journal, so cleared_since can tell whether a clear
 * touching a URL happened after a given count. A process-wide registry holds weak references to
 * shared stores for clear_all and for locking around fork, and a separate set remembers which type
 * names were already warned about.
 */
#include "zelk_indexing/skips.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "zelk_common/fork_held.hpp"
#include "zelk_url/normalize.hpp"

namespace zelk_indexing::skips {

using zelk_url::PrefixKey;
using Kind = SkipReason::Kind;

std::string_view class_label(SkipClass c) noexcept { return c == SkipClass::Terminal ? "terminal" : "transient"; }

// The return after the switch is reached only for a kind value outside the listed enumerators,
// which then reads as NetworkError.
std::string_view SkipReason::name() const noexcept {
  switch (kind) {
    case Kind::PermissionDenied: return "PermissionDenied";
    case Kind::MalformedContent: return "MalformedContent";
    case Kind::UnregisteredType: return "UnregisteredType";
    case Kind::NetworkError: return "NetworkError";
    case Kind::Timeout: return "Timeout";
    case Kind::RaceNotFound: return "RaceNotFound";
    case Kind::Unmarked: return "Unmarked";
  }
  return "NetworkError";
}

// Terminal covers the same three kinds that lifted_by_change accepts; every other kind is
// transient.
SkipClass SkipReason::skip_class() const noexcept {
  switch (kind) {
    case Kind::PermissionDenied:
    case Kind::MalformedContent:
    case Kind::UnregisteredType: return SkipClass::Terminal;
    default: return SkipClass::Transient;
  }
}

// Used by probe_check to answer StatFirst instead of Suppressed, and by drop_if_changed to decide
// which leaves a file change may lift.
bool lifted_by_change(const SkipReason& reason) noexcept {
  switch (reason.kind) {
    case Kind::PermissionDenied:
    case Kind::MalformedContent:
    case Kind::UnregisteredType: return true;
    default: return false;
  }
}

namespace {

// The step clamps at 3, so the last table value repeats: NetworkError at retries 0 gives 10 s, at
// 2 gives 60 s, at 7 gives 120 s; Unmarked at 1 gives 300 s. RaceNotFound is a flat 10 s, and any
// other kind gives 0.
std::uint64_t base_seconds(Kind kind, std::uint32_t retries) {
  static constexpr std::uint64_t network[] = {10, 30, 60, 120};
  static constexpr std::uint64_t unmarked[] = {30, 300, 1800, 3600};
  const std::size_t step = retries < 3 ? retries : 3;
  switch (kind) {
    case Kind::NetworkError:
    case Kind::Timeout: return network[step];
    case Kind::RaceNotFound: return 10;
    case Kind::Unmarked: return unmarked[step];
    default: return 0;
  }
}

// Comparing against the room left before adding keeps now + kNeverExpires from overflowing; near
// the end of the clock the result saturates at Instant::max().
Instant far_ahead(Instant now) {
  const auto room = Instant::max() - now;
  if (room <= std::chrono::duration_cast<Instant::duration>(kNeverExpires)) return Instant::max();
  return now + std::chrono::duration_cast<Instant::duration>(kNeverExpires);
}

}  // namespace

// The three terminal kinds get fixed delays that ignore retries and the multiplier (1 h, 6 h,
// never); the rest use base_seconds times the multiplier, e.g. Timeout at retries 1 with
// multiplier 0.5 gives 15 s.
Instant compute_retry_at_scaled(Instant now, const SkipReason& reason, std::uint32_t retries, double multiplier) {
  switch (reason.kind) {
    case Kind::PermissionDenied: return now + std::chrono::seconds(3600);
    case Kind::MalformedContent: return now + std::chrono::seconds(21600);
    case Kind::UnregisteredType: return far_ahead(now);
    default: break;
  }
  const std::uint64_t base = base_seconds(reason.kind, retries);
  double scaled = static_cast<double>(base) * multiplier;
  // A NaN, infinite or negative product falls back to the unscaled base.
  if (!std::isfinite(scaled) || scaled < 0.0) scaled = static_cast<double>(base);
  // A delay too long for the clock is stored like one that never expires.
  const double ns = std::round(scaled * 1e9);
  // The comparison is done in double before any integer conversion, so the cast below only ever
  // sees a value that fits.
  if (ns >= static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(kNeverExpires).count())) {
    return far_ahead(now);
  }
  return now + std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

// Absent clocks fall back to the steady and system clocks, so later members call both without
// checking.
Skips::Skips(Clocks clocks) : clocks_(std::move(clocks)) {
  if (!clocks_.monotonic) clocks_.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!clocks_.wall) clocks_.wall = [] { return std::chrono::system_clock::now(); };
}

// A first recording starts at retries 0; each later one adds one, saturating at the largest
// uint32. The count grows even when the old entry had already expired, and was_active says whether
// it was still active at now.
SkipEntry Skips::next_entry(const SkipEntry* old, SkipReason reason, Instant now, bool& was_active) const {
  std::uint32_t retries = 0;
  was_active = false;
  if (old) {
    was_active = old->active(now);
    retries = old->retries == std::numeric_limits<std::uint32_t>::max() ? old->retries : old->retries + 1;
  }
  SkipEntry e;
  e.retry_at = compute_retry_at_scaled(now, reason, retries, multiplier_);
  e.reason = std::move(reason);
  e.recorded_at = now;
  e.retries = retries;
  return e;
}

// The file stamp is kept for drop_if_changed; the return value is true when the URL already had an
// active leaf entry.
bool Skips::record_leaf(const std::string& url, SkipReason reason, std::optional<FileStamp> file) {
  const Instant now = clocks_.monotonic();
  auto it = leaves_.find(url);
  bool was_active = false;
  SkipEntry e = next_entry(it == leaves_.end() ? nullptr : &it->second, std::move(reason), now, was_active);
  e.file = std::move(file);
  if (it == leaves_.end()) {
    leaves_.emplace(url, std::move(e));
  } else {
    it->second = std::move(e);
  }
  return was_active;
}

bool Skips::record_prefix(const PrefixKey& key, SkipReason reason) {
  const Instant now = clocks_.monotonic();
  bool was_active = false;
  // get returns null when no prefix entry exists at exactly this key, which next_entry treats as a
  // first recording.
  SkipEntry e = next_entry(prefixes_.get(key), std::move(reason), now, was_active);
  prefixes_.insert(key, std::move(e));
  return was_active;
}

// The early emptiness checks avoid building a string and a PrefixKey on the common path with no
// entries.
bool Skips::should_skip(std::string_view url) const {
  if (leaves_.empty() && prefixes_.empty()) return false;
  const Instant now = clocks_.monotonic();
  if (auto it = leaves_.find(std::string(url)); it != leaves_.end() && it->second.active(now)) return true;
  if (prefixes_.empty()) return false;
  for (const auto& [key, entry] : prefixes_.all_covering_entries(PrefixKey(url))) {
    if (entry.active(now)) return true;
  }
  return false;
}

// A distinct key is checked with should_skip, so its own leaf or covering prefixes suppress the
// probe; only an active leaf whose reason a change lifts yields StatFirst.
ProbeCheck Skips::probe_check(std::string_view key, std::string_view url) const {
  if (leaves_.empty() && prefixes_.empty()) return ProbeCheck::Free;
  if (key != url && should_skip(key)) return ProbeCheck::Suppressed;
  const Instant now = clocks_.monotonic();
  if (!prefixes_.empty()) {
    for (const auto& [k, entry] : prefixes_.all_covering_entries(PrefixKey(url))) {
      if (entry.active(now)) return ProbeCheck::Suppressed;
    }
  }
  auto it = leaves_.find(std::string(url));
  if (it == leaves_.end() || !it->second.active(now)) return ProbeCheck::Free;
  return lifted_by_change(it->second.reason) ? ProbeCheck::StatFirst : ProbeCheck::Suppressed;
}

namespace {
// When an entry was recorded, on the wall clock as it reads now (the epoch
// when that would fall before it).
WallTime recorded_wall(const SkipEntry& e, Instant now, WallTime wall) {
  // Example: an entry recorded 30 s ago on the monotonic clock, with the wall clock at 1000 s past
  // the epoch, gives 970 s; the check keeps the subtraction from going before the epoch.
  const auto since = std::chrono::duration_cast<WallTime::duration>(now - e.recorded_at);
  if (wall - WallTime{} > since) return wall - since;
  return WallTime{};
}
}  // namespace

// Only leaves of change-lifted reasons are considered. Without a current mtime the leaf counts as
// changed and is dropped; with one, a stored stamp is compared whole, otherwise the mtime is
// compared with the recording time on the wall clock. Returns whether it was erased.
bool Skips::drop_if_changed(std::string_view url, const std::optional<FileStamp>& now_file) {
  auto it = leaves_.find(std::string(url));
  if (it == leaves_.end() || !lifted_by_change(it->second.reason)) return false;
  const SkipEntry& e = it->second;
  bool changed = true;
  if (now_file && now_file->mtime) {
    if (e.file) {
      changed = *e.file != *now_file;
    } else {
      changed = *now_file->mtime > recorded_wall(e, clocks_.monotonic(), clocks_.wall());
    }
  }
  if (changed) leaves_.erase(it);
  return changed;
}

// Inactive entries are returned too, and only the prefix entry at exactly the URL's key is
// consulted, not covering ones.
std::optional<SkipReason> Skips::reason_for(std::string_view url) const {
  if (auto it = leaves_.find(std::string(url)); it != leaves_.end()) return it->second.reason;
  if (const SkipEntry* e = prefixes_.get(PrefixKey(url))) return e->reason;
  return std::nullopt;
}

namespace {
// How many clears the journal remembers: held recordings wait for one
// project's turn, not for an unbounded number of clears.
constexpr std::size_t kJournalLength = 1024;
}  // namespace

void Skips::note_clear(Clear::Kind kind, std::string_view text) {
  // clears_ counts every clear ever noted, while the journal holds only the latest kJournalLength
  // of them.
  ++clears_;
  if (journal_.size() == kJournalLength) journal_.pop_front();
  journal_.push_back(Clear{kind, std::string(text)});
}

// since is a clears_ value read earlier; the last clears_ - since journal entries are checked,
// e.g. clears_ 10 and since 7 inspects three. When more clears happened than the journal holds,
// the answer is conservatively true.
bool Skips::cleared_since(std::uint64_t since, bool prefix, std::string_view url) const {
  if (since >= clears_) return false;
  if (clears_ - since > journal_.size()) return true;
  const PrefixKey key(url);
  for (auto it = journal_.end() - static_cast<std::ptrdiff_t>(clears_ - since); it != journal_.end(); ++it) {
    switch (it->kind) {
      case Clear::Kind::All: return true;
      case Clear::Kind::Exact:
        if (prefix ? PrefixKey(it->text) == key : it->text == url) return true;
        break;
      case Clear::Kind::Covering:
        // retry_covering removes prefixes covering the cleared URL, so a prefix recording is hit
        // when its key covers that URL's key, and a leaf only when it is that exact URL.
        if (prefix ? key.covers(PrefixKey(it->text)) : it->text == url) return true;
        break;
      case Clear::Kind::Under: {
        const PrefixKey under(it->text);
        // retry_under removes leaves matching the prefix and prefixes it covers, mirrored here for
        // both recording kinds.
        if (prefix ? under.covers(key) : zelk_url::is_prefix_match(under.view(), url)) return true;
        break;
      }
    }
  }
  return false;
}

bool Skips::retry(std::string_view url) {
  // The clear is journaled before removing, and the result says whether a leaf or an exact-key
  // prefix existed.
  note_clear(Clear::Kind::Exact, url);
  return clear_at(url, PrefixKey(url));
}

bool Skips::clear_at(std::string_view url, const PrefixKey& key) {
  const bool leaf = leaves_.erase(std::string(url)) > 0;
  const bool prefix = prefixes_.remove(key).has_value();
  return leaf || prefix;
}

std::size_t Skips::retry_covering(std::string_view url) {
  std::size_t removed = leaves_.erase(std::string(url));
  std::vector<PrefixKey> covering;
  // Keys are collected first so that removal does not happen while all_covering_entries is being
  // traversed.
  for (const auto& [key, entry] : prefixes_.all_covering_entries(PrefixKey(url))) covering.push_back(key);
  for (const auto& key : covering) removed += prefixes_.remove(key) ? 1 : 0;
  note_clear(Clear::Kind::Covering, url);
  return removed;
}

std::size_t Skips::retry_under(const PrefixKey& key) {
  std::size_t removed = 0;
  // Leaves are matched by text prefix; prefix entries by covers, including the one at key itself.
  for (auto it = leaves_.begin(); it != leaves_.end();) {
    if (zelk_url::is_prefix_match(key.view(), it->first)) {
      it = leaves_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  prefixes_.retain([&](const PrefixKey& k, const SkipEntry&) {
    if (key.covers(k)) {
      ++removed;
      return false;
    }
    return true;
  });
  note_clear(Clear::Kind::Under, key.str());
  return removed;
}

// Only UnregisteredType entries with this exact type name are removed, from leaves and prefixes
// alike; nothing is journaled.
std::size_t Skips::forget_by_type(std::string_view type_name) {
  auto matches = [&](const SkipEntry& e) {
    return e.reason.kind == Kind::UnregisteredType && e.reason.type_name == type_name;
  };
  std::size_t removed = std::erase_if(leaves_, [&](const auto& kv) { return matches(kv.second); });
  prefixes_.retain([&](const PrefixKey&, const SkipEntry& e) {
    if (matches(e)) {
      ++removed;
      return false;
    }
    return true;
  });
  return removed;
}

// A leaf at the URL decides alone: if accept rejects it, an exact-key prefix entry is not tried.
std::optional<PrefixKey> Skips::clearable(std::string_view url,
                                          const std::function<bool(const SkipEntry&)>& accept) const {
  if (leaves_.empty() && prefixes_.empty()) return std::nullopt;
  PrefixKey key(url);
  if (auto it = leaves_.find(std::string(url)); it != leaves_.end()) {
    return accept(it->second) ? std::optional<PrefixKey>(std::move(key)) : std::nullopt;
  }
  if (const SkipEntry* e = prefixes_.get(key)) {
    return accept(*e) ? std::optional<PrefixKey>(std::move(key)) : std::nullopt;
  }
  return std::nullopt;
}

bool Skips::has_leaf_under(const PrefixKey& dir) const {
  for (const auto& [url, entry] : leaves_) {
    // The length check excludes a leaf equal to dir itself, so only entries strictly below count.
    if (url.size() > dir.str().size() && zelk_url::is_prefix_match(dir.view(), url)) return true;
  }
  return false;
}

// The map holds views into listing, which outlives it. A leaf strictly under dir with no listed
// cover is removed; one listed exactly is removed when its listed time is later than its
// recording; one covered only by a listed ancestor is kept.
void Skips::reconcile_listing(const PrefixKey& dir, const std::vector<std::pair<std::string, WallTime>>& listing) {
  std::unordered_map<std::string_view, WallTime> listed;
  for (const auto& [url, time] : listing) listed.emplace(url, time);
  const Instant now = clocks_.monotonic();
  const WallTime wall = clocks_.wall();
  for (auto it = leaves_.begin(); it != leaves_.end();) {
    const std::string& leaf = it->first;
    if (!zelk_url::is_prefix_match(dir.view(), leaf) || leaf.size() <= dir.str().size()) {
      ++it;
      continue;
    }
    // The longest listed URL that covers the leaf: the leaf itself, or one of
    // its ancestors ending right before a "/".
    std::optional<std::pair<std::string_view, WallTime>> cover;
    // For a leaf "/a/b/c" the candidates are "/a/b/c", "/a/b" and "/a"; a slash at position 0 ends
    // the walk.
    for (std::size_t len = leaf.size();;) {
      std::string_view candidate(leaf.data(), len);
      if (auto found = listed.find(candidate); found != listed.end()) {
        cover.emplace(candidate, found->second);
        break;
      }
      auto slash = candidate.rfind('/');
      if (slash == std::string_view::npos || slash == 0) break;
      len = slash;
    }
    bool remove = false;
    if (!cover) {
      remove = true;
    } else if (cover->first.size() == leaf.size()) {
      remove = cover->second > recorded_wall(it->second, now, wall);
    }
    it = remove ? leaves_.erase(it) : std::next(it);
  }
}

// Entries are returned whether or not active: the exact leaf first, then each covering prefix.
std::vector<std::pair<SkipScope, SkipEntry>> Skips::applying(std::string_view url) const {
  std::vector<std::pair<SkipScope, SkipEntry>> out;
  if (auto it = leaves_.find(std::string(url)); it != leaves_.end()) {
    out.emplace_back(SkipScope{SkipScope::Kind::Leaf, it->first}, it->second);
  }
  for (const auto& [key, entry] : prefixes_.all_covering_entries(PrefixKey(url))) {
    out.emplace_back(SkipScope{SkipScope::Kind::Prefix, key.str()}, entry);
  }
  return out;
}

std::vector<std::pair<SkipScope, SkipEntry>> Skips::snapshot() const {
  std::vector<std::pair<SkipScope, SkipEntry>> out;
  // Prefix entries come before leaves in the result, copied by value.
  out.reserve(prefixes_.size() + leaves_.size());
  for (const auto& [key, entry] : prefixes_) out.emplace_back(SkipScope{SkipScope::Kind::Prefix, key.str()}, entry);
  for (const auto& [url, entry] : leaves_) out.emplace_back(SkipScope{SkipScope::Kind::Leaf, url}, entry);
  return out;
}

void Skips::reset() {
  // Journaling All makes every cleared_since after this point true; the multiplier also returns to
  // 1.
  note_clear(Clear::Kind::All, {});
  leaves_.clear();
  prefixes_.clear();
  multiplier_ = 1.0;
}

// The checks run in order: permission, then timeout, then not found, which yields no reason when
// the caller expected it; anything else is NetworkError.
std::optional<SkipReason> classify_storage_error(const zelk_storage::StorageError& error, bool not_found_expected) {
  if (error.is_permission_denied()) return SkipReason::of(Kind::PermissionDenied);
  if (error.is_timeout()) return SkipReason::of(Kind::Timeout);
  if (error.is_not_found()) {
    if (not_found_expected) return std::nullopt;
    return SkipReason::of(Kind::RaceNotFound);
  }
  return SkipReason::of(Kind::NetworkError);
}

namespace registry {
namespace {
struct Stores {
  std::mutex mu;
  // Weak references, so the registry never keeps a store alive; expired ones are pruned on insert
  // and lookup.
  std::vector<std::weak_ptr<SkipStore>> list;
  // The stores whose locks the forking thread holds, kept alive until the
  // fork handlers release them; guarded by `mu`. Its capacity grows with
  // `list`, so the prepare handler never allocates.
  std::vector<SharedSkips> held_for_fork;
};
// Leaked: a forked child or an exiting process may still reach it.
Stores& stores() {
  static Stores* s = new Stores();
  return *s;
}
}  // namespace

SharedSkips new_store(Clocks clocks) {
  auto store = std::make_shared<SkipStore>(std::move(clocks));
  Stores& s = stores();
  std::lock_guard lock(s.mu);
  std::erase_if(s.list, [](const auto& w) { return w.expired(); });
  s.list.push_back(store);
  // Reserving here lets lock_for_fork push every live store without allocating.
  s.held_for_fork.reserve(s.list.size());
  return store;
}

namespace {
// The caller must hold s.mu.
std::vector<SharedSkips> alive_locked(Stores& s) {
  std::erase_if(s.list, [](const auto& w) { return w.expired(); });
  std::vector<SharedSkips> out;
  for (const auto& w : s.list) {
    if (auto p = w.lock()) out.push_back(std::move(p));
  }
  return out;
}
}  // namespace

std::vector<SharedSkips> live_stores() {
  Stores& s = stores();
  std::lock_guard lock(s.mu);
  return alive_locked(s);
}

// The registry lock is released before the stores are locked, each exclusively and one at a time.
void clear_all() {
  // Each wait lasts as long as another holder's in-memory work on the store;
  // in a forked child nobody holds one (the fork handlers held them all).
  for (const auto& store : live_stores()) {
    std::unique_lock lock(store->mu);
    store->skips.reset();
  }
}

// The registry mutex is taken first and kept until unlock_after_fork, then each live store's mutex
// in list order; held_for_fork keeps those stores alive meanwhile.
void lock_for_fork() {
  Stores& s = stores();
  s.mu.lock();
  for (const auto& w : s.list) {
    if (auto store = w.lock()) s.held_for_fork.push_back(std::move(store));
  }
  for (const auto& store : s.held_for_fork) store->mu.lock();
}

void unlock_after_fork(bool in_child) {
  Stores& s = stores();
  // Store locks are released in reverse order of taking, and the registry mutex last.
  for (auto it = s.held_for_fork.rbegin(); it != s.held_for_fork.rend(); ++it) {
    zelk::release_after_fork((*it)->mu, in_child);
  }
  // The last reference of a store dropped meanwhile frees it here; its
  // destructor takes no lock. The vector keeps its capacity.
  s.held_for_fork.clear();
  zelk::release_after_fork(s.mu, in_child);
}
}  // namespace registry

namespace warned_types {
namespace {
struct Warned {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
};
Warned& warned() {
  static Warned* w = new Warned();
  return *w;
}
}  // namespace

// True only the first time a name is seen since it was last forgotten or cleared.
bool record_and_check(std::string_view type_name) {
  Warned& w = warned();
  std::lock_guard lock(w.mu);
  return w.names.emplace(type_name).second;
}

void forget(std::string_view type_name) {
  Warned& w = warned();
  std::lock_guard lock(w.mu);
  if (auto it = w.names.find(type_name); it != w.names.end()) w.names.erase(it);
}

void clear_all() {
  Warned& w = warned();
  std::lock_guard lock(w.mu);
  w.names.clear();
}

// Stays locked until unlock_after_fork releases it in the parent or the child.
void lock_for_fork() { warned().mu.lock(); }

void unlock_after_fork(bool in_child) { zelk::release_after_fork(warned().mu, in_child); }
}  // namespace warned_types

}  // namespace zelk_indexing::skips
