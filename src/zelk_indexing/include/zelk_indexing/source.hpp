// Indexing sources: the interface, the values that travel between a scan and
// the rest of the engine, and the per-cycle scan context through which every
// storage access of a scan goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "zelk_common/fork_held.hpp"
#include "zelk_common/result.hpp"
#include "zelk_indexing/removal_log.hpp"
#include "zelk_indexing/row.hpp"
#include "zelk_indexing/skips.hpp"
#include "zelk_io/registry.hpp"
#include "zelk_storage/adapter.hpp"
#include "zelk_url/scheme.hpp"
#include "zelk_url/url.hpp"

namespace zelk_indexing {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class ObjectType : std::uint8_t { Table = 0, Run = 1, ConfigFile = 2 };

struct RefreshStrategy {
  // None: wake-only (a static scope).
  std::optional<std::chrono::nanoseconds> interval;
  static RefreshStrategy poll(std::chrono::nanoseconds d) { return {d}; }
  static RefreshStrategy wake_only() { return {}; }
};

enum class Phase : std::uint8_t { Idle = 0, Scanning = 1, Complete = 2, Checking = 3 };

struct ScanProgress {
  std::atomic<std::uint64_t> items_scanned{0};
  std::atomic<std::uint64_t> items_total{0};
  std::atomic<std::uint64_t> objects_found{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint8_t> phase{0};

  void reset() {
    items_scanned = 0;
    items_total = 0;
    objects_found = 0;
    errors = 0;
    set_current_item({});
  }
  std::string current_item() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  void set_current_item(std::string text) {
    std::lock_guard lock(mu_);
    current_ = std::move(text);
  }
  void set_phase(Phase p) { phase.store(static_cast<std::uint8_t>(p), std::memory_order_release); }
  // For the fork handlers: held across fork().
  void lock_for_fork() const { mu_.lock(); }
  void unlock_after_fork(bool in_child) const noexcept { zelk::release_after_fork(mu_, in_child); }

 private:
  mutable std::mutex mu_;
  std::string current_;
};

// One object a scan found: its document as the JSON text it was read from,
// which the store reads and an indexed object's row keeps, or, when it did
// not come as JSON text (a configuration record), as a value.
struct DiscoveredObject {
  std::string url;
  Json value;
  std::optional<UtcTime> mtime;
  std::string text{};
  // The store's removal epoch as its read began (RemovalLog).
  std::uint64_t read_epoch = kUnnumberedRead;
  // The file's size as the read's stat found it, and the skip store's count
  // of clears as the read began: a skip entry recorded about the object
  // later (an unregistered type) carries the one and yields to a clear made
  // after the other.
  std::optional<std::uint64_t> size{};
  std::optional<std::uint64_t> clears{};
};

struct DiscoveryBatch {
  std::vector<DiscoveredObject> objects;
};

// Why one scan failed, as the status report and the "scan failed" warning
// show it. (Not an exception type: it only ever reaches Python as text.)
struct ScanFailure {
  enum class Kind : std::uint8_t { Storage, Json, Url, Config };
  Kind kind;
  std::string text;
  std::string to_string() const;
};

// A location the cycle failed to read, or left unread for a skip entry.
struct ScanGap {
  std::string url;
  std::string reason;
  friend bool operator==(const ScanGap&, const ScanGap&) = default;
};

// The error value of list_dir and probe: the gap recorded for it.
struct Unread {
  std::string url;
  std::string reason;
  ScanFailure to_failure() const { return {ScanFailure::Kind::Url, url + " unread: " + reason}; }
};

// An optional modification time in one word, as the known map holds one per
// object: the earliest representable time stands for none (a file dated
// then is only read again on every cycle).
class KnownTime {
 public:
  KnownTime(std::optional<UtcTime> time = std::nullopt) noexcept
      : ns_(time ? time->time_since_epoch().count() : kNone) {}
  operator std::optional<UtcTime>() const noexcept {
    if (ns_ == kNone) return std::nullopt;
    return UtcTime(std::chrono::nanoseconds(ns_));
  }

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  std::int64_t ns_;
};

// Texts end to end in one buffer: a text costs no allocation of its own.
struct TextRun {
  std::string bytes;
  std::vector<std::size_t> ends;
  void add(std::string_view text) {
    bytes.append(text);
    close();
  }
  // Ends the text written into `bytes` since the last one ended.
  void close() { ends.push_back(bytes.size()); }
  bool empty() const { return ends.empty(); }
  template <class F>
  void each(F f) const {
    std::size_t start = 0;
    for (std::size_t end : ends) {
      f(std::string_view(bytes).substr(start, end - start));
      start = end;
    }
  }
  std::vector<std::string_view> views() const {
    std::vector<std::string_view> out;
    out.reserve(ends.size());
    each([&](std::string_view t) { out.push_back(t); });
    return out;
  }
};

// Index URL text to the modification time the source last delivered it with.
using KnownMap = std::unordered_map<std::string, KnownTime>;
// A lookup in the known map: absent, present without a time, or with one.
using KnownEntry = std::optional<std::optional<UtcTime>>;
KnownEntry known_entry(const KnownMap& known, const std::string& key);

using BatchChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<DiscoveryBatch>)>;

struct Found {
  Json value;
  std::optional<UtcTime> mtime;
  // The bytes of a JSON file (not of a YAML one).
  std::string text{};
  std::uint64_t read_epoch = kUnnumberedRead;
  std::optional<std::uint64_t> size{};
  std::optional<std::uint64_t> clears{};
};
// The discovery of an object file: its text, or its value when it has none.
inline DiscoveredObject discovered(std::string url, Found found) {
  if (found.text.empty()) {
    return {std::move(url), std::move(found.value), found.mtime, {}, found.read_epoch, found.size, found.clears};
  }
  return {std::move(url), Json(), found.mtime, std::move(found.text), found.read_epoch, found.size, found.clears};
}
// What a stat found of a file, as a skip entry keeps it.
skips::FileStamp file_stamp(std::optional<UtcTime> mtime, std::optional<std::uint64_t> size);
struct Vanished {};
struct Unchanged {};
using Probe = std::variant<Found, Vanished, Unchanged>;
struct NoDirectory {};
using Listing = std::variant<std::vector<zelk_storage::adapter::DirEntry>, NoDirectory>;

// Scan-wide cap on the depth of a JSON or YAML document.
inline constexpr std::size_t kMaxDocumentDepth = 128;
// The largest object metadata or configuration file the indexer reads; a
// larger one, or one that is not a regular file once links are followed (a
// FIFO, a device), is recorded as MalformedContent without being read.
inline constexpr std::size_t kMaxObjectFileBytes = std::size_t{16} << 20;

// YAML content of a probe, read by the configuration files' own parser.
zelk::Result<Json, std::string> parse_yaml_content(std::string_view bytes);
// One JSON value; deeper than kMaxDocumentDepth is refused before parsing.
zelk::Result<Json, std::string> parse_json_content(std::string_view bytes);
// parse_json_content without building the value, for a document kept as its
// text: the same refusals with the same texts.
zelk::Result<void, std::string> check_json_content(std::string_view bytes);

class ScanCtx {
 public:
  // With `removals`, each read notes the store's removal epoch as it begins.
  ScanCtx(std::shared_ptr<zelk_io::IoRegistry> io, skips::SharedSkips skips, zelk_url::Scheme scheme,
          std::shared_ptr<ScanProgress> progress, std::shared_ptr<BatchChannel> sender,
          std::shared_ptr<const RemovalLog> removals = nullptr);

