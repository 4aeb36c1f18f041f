/*
 * Holds the configuration files a process knows, keyed by canonical URL, and publishes each one's
 * aliases and marker. Files come in by declaration from the host (declare) or by observation and
 * reads on behalf of numbered sources (observe, observe_read), and go out through the gone calls.
 * Each file is stored as compact JSON text with an optional cached document. A read that would
 * take away something already published has to settle first: it is applied only when the same
 * reader sees the same content again after the settle interval. mu_ guards entries and settling
 * state, and a process-wide list of live sets lets a withdrawal in one set be followed by
 * republication in the others.
 */
#include "zelk_indexing/config_set.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "zelk_common/fork_held.hpp"
#include "zelk_indexing/test_hooks.hpp"
#include "zelk_isolation/siphash.hpp"
#include "zelk_log/log.hpp"
#include "zelk_path/path.hpp"
#include "zelk_storage/local_location.hpp"
#include "zelk_url/normalize.hpp"
#include "zelk_url/url.hpp"

namespace zelk_indexing::config_set {
namespace {

using zelk_log::Field;
using zelk_log::Level;

// The smallest watcher index, which rows() puts in each row; none when nobody watches.
std::optional<std::uint64_t> least(const std::set<std::uint64_t>& watchers) {
  if (watchers.empty()) return std::nullopt;
  return *watchers.begin();
}

// The new content of an observed document, serialised before any lock is
// taken: an object's compact text, "{}" for null (which may yet keep the
// content of a file that has one), none otherwise.
std::optional<std::string> observed_content(std::string_view url, const Document& document) {
  if (document.is_null()) return std::string("{}");
  if (!document.is_object()) {
    ZELK_EVENT(config_ingest::kTarget, Level::Warn, "config file is not a mapping; ignoring",
               Field{"url", std::string(url)});
    return std::nullopt;
  }
  // A document whose `aliases` is not a mapping is refused here, and publishable logs why.
  if (!config_ingest::publishable(url, document)) return std::nullopt;
  return config_ingest::to_json_text(document);
}

// Every set alive in the process: each one publishes under its files' URLs
// into registries that others may share, so a withdrawal by one lets the
// others publish again what they still hold. Leaked, like the global set.
struct LiveSets {
  std::mutex mu;
  std::vector<ConfigSet*> sets;
};
LiveSets& live_sets() {
  // Allocated once and never freed, so a set destroyed late still finds the list.
  static auto* sets = new LiveSets();
  return *sets;
}

// The order in which sets take in content, over every set of the process.
std::uint64_t next_seen() {
  static std::atomic<std::uint64_t> clock{0};
  // The first call returns 1 and values only grow, so comparing two seen values tells which
  // take-in came later, across sets.
  return clock.fetch_add(1) + 1;
}

}  // namespace

std::chrono::nanoseconds settle_interval() {
#ifdef ZELK_TEST_HOOKS
  if (auto set = test_hooks::config_settle()) return *set;
#endif
  return kSettleInterval;
}

// Uses the cached document when there is one and otherwise reads back the stored text. No content,
// or text that no longer reads back, publishes nothing. With aliases false only the marker is
// published.
void publish(zelk_aliases::AliasRegistry& registry, std::string_view url, const ConfigFile& file, bool aliases) {
  if (!file.content) return;
  if (file.document) {
    config_ingest::publish(url, file.tier, *file.document, registry, aliases);
    return;
  }
  auto document = config_ingest::from_json_text(*file.content);
  if (!document) return;
  config_ingest::publish(url, file.tier, *document, registry, aliases);
}

ConfigSet::ConfigSet(std::shared_ptr<zelk_aliases::AliasRegistry> aliases, Clock now)
    : aliases_(std::move(aliases)), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {
  LiveSets& live = live_sets();
  std::lock_guard lock(live.mu);
  live.sets.push_back(this);
}

ConfigSet::~ConfigSet() {
  LiveSets& live = live_sets();
  std::lock_guard lock(live.mu);
  std::erase(live.sets, this);
}

// Called on this set after another set withdrew entries. For each withdrawn URL that this set
// still holds with content and a publication: when it shares the same registry and tier, it
// republishes everything only if its copy came in later (for example, withdrawn seen 7 and this
// copy seen 9); otherwise it republishes only the marker.
void ConfigSet::restore_after(const std::vector<Withdrawal>& withdrawn, const zelk_aliases::AliasRegistry* registry) {
  std::unique_lock lock(mu_);
  for (const auto& w : withdrawn) {
    auto it = entries_.find(w.url);
    if (it == entries_.end() || !it->second.content || !it->second.published_tier) continue;
    const ConfigFile& file = it->second;
    if (aliases_.get() == registry && *file.published_tier == w.tier) {
      // The same entries: this set's copy was in force only if it is the
      // newer one; an older copy never comes back.
      if (file.seen > w.seen) config_set::publish(*aliases_, w.url, file);
    } else {
      // Its aliases were not touched; the marker is shared.
      config_set::publish(*aliases_, w.url, file, false);
    }
  }
}

void ConfigSet::restore_in_others(const std::vector<Withdrawal>& withdrawn) {
  if (withdrawn.empty()) return;
  // Lock order: the list of sets, then one set at a time; this set's lock is
  // released, so two sets withdrawing at once never wait on each other.
  LiveSets& live = live_sets();
  std::lock_guard sets(live.mu);
  for (ConfigSet* other : live.sets) {
    // Each other set takes its own mu_ inside restore_after while the list lock is held.
    if (other != this) other->restore_after(withdrawn, aliases_.get());
  }
}

void ConfigSet::lock_all_for_fork() {
  // The list first, as restore_in_others takes it: while it is held no set
  // is made or destroyed, so every set seen here stays until the release.
  LiveSets& live = live_sets();
  live.mu.lock();
  // The sets' mutexes, then their notices, in list order; unlock_all_after_fork releases them in
  // reverse.
  for (ConfigSet* set : live.sets) set->mu_.lock();
  for (ConfigSet* set : live.sets) set->notices_.lock_for_fork();
}

// Releases run in the reverse of lock_all_for_fork's order, passing in_child on to each release.
void ConfigSet::unlock_all_after_fork(bool in_child) {
  LiveSets& live = live_sets();
  for (auto it = live.sets.rbegin(); it != live.sets.rend(); ++it) (*it)->notices_.unlock_after_fork(in_child);
  for (auto it = live.sets.rbegin(); it != live.sets.rend(); ++it) zelk::release_after_fork((*it)->mu_, in_child);
  zelk::release_after_fork(live.mu, in_child);
}

std::shared_ptr<ConfigSet> ConfigSet::global() {
  // Leaked on purpose, like the registries it publishes into: runtime threads
  // may still use it while the process runs its static destructors.
  static auto* instance =
      new std::shared_ptr<ConfigSet>(std::make_shared<ConfigSet>(zelk_aliases::global_registry()));
  return *instance;
}

std::string ConfigSet::canonical(std::string_view path) {
  // Whitespace is trimmed and the text is parsed as a URL before it is canonicalised.
  return canonical(zelk_url::Url::parse(zelk_path::trim_whitespace(path)));
}

std::string ConfigSet::canonical(const zelk_url::Url& url) {
  // Two files written alike in two directories are two files.
  if (url.is_cwd_relative()) {
    // A cwd-relative URL is pinned and, when pinning gives it an anchor, keyed by the local
    // location it names; every other URL is keyed by its rendered text.
    const zelk_url::Url at = zelk_storage::pinned(url);
    if (!at.anchor().empty()) return zelk_storage::local_location(at);
  }
  return url.to_str();
}

zelk::Result<std::string, zelk_aliases::AliasError> ConfigSet::locate(std::string_view path) const {
  // A leading alias token is expanded through this set's registry; an expansion error is returned,
  // not thrown.
  auto expanded = zelk_aliases::expand_leading_token(*aliases_, path);
  if (!expanded) return zelk::unexpected(std::move(expanded).error());
  return canonical(*expanded);
}

std::string ConfigSet::located_or_canonical(std::string_view path) const {
  auto url = locate(path);
  // When expansion fails, the text is canonicalised as written.
  return url ? std::move(*url) : canonical(path);
}

// Callers hold mu_. On a tier move the aliases at the old tier are removed first, and a Withdrawal
// carrying the seen value from before this take-in is noted, so other sets can restore. For
// example, published at 2 and now at tier 3: remove at 2, publish at 3.
void ConfigSet::publish_entry(std::string_view url, ConfigFile& file, std::uint64_t seen_before,
                              std::vector<Withdrawal>& moved) {
  if (!file.content) return;
  if (file.published_tier && *file.published_tier != file.tier) {
    aliases_->remove_source_aliases_in_tier(*file.published_tier, url);
    moved.push_back(Withdrawal{std::string(url), *file.published_tier, seen_before});
  }
  config_set::publish(*aliases_, url, file);
  file.published_tier = file.tier;
}

// Takes the host's text for a file at a tier and returns the URL it is keyed under. Parsing and
// serialising run before the lock. Changed content is stored, published and followed by advance().
// Unchanged content is republished, with advance() only when the tier moved. Unusable text leaves
// the stored content as it was.
std::string ConfigSet::declare(std::string_view path, std::uint32_t tier, std::string_view content) {
  std::string url = located_or_canonical(path);
  std::optional<std::string> fresh;
  auto document = config_ingest::parse_handed_over(url, content);
  if (document && config_ingest::publishable(url, *document)) {
    // Null, from an empty text, is stored as {}.
    fresh = document->is_null() ? std::string("{}") : config_ingest::to_json_text(*document);
  }
  const bool keeps = fresh && config_ingest::leaves_unread(url, *document);

  std::vector<Withdrawal> moved;
  std::unique_lock lock(mu_);
  auto [it, inserted] = entries_.try_emplace(url);
  ConfigFile& file = it->second;
  if (keeps) {
    // Rare, so done under the lock: what the document cannot say is taken
    // from what the file published.
    auto before = stored_document(file);
    if (config_ingest::keep_published(url, *document, before.get())) {
      fresh = config_ingest::to_json_text(*document);
    } else {
      fresh.reset();
    }
  }
  // A new entry takes the tier first, so a first declaration never counts as a tier change.
  if (inserted) {
    file.tier = tier;
    file.declared = true;
  }
  const bool tier_changed = file.tier != tier;
  // Only an entry declared before is warned about; an entry that was only observed takes the
  // host's tier quietly.
  if (file.declared && tier_changed) {
    ZELK_EVENT(config_ingest::kTarget, Level::Warn,
               "config file loaded again at a different tier; the latest load wins",
               Field{"url", url}, Field{"from", std::uint64_t{file.tier}},
               Field{"to", std::uint64_t{tier}});
  }
  file.stamp = next_stamp();
  file.tier = tier;
  file.declared = true;
  // The host took the file in now, whatever its content.
  const std::uint64_t seen_before = std::exchange(file.seen, next_seen());

  // The document in hand is what the stored text reads back as, so it is
  // kept and published rather than read back.
  if (fresh && fresh != file.content) {
    file.content = std::move(fresh);
    file.document = std::make_shared<const Document>(std::move(*document));
    // Declared content ends any settling of the same URL.
    forget_settling(url);
    publish_entry(url, file, seen_before, moved);
    advance();
  } else if (tier_changed && file.content) {
    publish_entry(url, file, seen_before, moved);
    advance();
  } else if (fresh) {
    publish_entry(url, file, seen_before, moved);
  }
  lock.unlock();
  // Other sets are restored only after mu_ is released, as restore_in_others requires.
  restore_in_others(moved);
  return url;
}

void ConfigSet::observe(std::string_view url, const Document& document,
                        std::optional<std::uint64_t> watcher) {
  // Observations never settle: a change is applied as soon as it is usable.
  take_in(url, document, watcher, false);
}

Taken ConfigSet::observe_read(std::string_view url, const Document& document, std::optional<std::uint64_t> reader) {
  // Reads settle: a change that withdraws something published may be held as Settling.
  return take_in(url, document, reader, true);
}

// Parses the stored text and caches the result on first use; returns null when there is no content
// or the text does not read back.
std::shared_ptr<const Document> ConfigSet::stored_document(ConfigFile& file) {
  if (!file.content) return nullptr;
  if (!file.document) {
    auto parsed = config_ingest::from_json_text(*file.content);
    if (!parsed) return nullptr;
    file.document = std::make_shared<const Document>(std::move(*parsed));
  }
  return file.document;
}

// Returns Unusable, Applied or Settling. Serialising runs before the lock, and merging with the
// earlier document runs under it. Unchanged content only adds the watcher and refreshes the stamp.
// Changed content is stored, published and followed by advance(), unless a settling read finds
// that it does more than add.
Taken ConfigSet::take_in(std::string_view url, const Document& document, std::optional<std::uint64_t> watcher,
                         bool settles) {
  std::optional<std::string> fresh = observed_content(url, document);
  const bool keeps = fresh && config_ingest::leaves_unread(url, document);

  std::vector<Withdrawal> moved;
  std::unique_lock lock(mu_);
  auto it = entries_.find(url);
  std::shared_ptr<const Document> before;
  if (it != entries_.end()) before = stored_document(it->second);
  // The document as it is taken in, when it keeps something of the one
  // before (rare, so done under the lock).
  std::optional<Document> kept;
  if (keeps) {
    kept.emplace(document);
    if (config_ingest::keep_published(url, *kept, before.get())) {
      fresh = config_ingest::to_json_text(*kept);
    } else {
      fresh.reset();
    }
  }
  if (!fresh) {
    // An unknown URL with unusable content is not entered, and without a watcher nothing is
    // recorded.
    if (it == entries_.end() || !watcher) return Taken::Unusable;
    ConfigFile& file = it->second;
    const auto least_before = least(file.watchers);
    file.stamp = next_stamp();
    // The watcher and stamp are still recorded, so a later gone notice from this watcher finds the
    // entry.
    file.watchers.insert(*watcher);
    // advance() runs only when the least watcher, which rows report, changed on a row that has
    // content.
    if (file.content && least(file.watchers) != least_before) advance();
    return Taken::Unusable;
  }
  if (it == entries_.end()) it = entries_.try_emplace(std::string(url)).first;
  ConfigFile& file = it->second;
  const auto least_before = least(file.watchers);
  file.stamp = next_stamp();
  if (watcher) file.watchers.insert(*watcher);
  if (file.content == fresh) {
    forget_settling(url);
    if (least(file.watchers) != least_before) advance();
    return Taken::Applied;
  }
  static const Document kEmpty = Document::object();
  // A null document is taken as an empty mapping, matching the stored "{}".
  const Document& taken = kept ? *kept : document.is_null() ? kEmpty : document;
  // With no earlier document the change applies at once. For example, a read that drops alias b
  // from {a, b} waits to settle, while one that adds c goes straight through.
  if (settles && before &&
      !config_ingest::only_adds(config_ingest::published_by(url, *before), config_ingest::published_by(url, taken)) &&
      !settled(url, fresh, watcher)) {
    if (least(file.watchers) != least_before) advance();
    return Taken::Settling;
  }
  forget_settling(url);
  file.content = std::move(fresh);
  // kept already holds the merged document; otherwise the taken one is copied.
  file.document = kept ? std::make_shared<const Document>(std::move(*kept)) : std::make_shared<const Document>(taken);
  const std::uint64_t seen_before = std::exchange(file.seen, next_seen());
  publish_entry(url, file, seen_before, moved);
  advance();
  lock.unlock();
  restore_in_others(moved);
  return Taken::Applied;
}

// Records that reader saw content and tells whether the change may now be applied. The first
// sighting starts the reader's clock and returns false. The same content seen again by that reader
// at least interval later returns true and clears the record. A different content clears every
// reader's clock. For example, with an interval of 2s and a first sighting at t=10, a read at t=11
// returns false and asks for a wait again, and one at t=12 returns true.
bool ConfigSet::settled(std::string_view url, const std::optional<std::string>& content,
                        std::optional<std::uint64_t> reader) {
  const auto interval = settle_interval();
  // A zero or negative interval applies every change at once.
  if (interval <= std::chrono::nanoseconds(0)) {
    forget_settling(url);
    return true;
  }
  // A read on no source's behalf (a registration) adds, nothing more.
  if (!reader) return false;
  const auto now = now_();
  auto it = settling_.find(url);
  if (it == settling_.end()) {
    it = settling_.try_emplace(std::string(url)).first;
    // settling_count_ mirrors the map's size so that settle_wait can check it without the lock.
    settling_count_.store(settling_.size());
  }
  Settling& s = it->second;
  if (s.content != content) {
    s.content = content;
    s.readers.clear();
  }
  auto [seen, first] = s.readers.try_emplace(*reader, Sighting{now});
  if (first) return false;
  if (now - seen->second.first >= interval) {
    forget_settling(url);
    return true;
  }
  // Read again before its time: its confirmation is asked for once more.
  seen->second.handed = false;
  seen->second.answered = false;
  return false;
}

void ConfigSet::forget_settling(std::string_view url) {
  if (settling_.empty()) return;
  if (auto it = settling_.find(url); it != settling_.end()) {
    settling_.erase(it);
    settling_count_.store(settling_.size());
  }
}

// Tells how long reader should wait before reading again so that its pending sightings settle, or
// none. The count is checked without the lock first. A sighting whose handed-out wait is over is
// marked answered and left out. Every sighting due by the earliest time is marked handed, so one
// wait covers them. For example, sightings at 0s and 1s with an interval of 2s at now=0.5s return
// 1.5s, and only the first is handed.
std::optional<std::chrono::nanoseconds> ConfigSet::settle_wait(std::uint64_t reader) {
  if (settling_count_.load() == 0) return std::nullopt;
  const auto interval = settle_interval();
  std::unique_lock lock(mu_);
  const auto now = now_();
  std::optional<std::chrono::steady_clock::time_point> due;
  for (auto& [url, s] : settling_) {
    auto seen = s.readers.find(reader);
    if (seen == s.readers.end() || seen->second.answered) continue;
    Sighting& sighting = seen->second;
    const auto at = sighting.first + interval;
    // Its wait was handed out and is over: the cycle after it ran, and read
    // the file or could not.
    if (sighting.handed && now >= at) {
      sighting.answered = true;
      continue;
    }
    if (!due || at < *due) due = at;
  }
  if (!due) return std::nullopt;
  for (auto& [url, s] : settling_) {
    auto seen = s.readers.find(reader);
    if (seen != s.readers.end() && !seen->second.answered && seen->second.first + interval <= *due) {
      seen->second.handed = true;
    }
  }
  // Clamped to zero when the due time has already passed.
  return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(*due - now), std::chrono::nanoseconds(0));
}

