/*
 * Exercises LogQueue on its own. It is a bounded first-in-first-out queue whose counters enqueued,
 * dropped and processed account for every push. Flush marks let a waiter learn when the packets
 * queued before the mark have been handed on, and whether any of them were lost. Each packet's
 * message is its index, so order and identity can be checked after a pop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zelk_native_core/log_queue.hpp"

namespace znc = zelk_native_core;

namespace {
znc::LogPacket packet(int i) {
  znc::LogPacket p;
  p.target = "zelk.t";
  p.message = std::to_string(i);
  return p;
}
}  // namespace

TEST(LogQueue, FullQueueDropsAndCountsEveryExtraPacket) {
  znc::LogQueue q;
  for (int i = 0; i < 5000; ++i) q.push(packet(i));
  EXPECT_EQ(q.enqueued.load(), 5000u);
  // Pushes beyond kCapacity are dropped. A dropped packet counts as processed at once, which is
  // why processed equals dropped before anything has been popped.
  EXPECT_EQ(q.dropped.load(), 5000u - znc::LogQueue::kCapacity);
  EXPECT_EQ(q.processed.load(), 5000u - znc::LogQueue::kCapacity);
  // First in, first out; the packets that found the queue full are the lost ones.
  for (std::size_t i = 0; i < znc::LogQueue::kCapacity; ++i) {
    auto p = q.try_pop();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->message, std::to_string(i));
  }
  EXPECT_FALSE(q.try_pop());
}

TEST(LogQueue, ConcurrentProducersLoseNothingUncounted) {
  znc::LogQueue q;
  constexpr int kProducers = 8, kEach = 5000;
  std::atomic<bool> done{false};
  std::uint64_t received = 0;
  std::thread consumer([&] {
    // The loop runs until the producers are done and a zero-length wait finds no packet left.
    while (!done || q.wait_for_packet(std::chrono::milliseconds(0))) {
      if (!q.wait_for_packet(std::chrono::milliseconds(5))) continue;
      std::uint64_t n = 0;
      while (q.try_pop()) ++n;
      received += n;
      q.mark_processed(n);
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) q.push(packet(i));
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(q.wait_handed_on(q.flush_mark(), std::nullopt).value());
  done = true;
  consumer.join();
  EXPECT_EQ(received + q.dropped.load(), std::uint64_t{kProducers} * kEach);
  // Every pushed packet ends up processed, whether it was delivered or dropped.
  EXPECT_EQ(q.processed.load(), std::uint64_t{kProducers} * kEach);
}

TEST(LogQueue, ClosedQueueCountsWhatItHeldAndRefusesMore) {
  znc::LogQueue q;
  for (int i = 0; i < 10; ++i) q.push(packet(i));
  const auto mark = q.flush_mark();
  // Closing drops and counts the ten packets still held. A push after close is dropped too, which
  // gives 11 for each counter.
  q.close();
  q.push(packet(10));
  EXPECT_EQ(q.enqueued.load(), 11u);
  EXPECT_EQ(q.dropped.load(), 11u);
  EXPECT_EQ(q.processed.load(), 11u);
  EXPECT_FALSE(q.try_pop());
  // Handed on, as lost: the wait ends, and the answer is a loss.
  EXPECT_TRUE(q.wait_handed_on(mark, std::nullopt).value());
  EXPECT_TRUE(q.take_loss(mark));
}

TEST(LogQueue, WaitersStopAtTheDeadlineOrOnAClosedQueue) {
  znc::LogQueue q;
  q.push(packet(0));
  // A deadline that has already passed makes the wait only look. The packet has not been handed
  // on, so the answer is false.
  EXPECT_FALSE(q.wait_handed_on(q.flush_mark(), std::chrono::steady_clock::now()).value());
  std::thread closer([&] {
    // A consumer that ends without taking the packet.
    q.close();
  });
  // Closing hands on the pending packet as lost, so a wait with no deadline ends and returns true.
  EXPECT_TRUE(q.wait_handed_on(q.flush_mark(), std::nullopt).value());
  closer.join();
}

TEST(LogQueue, EachLossIsReportedOnceHoweverLongAgoItHappened) {
  znc::LogQueue q;
  // A fresh queue has no loss to report.
  EXPECT_FALSE(q.take_loss(q.flush_mark()));
  q.push(packet(0));
  ASSERT_TRUE(q.try_pop());
  q.mark_lost(1);
  // Later deliveries do not hide it.
  q.push(packet(1));
  ASSERT_TRUE(q.try_pop());
  q.mark_processed(1);
  // The loss of packet 0 is reported even though packet 1 was delivered after it. The next
  // take_loss returns false, because each loss is answered once.
  EXPECT_TRUE(q.take_loss(q.flush_mark()));
  EXPECT_FALSE(q.take_loss(q.flush_mark()));
  q.push(packet(2));
  // Closing with packet 2 still held counts as a new loss, which is again reported once.
  q.close();
  EXPECT_TRUE(q.take_loss(q.flush_mark()));
  EXPECT_FALSE(q.take_loss(q.flush_mark()));
}
