/*
 * Reads a file through one descriptor opened without blocking. The descriptor's fstat decides
 * whether the file is regular and within the cap. The read then runs to end of file in a buffer
 * sized from that stat, which grows to at most one byte past the cap, so a file that grew too
 * large is caught as TooLarge. FdGuard closes the descriptor on every path.
 */
#include "zelk_common/untrusted_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zelk_common/sys.hpp"

namespace zelk {
namespace {

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string, UntrustedReadError> read_fd(int fd, std::size_t max_bytes, unsigned* mode) {
  FdGuard guard{fd};
  struct stat st {};
  if (sys::fstat(fd, &st) != 0) return unexpected(UntrustedReadError{UntrustedReadError::Kind::Os, errno});
  // The checks are made on the opened descriptor, not the path, so the file checked is the file
  // read.
  if (!S_ISREG(st.st_mode)) return unexpected(UntrustedReadError{UntrustedReadError::Kind::NotRegular, 0});
  // A negative size counts as too large.
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > max_bytes)
    return unexpected(UntrustedReadError{UntrustedReadError::Kind::TooLarge, 0});
  if (mode != nullptr) *mode = static_cast<unsigned>(st.st_mode) & 07777u;
  // A regular file opened non-blocking reads as usual; clear the flag anyway so a
  // file system that honours it cannot hand back EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  std::string out;
  // One byte past the size seen, so growth past the cap is noticed.
  std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  out.resize(want);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > max_bytes) return unexpected(UntrustedReadError{UntrustedReadError::Kind::TooLarge, 0});
      // Take a 10-byte file with a cap of 100. The buffer starts at 11 bytes. If all 11 fill, it
      // grows to min(101, 4118) = 101, and once 101 bytes are in, the check above ends the read as
      // TooLarge.
      out.resize(std::min(max_bytes + 1, out.size() * 2 + 4096));
    }
    ssize_t n = sys::read(fd, out.data() + got, out.size() - got);
    if (n < 0) return unexpected(UntrustedReadError{UntrustedReadError::Kind::Os, errno});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Catches a file that reached max_bytes + 1 bytes just before end of file, which the check at
  // the top of the loop never saw.
  if (got > max_bytes) return unexpected(UntrustedReadError{UntrustedReadError::Kind::TooLarge, 0});
  // A file that shrank after the stat is trimmed to the bytes actually read.
  out.resize(got);
  return out;
}

}  // namespace

Result<std::string, UntrustedReadError> read_untrusted_file(const std::string& path,
                                                            std::size_t max_bytes, unsigned* mode) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling terminal.
  const int fd = sys::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return unexpected(UntrustedReadError{UntrustedReadError::Kind::Os, errno});
  return read_fd(fd, max_bytes, mode);
}

std::string describe(const UntrustedReadError& e, std::size_t max_bytes) {
  switch (e.kind) {
    case UntrustedReadError::Kind::NotRegular:
      return "not a regular file";
    case UntrustedReadError::Kind::TooLarge:
      return "larger than " + std::to_string(max_bytes) + " bytes";
    case UntrustedReadError::Kind::Os:
      break;
  }
  return std::strerror(e.err);
}

}  // namespace zelk
