// Process-wide limits on concurrent scan I/O.
//
// Two FIFO semaphores, one for cloud stores and one for everything else, each
// created on first use with the permit count configured at that moment; after
// that its size never changes for the life of the process. Only scans take
// permits; ordinary I/O calls are not limited.
#pragma once

#include <cstddef>

#include "zelk_storage/exec.hpp"
#include "zelk_url/scheme.hpp"

namespace zelk_storage::io_concurrency {

inline constexpr std::size_t kDefaultCloudPermits = 16;
inline constexpr std::size_t kDefaultLocalPermits = 4;

// Sets the cloud and local permit counts for semaphores not created yet; 0
// leaves that count as it is.
void configure(std::size_t cloud, std::size_t local);

// The latest configured cloud count (even when the semaphore has another size).
std::size_t cloud_concurrency_limit();

// The semaphores, created on first call in each process: a forked child
// makes its own on first use, with the counts configured then, and never
// waits on its parent's. Never freed.
exec::Semaphore& cloud_semaphore();
exec::Semaphore& local_semaphore();

// s3, gs, abfs, abfss.
bool is_cloud_scheme(const zelk_url::Scheme& scheme);

// cloud_semaphore() for cloud schemes, local_semaphore() for every other one.
exec::Semaphore& io_semaphore(const zelk_url::Scheme& scheme);

// How many projects one scan works on at once: 8 for cloud schemes, else 1.
// StorageRegistry::scan_concurrency answers this.
std::size_t scan_concurrency(const zelk_url::Scheme& scheme);

}  // namespace zelk_storage::io_concurrency
