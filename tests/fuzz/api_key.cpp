// The API-key file's content, read as the key store reads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuzz_target.hpp"
#include "zelk_auth/secret_store.hpp"

ZELK_FUZZ_TARGET(api_key) {
  static const std::string path = [] {
    std::string p = "/tmp/zelk-fuzz-api-key-XXXXXX";
    int fd = ::mkstemp(p.data());
    ::fchmod(fd, 0600);
    ::close(fd);
    return p;
  }();
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  (void)zelk_auth::secret_store::read_secret(path);
  return 0;
}
