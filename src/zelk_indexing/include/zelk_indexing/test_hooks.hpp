// Fault injection for tests of the indexer; test builds only. Each hook is
// process-wide and none at first; setting one replaces the previous one, an
// empty function removes it.
#pragma once

#ifdef ZELK_TEST_HOOKS

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "zelk_common/hook_slot.hpp"

namespace zelk_indexing::test_hooks {

// Called with the bytes of every JSON document about to be checked; it may
// throw as the check itself could (std::bad_alloc).
void set_json_check(std::function<void(std::string_view bytes)> hook);
void before_json_check(std::string_view bytes);

// Called on a lane's thread as it starts to walk a project of a local tree
// (`walked` false) and once it has walked it, before it hands the project on
// (`walked` true), with the project's place in the root listing and its URL
// text; it may block, or throw as the walk itself could (the project then
// breaks off).
using ProjectWalkHook = std::function<void(std::size_t index, const std::string& project, bool walked)>;
void set_project_walk(ProjectWalkHook hook);
void project_walk(std::size_t index, const std::string& project, bool walked);

// Called with `true` as a part of a scan starts to hand over what it found
// to the scan that waits for it (a lane of a local tree's scan a walked
// project, on the lane's thread; a worker of a provider's scan its result)
// and as the scan starts to take one in (on its own thread), and with
// `false` as each ends: between the two the thread may fail its
// allocations. Nothing in between waits.
using ScanHandOverHook = std::function<void(bool entering)>;
void set_scan_hand_over(ScanHandOverHook hook);
// One such section on the calling thread, from construction to destruction.
class ScanHandOver {
 public:
  ScanHandOver();

 private:
  zelk::HookSlot<ScanHandOverHook>::Section section_;
};

// Called as a scan starts to send a batch of found objects to its cycle,
// inside the wait for the send; it may throw as the send's start could
// (std::bad_alloc).
void set_batch_send(std::function<void()> hook);
void before_batch_send();

// The settle interval of configuration files read by the indexer, in place
// of config_set::kSettleInterval; none puts the constant back. Zero applies
// every read at once.
void set_config_settle(std::optional<std::chrono::nanoseconds> interval);
std::optional<std::chrono::nanoseconds> config_settle();

// Gates that a drive task passes at fixed steps of each cycle, so that a
// test decides how the cycles of several sources interleave: "scan" as a
// cycle is about to read anything of its source, "apply" before each batch
// of found objects goes into the index; and, under source 0, "settle" as the
// listing that settles notified rows no source reads has its answer, before
// it takes any row out. A closed gate holds each arrival
// (without holding a thread) until the gate opens, lets it through with one
// of its passes, or until kGateLimit has passed since the arrival: a test
// that forgets a gate slows a cycle down, it never hangs it. Cancelling the
// task ends its wait as any other.
inline constexpr auto kGateLimit = std::chrono::seconds(60);
// Closes the gate (`closed`) with `passes` more arrivals let through, or
// opens it, which lets every waiting arrival through.
void set_gate(std::uint64_t source, std::string_view step, bool closed, std::size_t passes);
// The arrivals waiting at the gate now, and those that passed it in all.
std::pair<std::size_t, std::size_t> gate_counts(std::uint64_t source, std::string_view step);
// Opens every gate and forgets them; the limit goes back to kGateLimit.
void clear_gates();
// How long a closed gate holds an arrival at most, for arrivals from now on.
void set_gate_limit(std::chrono::milliseconds limit);
asio::awaitable<void> pass_gate(std::uint64_t source, std::string_view step);
// For the fork handlers: the gates' lock, held across fork().
void lock_gates_for_fork();
void unlock_gates_after_fork(bool in_child);

}  // namespace zelk_indexing::test_hooks

#endif
