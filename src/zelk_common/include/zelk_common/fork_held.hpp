// Locks that the forking thread holds across fork(): taken in a prepare
// handler, so that no fork lands while another thread is inside one, and
// released by the parent and child handlers.
//
// In the child the thread has a new kernel id, and a reader-writer lock tells
// its writer from its readers by that id: an unlock there would be taken for
// a reader's and leave the lock held for good. So the child releases it (for
// the sanitizers' books) and then makes it afresh, unlocked; nobody else can
// be waiting on it there.
#pragma once

#include <new>

namespace zelk {

// Releases a lock `lock_for_fork` style code took before fork(); `in_child`
// tells which side of the fork runs it.
template <class Lock>
void release_after_fork(Lock& lock, bool in_child) noexcept {
  lock.unlock();
  if (in_child) ::new (static_cast<void*>(&lock)) Lock();
}

}  // namespace zelk
