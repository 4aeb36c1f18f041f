/*
 * Checks the guards that refuse synchronous calls in the wrong context: the exact refusal texts
 * for each operation and context, the fixed table that pairs sync names with async ones, which
 * threads count as runtime threads, and the nested-block_on flag that BlockOnScope sets and
 * restores. Each runtime-thread case runs on a fresh std::thread, so a name or mark set there
 * stays on that thread, and the main test thread is checked to be still unmarked at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "zelk_native_core/guards.hpp"

namespace znc = zelk_native_core;

TEST(Guards, RefusalTextsPerOperation) {
  struct Case {
    std::string op;
    std::string runtime;
    std::string nested;
    std::string loop;
  };
  // The texts depend on whether the operation has an async counterpart: read_binary names
  // read_binary_async, while read_string says there is no async variant. The two cases pin both
  // forms of each of the three refusals.
  const Case cases[] = {
      {"read_binary",
       "Cannot call synchronous `read_binary` from within the zelk-native async runtime. Use "
       "`read_binary_async` instead.",
       "Cannot call synchronous `read_binary` while another synchronous zelk-native operation is "
       "in progress on this thread (nested block_on). Use `read_binary_async` instead.",
       "Cannot call synchronous `read_binary` from within an asyncio running loop (strict "
       "sync-context mode is enabled in this process and block_on would freeze the event loop). "
       "Use `read_binary_async` and `await` it, or move the call off the loop thread (e.g. via "
       "`asyncio.to_thread`)."},
      {"read_string",
       "Cannot call synchronous `read_string` from within the zelk-native async runtime. There is "
       "no async variant of `read_string` \u2014 restructure to call it outside the event loop "
       "(e.g. via `asyncio.to_thread`).",
       "Cannot call synchronous `read_string` while another synchronous zelk-native operation is "
       "in progress on this thread (nested block_on). There is no async variant of `read_string` "
       "\u2014 restructure to call it outside the event loop (e.g. via `asyncio.to_thread`).",
       "Cannot call synchronous `read_string` from within an asyncio running loop (strict "
       "sync-context mode is enabled in this process and block_on would freeze the event loop). "
       "There is no async variant of `read_string` \u2014 move the call off the loop thread "
       "(e.g. via `asyncio.to_thread`)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(znc::runtime_thread_refusal(c.op), c.runtime);
    EXPECT_EQ(znc::nested_refusal(c.op), c.nested);
    EXPECT_EQ(znc::running_loop_refusal(c.op), c.loop);
  }
}

TEST(Guards, AsyncPairsMatchExactly) {
  const std::pair<std::string, std::string> pairs[] = {
      {"read_binary", "read_binary_async"},
      {"write_binary", "write_binary_async"},
      {"exists", "exists_async"},
      {"is_writable", "is_writable_async"},
      {"stat", "stat_async"},
      {"delete", "delete_async"},
      {"copy", "copy_async"},
      {"list_dir", "list_dir_async"},
      {"generate_self_authenticated_url", "generate_self_authenticated_url_async"},
  };
  // The streamed op names the failing pair in the test output.
  for (const auto& [op, v] : pairs) EXPECT_EQ(znc::async_pair_for(op), v) << op;
  // The lookup is exact. A different case, a trailing space, the empty string and names missing
  // from the table all give an empty result.
  for (const char* op : {"READ_BINARY", "read_binary ", "read_string", "stop", "", "is_dir"}) {
    EXPECT_FALSE(znc::async_pair_for(op)) << op;
  }
}

TEST(Guards, RuntimeThreadByMarkOrOwnName) {
  struct Case {
    const char* name;
    bool mark;
    bool refused;
  };
  // A thread counts as a runtime thread when it was marked, or when its own name begins with
  // "zelk-native-". "zelk-nativ" is one character short of that prefix, and
  // "my-zelk-native-thread" has it only in the middle, so both stay allowed.
  const Case cases[] = {
      {"", false, false},
      {"", true, true},
      {"zelk-native-worker", false, true},
      {"zelk-native-log-drain", false, true},
      {"zelk-native-", false, true},
      {"zelk-nativ", false, false},
      {"my-zelk-native-thread", false, false},
  };
  for (const auto& c : cases) {
    // Each case gets a thread of its own, so a mark or name set by one case cannot carry into the
    // next one or into the test thread.
    std::thread([&] {
      if (*c.name) znc::set_current_thread_name(c.name);
      if (c.mark) znc::mark_runtime_thread();
      EXPECT_EQ(znc::is_runtime_thread(), c.refused) << c.name;
      auto r = znc::ensure_not_on_runtime_thread("stop");
      EXPECT_EQ(!r.has_value(), c.refused) << c.name;
      // The full name is kept even though the OS keeps 15 bytes of it.
      EXPECT_EQ(znc::current_thread_name(), c.name);
    }).join();
  }
  EXPECT_FALSE(znc::is_runtime_thread());
}

TEST(Guards, NestedBlockingCallRefusedAndFlagRestored) {
  // Outside any BlockOnScope the check passes.
  EXPECT_TRUE(znc::ensure_not_on_runtime_thread_or_nested("exists").has_value());
  {
    znc::BlockOnScope outer;
    {
      znc::BlockOnScope inner;
      EXPECT_TRUE(znc::in_block_on());
    }
    EXPECT_TRUE(znc::in_block_on());
    auto r = znc::ensure_not_on_runtime_thread_or_nested("exists");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, znc::PyExc::RuntimeError);
    // The nested refusal is a RuntimeError whose text is the same string that nested_refusal
    // builds.
    EXPECT_EQ(r.error().message, znc::nested_refusal("exists"));
  }
  EXPECT_FALSE(znc::in_block_on());
  // The scope is left by an exception here, and the flag must still be restored by unwinding.
  try {
    znc::BlockOnScope scope;
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(znc::in_block_on());
}
