#include "zelk_storage/exec.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

namespace zelk_storage::exec {

namespace {

thread_local bool t_pool_thread = false;
thread_local BlockingPool* t_blocking_pool = nullptr;
std::atomic<void (*)()> g_thread_exit_hook{nullptr};

// Guards the configuration and pool building. Re-initialised in a forked
// child by the atfork handlers so a fork during a build cannot leave it held.
std::mutex& build_mutex() {
  static std::mutex* mu = [] {
    auto* m = new std::mutex;
    pthread_atfork([] { build_mutex().lock(); }, [] { build_mutex().unlock(); },
                   [] { build_mutex().unlock(); });
    return m;
  }();
  return *mu;
}

PoolConfig& config_slot() {
  static PoolConfig* cfg = new PoolConfig;
  return *cfg;
}

// The process id, asked of the system once per process image: every call
// that can run in a forked child compares it, many times per operation. A
// fork through the C library clears it in the child.
std::atomic<std::uint32_t> g_cached_pid{0};

std::uint32_t getpid_source() {
  std::uint32_t pid = g_cached_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // Registered before the first id is cached, so no fork can keep a stale one.
  static const bool hooked = [] {
    pthread_atfork(nullptr, nullptr, [] { g_cached_pid.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)hooked;
  pid = static_cast<std::uint32_t>(::getpid());
  g_cached_pid.store(pid, std::memory_order_relaxed);
  return pid;
}
std::atomic<std::uint32_t (*)()> g_pid_source{&getpid_source};

std::atomic<const Pools*> g_pools{nullptr};

void start_thread(const std::function<void()>& hook) {
  t_pool_thread = true;
  std::string name(kThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
  if (hook) hook();
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// One step of a bounded spin; answers whether `until` has passed. Every 64th
// step gives the CPU to any other runnable thread: on a host with more
// runnable threads than CPUs, a spinner that never yields delays the very
// threads it waits for (and every wake-up elsewhere).
inline bool spin_step(unsigned i, std::chrono::steady_clock::time_point until) noexcept {
  cpu_relax();
  if (i % 64 != 0) return false;
  std::this_thread::yield();
  return std::chrono::steady_clock::now() >= until;
}

std::size_t default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

void set_config(PoolConfig cfg) {
  std::lock_guard lock(build_mutex());
  config_slot() = std::move(cfg);
}

PoolConfig config() {
  std::lock_guard lock(build_mutex());
  return config_slot();
}

bool is_pool_thread() noexcept { return t_pool_thread; }

void leave_pool() noexcept {
  if (BlockingPool* pool = std::exchange(t_blocking_pool, nullptr)) pool->leave();
}

void set_thread_exit_hook(void (*hook)()) { g_thread_exit_hook.store(hook, std::memory_order_release); }

std::uint32_t current_pid() { return g_pid_source.load(std::memory_order_relaxed)(); }

void testing::set_pid_source(std::uint32_t (*source)()) {
  g_pid_source.store(source ? source : &getpid_source, std::memory_order_relaxed);
}

// ---- BlockingPool ----------------------------------------------------------

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::function<void()> on_thread_start)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      on_thread_start_(std::move(on_thread_start)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  exited_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::unique_ptr<Job> job) { submit_handoff(std::move(job)); }

bool BlockingPool::submit_handoff(std::unique_ptr<Job> job) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(job));
  queued_.store(queue_.size(), std::memory_order_release);
  // Spinning threads see the queue without being woken; each takes one job.
  if (queue_.size() <= spinning_) return true;
  // Parked threads that are already due to wake take queued jobs first.
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    cv_.notify_one();
    return false;
  }
  add_thread(lock);
  return false;
}

void BlockingPool::add_thread(std::unique_lock<std::mutex>& lock) {
  ++threads_;
  try {
    std::thread([this] { worker_loop(); }).detach();
  } catch (...) {
    --threads_;
    if (threads_ == 0) {
      // Nobody will ever run what is queued: hand every job back.
      auto stranded = std::move(queue_);
      queue_.clear();
      queued_.store(0, std::memory_order_release);
      lock.unlock();
      for (auto& j : stranded) j->abandon();
      return;
    }
    cv_.notify_one();
  }
}

void BlockingPool::leave() noexcept {
  std::unique_lock lock(mu_);
  --threads_;
  exited_.notify_all();
  // Work queued behind the leaving thread would wait for it for ever.
  if (!stopping_ && queue_.size() > idle_ && threads_ < max_threads_) {
    try {
      add_thread(lock);
    } catch (...) {
    }
  }
}

void BlockingPool::worker_loop() {
  start_thread(on_thread_start_);
  t_blocking_pool = this;
  const auto spin_for = std::min<std::chrono::nanoseconds>(kSpinFor, keep_alive_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    auto parked_for = std::chrono::duration_cast<std::chrono::nanoseconds>(keep_alive_);
    if (spinning_ < kSpinners && spin_for.count() > 0) {
      // A submitter that counted this thread as spinning skipped the wake-up;
      // the queue is checked under the lock after spinning_ drops, so such a
      // job is never left behind.
      ++spinning_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + spin_for;
      bool seen = false;
      for (unsigned i = 1;; ++i) {
        if (queued_.load(std::memory_order_acquire) != 0) {
          seen = true;
          break;
        }
        if (spin_step(i, until)) break;
      }
      lock.lock();
      --spinning_;
      if (seen || !queue_.empty() || stopping_) {
        --idle_;
        continue;
      }
      parked_for -= spin_for;
    }
    bool woke = cv_.wait_for(lock, parked_for, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  // Touch nothing of *this after the count drops: the destructor may be
  // waiting for exactly this.
  t_blocking_pool = nullptr;
  --threads_;
  exited_.notify_all();
  lock.unlock();
  if (auto hook = g_thread_exit_hook.load(std::memory_order_acquire)) hook();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_;
}

bool detail::spin_while(const std::atomic<int>& state, int value,
                        std::chrono::nanoseconds limit) noexcept {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (state.load(std::memory_order_acquire) != value) return true;
    if (spin_step(i, until)) return state.load(std::memory_order_acquire) != value;
  }
}

// ---- Pools -----------------------------------------------------------------

const Pools& current() {
  const std::uint32_t pid = current_pid();
  const Pools* p = g_pools.load(std::memory_order_acquire);
  if (p != nullptr && p->pid_ == pid) return *p;

  std::lock_guard lock(build_mutex());
  p = g_pools.load(std::memory_order_acquire);
  if (p != nullptr && p->pid_ == pid) return *p;

  // A pool of another pid belongs to the parent of a fork: its threads do not
  // exist here and its reactor descriptors are shared with the parent, so it
  // is left untouched (leaked), never stopped or destroyed.
  const PoolConfig& cfg = config_slot();
  auto* pools = new Pools;
  pools->pid_ = pid;
  pools->worker_threads_ = cfg.worker_threads.value_or(default_workers());
  if (pools->worker_threads_ == 0) pools->worker_threads_ = 1;
  pools->io_ = new asio::io_context(static_cast<int>(pools->worker_threads_));
  pools->blocking_ = new BlockingPool(cfg.blocking_threads.value_or(kDefaultBlockingThreads),
                                      cfg.blocking_keep_alive, cfg.on_thread_start);
  // Keeps run() going forever; never reset. Every pool and guard ever built
  // stays reachable from this list, so leak checkers see deliberately leaked
  // process state (a parent's pools after a fork included) rather than a leak.
  static auto* const leaked = new std::vector<const void*>;
  leaked->push_back(pools);
  leaked->push_back(
      new asio::executor_work_guard<asio::io_context::executor_type>(pools->io_->get_executor()));
  for (std::size_t i = 0; i < pools->worker_threads_; ++i) {
    std::thread([io = pools->io_, hook = cfg.on_thread_start] {
      start_thread(hook);
      for (;;) {
        try {
          io->run();
          return;
        } catch (abi::__forced_unwind&) {
          // Thread cancellation (the interpreter ends threads that try to
          // enter it during finalisation) must finish unwinding.
          throw;
        } catch (...) {
          // A handler that throws must not take the worker down.
        }
      }
    }).detach();
  }
  g_pools.store(pools, std::memory_order_release);
  return *pools;
}

const Pools* existing() noexcept {
  const Pools* p = g_pools.load(std::memory_order_acquire);
  return p != nullptr && p->pid() == current_pid() ? p : nullptr;
}

asio::any_io_executor worker_executor() { return current().worker_executor(); }

asio::any_io_executor shared_work_executor(asio::any_io_executor started_on) {
  if (const Pools* pools = existing()) return pools->worker_executor();
  return started_on;
}

// ---- Semaphore -------------------------------------------------------------

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<State>()), capacity_(permits) {
  state_->available = permits;
}

Semaphore::State::~State() {
  while (head) delete std::exchange(head, head->next);
}

void Semaphore::State::release() noexcept {
  std::unique_lock lock(mu);
  if (!head) {
    ++available;
    return;
  }
  std::unique_ptr<Waiter> w(std::exchange(head, head->next));
  if (!head) tail = nullptr;
  --waiting;
  lock.unlock();
  w->wake();
}

void Semaphore::Permit::release() noexcept {
  if (auto s = std::move(state_)) s->release();
}

bool Semaphore::enqueue_or_take(std::unique_ptr<Waiter>& w) noexcept {
  std::lock_guard lock(state_->mu);
  if (!state_->head && state_->available > 0) {
    --state_->available;
    return true;
  }
  Waiter* queued = w.release();
  queued->next = nullptr;
  if (state_->tail) {
    state_->tail->next = queued;
  } else {
    state_->head = queued;
  }
  state_->tail = queued;
  ++state_->waiting;
  return false;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (!state_->head && state_->available > 0) {
    --state_->available;
    return Permit(state_);
  }
  return std::nullopt;
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  if (auto p = try_acquire()) co_return std::move(*p);
  // The woken waiter owns a permit from the moment wake() runs; if the
  // coroutine is gone before it resumes (its executor shut down), the
  // undelivered value's destruction must give it back, hence the guard.
  struct Owed {
    std::shared_ptr<State> s;
    Owed(std::shared_ptr<State> st) noexcept : s(std::move(st)) {}
    Owed(Owed&&) noexcept = default;
    ~Owed() {
      if (s) s->release();
    }
  };
  using Back = zelk_common::HandBack<Owed>;
  struct W final : Waiter {
    W(std::shared_ptr<Back> b, std::shared_ptr<State> st) : back(std::move(b)), s(std::move(st)) {}
    void wake() noexcept override { back->deliver(Owed(std::move(s))); }
    std::shared_ptr<Back> back;
    std::shared_ptr<State> s;
  };
  // Made before the wait, where a failure is an ordinary exception: queueing
  // and waking then allocate nothing.
  auto back = Back::make(co_await asio::this_coro::executor);
  std::unique_ptr<Waiter> w(new W(back, state_));
  auto queue = [this, &w](Back&) noexcept {
    // Took a permit after all: w was not queued.
    if (enqueue_or_take(w)) w->wake();
  };
  Owed owed = co_await back->wait(std::move(queue));
  Permit p(std::move(owed.s));
  co_return p;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

}  // namespace zelk_storage::exec
