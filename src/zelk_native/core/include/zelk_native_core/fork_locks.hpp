// Every lock that a thread of the module may hold, and how a fork() is kept
// from leaving one held in the child (see fork_locks.cpp for the list).
//
// The locks whose state the child goes on using (the registries, the
// engines' indexes and skip stores) are held by the forking thread across
// fork(): a prepare handler takes them in the list's order, which is the
// order in which code nests them, and the parent and child handlers release
// them. A thread inside one when a fork starts finishes first; none of them
// is held across a wait on Python, on the interpreter lock or on another
// thread's work, so the prepare handler's wait ends with the longest such
// critical section (bounded work on in-memory state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_common/result.hpp"
#include "zelk_storage/op_stats.hpp"

namespace zelk_native_core {

// How a family of locks is kept safe across fork().
enum class ForkSafety : std::uint8_t {
  Held,               // taken by this file's prepare handler, released after
  OwnHandler,         // held across fork() by a handler of its own library
  ResetInChild,       // its state is made afresh by the fork reset
  PerProcess,         // each process uses its own; a child never touches the parent's
  NotReachedInChild,  // only the parent's threads use it; nothing a child calls reaches it
  InterpreterLock,    // held only by a thread holding the interpreter lock, which a fork keeps
  TestBuildsOnly,     // exists in test builds only
};

struct ForkLockFamily {
  std::string_view name;
  ForkSafety safety;
  std::string_view where;  // the lock, and for the others where they are handled
};

// The list, in the order the prepare handler takes the held families.
const std::vector<ForkLockFamily>& fork_lock_families();

// Installs the fork handlers; idempotent. Module initialisation calls it,
// before any thread of the module exists.
void register_fork_locks();

// The process-wide operation counters of Python adapters' providers: here so
// that the fork handlers reach them.
zelk_storage::OpStats& python_adapter_op_stats();

#ifdef ZELK_TEST_HOOKS
namespace testing {
// Starts a thread that takes the named held families, in the order given,
// the way the prepare handler does, and returns once it holds them all. It
// keeps them until a fork's prepare handler starts (then 50 ms longer, so
// that the handler reaches them) or until `limit_seconds` pass, whichever is
// first; then it takes the `then` families nested inside them, and lets all
// go. An unknown or not-held name: an error, nothing started.
zelk::Result<void, std::string> hold_at_fork(const std::vector<std::string>& families,
                                             const std::vector<std::string>& then, double limit_seconds);
// Joins that thread; true when a fork's prepare handler started while it
// held the families. Must be called in the process that started it.
bool join_holder();
}  // namespace testing
#endif

}  // namespace zelk_native_core