std::size_t ConfigSet::settling() const {
  std::shared_lock lock(mu_);
  return settling_.size();
}

// Never settles; when by is given, that watcher gets no notice.
void ConfigSet::gone(std::span<const std::string> urls, std::uint64_t since, std::optional<std::uint64_t> by) {
  gone_where(urls, since, by, false, false);
}

// A read that found the URLs gone; an entry with content is withdrawn only after settling.
void ConfigSet::gone_read(std::span<const std::string> urls, std::uint64_t since, std::uint64_t reader) {
  gone_where(urls, since, reader, false, true);
}

// Acts only where watcher already watches the URL.
void ConfigSet::gone_from(const std::string& url, std::uint64_t since, std::uint64_t watcher) {
  gone_where(std::span<const std::string>(&url, 1), since, watcher, true, true);
}

// An entry stamped after since is skipped, since a later take-in came after the notice. Other
// watchers get notices, and other sets restore, only after mu_ is released. A declared entry
// stays, emptied of content and watchers; an undeclared one is erased.
void ConfigSet::gone_where(std::span<const std::string> urls, std::uint64_t since, std::optional<std::uint64_t> by,
                           bool watched_by_only, bool settles) {
  std::vector<std::pair<std::uint64_t, std::string>> notices;
  std::vector<Withdrawal> withdrawn;
  std::unique_lock lock(mu_);
  bool withdrew = false;
  for (const auto& url : urls) {
    auto it = entries_.find(url);
    if (it == entries_.end() || it->second.stamp > since) continue;
    ConfigFile& file = it->second;
    // by always holds a value here, as gone_from is the only caller that sets watched_by_only.
    if (watched_by_only && !file.watchers.contains(*by)) continue;
    // The content is passed as none, so the settle record is of the file being gone.
    if (settles && file.content && !settled(url, std::nullopt, by)) continue;
    forget_settling(url);
    for (std::uint64_t w : file.watchers) {
      // With by none, every watcher is told.
      if (w != by) notices.emplace_back(w, url);
    }
    if (file.content) {
      file.content.reset();
      file.document.reset();
      // Only this set's own publication: another set's of the same file, at
      // another tier, stays; the shared marker is put back by its holders.
      if (file.published_tier) {
        aliases_->remove_source_aliases_in_tier(*file.published_tier, url);
        config_ingest::unregister_scope_marker(url);
        withdrawn.push_back(Withdrawal{url, *file.published_tier, file.seen});
        file.published_tier.reset();
      }
      withdrew = true;
    }
    file.watchers.clear();
    if (!file.declared) entries_.erase(it);
  }
  if (withdrew) advance();
  lock.unlock();
  notices_.post(notices);
  restore_in_others(withdrawn);
}

