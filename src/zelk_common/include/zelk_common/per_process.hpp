// State that belongs to the process that uses it.
//
// A forked child holds a copy of its parent's memory but none of its
// threads: a lock one of them held stays held for good, a condition variable
// still counts their sleepers (waking it may then never return), and work
// they had under way (a fetch, a check, a decision) never ends. So a child
// never waits on its parent's state: on its first use in a process,
// `PerProcess` makes that process its own `T` and lets it take from the
// parent's what the parent held at rest (`T::inherit(T& parent)`, which must
// not block: it may only try the parent's locks). The parent's state is left
// as it stands, never freed (freeing a held lock, or a condition variable
// with sleepers, is itself undefined): one per object and fork, kept
// reachable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zelk {

namespace per_process_detail {
// Serialises the adoptions of a process, so that a child's first users agree
// on one state and only a thread of the parent can hold the parent's locks
// when one is taken over. Held across fork (locked before, released in both
// processes after), so no adoption is half done in a child.
std::mutex& adoption_mutex();
// Keeps a state that another process owned: never freed, never used again.
void keep_abandoned(const void* state);
}  // namespace per_process_detail

template <class T>
class PerProcess {
 public:
  using PidSource = std::uint32_t (*)();

  explicit PerProcess(PidSource pid) : pid_(pid), current_(new Slot(pid())) {}
  ~PerProcess() {
    Slot* s = current_.load(std::memory_order_acquire);
    if (s->pid == pid_()) {
      delete s;
    } else {
      // A parent's, never used here: left alone, as in adopt() (and simply
      // lost when even the note of it cannot be made).
      std::lock_guard lock(per_process_detail::adoption_mutex());
      try {
        per_process_detail::keep_abandoned(s);
      } catch (...) {
      }
    }
  }
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // This process's state.
  T& get() {
    Slot* s = current_.load(std::memory_order_acquire);
    if (s->pid == pid_()) [[likely]] return s->value;
    return adopt();
  }

 private:
  struct Slot {
    explicit Slot(std::uint32_t p) : pid(p) {}
    const std::uint32_t pid;
    T value;
  };

  T& adopt() {
    std::lock_guard lock(per_process_detail::adoption_mutex());
    const std::uint32_t me = pid_();
    Slot* parent = current_.load(std::memory_order_acquire);
    if (parent->pid == me) return parent->value;
    auto mine = std::make_unique<Slot>(me);
    mine->value.inherit(parent->value);
    per_process_detail::keep_abandoned(parent);
    Slot* made = mine.release();
    current_.store(made, std::memory_order_release);
    return made->value;
  }

  const PidSource pid_;
  std::atomic<Slot*> current_;
};

}  // namespace zelk
