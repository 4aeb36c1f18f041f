/*
 * Tells a process-wide or system-wide shortage of file descriptors apart from other errors, and
 * words the error for a message that names the limit reached.
 */
#include "zelk_common/descriptors.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace zelk {

bool out_of_descriptors(int err) noexcept { return err == EMFILE || err == ENFILE; }

std::string descriptor_error_text(int err) {
  char buf[256];
  // GNU strerror_r may answer a static text instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (err == EMFILE) {
    rlimit limit{};
    // A failed getrlimit, or an unlimited soft limit, gives no number to show.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      text += " (the process's limit, RLIMIT_NOFILE, is " + std::to_string(limit.rlim_cur) + " open files)";
    } else {
      text += " (the process's limit of open files, RLIMIT_NOFILE, is reached)";
    }
  } else if (err == ENFILE) {
    text += " (the system's limit of open files, fs.file-max, is reached)";
  }
  return text;
}

}  // namespace zelk