// Forgets a source: its sightings (a settle record left with no readers is dropped) and its watch
// on every entry. advance() runs when it was the least watcher of a row with content.
void ConfigSet::detach(std::uint64_t source_index) {
  std::unique_lock lock(mu_);
  for (auto it = settling_.begin(); it != settling_.end();) {
    it->second.readers.erase(source_index);
    it = it->second.readers.empty() ? settling_.erase(it) : std::next(it);
  }
  settling_count_.store(settling_.size());
  bool row_changed = false;
  for (auto& [url, file] : entries_) {
    const bool was_least = least(file.watchers) == source_index;
    if (file.watchers.erase(source_index) && was_least && file.content) row_changed = true;
  }
  if (row_changed) advance();
}

// Trailing slashes on the prefix are ignored.
std::vector<std::string> ConfigSet::under(std::string_view prefix) const {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  // Matches sort at or after the prefix and share it as their beginning.
  for (auto it = entries_.lower_bound(prefix); it != entries_.end(); ++it) {
    if (!std::string_view(it->first).starts_with(prefix)) break;
    if (zelk_url::is_prefix_match(prefix, it->first)) out.push_back(it->first);
  }
  return out;
}

// A document missing from the cache is parsed here without being cached, as only a shared lock is
// held; text that does not read back skips its row.
std::vector<ConfigRow> ConfigSet::rows() const {
  std::vector<ConfigRow> out;
  std::shared_lock lock(mu_);
  for (const auto& [url, file] : entries_) {
    if (!file.content) continue;
    auto document = file.document;
    if (!document) {
      auto parsed = config_ingest::from_json_text(*file.content);
      if (!parsed) continue;
      document = std::make_shared<const Document>(std::move(*parsed));
    }
    out.push_back(ConfigRow{least(file.watchers), url, std::move(document), file.tier});
  }
  return out;
}

