// Executors of the storage layer: the worker pool, the elastic blocking pool,
// the blocking-call bridge for coroutines, and a FIFO async semaphore.
//
// The pools of a process are built on first use and never destroyed: worker
// threads may still be inside tasks when the interpreter exits, and in a
// forked child the parent's pools exist only as memory without threads, so
// tearing them down would hang or crash. current() compares getpid() with the
// pid that built the pools on every call and builds fresh ones in a child,
// leaving the parent's aside. Never keep a Pools reference or an executor in
// an object that may outlive a fork; ask current() again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelk_common/hand_back.hpp"
#include "zelk_common/result.hpp"
#include "zelk_storage/error.hpp"

namespace zelk_storage::exec {

// Name given to every pool thread. Linux keeps 15 bytes of a thread name, so
// the system shows "zelk-native-wor".
inline constexpr std::string_view kThreadName = "zelk-native-worker";

// Shape of the next pool build. Changing it never reshapes pools that exist;
// it applies to the first build in a process and to the rebuild in a forked
// child.
struct PoolConfig {
  std::optional<std::size_t> worker_threads;    // absent: hardware threads (at least 1)
  std::optional<std::size_t> blocking_threads;  // absent: kDefaultBlockingThreads
  std::chrono::milliseconds blocking_keep_alive{std::chrono::seconds(10)};
  // Runs first on every pool thread, workers and blocking alike.
  std::function<void()> on_thread_start;
};

inline constexpr std::size_t kDefaultBlockingThreads = 512;

void set_config(PoolConfig config);
PoolConfig config();

// True on threads created by the pools of this module.
bool is_pool_thread() noexcept;

// Called on a blocking-pool thread that stops for good inside its job and
// will never come back to its pool: the pool no longer counts it, so work
// queued behind it gets a thread of its own. Nothing on other threads.
void leave_pool() noexcept;

// Runs on every blocking-pool thread as it ends, outside the pool's lock, for
// a layer above that gave the thread state of its own. The hook may end the
// thread by unwinding. Set once, before the pools run jobs.
void set_thread_exit_hook(void (*hook)());

// While a scope lives on a thread, run_blocking called on that thread runs
// its job right there instead of on the blocking pool. For a thread that
// waits anyway until the operation ends (a blocking call driving it), where
// handing the job over only adds two thread wake-ups. Never open one around
// work that must run on a pool thread (calls into Python adapters do).
namespace detail {
inline thread_local bool t_inline_blocking = false;
}  // namespace detail
class InlineBlockingScope {
 public:
  InlineBlockingScope() noexcept : previous_(detail::t_inline_blocking) { detail::t_inline_blocking = true; }
  ~InlineBlockingScope() { detail::t_inline_blocking = previous_; }
  InlineBlockingScope(const InlineBlockingScope&) = delete;
  InlineBlockingScope& operator=(const InlineBlockingScope&) = delete;

 private:
  bool previous_;
};

// A unit of blocking work. `abandon` is called instead of `run` when the pool
// cannot start a thread to run it, so the submitter can still report back.
struct Job {
  virtual ~Job() = default;
  virtual void run() noexcept = 0;
  virtual void abandon() noexcept {}
};

// Threads are created on demand up to `max_threads`; a thread idle for
// `keep_alive` exits. Jobs run in submission order as threads free up.
//
// A thread that runs out of work first spins for a short while (at most
// kSpinners threads at once, each for at most kSpinFor) before it parks, so
// a job submitted soon after the last one ends starts without a futex wake-up
// on either side. A pool with no work burns no CPU after that.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
               std::function<void()> on_thread_start);
  // Stops taking jobs, lets queued jobs finish and waits for every thread.
  // The process-wide pools are never destroyed.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  static constexpr std::size_t kSpinners = 2;
  static constexpr std::chrono::microseconds kSpinFor{50};

  void submit(std::unique_ptr<Job> job);
  // submit, answering whether a spinning thread takes the job: it then starts
  // within a cache-line transfer instead of a thread wake-up.
  bool submit_handoff(std::unique_ptr<Job> job);
  template <class F>
  void submit(F f) {
    struct Fn final : Job {
      explicit Fn(F&& g) : g(std::move(g)) {}
      void run() noexcept override {
        try { g(); } catch (...) {}
      }
      F g;
    };
    submit(std::unique_ptr<Job>(new Fn(std::move(f))));
  }

  std::size_t max_threads() const { return max_threads_; }
  std::size_t thread_count() const;
  std::size_t idle_count() const;

  // `leave_pool` for a thread of this pool.
  void leave() noexcept;

 private:
  void worker_loop();
  // Starts one more thread, with the lock held; hands every queued job back
  // when none can start and none is left.
  void add_thread(std::unique_lock<std::mutex>& lock);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const std::function<void()> on_thread_start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // jobs queued or stopping
  std::condition_variable exited_;   // a thread left
  std::deque<std::unique_ptr<Job>> queue_;
  // queue_.size(), readable without the lock by spinning threads.
  std::atomic<std::size_t> queued_{0};
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;      // spinning or parked
  std::size_t spinning_ = 0;  // the part of idle_ that spins
  bool stopping_ = false;
};

