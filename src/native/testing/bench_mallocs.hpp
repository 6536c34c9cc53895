// A malloc that counts, so that a benchmark can show what its calls
// allocate. Include it in one file of a benchmark only.
#pragma once

#include <atomic>
#include <cstddef>

extern "C" void* __libc_malloc(std::size_t);
inline std::atomic<unsigned long> g_mallocs{0};
extern "C" void* malloc(std::size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
