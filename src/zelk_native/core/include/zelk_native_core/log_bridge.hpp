// The process's log subscriber: events that pass the facade's filter become
// packets in a bounded queue, and one drain thread per process hands them in
// batches to a sink (the Python side: `logging`).
//
// The bridge lock serialises install, restart, filter replacement and the
// reads of the bridge state; producers and the drain thread never take it.
// In the fork handlers it is taken after the runtime cells' locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_common/result.hpp"
#include "zelk_log/log.hpp"
#include "zelk_native_core/log_queue.hpp"
#include "zelk_native_core/py_error.hpp"
#include "zelk_native_core/signal_poll.hpp"

namespace zelk_native_core {

// Where the drain thread delivers. Both calls run on the drain thread; an
// exception escaping them ends that thread (reported on standard error).
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  // False when the batch could not be handed on at all (the interpreter is
  // gone): its packets count as lost, and a flush waiting for them says so.
  virtual bool deliver(std::vector<LogPacket>& batch) = 0;
  virtual void report_drops(std::uint64_t count) = 0;
  // Last call on a drain thread that ends on its own (not one that the
  // interpreter ends): lets go of what the sink kept for the thread.
  virtual void thread_ends() {}
};

namespace log_bridge {

inline constexpr std::size_t kBatchSize = 256;
inline constexpr const char* kDrainThreadName = "zelk-native-log-drain";

// "TRACE", "DEBUG", "INFO", "WARN"/"WARNING", "ERROR"/"CRITICAL", "NOTSET"
// (TRACE), in any ASCII letter case.
std::optional<zelk_log::Level> level_from_str(std::string_view text);
int python_level(zelk_log::Level level);

// The packet of one event: message and fields joined, call site copied.
LogPacket packet_from_event(const zelk_log::Event& event);

// Installs the bridge with `sink` (kept for later restarts) or, in a child
// that inherited one, restarts it. Succeeds without installing when another
// subscriber holds the facade.
zelk::Result<void, PyErr> install(std::shared_ptr<BatchSink> sink);
// Restarts the drain thread for this process (or installs the bridge).
void reset_for_fork();
bool installed();

zelk::Result<void, PyErr> set_filter(std::vector<zelk_log::Directive> directives);
// Blocks: the caller releases the interpreter lock. Answers true once every
// packet queued before the call was delivered (a loss among them that an
// earlier flush answered false for aside), false when one of them was dropped
// or lost, or at the deadline. Answers at once when no drain thread of this
// process exists (false) and on the drain thread itself, where the batch being
// delivered counts as delivered. With a `poll`, an exception it answers ends
// the wait and is the outcome.
zelk::Result<bool, PyErr> flush(std::optional<double> timeout_seconds, SignalPoll poll = nullptr);
zelk::Result<void, PyErr> emit_test_event(zelk_log::Level level, std::string target,
                                          std::string message);
// The queue in force now (the bridge lock is held only to read it).
zelk::Result<LogQueue*, PyErr> current_queue();
void queue_packet(LogQueue& queue, zelk_log::Level level, std::string target, std::string message);

// The lock of the bridge state, for the fork handlers.
void lock_for_fork();
void unlock_after_fork();

}  // namespace log_bridge
}  // namespace zelk_native_core