// The pools of one process.
class Pools {
 public:
  asio::io_context& io() const { return *io_; }
  asio::any_io_executor worker_executor() const { return io_->get_executor(); }
  BlockingPool& blocking() const { return *blocking_; }
  std::uint32_t pid() const { return pid_; }
  std::size_t worker_threads() const { return worker_threads_; }

 private:
  friend const Pools& current();
  Pools() = default;
  asio::io_context* io_ = nullptr;
  BlockingPool* blocking_ = nullptr;
  std::uint32_t pid_ = 0;
  std::size_t worker_threads_ = 0;
};

// The pools of the current process, built on first use (and again in a
// forked child). The reference stays valid for the life of the process image.
// Throws std::system_error when the system cannot create the pools; nothing
// is recorded then, so a later call tries again.
const Pools& current();

// The pools built by this process, or nullptr; never builds.
const Pools* existing() noexcept;

// current().worker_executor().
asio::any_io_executor worker_executor();

// Where work that other tasks may come to wait for runs (a client build, a
// credential refresh, a token fetch): the worker pool of this process, never
// the executor of the task that started it, which may be a blocking call's
// own driver, standing still while its thread runs a signal handler. Falls
// back to `started_on` only where this process has no pools yet (nothing of
// the runtime waits then); never builds them.
asio::any_io_executor shared_work_executor(asio::any_io_executor started_on);

// The id of the current process (getpid(), unless a test replaced it).
std::uint32_t current_pid();

namespace testing {
// Replaces the pid source of current(); nullptr restores getpid().
void set_pid_source(std::uint32_t (*source)());
}  // namespace testing

namespace detail {
template <class T>
struct StorageResultOf {
  using value_type = T;
  static constexpr bool passthrough = false;
};
template <class T>
struct StorageResultOf<zelk::Result<T, StorageError>> {
  using value_type = T;
  static constexpr bool passthrough = true;
};

template <class R, class F>
R invoke_catching(F& f) noexcept {
  using Ret = std::invoke_result_t<F&>;
  try {
    if constexpr (StorageResultOf<std::remove_cvref_t<Ret>>::passthrough) {
      return f();
    } else if constexpr (std::is_void_v<Ret>) {
      f();
      return R();
    } else {
      return R(f());
    }
  } catch (...) {
    return zelk::unexpected(StorageError::background_task_failed());
  }
}
}  // namespace detail

// What run_blocking(f) yields: f's value, or T when f returns
// Result<T, StorageError> (passed through unchanged).
template <class F>
using blocking_value_t =
    typename detail::StorageResultOf<std::remove_cvref_t<std::invoke_result_t<F&>>>::value_type;

namespace detail {
template <class R>
asio::awaitable<R> ready(R r) {
  co_return std::move(r);
}

// Spins while `state` holds `value`, for at most `limit`; answers whether it
// changed in time.
bool spin_while(const std::atomic<int>& state, int value, std::chrono::nanoseconds limit) noexcept;

// How long a coroutine whose job went to a spinning pool thread waits for the
// result on its own thread before it suspends. A short local file call ends
// well inside this; waiting spares the hop back through the executor, whose
// wake-up costs more than such a call. Longer jobs cost the awaiting thread
// this much once, then complete as usual.
inline constexpr std::chrono::microseconds kAwaitSpinFor{20};

// Where a pool thread leaves a job's result for the coroutine awaiting it.
// The state moves once from Pending: to Done when the result lands first (the
// coroutine takes it on its own thread), or to Parked when the coroutine
// suspends first (the pool thread then hands the result back through `back`,
// made with the job, so that the hand-back allocates nothing).
template <class R>
struct Rendezvous {
  enum : int { kPending, kDone, kParked };
  explicit Rendezvous(asio::any_io_executor ex) : back(zelk_common::HandBack<R>::make(std::move(ex))) {}
  std::atomic<int> state{kPending};
  std::optional<R> result;
  std::shared_ptr<zelk_common::HandBack<R>> back;

