// The registry of every configuration file the process knows: declared by the
// host, read at indexing roots, or found by scans. It keeps each file's last
// accepted content, its tier and the indexing sources that watch it, and it
// is the only place that publishes configuration into the alias and
// static-scope registries. Its revision tells when the published
// configuration or the list of configuration rows changed.
//
// Lock order: this set's lock before the alias or static-scope registry's
// lock; neither registry calls back in.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_aliases/registry.hpp"
#include "zelk_indexing/config_ingest.hpp"
#include "zelk_indexing/forget_notices.hpp"
#include "zelk_isolation/process_state.hpp"

namespace zelk_indexing::config_set {

using config_ingest::Document;

inline constexpr std::string_view kStateName = "zelk_indexing::ConfigSet";

// A file that this process reads itself may be met half-written: a program
// that rewrites it in place leaves it empty, then partial, for a moment. A
// read of it that would take away or change anything the file published
// (an alias, the static marker) is applied only when the same source reads
// the same text again at least this long after it first read it; what only
// adds applies at once. Long enough for a rewrite in place to end (a few
// system calls apart, even on a loaded machine or a network file system),
// short enough that a deliberate edit takes effect within it plus the
// source's next poll. A deleted file is confirmed the same way: tools that
// replace a file by deleting and writing it anew (a checkout) leave the same
// moment behind.
inline constexpr std::chrono::milliseconds kSettleInterval{2000};
// kSettleInterval, or what a test build set in its place.
std::chrono::nanoseconds settle_interval();

// What became of a read taken in.
enum class Taken : std::uint8_t {
  Applied,   // in force now, or nothing to change
  Unusable,  // nothing of it can be used; what the file published stays
  Settling,  // held until the same text reads again after the settle interval
};
// The tier of files that were read or scanned, never declared.
inline constexpr std::uint32_t kDataConfigTier = 3;

struct ConfigFile {
  // Compact JSON text of the last accepted document; none until one is
  // accepted and again once the file is gone.
  std::optional<std::string> content;
  // The same content as a value, kept beside the text so that queries and
  // republishing never parse it again; shared, never changed once made.
  std::shared_ptr<const Document> document;
  // Source indices of the indexing sources that found the file; the least
  // one is the file's row source.
  std::set<std::uint64_t> watchers;
  std::uint64_t stamp = 0;  // observation stamp of the last declare/observe
  std::uint32_t tier = kDataConfigTier;
  bool declared = false;
  // The tier this set's aliases of the file are published at now; none while
  // it publishes nothing of the file. Several sets may publish one file (the
  // host's declaration, an engine's own set): each takes out only its own.
  std::optional<std::uint32_t> published_tier;
  // When this set last took in content of the file, on one clock of the
  // whole process: which of two sets' copies is the older.
  std::uint64_t seen = 0;

