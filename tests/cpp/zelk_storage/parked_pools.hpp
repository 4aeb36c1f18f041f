// Parks every thread of a process's pools in a known wait, for a test that
// forks.
//
// AddressSanitizer's allocator (as shipped with GCC 12) takes no part in
// fork: a fork while another thread is inside malloc or free leaves that
// size class's lock held in the child, and the child's first allocation of
// that size blocks for ever. A pool thread that has just handed a result
// over is still freeing the job and the coroutine frame behind it, so a test
// that forks right after pool work hits this now and then. glibc's allocator
// locks itself around fork, so uninstrumented builds never need this.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include <asio/post.hpp>

#include "zelk_storage/exec.hpp"

namespace zelk_storage::exec::test_support {

class ParkedPools {
 public:
  // Returns once every worker thread and every blocking-pool thread of
  // `pools` runs one of the parking jobs.
  explicit ParkedPools(const Pools& pools) : gate_(std::make_shared<Gate>()) {
    auto park = [g = gate_] {
      std::unique_lock lock(g->mu);
      ++g->parked;
      g->cv.notify_all();
      g->cv.wait(lock, [&] { return g->open; });
    };
    // A worker runs one handler at a time, so N parked handlers are on the N
    // workers.
    for (std::size_t i = 0; i < pools.worker_threads(); ++i) asio::post(pools.io(), park);
    std::unique_lock lock(gate_->mu);
    gate_->cv.wait(lock, [&] { return gate_->parked == pools.worker_threads(); });
    // Blocking threads come and go: add jobs until every thread there is has
    // one. A job either lands on an idle thread or starts a new one.
    std::size_t submitted = 0;
    for (;;) {
      const std::size_t blocking_parked = gate_->parked - pools.worker_threads();
      if (blocking_parked == submitted) {
        if (blocking_parked >= pools.blocking().thread_count()) break;
        ++submitted;
        lock.unlock();
        pools.blocking().submit(park);
        lock.lock();
      }
      gate_->cv.wait(lock, [&] { return gate_->parked - pools.worker_threads() == submitted; });
    }
  }

  ~ParkedPools() {
    {
      std::lock_guard lock(gate_->mu);
      gate_->open = true;
    }
    gate_->cv.notify_all();
  }

  ParkedPools(const ParkedPools&) = delete;
  ParkedPools& operator=(const ParkedPools&) = delete;

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t parked = 0;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_;
};

}  // namespace zelk_storage::exec::test_support
