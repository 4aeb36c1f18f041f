#include "zelk_storage/io_concurrency.hpp"

#include <atomic>

namespace zelk_storage::io_concurrency {

namespace {
std::atomic<std::size_t> g_cloud_permits{kDefaultCloudPermits};
std::atomic<std::size_t> g_local_permits{kDefaultLocalPermits};
}  // namespace

void configure(std::size_t cloud, std::size_t local) {
  if (cloud != 0) g_cloud_permits.store(cloud, std::memory_order_relaxed);
  if (local != 0) g_local_permits.store(local, std::memory_order_relaxed);
}

std::size_t cloud_concurrency_limit() { return g_cloud_permits.load(std::memory_order_relaxed); }

namespace {

// A semaphore and the process it was made in. The one it replaced stays
// reachable through `previous`, so leak checkers see a deliberate leak.
struct Made {
  std::uint32_t pid;
  exec::Semaphore sem;
  const Made* previous = nullptr;
};

// The semaphore of this process, made on first use here. One inherited from
// the parent of a fork is left behind untouched: its permits are held and
// its waiters queued by tasks of threads that do not exist in the child, so
// it would never give a permit again, and its lock may have been held at the
// fork. It is leaked, never freed, as the pools it served are.
exec::Semaphore& made_here(std::atomic<Made*>& slot, const std::atomic<std::size_t>& permits) {
  const std::uint32_t pid = exec::current_pid();
  Made* seen = slot.load(std::memory_order_acquire);
  if (seen != nullptr && seen->pid == pid) return seen->sem;
  auto* fresh = new Made{pid, exec::Semaphore(permits.load(std::memory_order_relaxed))};
  for (fresh->previous = seen;
       !slot.compare_exchange_weak(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire);
       fresh->previous = seen) {
    if (seen != nullptr && seen->pid == pid) {
      delete fresh;
      return seen->sem;
    }
  }
  return fresh->sem;
}

std::atomic<Made*> g_cloud{nullptr};
std::atomic<Made*> g_local{nullptr};

}  // namespace

exec::Semaphore& cloud_semaphore() { return made_here(g_cloud, g_cloud_permits); }

exec::Semaphore& local_semaphore() { return made_here(g_local, g_local_permits); }

bool is_cloud_scheme(const zelk_url::Scheme& scheme) {
  switch (scheme.kind()) {
    case zelk_url::Scheme::S3:
    case zelk_url::Scheme::Gs:
    case zelk_url::Scheme::Abfs:
    case zelk_url::Scheme::Abfss:
      return true;
    default:
      return false;
  }
}

exec::Semaphore& io_semaphore(const zelk_url::Scheme& scheme) {
  return is_cloud_scheme(scheme) ? cloud_semaphore() : local_semaphore();
}

std::size_t scan_concurrency(const zelk_url::Scheme& scheme) { return is_cloud_scheme(scheme) ? 8 : 1; }

}  // namespace zelk_storage::io_concurrency
