#include "zelk_native_core/log_queue.hpp"

#include <algorithm>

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
  // No flush waits for a dropped packet: each answers for the drops it saw
  // when it began, so there is nobody to wake.
  drops_.fetch_add(1, std::memory_order_acq_rel);
  dropped.fetch_add(1, std::memory_order_acq_rel);
  processed.fetch_add(1, std::memory_order_acq_rel);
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

void LogQueue::hand_on(std::uint64_t n, bool lost) {
  if (lost) {
    std::lock_guard lock(loss_mu_);
    const std::uint64_t from = handed_on_.load(std::memory_order_relaxed);
    // A packet that a flush on this thread already answered for, as part of
    // the batch then being handed on, is not reported again.
    const std::uint64_t first = std::max(from, reported_through_);
    if (first < from + n) {
      if (lost_from_ == lost_to_) lost_from_ = first;
      lost_to_ = from + n;
    }
  }
  processed.fetch_add(n, std::memory_order_acq_rel);
  handed_on_.fetch_add(n, std::memory_order_acq_rel);
  notify_drained();
}

void LogQueue::mark_processed(std::uint64_t n) {
  if (n != 0) hand_on(n, false);
}

void LogQueue::mark_lost(std::uint64_t n) {
  if (n != 0) hand_on(n, true);
}

void LogQueue::close() {
  closed_.store(true, std::memory_order_release);
  std::uint64_t left = 0;
  while (try_pop()) ++left;
  if (left) {
    dropped.fetch_add(left, std::memory_order_acq_rel);
    hand_on(left, true);
  }
  settled_.store(true, std::memory_order_release);
  notify_drained();
}

LogQueue::FlushMark LogQueue::flush_mark() const {
  // Drops first: a packet dropped after this read, or one that enters the
  // ring between the two reads, is one that raced the flush's start; the
  // flush leaves out the first and waits for the second.
  FlushMark m;
  m.drops = drops_.load(std::memory_order_acquire);
  m.queued = head_.load(std::memory_order_acquire);
  return m;
}

bool LogQueue::taken_out(const FlushMark& mark) const { return tail_ >= mark.queued; }

bool LogQueue::take_loss(const FlushMark& mark) {
  std::lock_guard lock(loss_mu_);
  bool loss = false;
  if (mark.drops > reported_drops_) {
    loss = true;
    reported_drops_ = mark.drops;
  }
  if (lost_from_ < lost_to_ && lost_from_ < mark.queued) {
    loss = true;
    lost_from_ = std::min(mark.queued, lost_to_);
  }
  reported_through_ = std::max(reported_through_, mark.queued);
  return loss;
}

zelk::Result<bool, PyErr> LogQueue::wait_handed_on(
    const FlushMark& mark, std::optional<std::chrono::steady_clock::time_point> deadline, SignalPoll poll) {
  drained_waiters_.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    std::atomic<std::uint32_t>& waiters;
    ~Leave() { waiters.fetch_sub(1, std::memory_order_acq_rel); }
  } leave{drained_waiters_};
  // A packet pushed after the consumer closed is never taken out: waking now
  // and then notices the closed queue. With a poll, the signal handlers run
  // at least every kSignalPollInterval.
  const std::chrono::nanoseconds slice =
      poll ? std::chrono::nanoseconds(kSignalPollInterval) : std::chrono::milliseconds(250);
  auto next_poll = std::chrono::steady_clock::now() + kSignalPollInterval;
  // Bound: ends when every packet of `mark` is handed on, at the deadline,
  // once the queue has settled closed, or when a handler raises; each pass
  // sleeps until a batch is handed on or one slice has passed.
  for (;;) {
    std::uint32_t seen = drained_.load(std::memory_order_acquire);
    if (handed_on_.load(std::memory_order_acquire) >= mark.queued) return true;
    if (settled_.load(std::memory_order_acquire)) {
      return handed_on_.load(std::memory_order_acquire) >= mark.queued;
    }
    auto now = std::chrono::steady_clock::now();
    if (poll && now >= next_poll) {
      if (auto raised = poll()) return zelk::unexpected(std::move(*raised));
      now = std::chrono::steady_clock::now();
      next_poll = now + kSignalPollInterval;
    }
    std::chrono::nanoseconds wait = slice;
    if (deadline) {
      if (now >= *deadline) return false;
      wait = std::min<std::chrono::nanoseconds>(wait, *deadline - now);
    }
    if (poll) wait = std::min<std::chrono::nanoseconds>(wait, next_poll - now);
    zelk::platform::wait_on(drained_, seen, wait);
  }
}

}  // namespace zelk_native_core
