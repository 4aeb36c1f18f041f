// Forks at a moment when no other thread of the process runs, for a test
// whose child goes on using what it inherited (so it cannot just exec or
// _exit) while threads the test does not steer live in the parent: the HTTP
// client's transfer thread, a test server's thread.
//
// AddressSanitizer's allocator (as shipped with GCC 12) takes no part in
// fork: a fork while another thread is inside malloc or free can leave one of
// its locks held in the child, whose next allocation of that kind blocks for
// ever. A thread asleep in the kernel holds none of those locks (inside the
// allocator it sleeps only to wait for one, whose holder then runs). So the
// parent waits until every other thread sleeps, forks, and looks again: if
// any of them was switched in meanwhile, the child is ended unused and the
// fork tried anew. The child goes on only on the parent's word.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace zelk_storage::testing {

namespace quiet_fork_detail {

// Each other thread's count of context switches, if all of them sleep.
inline std::optional<std::map<std::string, unsigned long long>> others_asleep() {
  const std::string self = std::to_string(::gettid());
  std::map<std::string, unsigned long long> switches;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string tid = task.path().filename();
    if (tid == self) continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // The state follows the command name, which may itself hold ") ".
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'S') {
      return std::nullopt;
    }
    std::ifstream status(task.path() / "status");
    unsigned long long total = 0;
    for (std::string key; status >> key;) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        unsigned long long n = 0;
        status >> n;
        total += n;
      }
    }
    switches[tid] = total;
  }
  if (ec) return std::nullopt;
  return switches;
}

}  // namespace quiet_fork_detail

// Answers as fork() does: the child's pid in the parent, 0 in the child, -1
// when the fork fails or the other threads never all sleep.
inline pid_t fork_while_others_sleep() {
  int word[2];
  if (::pipe(word) != 0) return -1;
  pid_t forked = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const auto before = quiet_fork_detail::others_asleep();
    if (!before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until the parent's word says no lock is held.
      char go = 0;
      while (::read(word[0], &go, 1) < 0 && errno == EINTR) {
      }
      if (go != 'y') ::_exit(0);
      ::close(word[0]);
      ::close(word[1]);
      return 0;
    }
    if (pid < 0) break;
    const bool quiet = quiet_fork_detail::others_asleep() == before;
    if (::write(word[1], quiet ? "y" : "n", 1) != 1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    if (quiet) {
      forked = pid;
      break;
    }
    ::waitpid(pid, nullptr, 0);
  }
  ::close(word[0]);
  ::close(word[1]);
  return forked;
}

}  // namespace zelk_storage::testing
