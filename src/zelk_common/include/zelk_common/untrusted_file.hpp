// Reading a file whose path or content someone else controls (object metadata,
// configuration files, the API key): never blocks on a FIFO or device, accepts
// only a regular file once links are followed, and never reads past a cap.
#pragma once

#include <cstddef>
#include <string>

#include "zelk_common/result.hpp"

namespace zelk {

struct UntrustedReadError {
  enum class Kind {
    Os,          // open/fstat/read failed; `err` holds errno (ENOENT, EACCES, ...)
    NotRegular,  // a directory, FIFO, socket or device
    TooLarge,    // more than the cap
  };
  Kind kind = Kind::Os;
  int err = 0;
};

// Opens `path` with O_NONBLOCK (links followed), checks with fstat that it is a
// regular file of at most `max_bytes`, then reads it. A file that grows past the
// cap while it is read is TooLarge as well. `mode`, when given, receives the
// permission bits (07777) of the file read, from the same fstat.
Result<std::string, UntrustedReadError> read_untrusted_file(const std::string& path,
                                                            std::size_t max_bytes,
                                                            unsigned* mode = nullptr);

// A short text for logs and error messages ("not a regular file", "larger than N bytes", strerror).
std::string describe(const UntrustedReadError& e, std::size_t max_bytes);

}  // namespace zelk
