// Per-scheme counters of the twelve counted storage operations.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zelk_common/fork_held.hpp"

namespace zelk_storage::op_stats {

enum class OpKind : std::uint8_t {
  Read = 0,
  Write = 1,
  ListDir = 2,
  Stat = 3,     // file-size queries count here too
  Exists = 4,
  IsDir = 5,
  Delete = 6,
  Copy = 7,
  Touch = 8,
  IsWritable = 9,
  MakeDirs = 10,
  SignedUrl = 11,
};

inline constexpr std::size_t kOpKindCount = 12;

inline constexpr std::array<OpKind, kOpKindCount> kAllOpKinds = {
    OpKind::Read,   OpKind::Write, OpKind::ListDir, OpKind::Stat,
    OpKind::Exists, OpKind::IsDir, OpKind::Delete,  OpKind::Copy,
    OpKind::Touch,  OpKind::IsWritable, OpKind::MakeDirs, OpKind::SignedUrl};

// The report name: "read", "write", "list_dir", "stat", "exists", "is_dir",
// "delete", "copy", "touch", "is_writable", "make_dirs", "signed_url".
std::string_view op_name(OpKind kind);

inline constexpr std::size_t op_index(OpKind kind) { return static_cast<std::size_t>(kind); }

// Counter values in OpKind order.
using Counts = std::array<std::uint64_t, kOpKindCount>;
using Snapshot = std::unordered_map<std::string, Counts>;

// Thread-safe; counters only grow. Counting under a known scheme key takes a
// shared lock and one relaxed atomic increment; only the first count of a new
// key takes the lock exclusively.
class OpStats {
 public:
  OpStats() = default;
  OpStats(const OpStats&) = delete;
  OpStats& operator=(const OpStats&) = delete;

  // Adds one to `kind` under `scheme` (exact, case-sensitive key). Never fails.
  void bump(std::string_view scheme, OpKind kind);
  // `n` operations at once.
  void bump(std::string_view scheme, OpKind kind, std::uint64_t n);

  // A copy of every counter. Counters are read one at a time, so the copy is
  // not one instant across counters.
  Snapshot snapshot() const;

  // For the fork handlers: held by the forking thread across fork().
  void lock_for_fork() const { mu_.lock(); }
  void unlock_after_fork(bool in_child) const noexcept { zelk::release_after_fork(mu_, in_child); }

 private:
  using Block = std::array<std::atomic<std::uint64_t>, kOpKindCount>;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Block>, Hash, std::equal_to<>> map_;
};

}  // namespace zelk_storage::op_stats

namespace zelk_storage {
using op_stats::OpKind;
using op_stats::OpStats;
}  // namespace zelk_storage
