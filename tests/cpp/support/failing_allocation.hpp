// Replacements of the allocation functions that fail every allocation of a
// thread while its `t_fail_allocations` is set, or chosen ones of a section
// (below). They replace the functions
// for the whole binary: include this header in exactly one file of a test
// binary.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace zelk_test {
inline thread_local bool t_fail_allocations = false;

// Counted failures, for a walk over every allocation of a section: while a
// thread's `t_counted` is set, each of its allocations takes one from
// `g_allocations_left`; the one that finds it at zero fails, and so does
// every later counted one while `g_keep_failing` is set (otherwise counting
// stops there). A negative count counts nothing. `g_failures` counts the
// failures made.
inline thread_local bool t_counted = false;
inline std::atomic<long> g_allocations_left{-1};
inline std::atomic<bool> g_keep_failing{false};
inline std::atomic<long> g_failures{0};

inline bool fails_now() noexcept {
  if (t_fail_allocations) return true;
  if (!t_counted) return false;
  long left = g_allocations_left.load();
  for (;;) {
    if (left < 0) return false;
    if (left > 0) {
      if (g_allocations_left.compare_exchange_weak(left, left - 1)) return false;
      continue;
    }
    if (g_keep_failing.load() || g_allocations_left.compare_exchange_weak(left, -1)) break;
  }
  g_failures.fetch_add(1);
  return true;
}
}  // namespace zelk_test

// Asio takes its operations' memory through aligned_alloc.
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) {
  if (zelk_test::fails_now()) return nullptr;
  void* p = nullptr;
  return posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n) == 0 ? p : nullptr;
}

void* operator new(std::size_t n) {
  if (zelk_test::fails_now()) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return zelk_test::fails_now() ? nullptr : std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
