// Orders the reads of scans against the removals of one index store.
//
// Several sources may deliver the same object, and one source's batch can
// still be on its way to the store while another source proves the object
// gone and removes it: written back, that row would outlive every later
// scan, since no source that still knows the object is left to remove it.
// So the store's removal passes are numbered; a read notes the number
// reached as it begins, and an object whose URL a removal took out after its
// read began is not written back from that read.
//
// A removal is remembered (a tombstone) only while a cycle that began before
// it is still running: each cycle holds a lease from before its first read to
// after its last batch is applied, and a tombstone no lease predates is
// forgotten. One tombstone and one place in the order per URL, however many
// passes remove it: the log holds no more than the distinct URLs removed
// since the oldest lease still held began, even while a cycle never ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelk_indexing {

// The epoch of a read that no store numbered (a batch built by hand): it is
// written back whatever was removed.
inline constexpr std::uint64_t kUnnumberedRead = std::numeric_limits<std::uint64_t>::max();

class RemovalLog : public std::enable_shared_from_this<RemovalLog> {
 public:
  // The number of removal passes so far: what a read notes as it begins.
  std::uint64_t now() const noexcept { return passes_.load(std::memory_order_acquire); }

  // Numbers one removal pass of `urls`.
  void removed(const std::vector<std::string>& urls);
  // Whether a removal of `url` came after a read that began at `epoch`.
  bool removed_since(std::string_view url, std::uint64_t epoch) const;

  // Held by a cycle while its reads may still reach the store.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : log_(std::move(other.log_)), epoch_(other.epoch_) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    void release();

   private:
    friend class RemovalLog;
    std::shared_ptr<RemovalLog> log_;
    std::uint64_t epoch_ = 0;
  };
  Lease lease();

  // How many removals are remembered now: the records the log holds.
  std::size_t remembered() const;

 private:
  void end_lease(std::uint64_t epoch);
  // Forgets the tombstones no lease predates; the lock held.
  void prune_locked();

  struct Tombstone {
    // The pass that last removed the URL.
    std::uint64_t pass = 0;
    // The URL's one place in `order_`.
    std::list<const std::string*>::iterator at;
  };

  std::atomic<std::uint64_t> passes_{0};
  mutable std::mutex mu_;
  // URL -> its latest removal. Bounded by the distinct URLs removed since
  // the oldest lease began.
  std::unordered_map<std::string, Tombstone> tombstones_;
  // The tombstones' keys by their latest removal, oldest first, which is
  // pass order: a URL removed again moves to the back. Exactly one entry per
  // tombstone.
  std::list<const std::string*> order_;
  // The epochs of the leases held.
  std::multiset<std::uint64_t> leases_;
  // The tombstones' count, read without the lock by writers that only need
  // to know there are none.
  std::atomic<std::size_t> count_{0};
};

}  // namespace zelk_indexing
