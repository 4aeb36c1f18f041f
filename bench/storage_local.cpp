// Local storage overhead: a StorageRegistry read of a 4 KiB file awaited from
// a plain thread against open/read/close on that thread, and a listing of a
// 10,000-entry directory against readdir + lstat.
//
// The registry read is timed in the ways a caller can wait for it:
//   driven here     the calling thread runs the operation on its own
//                   io_context (what a blocking call from Python does); the
//                   file work hops to the blocking pool and back: two hand-overs.
//   on a worker     the operation is spawned onto the worker pool and the
//                   calling thread waits: four hand-overs.
//   empty, on a worker
//                   a coroutine that does nothing, spawned and waited for as
//                   above: the cost of those two hand-overs alone.
//   in a worker     reads awaited back to back inside one worker coroutine:
//                   two hand-overs per read, no outside waiter.
//   inline jobs     driven here with the file work run on this thread too
//                   (exec::InlineBlockingScope): no hand-over at all, the
//                   cost of the operation itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "zelk_storage/exec.hpp"
#include "zelk_storage/registry.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Spawns the coroutine onto the worker pool and waits on the calling thread.
template <class T>
T block_on_worker(asio::awaitable<T> aw) {
  std::optional<T> out;
  std::atomic<bool> done{false};
  asio::co_spawn(
      zelk_storage::exec::worker_executor(),
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await std::move(aw));
        done.store(true, std::memory_order_release);
        done.notify_one();
      },
      asio::detached);
  done.wait(false, std::memory_order_acquire);
  return std::move(*out);
}

// Runs the coroutine on the calling thread's own io_context until it ends.
template <class T>
T drive_here(asio::awaitable<T> aw) {
  thread_local asio::io_context local(1);
  local.restart();
  auto work = asio::make_work_guard(local);
  std::optional<T> out;
  asio::co_spawn(
      local,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await std::move(aw));
        work.reset();
      },
      asio::detached);
  local.run();
  return std::move(*out);
}

template <class F>
double best_ns_per_op(int rounds, int iterations, F f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i) f();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / iterations;
    best = std::min(best, ns);
  }
  return best;
}

// CPU time (user + system, all threads) per operation of `f`, so that time
// spent spinning anywhere in the process shows.
template <class F>
double cpu_ns_per_op(int iterations, F f) {
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](timeval t) { return t.tv_sec * 1e9 + t.tv_usec * 1e3; };
    return us(u.ru_utime) + us(u.ru_stime);
  };
  double c0 = cpu();
  for (int i = 0; i < iterations; ++i) f();
  return (cpu() - c0) / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
  char tmpl[] = "/tmp/zelk-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  const std::string file = root + "/f.bin";
  std::ofstream(file, std::ios::binary) << std::string(4096, 'z');
  const std::string dir = root + "/many";
  fs::create_directories(dir);
  for (int i = 0; i < 10000; ++i) std::ofstream(dir + "/entry-" + std::to_string(i) + ".json") << i;

  auto reg = zelk_storage::registry::StorageRegistry::create();
  if (!reg) {
    std::fprintf(stderr, "registry: %s\n", reg.error().to_string().c_str());
    return 1;
  }
  auto registry = *reg;
  const auto file_url = zelk_url::Url::parse(file);
  const auto dir_url = zelk_url::Url::parse(dir);

  char buf[4097];
  auto direct_read = [&] {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n != 4096) std::abort();
  };
  auto check = [](const auto& r) {
    if (!r || r->size() != 4096) std::abort();
  };
  auto read_driven = [&] { check(drive_here(registry->read(file_url))); };
  auto read_on_worker = [&] { check(block_on_worker(registry->read(file_url))); };
  auto read_inline = [&] {
    zelk_storage::exec::InlineBlockingScope scope;
    check(drive_here(registry->read(file_url)));
  };
  auto direct_list = [&] {
    DIR* d = ::opendir(dir.c_str());
    std::vector<std::pair<std::string, struct stat>> out;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) {
        continue;
      }
      struct stat st;
      ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
      out.emplace_back(e->d_name, st);
    }
    ::closedir(d);
    if (out.size() != 10000) std::abort();
  };
  auto registry_list = [&] {
    auto r = drive_here(registry->list_dir(dir_url));
    if (!r || r->size() != 10000) std::abort();
  };

  auto read_in_worker = [&](int n) {
    auto t0 = Clock::now();
    block_on_worker([&]() -> asio::awaitable<int> {
      for (int i = 0; i < n; ++i) check(co_await registry->read(file_url));
      co_return 0;
    }());
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
  };

  for (int i = 0; i < 2000; ++i) read_driven();  // warm the pools
  const double direct = best_ns_per_op(7, iterations, direct_read);
  auto row = [&](const char* what, double ns) {
    std::printf("  %-28s %8.0f ns   ratio %5.2f (overhead %+.0f%%)\n", what, ns, ns / direct,
                100.0 * (ns / direct - 1.0));
    std::fflush(stdout);
  };
  // A second argument picks the rows whose name contains it (for profiling).
  const std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&](const char* name) { return std::string(name).find(only) != std::string::npos; };
  std::printf("read 4 KiB, %d per round, best of 7:\n", iterations);
  std::printf("  %-28s %8.0f ns\n", "direct open/read/close", direct);
  if (wanted("registry, driven here")) {
    row("registry, driven here", best_ns_per_op(7, iterations, read_driven));
    std::printf("  %-28s %8.0f ns of CPU per read (all threads)\n", "registry, driven here",
                cpu_ns_per_op(iterations, read_driven));
  }
  if (wanted("registry, on a worker")) row("registry, on a worker", best_ns_per_op(7, iterations, read_on_worker));
  if (wanted("empty, on a worker")) {
    auto empty = [&] { block_on_worker([]() -> asio::awaitable<int> { co_return 1; }()); };
    row("empty, on a worker", best_ns_per_op(7, iterations, empty));
  }
  if (wanted("registry, in a worker")) {
    double in_worker = 1e30;
    for (int r = 0; r < 7; ++r) in_worker = std::min(in_worker, read_in_worker(iterations));
    row("registry, in a worker", in_worker);
  }
  if (wanted("registry, inline jobs")) row("registry, inline jobs", best_ns_per_op(7, iterations, read_inline));
  if (wanted("list")) {
    const double list_direct = best_ns_per_op(5, 20, direct_list);
    const double list_registry = best_ns_per_op(5, 20, registry_list);
    std::printf("list 10000:   direct %8.0f us   registry %8.0f us   ratio %.2f (overhead %+.0f%%)\n",
                list_direct / 1000, list_registry / 1000, list_registry / list_direct,
                100.0 * (list_registry / list_direct - 1.0));
  }
  fs::remove_all(root);
  return 0;
}