std::size_t ConfigSet::row_count() const {
  std::shared_lock lock(mu_);
  std::size_t n = 0;
  for (const auto& [url, file] : entries_) n += file.content ? 1 : 0;
  return n;
}

std::optional<Document> ConfigSet::get(std::string_view url) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(url);
  if (it == entries_.end() || !it->second.content) return std::nullopt;
  // Returns a copy of the cached document, or otherwise one read back from the text.
  if (it->second.document) return *it->second.document;
  return config_ingest::from_json_text(*it->second.content);
}

// Answers for any entry, declared or observed, with or without content.
std::optional<std::string> ConfigSet::known(std::string_view path) const {
  std::string url = located_or_canonical(path);
  std::shared_lock lock(mu_);
  if (!entries_.contains(url)) return std::nullopt;
  return url;
}

std::vector<std::string> ConfigSet::declared_urls() const {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& [url, file] : entries_) {
    if (file.declared) out.push_back(url);
  }
  return out;
}

ConfigEntries ConfigSet::snapshot_entries() const {
  std::shared_lock lock(mu_);
  return entries_;
}

// Documents are parsed before the lock is taken. Replacing the entries drops every settle record,
// and nothing is published or withdrawn here.
void ConfigSet::restore_entries(const ConfigEntries& entries) {
  ConfigEntries copy = entries;
  for (auto& [url, file] : copy) {
    if (!file.content || file.document) continue;
    if (auto parsed = config_ingest::from_json_text(*file.content)) {
      file.document = std::make_shared<const Document>(std::move(*parsed));
    }
  }
  {
    std::unique_lock lock(mu_);
    entries_.swap(copy);
    settling_.clear();
    settling_count_.store(0);
  }
  advance();
}

