/*
 * Sets up a window and GPU device on a private X server and measures the CPU time the calling
 * thread spends in a frame end and in the overlay's share of it. BenchFrame::open has to succeed
 * before frames are timed, and its destructor takes the device and window down again. With
 * time_overlay(true) the device calls timed_render inside gpu_frame_end, which leaves its time in
 * a file-level variable. So render_ms is meaningful only after a frame_end_ms with the timed
 * overlay set.
 */
#include "overlay_bench.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "guest_world.hpp"
#include "tarn/config.h"
#include "tarn/gpu/gpu.h"
#include "tarn/ui/overlay.h"
#include "ziz_testing/lavapipe.hpp"

namespace tarn::ui::bench {

namespace {

// File-level because the window provider is a lambda without captures; it also means one
// BenchFrame at a time.
SDL_Window* g_window = nullptr;
double g_render_ns = 0;  // thread CPU of the last ui_render

void timed_render(SDL_GPUDevice* device, SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target, std::uint32_t width,
                  std::uint32_t height, SDL_Window* window) {
  double t0 = ziz::host::thread_ns();
  ui_render(device, cmd, target, width, height, window);
  g_render_ns = ziz::host::thread_ns() - t0;
}
const GpuOverlay kTimed = {timed_render, ui_gpu_shutdown};

}  // namespace

int BenchFrame::open(const char* name) {
  std::string error;
  if (!server_.start(&error)) {
    std::fprintf(stderr, "%s: no X server: %s\n", name, error.c_str());
    return 77;
  }
  if (!ziz::testing::use_lavapipe(&error)) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    return 77;
  }
  saves_.emplace();
  // The environment is set before the configuration and SDL's video start, so that they can see
  // the private display and the temporary save folder.
  setenv("DISPLAY", server_.display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("TARN_SAVE_DIR", saves_->path().c_str(), 1);
  std::string program = name;
  char* argv[] = {program.data(), nullptr};
  config::runtime_config_init(1, argv);
  if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) return 1;
  // Set before the window and device are made, so the destructor also cleans up when one of those
  // fails.
  open_ = true;
  g_window = SDL_CreateWindow(name, int(kWidth), int(kHeight), 0);
  gpu_device_set_window_provider([] { return g_window; });
  if (!g_window || !gpu_device_create() || !gpu_device_set_backbuffer_size(kWidth, kHeight)) {
    std::fprintf(stderr, "%s: no window or GPU device: %s\n", name, SDL_GetError());
    return 1;
  }
  return 0;
}

BenchFrame::~BenchFrame() {
  if (!open_) return;
  // The device goes before the window it draws to.
  gpu_device_destroy();
  gpu_device_set_window_provider(nullptr);
  if (g_window) SDL_DestroyWindow(g_window);
  g_window = nullptr;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

SDL_Window* BenchFrame::window() const { return g_window; }

void time_overlay(bool timed) { gpu_device_set_overlay(timed ? &kTimed : nullptr); }

double frame_end_ms() {
  if (!gpu_frame_begin()) return -1;
  gpu_frame_clear(GPU_CLEAR_COLOR, 0.125f, 0.25f, 0.375f, 1, 1, 0);
  // The clock starts after the clear, so only the frame end is counted.
  double t0 = ziz::host::thread_ns();
  gpu_frame_end();
  return (ziz::host::thread_ns() - t0) / 1e6;
}

double render_ms() { return g_render_ns / 1e6; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Needs at least one value. An even count gives the upper of the two middle values: index 100 of
  // 200.
  return v[v.size() / 2];
}

}  // namespace tarn::ui::bench