  // The document follows from the content, and the publication is the
  // registries' state, so neither takes part.
  friend bool operator==(const ConfigFile& a, const ConfigFile& b) {
    return a.content == b.content && a.watchers == b.watchers && a.stamp == b.stamp && a.tier == b.tier &&
           a.declared == b.declared;
  }
};

// Canonical config URL -> file, byte-wise ordered.
using ConfigEntries = std::map<std::string, ConfigFile, std::less<>>;

// The index row of one configuration file with content.
struct ConfigRow {
  std::optional<std::uint64_t> source_index;  // least watcher
  std::string url;
  std::shared_ptr<const Document> config;
  std::uint32_t tier = kDataConfigTier;
};

class ConfigSet {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now` times the settle interval (the steady clock when none is given).
  explicit ConfigSet(std::shared_ptr<zelk_aliases::AliasRegistry> aliases, Clock now = nullptr);
  ~ConfigSet();
  ConfigSet(const ConfigSet&) = delete;
  ConfigSet& operator=(const ConfigSet&) = delete;

  // The process-wide set over the process-wide alias registry, created on
  // first use.
  static std::shared_ptr<ConfigSet> global();

  // The canonical config URL of a path text: trimmed, parsed, a path the
  // file system takes against the working directory (relative, "file://x",
  // a drive-letter form) joined onto it. Alias tokens are not expanded.
  static std::string canonical(std::string_view path);
  // The same of a parsed location: such a path joined onto the directory it
  // is fixed to (zelk_storage::locate), else onto the working directory.
  static std::string canonical(const zelk_url::Url& url);
  // The canonical config URL of a path text whose leading alias token is
  // first expanded by this set's alias registry, so that a file named
  // through an alias is known, and publishes its marker, where the alias
  // leads at that moment. NotRegistered when the token has no path.
  zelk::Result<std::string, zelk_aliases::AliasError> locate(std::string_view path) const;

  const std::shared_ptr<zelk_aliases::AliasRegistry>& aliases() const noexcept { return aliases_; }

  // Records a file the host loaded, at `tier`, publishes it and answers its
  // canonical URL (as `locate` makes it; a token it cannot expand is kept). Unchanged content at an unchanged tier republishes
  // without advancing the revision; content that does not parse keeps what
  // was published before.
  std::string declare(std::string_view path, std::uint32_t tier, std::string_view content);

  // Applies a document handed over for the (canonical) `url`; a watcher
  // joins the file's watchers. A null document (an empty file) counts as an
  // empty mapping for a file without content and keeps the content of one
  // that has it; values that cannot be used keep what they published
  // (config_ingest::keep_published), in declare() alike.
  void observe(std::string_view url, const Document& document,
               std::optional<std::uint64_t> watcher = std::nullopt);
  // The same for a document that this process read at `url` itself, by the
  // source `reader` (none: a read on no source's behalf, which adds but never
  // confirms): a change that takes something away settles first.
  Taken observe_read(std::string_view url, const Document& document, std::optional<std::uint64_t> reader);

  // Forgets the listed files that no declare or observe reached after the
  // stamp counter stood at `since`: their aliases and markers are withdrawn,
  // and undeclared files disappear. The watchers other than `by` (the
  // source that found them gone) are told to forget them.
  void gone(std::span<const std::string> urls, std::uint64_t since, std::optional<std::uint64_t> by = std::nullopt);
  // gone() of the files that the source `reader` found missing on a read of
  // its own: each file that published something settles first.
  void gone_read(std::span<const std::string> urls, std::uint64_t since, std::uint64_t reader);
  // gone_read() of one file that `watcher` read before and found missing
  // now; a file it does not watch (declared by the host, found by others)
  // stays.
  void gone_from(const std::string& url, std::uint64_t since, std::uint64_t watcher);

  // How long until a read of `reader` held back is due to be confirmed by
  // the source's next read, at the earliest (zero when it is due already);
  // none when nothing of `reader` settles. The caller reads again after the
  // wait (asking again before it is over answers what is left of it); once
  // it is over, the read asks for no more waits until the source reads the
  // file again: one confirming cycle per read held back, whether or not that
  // cycle could read the file.
  std::optional<std::chrono::nanoseconds> settle_wait(std::uint64_t reader);
  // The files that settle now.
  std::size_t settling() const;

  // The source stops watching every file; what the files published stays,
  // and what the source's reads held back is forgotten.
  void detach(std::uint64_t source_index);

  // A live watcher's notices of files that another source found gone.
  void open_notices(std::uint64_t source, std::function<void()> wake) { notices_.open(source, std::move(wake)); }
  void close_notices(std::uint64_t source) { notices_.close(source); }
  std::vector<std::string> take_notices(std::uint64_t source) { return notices_.take(source); }
  std::size_t pending_notices(std::uint64_t source) const { return notices_.pending(source); }

  // Known URLs equal to the prefix (trailing "/" stripped) or below it at a
  // "/" boundary, in URL order.
  std::vector<std::string> under(std::string_view prefix) const;
  // One row per file with content, in URL order.
  std::vector<ConfigRow> rows() const;
  // How many rows there are, without building them.
  std::size_t row_count() const;
  // The content of an exact URL key (not canonicalised).
  std::optional<Document> get(std::string_view url) const;
  // The canonical URL of `path` (as `declare` makes it) when that file is known.
  std::optional<std::string> known(std::string_view path) const;
  // URLs of declared files, in URL order.
  std::vector<std::string> declared_urls() const;

  std::uint64_t revision() const noexcept { return revision_.load(std::memory_order_acquire); }
  // The observation stamp counter; a drive task reads it before a scan and
  // hands it to gone() afterwards.
  std::uint64_t stamp() const noexcept { return stamps_.load(std::memory_order_acquire); }

  // For the fork handlers: the list of live sets, then each set's lock and
  // its notices' lock, held by the forking thread across fork(), so that no
  // fork lands inside a change of any set (nor of the alias or static-scope
  // registry, which are changed only under a set's lock or by callers that
  // hold no lock of a set).
  static void lock_all_for_fork();
  static void unlock_all_after_fork(bool in_child);

  // Whole-set access for the process-state holder; restore and clear advance
  // the revision and leave the registries alone.
  ConfigEntries snapshot_entries() const;
  void restore_entries(const ConfigEntries& entries);
  void clear_entries();
  // SipHash-1-3 over the entry count and, per entry in URL order, its URL,
  // tier, declared flag, content and watchers (stamps left out).
  std::uint64_t fingerprint() const;

 private:
  // locate(path), or canonical(path) when its token cannot be expanded.
  std::string located_or_canonical(std::string_view path) const;
  std::uint64_t next_stamp() { return stamps_.fetch_add(1) + 1; }
  void advance() { revision_.fetch_add(1); }
  // What this set took out of the registries of one file: its aliases at a
  // tier, with the content's place on the process's clock, and the file's
  // static marker, which every set's publication of the file shares.
  struct Withdrawal {
    std::string url;
    std::uint32_t tier;
    std::uint64_t seen;
  };
  // Publishes an entry's stored content at its tier; write lock held. A
  // publication at another tier before (`seen` then) is taken out first.
  void publish_entry(std::string_view url, ConfigFile& file, std::uint64_t seen_before,
                     std::vector<Withdrawal>& moved);
  void gone_where(std::span<const std::string> urls, std::uint64_t since, std::optional<std::uint64_t> by,
                  bool watched_by_only, bool settles);
  // observe() and observe_read(): `settles` holds back what takes away.
  Taken take_in(std::string_view url, const Document& document, std::optional<std::uint64_t> watcher,
                bool settles);
  // The stored document of a file with content; write lock held.
  std::shared_ptr<const Document> stored_document(ConfigFile& file);
  // Whether a read by `reader` of `content` (none: the file was missing) at
  // `url` is the second of the same text by that reader, at least the settle
  // interval after the first: then the file settled and its record goes.
  // Otherwise the read is recorded. Write lock held.
  bool settled(std::string_view url, const std::optional<std::string>& content, std::optional<std::uint64_t> reader);
  void forget_settling(std::string_view url);

  // One file whose reads would take something away, met by the sources that
  // read it so: when each first read the text; whether the wait for its
  // confirming read was handed out, and whether that wait is over (then no
  // more is handed out until the source reads the file again).
  struct Sighting {
    std::chrono::steady_clock::time_point first;
    bool handed = false;
    bool answered = false;
  };
  struct Settling {
    std::optional<std::string> content;  // none: the file was missing
    std::map<std::uint64_t, Sighting> readers;
  };
  // After this set took publications out, every other set puts back what of
  // them was its own: its marker always; its aliases where they shared the
  // registry and the tier, when its content is not older than what this set
  // last took in. Called with no set's lock held.
  void restore_in_others(const std::vector<Withdrawal>& withdrawn);
  void restore_after(const std::vector<Withdrawal>& withdrawn, const zelk_aliases::AliasRegistry* registry);

  std::shared_ptr<zelk_aliases::AliasRegistry> aliases_;
  mutable std::shared_mutex mu_;
  ConfigEntries entries_;
  std::atomic<std::uint64_t> revision_{0};
  std::atomic<std::uint64_t> stamps_{0};
  ForgetNotices notices_;
  Clock now_;
  // At most one per file with content, each with at most one record per
  // live source (detach takes a source's out): bounded by the entries and
  // the sources. Under mu_; the count is read without it.
  std::map<std::string, Settling, std::less<>> settling_;
  std::atomic<std::size_t> settling_count_{0};
};

// Publishes the stored content of an entry into `registry` at its tier and
// the static scopes (with `aliases` false, the marker alone): nothing when it
// has none. Called with the set's write lock held.
void publish(zelk_aliases::AliasRegistry& registry, std::string_view url, const ConfigFile& file,
             bool aliases = true);

// The process-state holder of the process-wide set and its registration.
std::shared_ptr<zelk_isolation::ProcessState> process_state();
zelk_isolation::ProcessStateEntry process_state_entry();

}  // namespace zelk_indexing::config_set
