/*
 * Tests OpStats, a table of operation counters keyed by text. `bump` adds one to the counter of an
 * operation kind under a key, creating that key's block of counts on first use. `snapshot` copies
 * the whole table out. The tests check four things: the table starts empty, keys are compared as
 * exact text, the order of names follows `op_index`, and concurrent bumps on new and shared keys
 * are all counted while snapshots taken meanwhile never shrink.
 */
#include "zelk_storage/op_stats.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelk_storage::op_stats {
namespace {

TEST(OpStatsTest, FreshIsEmptyAndFirstBumpCreatesBlock) {
  OpStats stats;
  EXPECT_TRUE(stats.snapshot().empty());
  stats.bump("s3", OpKind::Stat);
  auto snap = stats.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  // `Counts{}` starts all zeros, so the block must hold exactly one count, at Stat's index.
  Counts expected{};
  expected[op_index(OpKind::Stat)] = 1;
  EXPECT_EQ(snap.at("s3"), expected);
  // Keys are exact text.
  stats.bump("S3", OpKind::Read);
  EXPECT_EQ(stats.snapshot().size(), 2u);
}

TEST(OpStatsTest, NamesFollowIndexes) {
  const char* names[] = {"read",   "write", "list_dir", "stat",        "exists",    "is_dir",
                         "delete", "copy",  "touch",    "is_writable", "make_dirs", "signed_url"};
  for (std::size_t i = 0; i < kOpKindCount; ++i) {
    EXPECT_EQ(op_index(kAllOpKinds[i]), i);
    EXPECT_EQ(op_name(kAllOpKinds[i]), names[i]);
  }
}

TEST(OpStatsTest, ConcurrentCountsAreNeverLost) {
  // Threads race on first use of new keys and on increments of shared ones;
  // a snapshot taken meanwhile must never crash or go backwards.
  OpStats stats;
  constexpr int kThreads = 8, kRounds = 2000;
  const char* schemes[] = {"file", "s3", "gs", "https"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // `(t + i) % 4` sends each thread through all four schemes, so the threads race to create
        // every key.
        stats.bump(schemes[(t + i) % 4], kAllOpKinds[i % kOpKindCount]);
      }
    });
  }
  std::uint64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    std::uint64_t total = 0;
    for (const auto& [k, c] : stats.snapshot())
      for (auto v : c) total += v;
    EXPECT_GE(total, last);
    last = total;
  }
  for (auto& th : threads) th.join();
  std::uint64_t total = 0;
  auto snap = stats.snapshot();
  EXPECT_EQ(snap.size(), 4u);
  for (const auto& [k, c] : snap)
    for (auto v : c) total += v;
  // 8 threads × 2000 rounds gives 16000 bumps, and every one must be counted.
  EXPECT_EQ(total, std::uint64_t{kThreads} * kRounds);
}

}  // namespace
}  // namespace zelk_storage::op_stats
