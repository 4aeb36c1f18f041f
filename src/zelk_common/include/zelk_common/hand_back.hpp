// Handing work back to an executor from places that must not fail: a pool
// thread's noexcept hand-back, a destructor, an awaitable's initiation (asio
// ends the process when one throws). Posting through asio allocates the
// operation it queues, so everything a hand-back needs is made beforehand,
// where a failure can still be reported: the queued operation lives in
// storage made with the hand-back, and starting it allocates nothing.
//
// An executor of an io_context or a thread_pool is reached directly. Any
// other executor on one of them (a strand) is reached in two steps: the
// prepared operation runs on the context, and there posts to the executor
// itself; should that post fail, it tries again from the context later. A
// post never fails in a frame that cannot throw.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution/allocator.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/execute.hpp>
#include <asio/require.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#ifdef ZELK_TEST_HOOKS
#include "zelk_common/hook_slot.hpp"
#endif

namespace zelk_common {

#ifdef ZELK_TEST_HOOKS
namespace test_hooks {
// Called on the handing thread around every start of a prepared post
// (`entering` true, then false), where that thread must not allocate. The
// hook a thread entered with is the one it leaves with.
void set_prepared_post(void (*hook)(bool entering));
const zelk::HookSlot<void (*)(bool)>& prepared_post();
}  // namespace test_hooks
#endif

namespace detail {

// Hands out one block made in advance; the operation a post queues is the
// only thing allocated through it, and only one is queued at a time.
template <class T>
struct PreparedAllocator {
  using value_type = T;
  unsigned char* block;
  std::size_t size;

  PreparedAllocator(unsigned char* b, std::size_t n) noexcept : block(b), size(n) {}
  template <class U>
  PreparedAllocator(const PreparedAllocator<U>& o) noexcept : block(o.block), size(o.size) {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= size && alignof(T) <= alignof(std::max_align_t)) return reinterpret_cast<T*>(block);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (reinterpret_cast<unsigned char*>(p) != block) ::operator delete(p);
  }
  template <class U>
  bool operator==(const PreparedAllocator<U>& o) const noexcept {
    return block == o.block;
  }
};

}  // namespace detail

// A call of run() on an executor, prepared so that start() allocates nothing
// and cannot fail. Owned by a shared_ptr; start() at most once per run().
class PreparedPost : public std::enable_shared_from_this<PreparedPost> {
 public:
  explicit PreparedPost(asio::any_io_executor ex) : target_(std::move(ex)) {
    context_ = context_of(target_, 0);
    // The executor is the context's own: the operation runs the call itself.
    direct_ = !std::holds_alternative<std::monostate>(context_) && !is_strand(target_);
  }
  PreparedPost(const PreparedPost&) = delete;
  PreparedPost& operator=(const PreparedPost&) = delete;
  virtual ~PreparedPost() = default;

  const asio::any_io_executor& executor() const noexcept { return target_; }

  // Queues run() on the executor.
  void start() noexcept {
#ifdef ZELK_TEST_HOOKS
    const zelk::HookSlot<void (*)(bool)>::Section hook(test_hooks::prepared_post());
#endif
    to_context();
  }

 protected:
  // Runs on the executor; what it throws leaves through the executor's run.
  virtual void run() = 0;
  // Called instead of run() when the executor's context shut down first.
  virtual void drop() noexcept {}

 private:
  // Room for the queued operation: its bookkeeping, a shared_ptr and the
  // allocator.
  static constexpr std::size_t kBlock = 128;

  // The queued operation. One that is destroyed without running (its
  // context shut down) drops what the run would have consumed, as asio
  // drops a handler it never ran.
  struct OnContext {
    std::shared_ptr<PreparedPost> self;
    OnContext(std::shared_ptr<PreparedPost> s) noexcept : self(std::move(s)) {}
    OnContext(OnContext&&) noexcept = default;
    ~OnContext() {
      if (self) self->drop();
    }
    void operator()() { std::exchange(self, nullptr)->on_context(); }
  };
  // Queued on the executor itself. Destroyed without running, it drops as
  // OnContext does, unless that happens inside a post that failed: copies
  // the post made of it then go, and the call is tried again.
  struct OnTarget {
    std::shared_ptr<PreparedPost> self;
    OnTarget(std::shared_ptr<PreparedPost> s) noexcept : self(std::move(s)) {}
    OnTarget(OnTarget&&) noexcept = default;
    ~OnTarget() {
      if (self && !self->posting_.load(std::memory_order_acquire)) self->drop();
    }
    void operator()() { std::exchange(self, nullptr)->run(); }
  };

  // Posts to the executor itself, which may allocate; answers whether it did.
  bool post_to_target() noexcept {
    posting_.store(true, std::memory_order_release);
    bool posted = true;
    try {
      asio::post(target_, OnTarget{shared_from_this()});
    } catch (...) {
      posted = false;
    }
    posting_.store(false, std::memory_order_release);
    return posted;
  }

  // Queues on the context's own scheduler, the operation made in block_.
  template <class Executor>
  void queue_on(const Executor& ex) noexcept {
    asio::execution::execute(
        asio::prefer(asio::require(ex, asio::execution::blocking.never),
                     asio::execution::allocator(detail::PreparedAllocator<void>(block_, kBlock))),
        OnContext{shared_from_this()});
  }

