// A blocking system call that signals cut short: made again after each one
// whose handler returns, ended only when the interrupt check says a handler
// raised.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/stop_points.hpp"
#include "zelk_common/interrupted.hpp"
#include "zelk_common/sys.hpp"

namespace {

std::atomic<int> g_checks{0};
std::atomic<bool> g_end{false};

bool counting_check() noexcept {
  g_checks.fetch_add(1);
  return g_end.load();
}

void on_signal(int) {}

// A handler for SIGUSR1 that returns, installed as Python installs its own
// (without SA_RESTART, so a blocking call fails with EINTR), and the
// counting check; both put back afterwards.
class Interrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    g_checks = 0;
    g_end = false;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &previous_action_), 0);
    previous_check_ = zelk::set_interrupt_check(&counting_check);
    char tmpl[] = "/tmp/zelk-intr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fifo_ = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    zelk::set_interrupt_check(previous_check_);
    ::sigaction(SIGUSR1, &previous_action_, nullptr);
    ::unlink(fifo_.c_str());
    ::rmdir(dir_.c_str());
  }

  // Signals `thread` every millisecond until `enough` holds or 20 s passed.
  template <class Enough>
  static bool signal_until(pthread_t thread, Enough enough) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!enough()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::pthread_kill(thread, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::string dir_, fifo_;
  struct sigaction previous_action_ {};
  zelk::InterruptCheck previous_check_ = nullptr;
};

TEST_F(Interrupts, ACallIsMadeAgainAfterEachSignalUntilItCompletes) {
  std::atomic<int> opened{-2};
  std::atomic<int> err{0};
  std::thread reader([&] {
    // A FIFO's open waits for a writer.
    const int fd = zelk::sys::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
    err = errno;
    opened = fd;
  });
  // A stream of signals while it waits: each one only costs a check.
  EXPECT_TRUE(signal_until(reader.native_handle(), [] { return g_checks.load() >= 20; }));
  EXPECT_EQ(opened.load(), -2);
  // The writer lets the reader out, whatever was found above.
  const int writer = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(writer, 0);
  reader.join();
  EXPECT_GE(opened.load(), 0) << err.load();
  ::close(writer);
  if (opened >= 0) ::close(opened);
}

TEST_F(Interrupts, AHandlerThatRaisedEndsTheCallWithEintr) {
  g_end = true;
  std::atomic<bool> done{false};
  int opened = 0, err = 0;
  std::thread reader([&] {
    opened = zelk::sys::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
    err = errno;
    done = true;
  });
  const bool ended = signal_until(reader.native_handle(), [&] { return done.load(); });
  if (!ended) {
    // Let the reader out before failing.
    const int writer = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    reader.join();
    ::close(writer);
    FAIL() << "the call was not ended";
  }
  reader.join();
  EXPECT_EQ(opened, -1);
  EXPECT_EQ(err, EINTR);
  EXPECT_EQ(g_checks.load(), 1);
}

TEST_F(Interrupts, AReadOfAnEmptyPipeWaitsOnThroughSignals) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[64];
    for (;;) {
      const ssize_t n = zelk::sys::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  // The reader waits in an empty pipe while signals arrive.
  EXPECT_TRUE(signal_until(reader.native_handle(), [] { return g_checks.load() >= 5; }));
  EXPECT_EQ(zelk::sys::write(fds[1], "abc", 3), 3);
  // Closing the write end lets the reader out, whatever was found above.
  EXPECT_EQ(zelk::sys::close(fds[1]), 0);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, "abc");
}

// A pipe write that moved part of its bytes when a signal came answers
// that count, not EINTR: the interrupt check is asked then all the same. A
// handler that raised ends the write; one that returned lets it go on to the
// end once the reader reads again.
TEST_F(Interrupts, APipeWriteCutAfterItMovedBytesAsksTheCheck) {
  for (bool raised : {true, false}) {
    SCOPED_TRACE(raised ? "a handler raised" : "the handlers returned");
    g_checks = 0;
    g_end = raised;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string data(1 << 20, 'x');
    std::atomic<int> answer{-1};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      answer = zelk::sys::write_all(fds[1], data.data(), data.size());
      done = true;
    });
    // The pipe takes 64 KiB and the reader takes nothing: each signal cuts a
    // write that moved bytes, or finds one that moved none (EINTR).
    const bool asked = signal_until(writer.native_handle(), [&] { return done.load() || g_checks.load() > 0; });
    std::string got;
    std::thread reader([&] {
      char buf[1 << 16];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    });
    writer.join();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(asked);
    if (raised) {
      EXPECT_EQ(answer.load(), EINTR);
      EXPECT_LT(got.size(), data.size());
    } else {
      EXPECT_EQ(answer.load(), 0);
      EXPECT_EQ(got, data);
    }
  }
}

// The stop points of long work, with a stop check that answers true from its
// third question on: a sleep and a wait end there, each pass within the poll
// bound; without a check they run to their end.
TEST(StopPoints, ASleepEndsAtTheStopPointThatSaysStop) {
  using namespace std::chrono_literals;
  {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(zelk::sleep_unless_stopped(150ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  }
  zelk::testing::StopAfter stop(3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(zelk::sleep_unless_stopped(60s));
  // Two passes of at most the poll bound, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(zelk::testing::StopAfter::asked(), 3);
  EXPECT_TRUE(zelk::stopped());
}

// A wait for another thread's work ends at the stop point without the
// waited-for thread doing anything, and asks with its lock let go (a handler
// may take it); the work goes on and its waker finds the lock free.
TEST(StopPoints, AWaitEndsAtTheStopPointWithItsLockLetGo) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  zelk::testing::ThreadStops stops;
  zelk::testing::StopFlag flag;
  std::atomic<int> answer{-1};
  std::thread waiter([&] {
    zelk::testing::ThreadStops::Adopt adopt(flag);
    std::unique_lock lock(mu);
    answer = zelk::wait_unless_stopped(cv, lock, [&] { return done; });
  });
  // It waits, asking its stop point each pass.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (flag.asked.load() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(flag.asked.load(), 2);
  flag.raised = true;
  waiter.join();
  EXPECT_EQ(answer.load(), 0);

  // Done before any stop: the wait answers true.
  std::thread second([&] {
    zelk::testing::ThreadStops::Adopt adopt(flag);
    flag.raised = false;
    flag.seen = false;
    std::unique_lock lock(mu);
    answer = zelk::wait_unless_stopped(cv, lock, [&] { return done; });
  });
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  second.join();
  EXPECT_EQ(answer.load(), 1);
}

}  // namespace