void ConfigSet::clear_entries() {
  // The old entries are destroyed when old goes out of scope, after the lock is released.
  ConfigEntries old;
  {
    std::unique_lock lock(mu_);
    entries_.swap(old);
    settling_.clear();
    settling_count_.store(0);
  }
  advance();
}

// Hashes each entry in key order: URL, tier, declared flag, content and watchers. Cached
// documents, stamps, seen values and settling are left out, so they never change the result.
std::uint64_t ConfigSet::fingerprint() const {
  zelk_isolation::SipHasher13 h;
  std::shared_lock lock(mu_);
  h.write_len(entries_.size());
  for (const auto& [url, file] : entries_) {
    h.write_str(url);
    h.write_u32_le(file.tier);
    h.write_u8(file.declared ? 1 : 0);
    h.write_u8(file.content ? 1 : 0);
    if (file.content) h.write_str(*file.content);
    h.write_len(file.watchers.size());
    for (std::uint64_t w : file.watchers) h.write_u64_le(w);
  }
  return h.finish();
}

// --- Process state ----------------------------------------------------------------

namespace {

// Exposes the global set's entries as process state. A snapshot copies them, restore replaces them
// or fails with WrongSnapshotType on another payload type, and clear empties them.
class ConfigSetState final : public zelk_isolation::ProcessState {
 public:
  std::string_view state_name() const override { return kStateName; }

