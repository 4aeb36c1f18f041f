// The few system calls that Linux offers and other POSIX systems (macOS) do
// not. Each has a Linux form and a plain POSIX one behind the same call; a
// build with ZELK_FORCE_POSIX_FALLBACKS uses the POSIX forms on Linux too, so
// the code other systems run is built and tested here as well.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "zelk_common/result.hpp"

namespace zelk::platform {

// Whether this build uses the plain POSIX forms.
bool posix_fallbacks() noexcept;

// A pipe whose ends are both close-on-exec, and non-blocking when asked. The
// POSIX form sets the flags just after making the pipe: a program that
// another thread starts in that instant inherits the ends. The caller owns
// the descriptors.
struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
};
Result<Pipe, int> make_pipe(bool nonblocking);  // errno on failure

// Copies everything `in` holds from its start to `out`, both freshly opened
// (at offset 0): in-kernel where the system can, else through a buffer, in
// pieces with a stop point between them. errno on failure (EINTR: the work
// was told to stop, and `out` holds part of the content).
Result<void, int> copy_file_contents(int in, int out);

// A wake-up that any thread sends without locks and a poll loop watches: the
// descriptor turns readable once `signal` was called and stays so until
// `drain`. Wake-ups sent before a drain coalesce into one.
class WakeChannel {
 public:
  WakeChannel() = default;
  static Result<WakeChannel, int> open();  // errno on failure
  WakeChannel(WakeChannel&& other) noexcept;
  WakeChannel& operator=(WakeChannel&& other) noexcept;
  WakeChannel(const WakeChannel&) = delete;
  WakeChannel& operator=(const WakeChannel&) = delete;
  ~WakeChannel();

  explicit operator bool() const noexcept { return read_fd_ >= 0; }
  // The descriptor to watch for reading.
  int fd() const noexcept { return read_fd_; }
  void signal() const noexcept;
  void drain() const noexcept;

 private:
  void close() noexcept;
  int read_fd_ = -1;
  int write_fd_ = -1;  // the same as read_fd_ for a Linux event counter
};

// Sleeps while `word` holds `expected`, until `wake_all` on the same word, for
// at most `wait` (for ever without one). May return early: callers look again.
void wait_on(std::atomic<std::uint32_t>& word, std::uint32_t expected,
             std::optional<std::chrono::nanoseconds> wait);
// Wakes every thread sleeping in `wait_on(word, ...)`; call after changing it.
void wake_all(std::atomic<std::uint32_t>& word);

}  // namespace zelk::platform
