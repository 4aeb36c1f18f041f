// The flush's answer against the plain truth, over interleavings of the
// queue's events chosen at random from fixed seeds: packets queued (some
// dropped by a full queue), batches taken out and delivered or lost, flushes
// begun and asked whether they are done (from another thread, or from the
// drain thread in the middle of a batch), and the queue closed.
//
// The truth is per record: a flush is done once each record queued before it
// is out of the queue, and answers true only when each of them was delivered,
// bar the losses that an earlier answer already reported (each loss makes
// one answer false).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "zelk_native_core/log_queue.hpp"

namespace znc = zelk_native_core;

namespace {

struct Flush {
  znc::LogQueue::FlushMark mark;
  std::uint64_t span;  // records [0, span) were queued before it
};

class Model {
 public:
  explicit Model(std::uint32_t seed) : rng_(seed) {}

  void run(int steps) {
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) step();
    // Whatever is left: every flush comes to an answer once the queue is
    // emptied (or closed).
    finish_batch();
    // A failed check leaves the model where it stood: stop there.
    while (!ring_.empty() && !::testing::Test::HasFailure()) {
      take_batch(znc::LogQueue::kCapacity);
      finish_batch();
    }
    while (!pending_.empty() && !::testing::Test::HasFailure()) ask(0, /*must_be_done=*/true);
  }

 private:
  void step() {
    switch (pick(10)) {
      case 0:
      case 1:
      case 2: {
        // Mostly a few records, now and then a flood that fills the queue
        // and overflows it.
        static constexpr std::uint64_t kSizes[] = {1, 1, 1, 1, 3, 3, 3, 40, 40, 40, 300, 0};
        std::uint64_t n = kSizes[pick(std::size(kSizes))];
        if (n == 0) n = znc::LogQueue::kCapacity - ring_.size() + 1 + pick(40);
        push(n);
        break;
      }
      case 3:
      case 4:
        // At times the whole queue, as a drain that keeps up takes it.
        if (!in_batch_) {
          take_batch(pick(4) == 0 ? znc::LogQueue::kCapacity : 1 + pick(znc::LogQueue::kCapacity / 8));
        }
        break;
      case 5:
        finish_batch();
        break;
      case 6:
        if (pending_.size() < 4) begin_flush();
        break;
      case 7:
        if (!pending_.empty()) ask(pick(pending_.size()), false);
        break;
      case 8:
        if (in_batch_) flush_on_drain_thread();
        break;
      case 9:
        // The interpreter going away: every later batch is lost, and at
        // times the drain ends and closes the queue.
        if (pick(8) == 0) losing_ = true;
        if (losing_ && pick(4) == 0) close();
        break;
    }
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void push(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t id = records_++;
      znc::LogPacket p;
      p.message = std::to_string(id);
      const std::uint64_t before = q_.dropped.load();
      q_.push(std::move(p));
      const bool dropped = q_.dropped.load() != before;
      lost_.push_back(dropped);
      if (!dropped) ring_.push_back(id);
    }
  }

  void take_batch(std::size_t most) {
    if (closed_) return;
    finish_batch();
    in_batch_ = true;
    for (std::size_t i = 0; i < most; ++i) {
      auto p = q_.try_pop();
      if (!p) break;
      // First in, first out, in the order the ring was filled.
      ASSERT_FALSE(ring_.empty());
      ASSERT_EQ(p->message, std::to_string(ring_.front()));
      batch_.push_back(ring_.front());
      ring_.pop_front();
    }
    ASSERT_TRUE(ring_.empty() || batch_.size() == most);
  }

  void finish_batch() {
    if (!in_batch_) return;
    in_batch_ = false;
    for (std::uint64_t id : batch_) lose_or_deliver(id, losing_);
    if (losing_) {
      q_.mark_lost(batch_.size());
    } else {
      q_.mark_processed(batch_.size());
    }
    batch_.clear();
  }

  void lose_or_deliver(std::uint64_t id, bool lost) {
    // A record that an answer already spoke for is not reported again.
    if (lost && id >= answered_through_) lost_[id] = true;
  }

  void close() {
    finish_batch();
    q_.close();
    closed_ = true;
    for (std::uint64_t id : ring_) lose_or_deliver(id, true);
    ring_.clear();
  }

  void begin_flush() { pending_.push_back(Flush{q_.flush_mark(), records_}); }

  // Whether every record of [0, span) is out of the queue. Records leave in
  // the order queued (a dropped one at once), so the first one still in it
  // decides.
  bool all_out(std::uint64_t span, bool taken_counts) const {
    std::uint64_t first_in = records_;
    if (!taken_counts && !batch_.empty()) {
      first_in = batch_.front();
    } else if (!ring_.empty()) {
      first_in = ring_.front();
    }
    return first_in >= span;
  }

  // The answer that the truth gives for a flush that is done, and the
  // reporting that goes with it: every loss below `answered_through_` was
  // answered for, and a loss is marked only at or above it.
  bool true_answer(std::uint64_t span) {
    bool loss = false;
    for (std::uint64_t id = answered_through_; id < span; ++id) loss = loss || lost_[id];
    answered_through_ = std::max(answered_through_, span);
    return !loss;
  }

  void ask(std::size_t index, bool must_be_done) {
    const Flush f = pending_[index];
    const bool done = all_out(f.span, false);
    ASSERT_TRUE(done || !must_be_done);
    // A deadline already passed: the wait only looks.
    auto reached = q_.wait_handed_on(f.mark, std::chrono::steady_clock::now());
    ASSERT_TRUE(reached.has_value());
    ASSERT_EQ(*reached, done) << "span " << f.span;
    if (!done) return;
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    const bool answer = !q_.take_loss(f.mark);
    ASSERT_EQ(answer, true_answer(f.span)) << "span " << f.span;
  }

  void flush_on_drain_thread() {
    const Flush f{q_.flush_mark(), records_};
    const bool done = all_out(f.span, true);
    ASSERT_EQ(q_.taken_out(f.mark), done);
    if (!done) return;
    ASSERT_EQ(!q_.take_loss(f.mark), true_answer(f.span));
  }

  std::mt19937 rng_;
  znc::LogQueue q_;
  std::uint64_t records_ = 0;        // records queued so far, each numbered in order
  std::deque<std::uint64_t> ring_;   // records in the queue, in order
  std::vector<std::uint64_t> batch_; // records taken out, not yet handed on
  bool in_batch_ = false;
  bool losing_ = false;
  bool closed_ = false;
  std::vector<Flush> pending_;
  std::vector<bool> lost_;  // by record: dropped, or lost and not answered for
  std::uint64_t answered_through_ = 0;
};

}  // namespace

TEST(LogFlushModel, AnswersMatchTheRecordsQueuedBeforeEachFlush) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    Model(seed).run(300);
    if (HasFailure()) return;
  }
}
