// Fault injection for tests of the indexer; test builds only. Each hook is
// process-wide and none at first; setting one replaces the previous one, an
// empty function removes it.
#pragma once

#ifdef ZELK_TEST_HOOKS

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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

// Called as a scan starts to send a batch of found objects to its cycle,
// inside the wait for the send; it may throw as the send's start could
// (std::bad_alloc).
void set_batch_send(std::function<void()> hook);
void before_batch_send();

}  // namespace zelk_indexing::test_hooks

#endif
