// Benchmark (not a test): main-thread CPU of the overlay in the renderer's
// own frame end, in a 1920x1080 window on a private X server on lavapipe.
// The bare frame end (no overlay) is the baseline of the same run: ui_render
// with nothing to draw as a share of it (limit 1%); ui_render per frame with
// each tab of the settings window shown and unchanged (limit 2.5 ms); a
// rebuild of each tab with the frame that lays it out and draws it (limit
// 8 ms).
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guest_world.hpp"
#include "overlay_internal.hpp"
#include "settings_document.hpp"
#include "tarn/config.h"
#include "tarn/gpu/gpu.h"
#include "tarn/ui/overlay.h"
#include "tarn/ui/ui.h"
#include "ziz_testing/lavapipe.hpp"
#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

namespace ui = tarn::ui;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
SDL_Window* g_window = nullptr;
double g_render_ns = 0;  // thread CPU of the last ui_render

void timed_render(SDL_GPUDevice* device, SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target, std::uint32_t width,
                  std::uint32_t height, SDL_Window* window) {
  double t0 = ziz::host::thread_ns();
  ui::ui_render(device, cmd, target, width, height, window);
  g_render_ns = ziz::host::thread_ns() - t0;
}
const GpuOverlay kTimed = {timed_render, ui::ui_gpu_shutdown};

// Thread CPU of one frame end, in ms.
double frame_end_ms() {
  if (!gpu_frame_begin()) return -1;
  gpu_frame_clear(GPU_CLEAR_COLOR, 0.125f, 0.25f, 0.375f, 1, 1, 0);
  double t0 = ziz::host::thread_ns();
  gpu_frame_end();
  return (ziz::host::thread_ns() - t0) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median over n frames of what each frame reports.
template <typename F>
double median_of(int n, F&& each) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(each());
  return median(v);
}

struct Figure {
  std::string what;
  double ms;
  double limit_ms;  // negative: a share of the bare frame end, -limit
};

}  // namespace

int main() {
  ziz::testing::XvfbServer server;
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "tarn_ui_settings_bench: no X server: %s\n", error.c_str());
    return 77;
  }
  if (!ziz::testing::use_lavapipe(&error)) {
    std::fprintf(stderr, "tarn_ui_settings_bench: %s\n", error.c_str());
    return 77;
  }
  ziz::testing::TempDir saves;
  setenv("DISPLAY", server.display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("TARN_SAVE_DIR", saves.path().c_str(), 1);
  char name[] = "tarn_ui_settings_bench";
  char* argv[] = {name, nullptr};
  tarn::config::runtime_config_init(1, argv);
  if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) return 1;
  g_window = SDL_CreateWindow("settings bench", int(kWidth), int(kHeight), 0);
  gpu_device_set_window_provider([] { return g_window; });
  if (!g_window || !gpu_device_create() || !gpu_device_set_backbuffer_size(kWidth, kHeight)) {
    std::fprintf(stderr, "tarn_ui_settings_bench: no window or GPU device: %s\n", SDL_GetError());
    return 1;
  }
  constexpr int kFrames = 200;
  std::vector<Figure> figures;

  gpu_device_set_overlay(nullptr);
  median_of(20, frame_end_ms);
  const double bare = median_of(kFrames, frame_end_ms);

  gpu_device_set_overlay(&kTimed);
  const double idle = median_of(kFrames, [] {
    frame_end_ms();
    return g_render_ns / 1e6;
  });
  figures.push_back({"ui_render, nothing to draw", idle, -0.01});

  ui::settings_overlay_show();
  frame_end_ms();
  if (!ui::ui_overlay_initialized()) {
    std::fprintf(stderr, "tarn_ui_settings_bench: the overlay was not made\n");
    return 1;
  }
  const char* tabs[] = {"tab-general", "tab-video", "tab-input"};
  for (const char* tab : tabs) {
    ui::settings_state().document->GetElementById(tab)->Click();
    median_of(20, [] {
      frame_end_ms();
      return 0.0;
    });
    figures.push_back({std::string("ui_render, ") + (tab + 4) + " shown",
                       median_of(kFrames,
                                 [] {
                                   frame_end_ms();
                                   return g_render_ns / 1e6;
                                 }),
                       2.5});
  }
  for (const char* tab : tabs) {
    ui::settings_state().document->GetElementById(tab)->Click();
    frame_end_ms();
    figures.push_back({std::string("rebuild of ") + (tab + 4) + " and its frame",
                       median_of(50,
                                 [] {
                                   double t0 = ziz::host::thread_ns();
                                   ui::settings_rebuild();
                                   double rebuild = ziz::host::thread_ns() - t0;
                                   frame_end_ms();
                                   return (rebuild + g_render_ns) / 1e6;
                                 }),
                       8.0});
  }

  int failed = 0;
  std::printf("bare frame end at %ux%u: %.4f ms main-thread CPU (median of %d)\n", kWidth, kHeight, bare, kFrames);
  for (const Figure& f : figures) {
    bool share = f.limit_ms < 0;
    bool ok = share ? f.ms <= -f.limit_ms * bare : f.ms <= f.limit_ms;
    failed += !ok;
    char limit[48];
    if (share) {
      std::snprintf(limit, sizeof limit, "limit %.0f%% of the frame end", -f.limit_ms * 100);
    } else {
      std::snprintf(limit, sizeof limit, "limit %.1f ms", f.limit_ms);
    }
    std::printf("%-36s %9.4f ms  %7.3f%% of the bare frame end  (%s)  %s\n", f.what.c_str(), f.ms, f.ms / bare * 100,
                limit, ok ? "ok" : "OVER");
  }
  ui::settings_overlay_hide();
  gpu_device_destroy();
  gpu_device_set_window_provider(nullptr);
  SDL_DestroyWindow(g_window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return failed ? 1 : 0;
}
