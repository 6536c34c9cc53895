// What the input benchmarks share: the best nanoseconds per call over a
// few rounds, and a malloc that counts, so that a benchmark can show what
// its calls allocate. Include it in one file of a benchmark only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>

extern "C" void* __libc_malloc(std::size_t);
inline std::atomic<unsigned long> g_mallocs{0};
extern "C" void* malloc(std::size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

namespace ziz::host {

template <typename F>
double best_ns_per_call(int calls, int rounds, F&& body) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) body();
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls);
  }
  return best;
}

}  // namespace ziz::host
