// Running out of file descriptors, told so that the reader can act on it:
// which limit was reached, and where it stands.
#pragma once

#include <string>

namespace zelk {

// Whether `err` says that the process (EMFILE) or the whole system (ENFILE)
// has no file descriptor left to give.
bool out_of_descriptors(int err) noexcept;

// For those two, the system's text followed by the limit that was reached:
// "Too many open files (the process's limit, RLIMIT_NOFILE, is 1024 open
// files)"; for any other error, the system's text alone.
std::string descriptor_error_text(int err);

}  // namespace zelk