  // Clones share the ledger, the progress and the channel.
  ScanCtx clone() const { return *this; }

  asio::awaitable<zelk::Result<Listing, Unread>> list_dir(zelk_url::Url url) const;
  // How a probe takes a file's content: an object file's JSON is kept as
  // its checked text, a configuration file is parsed to its value.
  enum class Content { JsonText, JsonValue, YamlValue };
  asio::awaitable<zelk::Result<Probe, Unread>> probe(std::string key, zelk_url::Url url, KnownEntry known,
                                                     Content content) const;
  asio::awaitable<zelk::Result<Probe, Unread>> probe_config_file(std::string key, zelk_url::Url url,
                                                                 KnownEntry known, bool yaml) const;
  asio::awaitable<void> emit(std::vector<DiscoveredObject> objects) const;
  // `emit` of objects that this context's probes found, whose texts the
  // ledger holds already: the same delivery, without recording them again.
  asio::awaitable<void> emit_found(std::vector<DiscoveredObject> objects) const;

  // `list_dir` and `probe` at once on a blocking-pool thread; see below.
  class LocalWalk;

  // The errors one part of a scan met, held back until the scan delivers
  // that part: each gap and skip entry with its count and log event, in the
  // order met. Shared by the clones of one holding context.
  class Held {
   public:
    bool empty() const;

