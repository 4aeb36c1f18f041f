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
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
