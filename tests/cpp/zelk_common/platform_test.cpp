// Run in the plain build and in the one with ZELK_FORCE_POSIX_FALLBACKS, so
// both forms of every call meet the same cases.
#include "zelk_common/platform.hpp"

#include <gtest/gtest.h>

#include "support/stop_points.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace platform = zelk::platform;

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

#ifdef ZELK_EXPECT_POSIX_FALLBACKS
TEST(Platform, ThisBinaryRunsThePosixForms) { EXPECT_TRUE(platform::posix_fallbacks()); }
#endif

TEST(Platform, PipesAreCloseOnExecAndNonBlockingWhenAsked) {
  for (bool nonblocking : {false, true}) {
    auto p = platform::make_pipe(nonblocking);
    ASSERT_TRUE(p);
    for (int fd : {p->read_fd, p->write_fd}) {
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonblocking);
    }
    ASSERT_EQ(::write(p->write_fd, "ab", 2), 2);
    char buf[2];
    ASSERT_EQ(::read(p->read_fd, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    ::close(p->read_fd);
    ::close(p->write_fd);
  }
}

class PlatformCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelk-platform-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PlatformCopy, CopiesWholeFilesOfEverySize) {
  // Empty, one byte, past one buffer of the read/write loop, several buffers.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{(1 << 17) + 3}, std::size_t{3 << 20}}) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    const auto from = dir_ / "from";
    const auto to = dir_ / "to";
    std::ofstream(from, std::ios::binary | std::ios::trunc) << body;
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    auto r = platform::copy_file_contents(in, out);
    ::close(in);
    ::close(out);
    ASSERT_TRUE(r) << size << ": " << r.error();
    std::ifstream copied(to, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), body) << size;
  }
}

// A copy told to stop ends between two pieces (in-kernel ones of
// zelk::kIoPiece, or the buffer's) with EINTR, having written part of the
// file.
TEST_F(PlatformCopy, ACopyToldToStopEndsBetweenPieces) {
  const auto from = dir_ / "from";
  const auto to = dir_ / "to";
  const std::size_t size = 3 * zelk::kIoPiece + 1;
  {
    std::ofstream out(from, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(size - 1));
    out.put('z');
  }
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  zelk::testing::StopAfter stop(2);
  auto r = platform::copy_file_contents(in, out);
  ::close(in);
  ::close(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EINTR);
  EXPECT_EQ(zelk::testing::StopAfter::asked(), 2);
  EXPECT_GT(fs::file_size(to), 0u);
  EXPECT_LT(fs::file_size(to), size);
}

TEST_F(PlatformCopy, FailuresComeBackAsErrno) {
  const auto from = dir_ / "from";
  std::ofstream(from) << "text";
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int read_only = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  auto r = platform::copy_file_contents(in, read_only);
  ::close(in);
  ::close(read_only);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EBADF);
}

TEST(PlatformWake, WakeUpsCoalesceUntilDrained) {
  auto opened = platform::WakeChannel::open();
  ASSERT_TRUE(opened);
  platform::WakeChannel ch = std::move(*opened);
  ASSERT_TRUE(ch);
  EXPECT_TRUE(::fcntl(ch.fd(), F_GETFD) & FD_CLOEXEC);
  // The POSIX form is a pipe; the Linux one an event counter.
  struct stat st {};
  ASSERT_EQ(::fstat(ch.fd(), &st), 0);
  EXPECT_EQ(S_ISFIFO(st.st_mode), platform::posix_fallbacks());

  EXPECT_FALSE(readable(ch.fd()));
  // More wake-ups than a pipe holds: the sender never blocks, one drain
  // empties them all.
  for (int round : {1, 3, 100000}) {
    for (int i = 0; i < round; ++i) ch.signal();
    EXPECT_TRUE(readable(ch.fd())) << round;
    ch.drain();
    EXPECT_FALSE(readable(ch.fd())) << round;
  }
  ch.drain();  // nothing pending: returns at once
  EXPECT_FALSE(readable(ch.fd()));

  // Another thread's wake-up ends a poll that waits without limit.
  std::thread sender([&] { ch.signal(); });
  pollfd p{ch.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, -1), 1);
  sender.join();

  platform::WakeChannel moved = std::move(ch);
  EXPECT_FALSE(ch);
  EXPECT_TRUE(moved);
  moved = platform::WakeChannel();
  EXPECT_FALSE(moved);
}

TEST(PlatformWord, SleepersWakeWhenTheWordChanges) {
  std::atomic<std::uint32_t> word{0};
  // A word that no longer holds the value, or a short limit: back at once.
  platform::wait_on(word, 1, std::nullopt);
  platform::wait_on(word, 0, std::chrono::microseconds(100));

  constexpr int kSleepers = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.emplace_back([&] {
      while (word.load() == 0) platform::wait_on(word, 0, std::nullopt);
      woken.fetch_add(1);
    });
  }
  word.store(1);
  platform::wake_all(word);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woken.load(), kSleepers);
}

TEST(PlatformWord, ForkedChildSleepsAndWakesOnItsOwn) {
  // A sleeper in the parent at the fork must not leave the child's sleeping
  // machinery held or haunted.
  std::atomic<std::uint32_t> word{0};
  std::atomic<bool> started{false};
  std::thread parent_sleeper([&] {
    started.store(true);
    while (word.load() == 0) platform::wait_on(word, 0, std::nullopt);
  });
  // Fork only once the sleeper is past its start-up: a thread still being set
  // up may hold the sanitizer allocator's lock, which the child would inherit
  // held and hang on at its first allocation.
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<std::uint32_t> own{0};
    std::thread child_sleeper([&] {
      while (own.load() == 0) platform::wait_on(own, 0, std::nullopt);
    });
    own.store(1);
    platform::wake_all(own);
    child_sleeper.join();
    platform::wake_all(word);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  word.store(1);
  platform::wake_all(word);
  parent_sleeper.join();
}

}  // namespace
