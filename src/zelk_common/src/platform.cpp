#include "zelk_common/platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "zelk_common/interrupted.hpp"
#include "zelk_common/sys.hpp"

#if defined(__linux__) && !defined(ZELK_FORCE_POSIX_FALLBACKS)
#define ZELK_LINUX_FORMS 1
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#endif

namespace zelk::platform {
namespace {

int last_errno() { return errno != 0 ? errno : EIO; }

// The remainder of `in`, from its current offset, written to `out`, with a
// stop point between chunks. Bound: the file's size over the chunk.
Result<void, int> copy_through_buffer(int in, int out) {
  constexpr std::size_t kChunk = 1 << 17;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kChunk]);
  if (!buf) return unexpected(ENOMEM);
  for (;;) {
    ssize_t n = sys::read(in, buf.get(), kChunk);
    if (n < 0) return unexpected(last_errno());
    if (n == 0) return {};
    if (const int err = sys::write_all(out, buf.get(), static_cast<std::size_t>(n)); err != 0) return unexpected(err);
    if (stop_requested()) return unexpected(EINTR);
  }
}

#ifndef ZELK_LINUX_FORMS
bool set_flags(int fd, bool nonblocking) {
  const int fd_flags = ::fcntl(fd, F_GETFD);
  if (fd_flags < 0 || ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) < 0) return false;
  if (!nonblocking) return true;
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) >= 0;
}

// Sleepers on words hashed into a fixed set of buckets. A waker changes the
// word before it takes the bucket's lock, and a sleeper looks at the word
// under that lock, so no wake-up falls between the look and the sleep.
struct Bucket {
  std::mutex mu;
  std::condition_variable cv;
};
constexpr std::size_t kBuckets = 64;

Bucket* buckets() {
  // Leaked: sleepers may outlive static destructors.
  static Bucket* table = [] {
    auto* t = new Bucket[kBuckets];
    // A fork while another thread holds a bucket lock would leave it locked
    // in the child, and the child's condition variables would still count
    // the parent's sleepers: hold every lock across fork, start afresh in the
    // child.
    pthread_atfork(
        [] {
          for (std::size_t i = 0; i < kBuckets; ++i) buckets()[i].mu.lock();
        },
        [] {
          for (std::size_t i = kBuckets; i-- > 0;) buckets()[i].mu.unlock();
        },
        [] {
          Bucket* b = buckets();
          for (std::size_t i = 0; i < kBuckets; ++i) new (&b[i]) Bucket;
        });
    return t;
  }();
  return table;
}

// Made while the program starts, single-threaded: a lazy first use could be
// under way in another thread at a fork, and the child would wait for ever on
// the half-made table.
[[maybe_unused]] Bucket* const made_at_start = buckets();

Bucket& bucket_of(const void* word) {
  return buckets()[std::hash<const void*>{}(word) % kBuckets];
}
#endif

}  // namespace

bool posix_fallbacks() noexcept {
#ifdef ZELK_LINUX_FORMS
  return false;
#else
  return true;
#endif
}

Result<Pipe, int> make_pipe(bool nonblocking) {
  int fds[2];
#ifdef ZELK_LINUX_FORMS
  if (::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) return unexpected(last_errno());
#else
  if (::pipe(fds) != 0) return unexpected(last_errno());
  if (!set_flags(fds[0], nonblocking) || !set_flags(fds[1], nonblocking)) {
    const int err = last_errno();
    ::close(fds[0]);
    ::close(fds[1]);
    return unexpected(err);
  }
#endif
  return Pipe{fds[0], fds[1]};
}

Result<void, int> copy_file_contents(int in, int out) {
#ifdef ZELK_LINUX_FORMS
  // Bound: the file's size over kIoPiece; a stop point between pieces, none
  // of which a signal cuts short.
  for (;;) {
    ssize_t n = retry_interrupted([&] { return ::copy_file_range(in, nullptr, out, nullptr, kIoPiece, 0); });
    if (n > 0) {
      if (stop_requested()) return unexpected(EINTR);
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) return unexpected(EINTR);  // a signal handler raised
    // Refused outright (across file systems, by the file system, by a
    // seccomp filter) before anything was copied: copy through a buffer.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM ||
        errno == ETXTBSY) {
      break;
    }
    return unexpected(last_errno());
  }
  if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0) return unexpected(last_errno());
#endif
  return copy_through_buffer(in, out);
}

Result<WakeChannel, int> WakeChannel::open() {
  WakeChannel ch;
#ifdef ZELK_LINUX_FORMS
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return unexpected(last_errno());
  ch.read_fd_ = ch.write_fd_ = fd;
#else
  auto p = make_pipe(true);
  if (!p) return unexpected(p.error());
  ch.read_fd_ = p->read_fd;
  ch.write_fd_ = p->write_fd;
#endif
  return ch;
}

WakeChannel::WakeChannel(WakeChannel&& other) noexcept
    : read_fd_(std::exchange(other.read_fd_, -1)), write_fd_(std::exchange(other.write_fd_, -1)) {}

WakeChannel& WakeChannel::operator=(WakeChannel&& other) noexcept {
  if (this != &other) {
    close();
    read_fd_ = std::exchange(other.read_fd_, -1);
    write_fd_ = std::exchange(other.write_fd_, -1);
  }
  return *this;
}

WakeChannel::~WakeChannel() { close(); }

void WakeChannel::close() noexcept {
  if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = write_fd_ = -1;
}

void WakeChannel::signal() const noexcept {
  if (write_fd_ < 0) return;
  // Refused only when full (EAGAIN): a wake-up is pending then anyway.
#ifdef ZELK_LINUX_FORMS
  const std::uint64_t one = 1;
#else
  const char one = 1;
#endif
  while (::write(write_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeChannel::drain() const noexcept {
  if (read_fd_ < 0) return;
#ifdef ZELK_LINUX_FORMS
  // One read empties the counter.
  std::uint64_t count;
  while (::read(read_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
#else
  char sink[256];
  for (;;) {
    ssize_t n = ::read(read_fd_, sink, sizeof sink);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof sink)) return;
  }
#endif
}

void wait_on(std::atomic<std::uint32_t>& word, std::uint32_t expected,
             std::optional<std::chrono::nanoseconds> wait) {
#ifdef ZELK_LINUX_FORMS
  timespec ts{};
  timespec* tsp = nullptr;
  if (wait) {
    const auto ns = std::max<std::int64_t>(wait->count(), 0);
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    tsp = &ts;
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, tsp, nullptr, 0);
#else
  Bucket& b = bucket_of(&word);
  std::unique_lock lock(b.mu);
  if (word.load(std::memory_order_acquire) != expected) return;
  if (wait) {
    b.cv.wait_for(lock, std::max(*wait, std::chrono::nanoseconds(0)));
  } else {
    b.cv.wait(lock);
  }
#endif
}

void wake_all(std::atomic<std::uint32_t>& word) {
#ifdef ZELK_LINUX_FORMS
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
  Bucket& b = bucket_of(&word);
  { std::lock_guard lock(b.mu); }
  b.cv.notify_all();
#endif
}

}  // namespace zelk::platform
