/*
 * Keeps the process-wide list of holder entries behind one mutex and runs snapshot, restore,
 * fingerprint and clear across every registered holder in registration order. Each bulk operation
 * copies the list under the lock and then calls factories and holder methods with the lock
 * released, so no holder lock is ever taken beneath it. The fork handlers take the list lock
 * before fork and release it afterwards in both parent and child.
 */
#include "zelk_isolation/process_state.hpp"

#include <mutex>

#include "zelk_common/fork_held.hpp"

namespace zelk_isolation {
namespace {

// Guards only the list of entries. Factories and holder operations run
// outside it, so no holder lock is ever taken beneath it.
std::mutex& list_mutex() {
  static std::mutex mu;
  return mu;
}

std::vector<ProcessStateEntry>& entry_list() {
  // Never destroyed: holders may be reached from threads that outlive static
  // destruction.
  static auto* entries = new std::vector<ProcessStateEntry>();
  return *entries;
}

// Callers iterate this copy, so a factory that itself calls register_holder does not wait on the
// list lock.
std::vector<ProcessStateEntry> entries_copy() {
  std::lock_guard lock(list_mutex());
  return entry_list();
}

}  // namespace

void lock_list_for_fork() { list_mutex().lock(); }

void unlock_list_after_fork(bool in_child) { zelk::release_after_fork(list_mutex(), in_child); }

std::string ProcessStateError::message() const {
  return "ProcessState::restore received a snapshot of the wrong type";
}

void register_holder(ProcessStateEntry entry) {
  if (entry.factory == nullptr) return;
  std::lock_guard lock(list_mutex());
  for (const auto& e : entry_list()) {
    // Compares names by content; the first entry registered under a name stays.
    if (e.state_name == entry.state_name) return;
  }
  entry_list().push_back(entry);
}

std::vector<std::shared_ptr<ProcessState>> registered_states() {
  std::vector<std::shared_ptr<ProcessState>> out;
  for (const auto& e : entries_copy()) {
    // A factory that returns null is skipped, so the result can hold fewer holders than there are
    // entries.
    if (auto holder = e.factory()) out.push_back(std::move(holder));
  }
  return out;
}

ProcessStateSnapshot snapshot_all() {
  ProcessStateSnapshot out;
  for (const auto& holder : registered_states()) {
    out.emplace_back(std::string(holder->state_name()), holder->snapshot());
  }
  return out;
}

zelk::Result<void, ProcessStateError> restore_all(const ProcessStateSnapshot& snapshot) {
  zelk::Result<void, ProcessStateError> first_error;
  for (const auto& holder : registered_states()) {
    auto name = holder->state_name();
    for (const auto& [pair_name, payload] : snapshot) {
      // Only the first pair with this name is used; a pair with a null payload still ends the
      // search, and the holder keeps its state.
      if (pair_name != name) continue;
      if (payload) {
        auto r = holder->restore(*payload);
        // Recorded only while first_error still holds success, so later refusals never replace the
        // first one.
        if (!r && first_error) first_error = zelk::unexpected(std::move(r).error());
      }
      break;
    }
  }
  return first_error;
}

std::vector<std::pair<std::string, std::uint64_t>> fingerprint_all() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& holder : registered_states()) {
    out.emplace_back(std::string(holder->state_name()), holder->fingerprint());
  }
  return out;
}

void clear_all() {
  for (const auto& holder : registered_states()) holder->clear();
}

}  // namespace zelk_isolation
