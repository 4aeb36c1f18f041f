// Replacements of the allocation functions that fail every allocation of a
// thread while its `t_fail_allocations` is set. They replace the functions
// for the whole binary: include this header in exactly one file of a test
// binary.
#pragma once

#include <cstdlib>
#include <new>

namespace zelk_test {
inline thread_local bool t_fail_allocations = false;
}  // namespace zelk_test

// Asio takes its operations' memory through aligned_alloc.
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) {
  if (zelk_test::t_fail_allocations) return nullptr;
  void* p = nullptr;
  return posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n) == 0 ? p : nullptr;
}

void* operator new(std::size_t n) {
  if (zelk_test::t_fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return zelk_test::t_fail_allocations ? nullptr : std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
