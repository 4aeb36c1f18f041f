#include "zelk_native_core/log_queue.hpp"

#include "zelk_common/platform.hpp"

namespace zelk_native_core {

LogQueue::LogQueue() {
  for (std::size_t i = 0; i < kCapacity; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
}

LogQueue::~LogQueue() {
  while (auto p = try_pop()) {
  }
}

bool LogQueue::try_push(LogPacket* p) {
  std::size_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos % kCapacity];
    std::size_t seq = slot.seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        slot.packet = p;
        slot.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

void LogQueue::push(LogPacket packet) {
  enqueued.fetch_add(1, std::memory_order_acq_rel);
  if (!closed()) {
    auto* p = new LogPacket(std::move(packet));
    if (try_push(p)) {
      arrivals_.fetch_add(1, std::memory_order_release);
      if (consumer_sleeping_.load(std::memory_order_acquire)) zelk::platform::wake_all(arrivals_);
      return;
    }
    delete p;
  }
  dropped.fetch_add(1, std::memory_order_acq_rel);
  processed.fetch_add(1, std::memory_order_acq_rel);
  notify_drained();
}

std::optional<LogPacket> LogQueue::try_pop() {
  Slot& slot = slots_[tail_ % kCapacity];
  std::size_t seq = slot.seq.load(std::memory_order_acquire);
  if (static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(tail_ + 1) < 0) return std::nullopt;
  LogPacket* p = slot.packet;
  slot.packet = nullptr;
  slot.seq.store(tail_ + kCapacity, std::memory_order_release);
  ++tail_;
  LogPacket out = std::move(*p);
  delete p;
  return out;
}

bool LogQueue::wait_for_packet(std::chrono::milliseconds wait) {
  auto has_packet = [&] {
    const Slot& slot = slots_[tail_ % kCapacity];
    return slot.seq.load(std::memory_order_acquire) == tail_ + 1;
  };
  if (has_packet()) return true;
  std::uint32_t seen = arrivals_.load(std::memory_order_acquire);
  consumer_sleeping_.store(1, std::memory_order_seq_cst);
  if (!has_packet()) zelk::platform::wait_on(arrivals_, seen, wait);
  consumer_sleeping_.store(0, std::memory_order_relaxed);
  return has_packet();
}

void LogQueue::notify_drained() {
  drained_.fetch_add(1, std::memory_order_acq_rel);
  if (drained_waiters_.load(std::memory_order_acquire)) zelk::platform::wake_all(drained_);
}

void LogQueue::mark_processed(std::uint64_t n) {
  processed.fetch_add(n, std::memory_order_acq_rel);
  notify_drained();
}

void LogQueue::mark_lost(std::uint64_t n) {
  if (n == 0) return;
  // One consumer: nobody else adds to `processed` meanwhile but a dropping
  // producer, which only makes the mark later than needed.
  lost_through.store(processed.load(std::memory_order_acquire) + n, std::memory_order_release);
  mark_processed(n);
}

bool LogQueue::take_unreported_loss() {
  const std::uint64_t lost = lost_through.load(std::memory_order_acquire);
  std::uint64_t reported = reported_loss_.load(std::memory_order_acquire);
  while (lost > reported) {
    if (reported_loss_.compare_exchange_weak(reported, lost, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void LogQueue::close() {
  closed_.store(true, std::memory_order_release);
  std::uint64_t left = 0;
  while (try_pop()) ++left;
  if (left) {
    dropped.fetch_add(left, std::memory_order_acq_rel);
    lost_through.store(processed.load(std::memory_order_acquire) + left, std::memory_order_release);
    processed.fetch_add(left, std::memory_order_acq_rel);
  }
  settled_.store(true, std::memory_order_release);
  notify_drained();
}

bool LogQueue::wait_processed(std::uint64_t target,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  drained_waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool reached = false;
  for (;;) {
    std::uint32_t seen = drained_.load(std::memory_order_acquire);
    if (processed.load(std::memory_order_acquire) >= target) {
      reached = true;
      break;
    }
    if (settled_.load(std::memory_order_acquire)) {
      reached = processed.load(std::memory_order_acquire) >= target;
      break;
    }
    std::optional<std::chrono::nanoseconds> wait;
    if (deadline) {
      auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) break;
      wait = *deadline - now;
    }
    // A packet pushed after the consumer closed is never processed; waking
    // up now and then notices the closed queue.
    if (!wait || *wait > std::chrono::milliseconds(250)) wait = std::chrono::milliseconds(250);
    zelk::platform::wait_on(drained_, seen, wait);
  }
  drained_waiters_.fetch_sub(1, std::memory_order_acq_rel);
  return reached;
}

}  // namespace zelk_native_core
