// The scheduler of one engine: registered sources under process-wide ids,
// one drive task per source on the shared runtime, each source's live
// progress and last completed cycle, and the engine's skip store.
//
// Everything a drive task touches is shared-owned, so a task that is
// cancelled or aborted never reaches freed memory. The inner mutex guards the
// three lists only and is never held across a wait; the skip store's lock is
// taken only after it is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zelk_common/fork_held.hpp"
#include "zelk_indexing/async.hpp"
#include "zelk_indexing/skips.hpp"
#include "zelk_indexing/source.hpp"
#include "zelk_indexing/store.hpp"
#include "zelk_io/registry.hpp"
#include "zelk_storage/registry.hpp"

namespace zelk_indexing {

struct CompletedScanProgress {
  std::uint64_t items_scanned = 0;
  std::uint64_t items_total = 0;
  std::uint64_t objects_found = 0;
  std::uint64_t errors = 0;
  std::string current_item;
};

struct CompletedScan {
  std::vector<ScanGap> gaps;
  std::optional<std::string> error;
  std::optional<CompletedScanProgress> progress;
  std::optional<std::chrono::nanoseconds> duration;
  std::uint64_t generation = 0;
  std::uint64_t completed_cycles = 0;
  std::optional<UtcTime> completed_at;
};

struct SourceEntry {
  CancellationToken token;
  std::shared_ptr<ObjectSource> source;
  std::shared_ptr<ScanProgress> progress;
  std::uint64_t id = 0;
  Waker wake;
  std::atomic<std::uint64_t> requested_generation{0};
  std::atomic<bool> force{false};

  std::shared_ptr<const CompletedScan> completion() const {
    std::lock_guard lock(completion_mu_);
    return completion_;
  }
  void publish_completion(std::shared_ptr<const CompletedScan> record) {
    std::lock_guard lock(completion_mu_);
    completion_ = std::move(record);
  }
  std::optional<std::string> last_change_token() const {
    std::lock_guard lock(token_mu_);
    return last_token_;
  }
  void set_last_change_token(std::string token) {
    std::lock_guard lock(token_mu_);
    last_token_ = std::move(token);
  }
  void forget_last_change_token() {
    std::lock_guard lock(token_mu_);
    last_token_.reset();
  }
  // For the fork handlers: what a forked child reads of the entry (its last
  // completion), held across fork().
  void lock_for_fork() const { completion_mu_.lock(); }
  void unlock_after_fork(bool in_child) const noexcept { zelk::release_after_fork(completion_mu_, in_child); }

 private:
  mutable std::mutex completion_mu_;
  std::shared_ptr<const CompletedScan> completion_ = std::make_shared<CompletedScan>();
  mutable std::mutex token_mu_;
  std::optional<std::string> last_token_;
};

// One drive task: whether it ended, and the signal that aborts it.
struct TaskState;
using TaskHandle = std::shared_ptr<TaskState>;
// The background listings that settle notified rows no source reads.
class Settling;

// "idle", "scanning", "complete", "checking".
std::string_view phase_name(std::uint8_t phase) noexcept;
// RFC 3339 in UTC with "Z" and three, six or nine fraction digits as needed.
std::string rfc3339_utc(UtcTime t);

// The process-wide source id counter; the first id is 1.
std::uint64_t next_source_id();

class Scheduler {
 public:
  Scheduler(std::shared_ptr<IndexStore> store, std::shared_ptr<zelk_storage::registry::StorageRegistry> storage,
            std::shared_ptr<zelk_io::IoRegistry> io, skips::Clocks clocks = {});
  // Cancels and aborts the tasks still held, without waiting.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers the source and spawns its drive task on `executor`.
  std::uint64_t add_source(std::shared_ptr<ObjectSource> source, asio::any_io_executor executor);
  bool has_source(std::uint64_t id) const;
  std::size_t source_count() const;
  // One status object per source, in registration order.
  std::vector<Json> source_status() const;
  std::uint64_t request_rescan();
  // A write or delete at `at` (a place as place_of gives it): clears the
  // skip entries at, above and below it and wakes the sources that own it,
  // at once; a row there that no source reads any more is settled by a
  // listing of its directory in the background, on `executor`. Waits on
  // nothing.
  void notify(const zelk_url::Url& at, const asio::any_io_executor& executor);
  // The directories whose settling listing is yet to start (but those
  // waiting for a listing of theirs under way), and the listings under way.
  std::pair<std::size_t, std::size_t> settling() const;
#ifdef ZELK_TEST_HOOKS
  // Forces a cycle of one source, as a notification it owns would.
  bool wake_source(std::uint64_t id);
#endif
  // The removed source's completed-cycle count, or none when not registered.
  asio::awaitable<std::optional<std::uint64_t>> remove_source(std::uint64_t id);
  asio::awaitable<void> shutdown();

  // For the fork handlers: the list of live schedulers, then each one's
  // inner mutex and the locks of what a forked child reads of its sources
  // (their last completion and progress), held by the forking thread across
  // fork(). The inner mutex comes first, as remove_source takes the others
  // under it; it is taken before any configuration set's lock, which the
  // destructor takes under it.
  static void lock_all_for_fork();
  static void unlock_all_after_fork(bool in_child);

  const skips::SharedSkips& skips() const { return skips_; }
  const std::shared_ptr<IndexStore>& store() const { return store_; }

  // How long a cancelled task may take to stop before it is aborted.
  static constexpr std::chrono::seconds kGrace{2};
  // How many listings that settle notified rows one engine runs at once: a
  // peer that never answers holds no more than this many of its calls (a
  // Python adapter's, a blocking-pool thread each).
  static constexpr std::size_t kSettlingListings = 4;

 private:
  std::shared_ptr<IndexStore> store_;
  skips::SharedSkips skips_;
  std::shared_ptr<zelk_storage::registry::StorageRegistry> storage_;
  std::shared_ptr<zelk_io::IoRegistry> io_;
  CancellationToken root_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<SourceEntry>> entries_;
  std::vector<std::shared_ptr<ObjectSource>> sources_;
  std::vector<TaskHandle> tasks_;
  std::atomic<std::uint64_t> generation_{0};
  std::shared_ptr<Settling> settling_;
};

}  // namespace zelk_indexing
