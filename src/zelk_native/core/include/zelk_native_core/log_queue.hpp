// The bounded queue between log producers and the one drain thread.
//
// Producers never wait and never take a lock: a ring of 4096 slots with
// per-slot sequence numbers (multi-producer, single-consumer), and futex
// words for the wake-ups. Lock-free matters beyond speed: a fork can happen
// while any thread is inside a producer, and the child must still be able to
// queue (and count as dropped) without a lock owned by a vanished thread.
//
// A flush speaks for the packets queued before it, and only for them: it
// waits until the consumer has taken each of them out of the ring, in ring
// order, and answers for the drops among them by the drop count it saw when
// it began. So drops of later packets, which the counters of the whole queue
// mix in, never end its wait early nor change its answer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "zelk_common/result.hpp"
#include "zelk_log/log.hpp"
#include "zelk_native_core/py_error.hpp"
#include "zelk_native_core/signal_poll.hpp"

namespace zelk_native_core {

struct LogPacket {
  zelk_log::Level level = zelk_log::Level::Warn;
  std::string target;
  std::string message;
  std::optional<std::string> file;
  std::optional<std::string> module_path;
  std::optional<std::uint32_t> line;
  std::chrono::system_clock::time_point time;
};

class LogQueue {
 public:
  static constexpr std::size_t kCapacity = 4096;

  LogQueue();
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Counts the attempt; a full or closed queue drops the packet and counts
  // the drop.
  void push(LogPacket packet);

  // Consumer side (one thread at a time).
  std::optional<LogPacket> try_pop();
  // Waits up to `wait` for a packet to be there; answers whether one is.
  bool wait_for_packet(std::chrono::milliseconds wait);
  // The next `n` packets taken out (in the order taken) reached their
  // destination; wakes flush waiters.
  void mark_processed(std::uint64_t n);
  // The same for packets that never reached it (the interpreter was gone):
  // a flush that speaks for one of them answers false.
  void mark_lost(std::uint64_t n);
  // Ends the consumer side: later packets are dropped; what is still queued
  // is counted as dropped, processed and lost.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // What one flush speaks for: the packets that entered the ring and the
  // drops counted before it began.
  struct FlushMark {
    std::uint64_t queued = 0;
    std::uint64_t drops = 0;
  };
  FlushMark flush_mark() const;

  // Waits until every packet of `mark` has been taken out and handed on
  // (delivered or lost), or until `deadline` (none: no deadline). Answers
  // whether that happened: false at the deadline, and false at once when the
  // queue closed with some of them never to be taken. With a `poll`, runs it
  // at least every kSignalPollInterval; an exception it answers ends the wait.
  zelk::Result<bool, PyErr> wait_handed_on(const FlushMark& mark,
                                           std::optional<std::chrono::steady_clock::time_point> deadline,
                                           SignalPoll poll = nullptr);
  // For the consumer's own thread, in the middle of handing a batch on: the
  // same question without waiting, the packets already taken out (the batch
  // being handed on) counting as handed on.
  bool taken_out(const FlushMark& mark) const;
  // Once every packet of `mark` was handed on: whether one of them was lost
  // or dropped that no earlier call reported; reports it, so that each loss
  // makes one caller answer false.
  bool take_loss(const FlushMark& mark);

  // The counters of the whole queue: every attempt, every packet that left
  // it (delivered, dropped or lost), and the drops since the last overflow
  // report (which exchanges it for 0).
  std::atomic<std::uint64_t> enqueued{0};
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> dropped{0};

 private:
  struct Slot {
    std::atomic<std::size_t> seq;
    LogPacket* packet = nullptr;
  };
  bool try_push(LogPacket* p);
  void hand_on(std::uint64_t n, bool lost);
  void notify_drained();

  std::array<Slot, kCapacity> slots_;
  // Ring positions: every packet that entered the ring has one, in the order
  // the consumer takes them out.
  alignas(64) std::atomic<std::size_t> head_{0};  // producers
  alignas(64) std::size_t tail_ = 0;              // consumer: taken out
  std::atomic<std::uint64_t> handed_on_{0};       // consumer: delivered or lost
  alignas(64) std::atomic<std::uint32_t> arrivals_{0};
  std::atomic<std::uint32_t> consumer_sleeping_{0};
  std::atomic<std::uint32_t> drained_{0};
  std::atomic<std::uint32_t> drained_waiters_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> settled_{false};  // closed, and what it held is counted
  // Every drop since the queue was made (never reset).
  std::atomic<std::uint64_t> drops_{0};

  // The losses not yet reported, taken by flushes: a cold path (the consumer
  // only on a lost batch, flushes once each), so a lock suffices. Lost
  // positions are kept as the span from the first unreported one to the end
  // of the last: losses come from an interpreter that is going away, after
  // which no batch is delivered again, so the span holds no delivered packet
  // (were one delivered between two lost batches, a flush would answer false
  // for it, never true for a loss).
  std::mutex loss_mu_;
  std::uint64_t reported_drops_ = 0;    // drops_ as last reported
  std::uint64_t reported_through_ = 0;  // positions below were answered for
  std::uint64_t lost_from_ = 0;         // unreported lost positions: [from, to)
  std::uint64_t lost_to_ = 0;
};

}  // namespace zelk_native_core
