// credential_process: the configured command, run without a shell, prints
// credentials as JSON on its standard output. Its output is never logged or
// put into an error text: it holds the secret key.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "zelk_common/platform.hpp"
#include "zelk_storage/object_store/aws_chain.hpp"
#include "object_store/aws_chain_internal.hpp"

extern char** environ;

namespace zelk_storage::object_store::aws {
namespace {

constexpr std::size_t kMaxOutput = 1 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Runs argv with stdin from /dev/null and stdout captured; stderr stays the
// caller's (the tools print prompts and diagnostics there).
zelk::Result<std::string, std::string> run_captured(std::vector<std::string>& argv,
                                                    std::chrono::milliseconds timeout) {
  auto pipe = zelk::platform::make_pipe(false);
  if (!pipe) return zelk::unexpected(fmt::format("cannot make a pipe: {}", std::strerror(pipe.error())));
  Fd read_end{pipe->read_fd};
  Fd write_end{pipe->write_fd};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The interpreter ignores SIGPIPE; ignored signals survive exec, so put
  // the defaults back as a shell would have them.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return zelk::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  ::close(write_end.fd);
  write_end.fd = -1;

  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> failure;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = fmt::format("{} did not finish within {} s", argv[0], timeout.count() / 1000);
      break;
    }
    pollfd p{read_end.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // time-out is checked above
    char buf[8192];
    ssize_t got = ::read(read_end.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    if (out.size() > kMaxOutput) {
      failure = fmt::format("{} printed more than 1 MiB", argv[0]);
      break;
    }
  }
  // The limit runs to the command's exit, not to the end of its output: a
  // command that closes its standard output and stays is ended at the limit.
  int status = 0;
  while (!failure) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = fmt::format("{} did not finish within {} s", argv[0], timeout.count() / 1000);
      break;
    }
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
  }
  if (failure) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return zelk::unexpected(std::move(*failure));
  }
  if (WIFSIGNALED(status)) return zelk::unexpected(fmt::format("{} was ended by signal {}", argv[0], WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return zelk::unexpected(fmt::format("{} exited with status {}", argv[0], WEXITSTATUS(status)));
  }
  return out;
}

zelk::Result<std::string, std::string> run_job(std::vector<std::string>& argv, std::chrono::milliseconds& timeout) {
  return run_captured(argv, timeout);
}

class ProcessSource final : public CredentialSource {
 public:
  ProcessSource(std::string what, std::string command, std::chrono::milliseconds limit)
      : what_(std::move(what)), command_(std::move(command)), limit_(limit) {}

  std::string describe() const override { return what_; }

  Async<ChainCredentials> load() override {
    auto argv = split_command(command_);
    if (!argv) co_return zelk::unexpected(chain_error(what_ + ": the command has an unclosed quote"));
    if (argv->empty()) co_return zelk::unexpected(chain_error(what_ + ": the command is empty"));
    // On the pool even for a blocking call that runs its jobs inline: the
    // refresh is shared by every request of the bucket, and a caller that is
    // interrupted leaves it to finish for them.
    auto job = [argv = std::move(*argv), limit = limit_]() mutable { return run_job(argv, limit); };
    auto ran = co_await exec::run_on_pool(std::move(job));
    if (!ran) co_return zelk::unexpected(chain_error(what_ + ": background task failed"));
    if (!*ran) co_return zelk::unexpected(chain_error(fmt::format("{}: {}", what_, ran->error())));
    auto creds = parse_process_output(ran->value());
    if (!creds) co_return zelk::unexpected(chain_error(fmt::format("{}: {}", what_, creds.error())));
    co_return std::move(*creds);
  }

 private:
  std::string what_;
  std::string command_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<CredentialSource> process_source(std::string what, ChainSettings settings, std::string command,
                                                 std::chrono::milliseconds limit) {
  (void)settings;
  return std::make_shared<ProcessSource>(std::move(what), std::move(command), limit);
}

}  // namespace zelk_storage::object_store::aws
