// Fault injection for tests of the alias registry; test builds only. The
// hook is process-wide and none at first; setting one replaces the previous
// one, an empty function removes it.
#pragma once

#ifdef ZELK_TEST_HOOKS

#include <functional>

namespace zelk_aliases::test_hooks {

// Called by a writer holding the write lock: once before it changes
// anything (`changing` false) and, for the writers that add entries, again
// once it has begun to change the table (`changing` true). It may throw as
// the writer itself could (std::bad_alloc).
void set_writer_step(std::function<void(bool changing)> hook);
void writer_step(bool changing);

}  // namespace zelk_aliases::test_hooks

#endif
