// The skip store: which locations the indexer failed to read, why, and until
// when it leaves them alone.
//
// An entry applies to one exact URL text (a leaf) or to a whole subtree (a
// prefix, keyed by a PrefixKey). Its reason's class and the number of
// consecutive recordings give a backoff delay; the entry suppresses the
// location while the monotonic clock is before its retry instant. Expired
// entries stay until something removes them, so a location due for a retry
// stays distinguishable from one that never failed.
//
// Skips itself has no lock: each engine shares one SkipStore (a reader-writer
// lock around a Skips) and every caller takes that lock in the mode the
// operation needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelk_storage/error.hpp"
#include "zelk_url/prefix_index.hpp"

namespace zelk_indexing::skips {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

enum class SkipClass : std::uint8_t { Terminal, Transient };
// "terminal", "transient".
std::string_view class_label(SkipClass c) noexcept;

struct SkipReason {
  enum class Kind : std::uint8_t {
    PermissionDenied,
    MalformedContent,
    UnregisteredType,
    NetworkError,
    Timeout,
    RaceNotFound,
    Unmarked,
  };
  Kind kind = Kind::NetworkError;
  // Only for UnregisteredType: the type the index store did not know.
  std::string type_name;

  static SkipReason of(Kind k) { return SkipReason{k, {}}; }
  static SkipReason unregistered_type(std::string name) { return SkipReason{Kind::UnregisteredType, std::move(name)}; }
  // The reason's name as logs and Python show it (without the type name).
  std::string_view name() const noexcept;
  SkipClass skip_class() const noexcept;
  friend bool operator==(const SkipReason&, const SkipReason&) = default;
};

// How far ahead an entry that never expires is stored: 100 years of 365 days.
inline constexpr std::chrono::seconds kNeverExpires{3'153'600'000};

// What a file looked like to the read whose failure an entry records: its
// modification time and size as the read's stat found them.
struct FileStamp {
  std::optional<WallTime> mtime;
  std::optional<std::uint64_t> size;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct SkipEntry {
  SkipReason reason;
  Instant recorded_at{};
  Instant retry_at{};
  std::uint32_t retries = 0;
  // The file the failure was met in, when a stat saw it.
  std::optional<FileStamp> file;
  bool active(Instant now) const noexcept { return now < retry_at; }
};

// Whether an entry of this reason on a file goes once the file changes: the
// file's content was at fault (malformed, an unregistered type) or it could
// not be read (permission), so a new version deserves a new read.
bool lifted_by_change(const SkipReason& reason) noexcept;

// How a probe of an object file stands with the store: free to read;
// suppressed; or held back only by the file's own entry of a reason a change
// lifts, which a stat of the file decides (drop_if_changed).
enum class ProbeCheck : std::uint8_t { Free, Suppressed, StatFirst };

// Where an entry applies: a prefix key's text or an exact leaf URL.
struct SkipScope {
  enum class Kind : std::uint8_t { Prefix, Leaf };
  Kind kind;
  std::string text;
};

// retry_at for a new recording: `now` plus the reason's delay for `retries`,
// transient delays scaled by `multiplier`.
Instant compute_retry_at_scaled(Instant now, const SkipReason& reason, std::uint32_t retries, double multiplier);

struct Clocks {
  std::function<Instant()> monotonic;
  std::function<WallTime()> wall;
};

class Skips {
 public:
  explicit Skips(Clocks clocks = {});

  // Both answer whether an active entry existed before.
  bool record_leaf(const std::string& url, SkipReason reason, std::optional<FileStamp> file = std::nullopt);
  bool record_prefix(const zelk_url::PrefixKey& key, SkipReason reason);

  bool should_skip(std::string_view url) const;
  // For a probe of the file `url` of the object `key` (the same text for a
  // file that is its own object).
  ProbeCheck probe_check(std::string_view key, std::string_view url) const;
  // Removes the leaf entry of `url` when its reason is lifted by a change and
  // the file changed since: `now` differs from the stamp recorded (time or
  // size), or, without one, its time is later than the recording; a missing
  // file (`now` none) or one without a time counts as changed. Answers
  // whether it removed the entry.
  bool drop_if_changed(std::string_view url, const std::optional<FileStamp>& now);
  bool empty() const noexcept { return leaves_.empty() && prefixes_.empty(); }
  std::optional<SkipReason> reason_for(std::string_view url) const;

  // The leaf entry of the exact text and the prefix entry keyed by its key.
  bool retry(std::string_view url);
  bool clear_at(std::string_view url, const zelk_url::PrefixKey& key);
  // The leaf entry and every covering prefix entry.
  std::size_t retry_covering(std::string_view url);
  // Every leaf and prefix entry at or under the key.
  std::size_t retry_under(const zelk_url::PrefixKey& key);
  std::size_t forget_by_type(std::string_view type_name);

  // The URL's prefix key when its leaf entry (or, without one, the prefix
  // entry keyed exactly by its key) passes `accept`.
  std::optional<zelk_url::PrefixKey> clearable(std::string_view url,
                                               const std::function<bool(const SkipEntry&)>& accept) const;

  // Forgets leaf entries under `dir` that a fresh listing proves stale:
  // gone from the listing, or changed after the failure was recorded. A
  // directory listing says nothing about the directory's own entry (a
  // root's Unmarked entry must survive the listing of that root), so the
  // entry at `dir` itself is left alone.
  void reconcile_listing(const zelk_url::PrefixKey& dir, const std::vector<std::pair<std::string, WallTime>>& listing);
  // Whether any leaf entry lies strictly under `dir`.
  bool has_leaf_under(const zelk_url::PrefixKey& dir) const;

  std::vector<std::pair<SkipScope, SkipEntry>> applying(std::string_view url) const;
  std::vector<std::pair<SkipScope, SkipEntry>> snapshot() const;

  double multiplier() const noexcept { return multiplier_; }
  void set_multiplier(double m) noexcept { multiplier_ = m; }

  Instant now() const { return clocks_.monotonic(); }
  WallTime wall_now() const { return clocks_.wall(); }
  // Forgets every entry and sets the multiplier back to 1.0.
  void reset();
  // How many times entries were cleared on request: retry, retry_covering,
  // retry_under or reset, whatever they found (clear_at is not counted). A
  // failure met before such a clear and recorded after it would undo the
  // clear; a recording held back that long checks cleared_since first.
  std::uint64_t clears() const noexcept { return clears_; }
  // Whether a clear on request made after the count stood at `since` would
  // have removed an entry at `url` (a prefix entry keyed by it with
  // `prefix`), had that entry been recorded before it.
  bool cleared_since(std::uint64_t since, bool prefix, std::string_view url) const;

 private:
  struct Clear {
    enum class Kind : std::uint8_t { Exact, Covering, Under, All };
    Kind kind;
    std::string text;
  };
  void note_clear(Clear::Kind kind, std::string_view text);
  SkipEntry next_entry(const SkipEntry* old, SkipReason reason, Instant now, bool& was_active) const;

  Clocks clocks_;
  std::unordered_map<std::string, SkipEntry> leaves_;
  zelk_url::PrefixIndex<SkipEntry> prefixes_;
  double multiplier_ = 1.0;
  std::uint64_t clears_ = 0;
  // The latest clears, oldest first; the last one is number clears_. A
  // recording held back past all of them counts as cleared.
  std::deque<Clear> journal_;
};

// One engine's store with its lock.
struct SkipStore {
  explicit SkipStore(Clocks clocks = {}) : skips(std::move(clocks)) {}
  mutable std::shared_mutex mu;
  Skips skips;
};
using SharedSkips = std::shared_ptr<SkipStore>;

// The reason a storage failure is recorded with; none for a not-found the
// caller expected.
std::optional<SkipReason> classify_storage_error(const zelk_storage::StorageError& error, bool not_found_expected);

namespace registry {
// A new empty store, entered in the process-wide list of live stores.
SharedSkips new_store(Clocks clocks = {});
// Every live store in creation order.
std::vector<SharedSkips> live_stores();
// Empties every live store, each under its write lock. In a forked child
// those locks are free: the fork handlers held them across the fork.
void clear_all();
// For the fork handlers: the list's lock, then every live store's write
// lock, held by the forking thread across fork(). A store's lock is only
// ever taken alone, so any order among stores is safe.
void lock_for_fork();
void unlock_after_fork(bool in_child);
}  // namespace registry

namespace warned_types {
// True when the name was not yet recorded (and now is).
bool record_and_check(std::string_view type_name);
void forget(std::string_view type_name);
// Empties the set.
void clear_all();
// For the fork handlers: the set's lock, held across fork().
void lock_for_fork();
void unlock_after_fork(bool in_child);
}  // namespace warned_types

}  // namespace zelk_indexing::skips
