#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelk_log/log.hpp"
#include "zelk_log/memory_sink.hpp"

namespace {

// Every log call site reads the subscriber and filter cells. A fork may come
// while another thread is inside such a read; the child must still log and
// replace its filter.
TEST(LogFork, ChildLogsAndReplacesTheFilterWhileParentThreadsRead) {
  zelk_log::MemorySink::install();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        (void)zelk_log::enabled("zelk.native.fork", zelk_log::Level::Debug);
        (void)zelk_log::subscriber();
      }
    });
  }
  int hung = 0, failed = 0;
  for (int n = 0; n < 20; ++n) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(10);  // a child stuck on an inherited lock ends here
      zelk_log::set_filter(zelk_log::Filter({{"zelk.native.fork", zelk_log::Level::Info}}));
      const bool ok = zelk_log::enabled("zelk.native.fork", zelk_log::Level::Info) &&
                      zelk_log::subscriber() != nullptr;
      _exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFEXITED(status)) ++hung;
    else if (WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
