// Local storage overhead: a StorageRegistry read of a 4 KiB file awaited from
// a plain thread against open/read/close on that thread, and a listing of a
// 10,000-entry directory against readdir + lstat.
#include <dirent.h>
#include <fcntl.h>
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

#include "zelk_storage/exec.hpp"
#include "zelk_storage/registry.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Waits on the calling thread for a coroutine run on the worker pool.
template <class T>
T block_on(asio::awaitable<T> aw) {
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

}  // namespace

int main() {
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
  auto registry_read = [&] {
    auto r = block_on(registry->read(file_url));
    if (!r || r->size() != 4096) std::abort();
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
    auto r = block_on(registry->list_dir(dir_url));
    if (!r || r->size() != 10000) std::abort();
  };

  // The same reads awaited back to back inside one worker coroutine: what
  // is left is the operation itself with its one trip to the blocking pool.
  auto registry_read_in_worker = [&](int n) {
    auto t0 = Clock::now();
    block_on([&]() -> asio::awaitable<int> {
      for (int i = 0; i < n; ++i) {
        auto r = co_await registry->read(file_url);
        if (!r || r->size() != 4096) std::abort();
      }
      co_return 0;
    }());
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
  };

  for (int i = 0; i < 2000; ++i) registry_read();  // warm the pools
  const double read_direct = best_ns_per_op(7, 20000, direct_read);
  const double read_registry = best_ns_per_op(7, 20000, registry_read);
  double read_in_worker = 1e30;
  for (int r = 0; r < 7; ++r) read_in_worker = std::min(read_in_worker, registry_read_in_worker(20000));
  const double list_direct = best_ns_per_op(5, 20, direct_list);
  const double list_registry = best_ns_per_op(5, 20, registry_list);

  std::printf("read 4 KiB:   direct %8.0f ns   registry %8.0f ns   ratio %.2f (overhead %+.0f%%)\n",
              read_direct, read_registry, read_registry / read_direct,
              100.0 * (read_registry / read_direct - 1.0));
  std::printf("read 4 KiB from a worker coroutine: registry %8.0f ns   ratio %.2f\n",
              read_in_worker, read_in_worker / read_direct);
  std::printf("list 10000:   direct %8.0f us   registry %8.0f us   ratio %.2f (overhead %+.0f%%)\n",
              list_direct / 1000, list_registry / 1000, list_registry / list_direct,
              100.0 * (list_registry / list_direct - 1.0));
  fs::remove_all(root);
  return 0;
}