  void to_context() noexcept {
    if (auto* io = std::get_if<asio::io_context::executor_type>(&context_)) {
      queue_on(*io);
    } else if (auto* pool = std::get_if<asio::thread_pool::executor_type>(&context_)) {
      queue_on(*pool);
    } else {
      // No context known to queue without allocating: post as asio does,
      // and on failure wait on this thread until memory is back.
      while (!post_to_target()) std::this_thread::yield();
    }
  }

  void on_context() {
    if (direct_) {
      run();
      return;
    }
    // Out of memory for the executor's own queue: try again once the
    // context has run what it holds.
    if (!post_to_target()) to_context();
  }

  using Context = std::variant<std::monostate, asio::io_context::executor_type, asio::thread_pool::executor_type>;

  // The target of `ex` when it is a T (asio's own target() does not check).
  template <class T>
  static const T* target_as(const asio::any_io_executor& ex) noexcept {
    return ex.target_type() == typeid(T) ? ex.target<T>() : nullptr;
  }

  // The plain executor of the io_context or thread_pool under `ex`, looking
  // through strands.
  static Context context_of(const asio::any_io_executor& ex, int depth) {
    using Io = asio::io_context::executor_type;
    using Pool = asio::thread_pool::executor_type;
    if (auto* e = target_as<Io>(ex)) return e->context().get_executor();
    if (auto* e = target_as<asio::io_context::basic_executor_type<std::allocator<void>, 4>>(ex)) {
      return e->context().get_executor();
    }
    if (auto* e = target_as<Pool>(ex)) return e->context().get_executor();
    if (auto* e = target_as<asio::thread_pool::basic_executor_type<std::allocator<void>, 8>>(ex)) {
      return e->context().get_executor();
    }
    if (depth < 4) {
      if (auto* e = target_as<asio::strand<asio::any_io_executor>>(ex)) {
        return context_of(e->get_inner_executor(), depth + 1);
      }
      if (auto* e = target_as<asio::strand<Io>>(ex)) return context_of(e->get_inner_executor(), depth + 1);
    }
    return {};
  }
  static bool is_strand(const asio::any_io_executor& ex) noexcept {
    return target_as<asio::strand<asio::any_io_executor>>(ex) ||
           target_as<asio::strand<asio::io_context::executor_type>>(ex);
  }

  std::atomic<bool> posting_{false};
  asio::any_io_executor target_;
  std::variant<std::monostate, asio::io_context::executor_type, asio::thread_pool::executor_type> context_;
  bool direct_ = false;
  alignas(std::max_align_t) unsigned char block_[kBlock];
};

// The completion of an awaited wait, delivered from any thread: wait() parks
// the awaiting coroutine, deliver() resumes it on its own executor with a
// value. Made (make()) before the wait, in the coroutine, where a failure to
// allocate is an ordinary exception.
template <class T>
class HandBack final : public PreparedPost {
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  using Handler = typename asio::async_result<asio::use_awaitable_t<>, void(T)>::handler_type;

  explicit HandBack(asio::any_io_executor ex) : PreparedPost(std::move(ex)) {}

  static std::shared_ptr<HandBack> make(asio::any_io_executor ex) {
    return std::make_shared<HandBack>(std::move(ex));
  }

  // Parks the calling coroutine until deliver(). `start(*this)` runs once the
  // coroutine is parked, inside asio's initiation: it must not throw, and it
  // (or whatever it hands this object to) must call deliver() exactly once.
  template <class Start>
  asio::awaitable<T> wait(Start start) {
    auto self = std::static_pointer_cast<HandBack>(shared_from_this());
    // Named and passed on as an xvalue: GCC 12 destroys a prvalue argument
    // of a coroutine's by-value parameter (asio's initiation) twice.
    auto initiate = [self, start = std::move(start)](Handler handler) mutable noexcept {
      self->handler_.emplace(std::move(handler));
      start(*self);
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiate),
                                                                         asio::use_awaitable);
  }

  // The cancellation slot of the parked coroutine; for `start` to use.
  asio::cancellation_slot cancellation_slot() const noexcept {
    return handler_ ? asio::get_associated_cancellation_slot(*handler_) : asio::cancellation_slot();
  }

  // Resumes the parked coroutine with `value`, through its executor, never
  // on this thread. Safe from any thread; allocates nothing. Only the first
  // call counts.
  void deliver(T value) noexcept {
    if (delivered_.exchange(true, std::memory_order_acq_rel)) return;
    value_.emplace(std::move(value));
    start();
  }

 private:
  void run() override {
    Handler h(std::move(*handler_));
    handler_.reset();
    T value(std::move(*value_));
    value_.reset();
    std::move(h)(std::move(value));
  }
  void drop() noexcept override {
    // The parked coroutine holds this object: dropping its handler here
    // ends that cycle.
    handler_.reset();
    value_.reset();
  }

  std::optional<Handler> handler_;
  std::optional<T> value_;
  std::atomic<bool> delivered_{false};
};

}  // namespace zelk_common
