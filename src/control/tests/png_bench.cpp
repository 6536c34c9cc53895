// Benchmark: control_png_from_bgra at 720p and 1080p against a memcpy of the
// same BGRA bytes, both measured in this run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarn/control/control.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best of reps, in milliseconds.
template <typename F>
double best_ms(int reps, F&& work) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  struct Size {
    std::uint32_t width, height;
  };
  for (Size s : {Size{1280, 720}, Size{1920, 1080}}) {
    std::vector<std::uint8_t> bgra(std::size_t(s.width) * s.height * 4), copy(bgra.size());
    for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = std::uint8_t(i * 31 + i / 4093);
    double copy_ms = best_ms(20, [&] { std::memcpy(copy.data(), bgra.data(), bgra.size()); });
    double png_ms = best_ms(20, [&] {
      std::size_t size = 0;
      std::free(tarn::native::control_png_from_bgra(bgra.data(), s.width, s.height, &size));
    });
    std::printf("control_png_from_bgra %ux%u: %.2f ms, memcpy %.2f ms, ratio %.1fx\n", s.width, s.height, png_ms,
                copy_ms, png_ms / copy_ms);
  }
  return 0;
}
