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

exec::Semaphore& cloud_semaphore() {
  static exec::Semaphore* sem = new exec::Semaphore(g_cloud_permits.load(std::memory_order_relaxed));
  return *sem;
}

exec::Semaphore& local_semaphore() {
  static exec::Semaphore* sem = new exec::Semaphore(g_local_permits.load(std::memory_order_relaxed));
  return *sem;
}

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