  std::unique_ptr<zelk_isolation::StatePayload> snapshot() const override {
    return std::make_unique<zelk_isolation::TypedPayload<ConfigEntries>>(
        ConfigSet::global()->snapshot_entries());
  }

  zelk::Result<void, zelk_isolation::ProcessStateError> restore(
      const zelk_isolation::StatePayload& payload) override {
    auto* entries = zelk_isolation::payload_as<ConfigEntries>(payload);
    if (!entries) {
      return zelk::unexpected(zelk_isolation::ProcessStateError{
          zelk_isolation::ProcessStateError::Kind::WrongSnapshotType, std::string(kStateName)});
    }
    ConfigSet::global()->restore_entries(*entries);
    return {};
  }

  std::uint64_t fingerprint() const override { return ConfigSet::global()->fingerprint(); }
  void clear() override { ConfigSet::global()->clear_entries(); }
};

}  // namespace

std::shared_ptr<zelk_isolation::ProcessState> process_state() {
  // Created once and never freed, like the global set.
  static auto* holder = new std::shared_ptr<zelk_isolation::ProcessState>(std::make_shared<ConfigSetState>());
  return *holder;
}

zelk_isolation::ProcessStateEntry process_state_entry() { return {kStateName, &process_state}; }

}  // namespace zelk_indexing::config_set