   private:
    friend class ScanCtx;
    struct Record {
      enum class Kind : std::uint8_t { Gap, Leaf, Prefix };
      Kind kind;
      std::string url;
      skips::SkipReason reason;
      std::string gap_reason;
      // The skip store's count of clears when the read that failed began.
      std::uint64_t clears = 0;
      std::optional<skips::FileStamp> file{};
    };
    mutable std::mutex mu_;
    std::vector<Record> records_;
  };
  // A clone whose gaps and skip entries wait in `held` instead of being
  // recorded: where parts of a scan run ahead of the order they are
  // delivered in, what callers see of a part (the error count, the skip
  // entries, the gap list's order) comes with its delivery.
  ScanCtx holding(std::shared_ptr<Held> held) const;
  // Records what `held` holds, as it was met; `held` is left empty.
  void release(Held& held) const;

  Unread gap(std::string url, std::string reason) const;
  void report_unread(std::string url, std::string reason) const { (void)gap(std::move(url), std::move(reason)); }
  void mark_covered(const std::string& dir, const std::vector<zelk_storage::adapter::DirEntry>& entries) const;
  void mark_accounted(const std::string& url) const;

  std::vector<ScanGap> gaps() const;
  std::vector<std::string> removals_under(const std::string& root, const KnownMap& known) const;
  std::vector<std::string> configs_gone(const std::string& scope, const std::vector<std::string>& configs) const;
  void close() const;
  // An abandoned cycle: listings and probes not yet started end at once,
  // without touching storage or the ledger.
  void stop() const { shared_->stopped.store(true, std::memory_order_release); }
  bool stopped() const { return shared_->stopped.load(std::memory_order_acquire); }

  const skips::SharedSkips& skips() const { return shared_->skips; }
  const std::shared_ptr<ScanProgress>& progress() const { return shared_->progress; }
  const std::shared_ptr<zelk_io::IoRegistry>& io() const { return shared_->io; }
  const zelk_url::Scheme& scheme() const { return shared_->scheme; }
  // The removal epoch a read beginning now notes.
  std::uint64_t read_epoch() const { return shared_->removals ? shared_->removals->now() : kUnnumberedRead; }

 private:
  asio::awaitable<void> send(std::vector<DiscoveredObject> objects) const;
  // The skip entry of a failed read or listing, held back when this context
  // holds its errors. A read's entry is recorded unless a clear on request
  // came after the count `clears` it began at; `file` is what its stat saw.
  void record_leaf(const std::string& url, skips::SkipReason reason, std::uint64_t clears,
                   std::optional<skips::FileStamp> file) const;
  void record_prefix(const std::string& dir, skips::SkipReason reason) const;
  Unread record_gap(std::string url, std::string reason) const;
  // Holds a skip entry back, with the skip store's count of clears (now,
  // when none is given).
  void hold_entry(Held::Record::Kind kind, const std::string& url, skips::SkipReason reason,
                  std::optional<std::uint64_t> clears = std::nullopt,
                  std::optional<skips::FileStamp> file = std::nullopt) const;
  std::uint64_t clears_now() const;
  // The outcome of a listing, recorded as list_dir records it.
  zelk::Result<Listing, Unread> settle_listing(const std::string& text,
                                               zelk::Result<std::vector<zelk_storage::adapter::DirEntry>,
                                                            zelk_storage::StorageError> listed,
                                               std::optional<skips::WallTime> listed_at) const;

