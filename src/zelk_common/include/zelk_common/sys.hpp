// The system calls of local file work that may block (a FIFO's open waits
// for its peer, a pipe's read and write for the other end, a network file
// system for its server), each made again after a signal whose handler
// returns (`retry_interrupted`). Same arguments and answers as the calls
// they stand for, except `write_all`.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "zelk_common/interrupted.hpp"

namespace zelk::sys {

inline int open(const char* path, int flags, mode_t mode = 0) {
  return retry_interrupted([&] { return ::open(path, flags, mode); });
}
inline int openat(int dirfd, const char* path, int flags, mode_t mode = 0) {
  return retry_interrupted([&] { return ::openat(dirfd, path, flags, mode); });
}
inline ssize_t read(int fd, void* buf, std::size_t n) {
  return retry_interrupted([&] { return ::read(fd, buf, n); });
}
inline ssize_t write(int fd, const void* buf, std::size_t n) {
  return retry_interrupted([&] { return ::write(fd, buf, n); });
}
inline int stat(const char* path, struct stat* st) {
  return retry_interrupted([&] { return ::stat(path, st); });
}
inline int lstat(const char* path, struct stat* st) {
  return retry_interrupted([&] { return ::lstat(path, st); });
}
inline int fstat(int fd, struct stat* st) {
  return retry_interrupted([&] { return ::fstat(fd, st); });
}
inline int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return retry_interrupted([&] { return ::fstatat(dirfd, path, st, flags); });
}
inline int mkdir(const char* path, mode_t mode) {
  return retry_interrupted([&] { return ::mkdir(path, mode); });
}
inline int mkdirat(int dirfd, const char* path, mode_t mode) {
  return retry_interrupted([&] { return ::mkdirat(dirfd, path, mode); });
}
inline int unlink(const char* path) {
  return retry_interrupted([&] { return ::unlink(path); });
}
inline int unlinkat(int dirfd, const char* path, int flags) {
  return retry_interrupted([&] { return ::unlinkat(dirfd, path, flags); });
}
inline int rmdir(const char* path) {
  return retry_interrupted([&] { return ::rmdir(path); });
}
inline int rename(const char* from, const char* to) {
  return retry_interrupted([&] { return ::rename(from, to); });
}
inline int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return retry_interrupted([&] { return ::renameat(from_dir, from, to_dir, to); });
}
inline ssize_t readlink(const char* path, char* buf, std::size_t n) {
  return retry_interrupted([&] { return ::readlink(path, buf, n); });
}
inline int fchmod(int fd, mode_t mode) {
  return retry_interrupted([&] { return ::fchmod(fd, mode); });
}
inline int futimens(int fd, const struct timespec times[2]) {
  return retry_interrupted([&] { return ::futimens(fd, times); });
}
inline int fsync(int fd) {
  return retry_interrupted([&] { return ::fsync(fd); });
}
inline DIR* opendir(const char* path) {
  return retry_interrupted([&] { return ::opendir(path); });
}
inline char* realpath(const char* path, char* resolved) {
  return retry_interrupted([&] { return ::realpath(path, resolved); });
}
// Writes all `n` bytes of `data` in pieces of at most kIoPiece, with a stop
// point between pieces. A write that moved only part of its piece was cut
// short by a signal (a pipe's, a socket's or a device's; a regular file's
// only when the disk fills, which the next write then reports): the
// interrupt check is asked at once, as after EINTR and as Python's buffered
// writer does, so that a handler that raised ends the write there instead of
// the next write waiting for a reader that may never come back. Answers 0, or
// an errno value (EINTR: a handler raised).
// Bound: every pass moves at least one byte or ends the loop.
inline int write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const std::size_t piece = n < kIoPiece ? n : kIoPiece;
    const ssize_t w = write(fd, p, piece);
    if (w < 0) return errno;
    p += w;
    n -= static_cast<std::size_t>(w);
    if (n == 0) break;
    const bool cut = static_cast<std::size_t>(w) < piece;
    if (cut ? interrupted_call_must_end() : stop_requested()) return EINTR;
  }
  return 0;
}

// Never made again: the descriptor is released whatever close answers, and
// another thread may already have its number. A cut close counts as done, as
// Python's own close takes it.
inline int close(int fd) {
  const int r = ::close(fd);
  return r != 0 && errno == EINTR ? 0 : r;
}

}  // namespace zelk::sys
