// The in-memory index of one engine: tables and runs its sources found, the
// configuration set configuration files are observed into, the drain list of
// URLs that successful scans removed, and a mutation counter.
//
// Lock order: tables before runs. The skip store's lock and the
// configuration set's are only taken with no store lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zelk_indexing/config_set.hpp"
#include "zelk_indexing/forget_notices.hpp"
#include "zelk_indexing/removal_log.hpp"
#include "zelk_indexing/row.hpp"
#include "zelk_indexing/skips.hpp"
#include "zelk_indexing/source.hpp"

namespace zelk_indexing {

// A row in its set, found by the URL it holds: each URL is held once. A row
// replacing it (same URL) is assigned in place, which keeps the entry and its
// place in the set's order.
template <class Row>
struct RowSlot {
  mutable Row row;
};
struct RowSlotHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view url) const noexcept { return std::hash<std::string_view>{}(url); }
  template <class Row>
  std::size_t operator()(const RowSlot<Row>& slot) const noexcept {
    return (*this)(slot.row.url());
  }
};
struct RowSlotEqual {
  using is_transparent = void;
  static std::string_view url_of(std::string_view url) noexcept { return url; }
  template <class Row>
  static std::string_view url_of(const RowSlot<Row>& slot) noexcept {
    return slot.row.url();
  }
  bool operator()(const auto& a, const auto& b) const noexcept { return url_of(a) == url_of(b); }
};
template <class Row>
using RowSet = std::unordered_set<RowSlot<Row>, RowSlotHash, RowSlotEqual>;

class IndexStore {
 public:
  explicit IndexStore(std::shared_ptr<config_set::ConfigSet> configs);
  ~IndexStore();
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;
  static std::shared_ptr<IndexStore> with_configs(std::shared_ptr<config_set::ConfigSet> configs) {
    return std::make_shared<IndexStore>(std::move(configs));
  }

  // The positions of a batch's objects that were not indexed: declined for
  // an unregistered type or as a configuration file whose change settles
  // (read again by the next scan), or stale, read before a removal of their
  // URL.
  struct Applied {
    std::vector<std::size_t> declined;
    std::vector<std::size_t> stale;
  };
  // The rows of indexed objects keep their texts, not their parsed values.
  Applied apply_batch(DiscoveryBatch& batch, const std::vector<ObjectType>& object_types,
                      std::uint64_t source_index, const skips::SharedSkips& skips);
  // With `by`, the source that proved the URLs gone: every other enrolled
  // source that may have delivered one of them is told to forget it.
  // Answers the URLs that held a row.
  std::vector<std::string> apply_removals(const std::vector<std::string>& urls,
                                          std::optional<std::uint64_t> by = std::nullopt);
  // Numbers the removals, so that a row is never written back from a read
  // that began before its removal.
  const std::shared_ptr<RemovalLog>& removals() const { return removals_; }
  // The removed list: each URL once, in the order of its latest removal,
  // oldest first, until take_removed_urls drains it. A program may never
  // drain it, so it keeps at most kRemovedUrlsKept URLs: a URL beyond that
  // drops the oldest one, with one WARN the first time the store drops any.
  static constexpr std::size_t kRemovedUrlsKept = 100'000;
  void set_removed_urls(const std::vector<std::string>& urls);
  std::vector<std::string> take_removed_urls();

  std::optional<Json> get_by_url(const std::string& url) const;
  // The row of the table or run at `url`; an empty one for any other URL (a
  // configuration file's content is the set's).
  RowData row(const std::string& url) const;
  // Rows share their data, so a listing copies handles, not documents.
  std::vector<TableRow> list_tables() const;
  std::vector<RunRow> list_runs() const;
  std::vector<config_set::ConfigRow> list_configs() const { return configs_->rows(); }
  std::size_t len() const;
  // The URLs of the tables and runs for which `pick(url, kind)` holds; one
  // pass over the rows.
  std::vector<std::string> rows_where(const std::function<bool(std::string_view, ObjectType)>& pick) const;
  // Whether a table (Table) or a run (Run) is indexed at `url`.
  std::optional<ObjectType> kind_at(const std::string& url) const;

  // Counts the sources of this store that were removed, each once its task
  // can apply nothing more: a source that may deliver what a removed one
  // delivered takes on such rows when it sees the count move.
  void source_released() { releases_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t releases() const { return releases_.load(std::memory_order_acquire); }
  std::uint64_t counter() const { return counter_.load(std::memory_order_acquire); }
  const std::shared_ptr<config_set::ConfigSet>& configs() const { return configs_; }

  // A live source of this store: `covers` answers whether it may deliver a
  // URL, `wake` starts its next cycle. Enrolled in the configuration set too.
  void enroll(std::uint64_t source, std::function<bool(std::string_view)> covers, std::function<void()> wake);
  void leave(std::uint64_t source);
  // What other sources took out since the last call: index rows here and
  // configuration files in the set.
  std::vector<std::string> take_forgotten(std::uint64_t source);
  // How many of those wait for the source now.
  std::size_t pending_forgotten(std::uint64_t source) const {
    return forgotten_.pending(source) + configs_->pending_notices(source);
  }

  // For the fork handlers: the list of live stores, then each one's locks of
  // what a forked child reads (rows and the drain list), held by the forking
  // thread across fork().
  static void lock_all_for_fork();
  static void unlock_all_after_fork(bool in_child);

 private:
  std::shared_ptr<config_set::ConfigSet> configs_;
  mutable std::shared_mutex tables_mu_;
  RowSet<TableRow> tables_;
  mutable std::shared_mutex runs_mu_;
  RowSet<RunRow> runs_;
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<std::uint64_t> releases_{0};
  // Written under both row locks.
  std::shared_ptr<RemovalLog> removals_ = std::make_shared<RemovalLog>();
  std::mutex removed_mu_;
  // Oldest removal first; `removed_at_` finds each URL's one place (its key
  // views the list's own text, which stays put while the node lives).
  std::list<std::string> removed_;
  std::unordered_map<std::string_view, std::list<std::string>::iterator> removed_at_;
  bool removed_dropped_ = false;
  mutable std::mutex enrolled_mu_;
  std::unordered_map<std::uint64_t, std::function<bool(std::string_view)>> enrolled_;
  ForgetNotices forgotten_;
};

}  // namespace zelk_indexing
