// What the benchmarks share: the best nanoseconds per call over a few
// rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <type_traits>

namespace ziz::host {

// body() or body(i) for each of calls calls in a round.
template <typename F>
double best_ns_per_call(int calls, int rounds, F&& body) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
      if constexpr (std::is_invocable_v<F&, int>) {
        body(i);
      } else {
        body();
      }
    }
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls);
  }
  return best;
}

}  // namespace ziz::host