  struct Ledger {
    std::vector<ScanGap> gaps;
    std::vector<std::string> unread;
    std::vector<std::string> enumerated;
    std::unordered_set<std::string> observed;
    // Observed keys of the known map a walk was given, by the address of the
    // map's own key: its nodes stay put while the map lives, so a key costs
    // a pointer here instead of a copy in `observed`. One run per walk's
    // hand-over, each sorted by address.
    std::shared_ptr<const KnownMap> observed_map;
    std::vector<std::vector<const std::string*>> observed_known;
    // Observed keys a walk recorded that the known map did not hold, as
    // recorded (looked up only by the rare questions that need them).
    std::vector<TextRun> observed_texts;
    std::unordered_set<std::string> vanished;
    // Each completed listing: its directory and its children's names, in
    // the order listed (a directory may come more than once).
    std::vector<std::pair<std::string, std::vector<std::string>>> listed;
  };
  struct ObservedCheck;
  struct Shared {
    zelk_url::Scheme scheme;
    std::shared_ptr<zelk_io::IoRegistry> io;
    skips::SharedSkips skips;
    std::mutex ledger_mu;
    Ledger ledger;
    std::shared_ptr<ScanProgress> progress;
    std::mutex sender_mu;
    std::shared_ptr<BatchChannel> sender;
    std::atomic<bool> stopped{false};
    std::shared_ptr<const RemovalLog> removals;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Held> held_;
};

// `list_dir` and `probe` (of JSON object files) of the local file system
// under the native provider, at once on the calling thread: a blocking-pool
// thread whose job holds one permit and walks a part of the tree one step
// after another, so that the walk costs one pool hand-over instead of one
// per listing and probe. The same outcomes, gaps, skip bookkeeping, log
// events and storage counters; the probes' ledger records and counters are
// handed over together by `finish`.
class ScanCtx::LocalWalk {
 public:
  explicit LocalWalk(ScanCtx ctx);
  // The errors met from here on wait in `held` (none: recorded at once).
  void hold(std::shared_ptr<Held> held) { ctx_.held_ = std::move(held); }
  LocalWalk(const LocalWalk&) = delete;
  LocalWalk& operator=(const LocalWalk&) = delete;
  // False when the native provider no longer serves the file scheme: then
  // nothing may be walked this way.
  bool native() const { return storage_ != nullptr; }

  zelk::Result<Listing, Unread> list_dir(const zelk_url::Url& url);
  // `probe(key, url = {key}/{file_name}, known entry of key, yaml = false)`
  // for each key, in order; the skip store is asked once for all of them.
  // The keys are URL texts of the file scheme without a query. A found
  // object comes as its text alone (its value left null): the file is
  // checked as parse_json_content would, but no tree is built.
  std::vector<zelk::Result<Probe, Unread>> probe_objects(const std::vector<std::string_view>& keys,
                                                         std::string_view file_name,
                                                         const std::shared_ptr<const KnownMap>& known);
  void finish();

 private:
  ScanCtx ctx_;
  std::shared_ptr<zelk_storage::registry::StorageRegistry> storage_;
  std::uint64_t stats_ = 0;
  std::uint64_t reads_ = 0;
  TextRun accounted_;
  std::shared_ptr<const KnownMap> known_;
  std::vector<const std::string*> accounted_known_;
  std::vector<std::string> vanished_;
  std::string key_;  // the key looked up, its room reused
};

// Not found, or a path through a plain file ("not a directory"): nothing is
// there either way.
bool is_missing(const zelk_storage::StorageError& error);

// The provider serving the URL's scheme, or "no adapter registered".
zelk::Result<std::shared_ptr<zelk_io::ObjectProvider>, zelk_storage::StorageError> provider_for(
    const zelk_io::IoRegistry& io, const zelk_url::Url& url);
asio::awaitable<zelk::Result<std::optional<UtcTime>, zelk_storage::StorageError>> object_url_mtime(
    std::shared_ptr<zelk_io::IoRegistry> io, zelk_url::Url url);

class ObjectSource {
 public:
  virtual ~ObjectSource() = default;
  virtual const std::string& name() const = 0;
  virtual std::vector<ObjectType> object_types() const = 0;
  virtual RefreshStrategy refresh_strategy() const = 0;
  // The known map is the source's own, unchanged while the scan runs; the
  // pointer keeps it alive for a scan abandoned by cancellation.
  virtual asio::awaitable<zelk::Result<void, ScanFailure>> scan(ScanCtx ctx,
                                                                std::shared_ptr<const KnownMap> known) const = 0;
  virtual bool owns_url(std::string_view url) const = 0;
  virtual std::optional<std::string> root_url() const = 0;
  // The root as the location the source was given, never read back from its
  // text (a directory whose name ends in a blank keeps its blank).
  virtual std::optional<zelk_url::Url> root_location() const {
    auto text = root_url();
    if (!text) return std::nullopt;
    return zelk_url::Url::parse(*text);
  }
  virtual std::optional<std::string> config_scope() const = 0;
  // Whether every scan that reads this source's whole scope looks at the
  // object of `kind` at exactly `url`: it then reports the object, or a
  // listing it completed proves the object gone, unless the cycle marks the
  // place unread. Only then may the source take on the object's row.
  virtual bool may_deliver(std::string_view url, ObjectType kind) const {
    (void)url;
    (void)kind;
    return false;
  }
};

}  // namespace zelk_indexing
