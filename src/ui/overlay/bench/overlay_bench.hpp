// What the overlay's benchmarks share: a 1920x1080 window with a GPU device
// on lavapipe under a private X server, the renderer's frame end with the
// overlay's ui_render timed in thread CPU, and medians. Include it in one
// file of a benchmark only.
#pragma once

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guest_world.hpp"
#include "tarn/config.h"
#include "tarn/gpu/gpu.h"
#include "tarn/ui/overlay.h"
#include "ziz_testing/lavapipe.hpp"
#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/xvfb.hpp"

namespace tarn::ui::bench {

inline constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

inline SDL_Window* g_window = nullptr;
inline double g_render_ns = 0;  // thread CPU of the last ui_render

inline void timed_render(SDL_GPUDevice* device, SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target,
                         std::uint32_t width, std::uint32_t height, SDL_Window* window) {
  double t0 = ziz::host::thread_ns();
  ui_render(device, cmd, target, width, height, window);
  g_render_ns = ziz::host::thread_ns() - t0;
}
inline const GpuOverlay kTimedOverlay = {timed_render, ui_gpu_shutdown};

// Thread CPU of one frame end, in ms.
inline double frame_end_ms() {
  if (!gpu_frame_begin()) return -1;
  gpu_frame_clear(GPU_CLEAR_COLOR, 0.125f, 0.25f, 0.375f, 1, 1, 0);
  double t0 = ziz::host::thread_ns();
  gpu_frame_end();
  return (ziz::host::thread_ns() - t0) / 1e6;
}

// A frame end; ui_render's share of it, in ms.
inline double render_ms() {
  frame_end_ms();
  return g_render_ns / 1e6;
}

// The median over n frames of what each frame reports.
template <typename F>
double median_of(int n, F&& each) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(each());
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The X server, the settings directory and the window with its device, for
// the benchmark's whole run.
class BenchWindow {
 public:
  // 0 when everything is up; else the exit code (77 without an X server or
  // lavapipe), after a line naming the cause.
  int open(const char* name) {
    std::string error;
    if (!server_.start(&error)) {
      std::fprintf(stderr, "%s: no X server: %s\n", name, error.c_str());
      return 77;
    }
    if (!ziz::testing::use_lavapipe(&error)) {
      std::fprintf(stderr, "%s: %s\n", name, error.c_str());
      return 77;
    }
    setenv("DISPLAY", server_.display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("TARN_SAVE_DIR", saves_.path().c_str(), 1);
    std::string program = name;
    char* argv[] = {program.data(), nullptr};
    config::runtime_config_init(1, argv);
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) return 1;
    g_window = SDL_CreateWindow(name, int(kWidth), int(kHeight), 0);
    gpu_device_set_window_provider([] { return g_window; });
    if (!g_window || !gpu_device_create() || !gpu_device_set_backbuffer_size(kWidth, kHeight)) {
      std::fprintf(stderr, "%s: no window or GPU device: %s\n", name, SDL_GetError());
      return 1;
    }
    opened_ = true;
    return 0;
  }
  ~BenchWindow() {
    if (!opened_) return;
    gpu_device_destroy();
    gpu_device_set_window_provider(nullptr);
    SDL_DestroyWindow(g_window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

 private:
  ziz::testing::XvfbServer server_;
  ziz::testing::TempDir saves_;
  bool opened_ = false;
};

}  // namespace tarn::ui::bench
