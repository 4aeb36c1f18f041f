// The process-state registry: every process-wide state holder (alias
// registry, provider table, static scopes, ...) can be snapshotted, restored,
// fingerprinted and cleared through it, so a host can isolate runs of its own
// code from each other and name the registry a leak came from.
//
// How a holder joins: the holder's library exposes a function returning a
// ProcessStateEntry (name + factory of the process-wide instance). The one
// ordered list of holders lives in the top layer, in
// src/zelk_native/core/src/process_holders.cpp; add the entry there. That
// file registers the list at load and again, idempotently, from
// zelk_native_core::register_process_holders(), which module initialisation
// calls, so a linker that drops unreferenced static initialisers loses
// nothing. zelk_isolation itself sits below every holder and knows none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_common/result.hpp"

namespace zelk_isolation {

// An opaque snapshot payload. Holders derive their own payload type (usually
// TypedPayload<T>) and check it on restore.
class StatePayload {
 public:
  virtual ~StatePayload() = default;
};

template <class T>
class TypedPayload final : public StatePayload {
 public:
  explicit TypedPayload(T v) : value(std::move(v)) {}
  T value;
};

// The payload's value when it is a TypedPayload<T>, else nullptr.
template <class T>
const T* payload_as(const StatePayload& p) noexcept {
  auto* typed = dynamic_cast<const TypedPayload<T>*>(&p);
  return typed ? &typed->value : nullptr;
}

struct ProcessStateError {
  enum class Kind { WrongSnapshotType };
  Kind kind = Kind::WrongSnapshotType;
  std::string state_name;  // the holder that refused

  // "ProcessState::restore received a snapshot of the wrong type"
  std::string message() const;
};

// A process-wide state holder. Shared between threads; each holder guards its
// own content with its own lock (the registry adds none, and never holds one
// holder's lock while calling another).
class ProcessState {
 public:
  virtual ~ProcessState() = default;
  // Fixed and unique among holders, e.g. "zelk_aliases::AliasRegistry".
  virtual std::string_view state_name() const = 0;
  // A deep copy of the current content.
  virtual std::unique_ptr<StatePayload> snapshot() const = 0;
  // Replaces the content with a copy of `payload`, which stays valid for
  // further restores. A payload of another holder's type is refused and the
  // content is left untouched.
  virtual zelk::Result<void, ProcessStateError> restore(const StatePayload& payload) = 0;
  virtual std::uint64_t fingerprint() const = 0;
  // Back to the empty state.
  virtual void clear() = 0;
};

using ProcessStateFactory = std::shared_ptr<ProcessState> (*)();

// A registration record. The factory returns the process-wide instance,
// creating it on first use.
struct ProcessStateEntry {
  std::string_view state_name;
  ProcessStateFactory factory;
};

// Appends an entry to the registration list. An entry whose name is already
// registered is ignored, so registering the same list twice is harmless.
void register_holder(ProcessStateEntry entry);

// The holders in registration order (each factory called once per call).
std::vector<std::shared_ptr<ProcessState>> registered_states();

// One (state name, payload) pair per holder, in registration order.
using ProcessStateSnapshot = std::vector<std::pair<std::string, std::unique_ptr<StatePayload>>>;

ProcessStateSnapshot snapshot_all();

// For each registered holder, restores the first pair bearing its name; a
// holder without a pair keeps its state and a pair no holder bears is
// ignored. The snapshot is only read, so it can be restored again. Every
// holder is tried; the first refusal is returned.
zelk::Result<void, ProcessStateError> restore_all(const ProcessStateSnapshot& snapshot);

// (state name, fingerprint) per holder, in registration order.
std::vector<std::pair<std::string, std::uint64_t>> fingerprint_all();

void clear_all();

// For the fork handlers: the list's lock, held by the forking thread across
// fork(). Holder operations never run under it.
void lock_list_for_fork();
void unlock_list_after_fork(bool in_child);

}  // namespace zelk_isolation
