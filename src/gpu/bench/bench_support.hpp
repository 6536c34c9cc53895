// What the GPU benchmarks share: the device as start-up makes it, off
// screen, and the resident set.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "gpu_internal.hpp"
#include "tarn/config.h"

namespace gpu_bench {

// Registers the runtime variables and creates the device with no window;
// false after a line naming the benchmark.
inline bool open_device(const char* bench) {
  char* argv[] = {const_cast<char*>(bench), nullptr};
  tarn::config::runtime_config_init(1, argv);
  setenv("SDL_VIDEODRIVER", "offscreen", 0);  // no window is needed
  if (gpu_device_create()) return true;
  std::fprintf(stderr, "%s: no GPU device\n", bench);
  return false;
}

inline long rss_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

}  // namespace gpu_bench
