// The bounded queue between log producers and the one drain thread.
//
// Producers never wait and never take a lock: a ring of 4096 slots with
// per-slot sequence numbers (multi-producer, single-consumer), and futex
// words for the wake-ups. Lock-free matters beyond speed: a fork can happen
// while any thread is inside a producer, and the child must still be able to
// queue (and count as dropped) without a lock owned by a vanished thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zelk_log/log.hpp"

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

  // Counts the attempt; a full or closed queue drops the packet, counts the
  // drop and wakes flush waiters.
  void push(LogPacket packet);

  // Consumer side (one thread at a time).
  std::optional<LogPacket> try_pop();
  // Waits up to `wait` for a packet to be there; answers whether one is.
  bool wait_for_packet(std::chrono::milliseconds wait);
  // Adds finished packets and wakes flush waiters.
  void mark_processed(std::uint64_t n);
  // The same for packets that never reached their destination (the
  // interpreter was gone): a flush that waited for them answers false.
  void mark_lost(std::uint64_t n);
  // Ends the consumer side: later packets are dropped; what is still queued
  // is counted as dropped and processed.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Waits until every packet queued so far has been processed; nullopt means
  // no deadline. Answers whether that happened (false at once once the queue
  // is closed with packets that will never be processed).
  bool wait_processed(std::uint64_t target,
                      std::optional<std::chrono::steady_clock::time_point> deadline);

  std::atomic<std::uint64_t> enqueued{0};
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> dropped{0};
  // The count of processed packets just after the last lost one.
  std::atomic<std::uint64_t> lost_through{0};
  // Whether packets were lost since the last call that answered yes; one
  // caller takes each loss.
  bool take_unreported_loss();

 private:
  struct Slot {
    std::atomic<std::size_t> seq;
    LogPacket* packet = nullptr;
  };
  bool try_push(LogPacket* p);
  void notify_drained();

  std::array<Slot, kCapacity> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};  // producers
  alignas(64) std::size_t tail_ = 0;              // consumer
  alignas(64) std::atomic<std::uint32_t> arrivals_{0};
  std::atomic<std::uint32_t> consumer_sleeping_{0};
  std::atomic<std::uint32_t> drained_{0};
  std::atomic<std::uint32_t> drained_waiters_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> settled_{false};  // closed, and what it held is counted
  std::atomic<std::uint64_t> reported_loss_{0};  // lost_through as last reported
};

}  // namespace zelk_native_core