  void finish(R r) noexcept {
    result.emplace(std::move(r));
    if (state.exchange(kDone, std::memory_order_acq_rel) == kParked) back->deliver(std::move(*result));
  }
};

template <class R, class F>
struct BlockingJob final : Job {
  BlockingJob(F&& f, std::shared_ptr<Rendezvous<R>> rv)
      : f(std::in_place, std::move(f)), rv(std::move(rv)) {}
  void run() noexcept override {
    R r = invoke_catching<R>(*f);
    // The callable (and all it captured) is gone before the caller resumes.
    f.reset();
    rv->finish(std::move(r));
  }
  void abandon() noexcept override {
    f.reset();
    rv->finish(R(zelk::unexpected(StorageError::background_task_failed())));
  }
  std::optional<F> f;
  std::shared_ptr<Rendezvous<R>> rv;
};

template <class R, class F>
asio::awaitable<R> call_on_pool(const Pools& pools, F f) {
  // Everything the job and its hand-back need is made here, where a failure
  // to allocate is still answered as a failed call.
  std::shared_ptr<Rendezvous<R>> rv;
  bool hot = false;
  bool submitted = false;
  try {
    rv = std::make_shared<Rendezvous<R>>(co_await asio::this_coro::executor);
    std::unique_ptr<Job> job(new BlockingJob<R, F>(std::move(f), rv));
    hot = pools.blocking().submit_handoff(std::move(job));
    submitted = true;
  } catch (...) {
  }
  if (!submitted) co_return R(zelk::unexpected(StorageError::background_task_failed()));
  if (hot) spin_while(rv->state, Rendezvous<R>::kPending, kAwaitSpinFor);
  if (rv->state.load(std::memory_order_acquire) == Rendezvous<R>::kDone) {
    co_return std::move(*rv->result);
  }
  auto park = [rv](zelk_common::HandBack<R>& back) noexcept {
    int expected = Rendezvous<R>::kPending;
    if (!rv->state.compare_exchange_strong(expected, Rendezvous<R>::kParked, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      // Finished in between: still resumed through the executor, never
      // inside the initiation.
      back.deliver(std::move(*rv->result));
    }
  };
  co_return co_await rv->back->wait(std::move(park));
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own
// executor (the worker executor for coroutines of the runtime). When the job
// ends within moments the coroutine simply continues on the thread it was
// on, without suspending. An exception thrown by `f`, or a pool that cannot
// start a thread, yields an I/O error of kind other with the text
// "background task failed".
//
// GCC 12 hazard: a lambda with captures written as a temporary inside a
// co_await expression has its captures destroyed twice (double free). Write
//   co_await run_blocking(read_file, path);            // capture-less + args
// or bind the lambda to a named local and pass std::move(job); never
//   co_await run_blocking([path] { ... });              // double free
// The same holds for any capturing lambda or aggregate temporary in any
// co_await expression.
template <class F>
asio::awaitable<zelk::Result<blocking_value_t<F>, StorageError>> run_on_pool(F f);

template <class F>
asio::awaitable<zelk::Result<blocking_value_t<F>, StorageError>> run_blocking(F f) {
  using R = zelk::Result<blocking_value_t<F>, StorageError>;
  if (detail::t_inline_blocking) return detail::ready(detail::invoke_catching<R>(f));
  return run_on_pool(std::move(f));
}

// run_blocking that always runs `f` on the blocking pool, even under an
// InlineBlockingScope: for work that other callers may come to share (a
// credential refresh they wait for), which must not run on the thread of one
// caller, who may walk away from its call (Ctrl-C) while the others wait.
template <class F>
asio::awaitable<zelk::Result<blocking_value_t<F>, StorageError>> run_on_pool(F f) {
  using R = zelk::Result<blocking_value_t<F>, StorageError>;
  const Pools* built = nullptr;
  try {
    built = &current();
  } catch (...) {
    R failed = zelk::unexpected(StorageError::background_task_failed());
    return detail::ready(std::move(failed));
  }
  return detail::call_on_pool<R, F>(*built, std::move(f));
}

// run_blocking of `f(args...)`; the arguments are moved in and passed to `f`
// as lvalues on the blocking thread.
template <class F, class A0, class... Args>
auto run_blocking(F f, A0 a0, Args... args) {
  auto bound = [f = std::move(f), a0 = std::move(a0), ... args = std::move(args)]() mutable
      -> std::invoke_result_t<F&, A0&, Args&...> { return std::invoke(f, a0, args...); };
  return run_blocking(std::move(bound));
}

// Counting semaphore for coroutines. Waiters are served strictly in arrival
// order: a permit never goes to a newcomer while anyone waits. A permit
// releases itself when dropped; permits keep the semaphore's state alive, so
// a permit may outlive its Semaphore object.
class Semaphore {
  struct State;

 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Permit() { release(); }
    // Gives the permit back early; a second call does nothing.
    void release() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // Waits for a permit. The completion is posted to the awaiting coroutine's
  // executor; if that completion is destroyed without running (its executor
  // shut down), the permit it carried is given back. Not cancellable: a
  // waiter keeps its place until served.
  asio::awaitable<Permit> acquire();
  // A permit now, or none when none is free or someone is waiting.
  std::optional<Permit> try_acquire();

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() noexcept = 0;  // the permit is handed over
    Waiter* next = nullptr;
  };
  struct State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();
    mutable std::mutex mu;
    std::size_t available = 0;
    // Waiters in arrival order, owned by the queue and linked through
    // themselves: queueing one (inside an awaitable's initiation, which must
    // not fail) allocates nothing.
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
    std::size_t waiting = 0;
    void release() noexcept;
  };
  // Queues `w` unless a permit is free and nobody waits; answers whether it
  // took a permit at once.
  bool enqueue_or_take(std::unique_ptr<Waiter>& w) noexcept;

  std::shared_ptr<State> state_;
  std::size_t capacity_;
};

}  // namespace zelk_storage::exec
