// The API-key file's content, read as the key store reads it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fuzz_target.hpp"
#include "zelk_auth/secret_store.hpp"

ZELK_FUZZ_TARGET(api_key) {
  // A file of its own for each input, removed before returning: a run of
  // any length leaves nothing in the temporary directory.
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return 0;
  std::string path = (dir / "zelk-fuzz-api-key-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return 0;
  ::fchmod(fd, 0600);
  for (std::size_t off = 0; off < size;) {
    const ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  (void)zelk_auth::secret_store::read_secret(path);
  ::unlink(path.c_str());
  return 0;
}
