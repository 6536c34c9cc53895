// What the benchmarks of the overlay's guest side share: the guest world
// with SDL kept off devices and LAN presence off, and one line of an
// override's cost against its guest body alone.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "ui_world.hpp"

namespace ziz::ui {

inline void bench_world_reset() {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  setenv("TARN_LAN_PRESENCE", "0", 1);
  ui_world_reset();
}

inline void line(const char* what, double ours, double plain) {
  std::printf("%s: %.1f ns; the guest body alone through x86_guest_body: %.1f ns; ratio %.2f\n", what, ours, plain,
              ours / plain);
}

}  // namespace ziz::ui
