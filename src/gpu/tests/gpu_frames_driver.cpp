// Runs N frames through the production frame path, each cleared and given
// one triangle, so that headless runs, screenshots and probes can be checked
// from outside until the game draws.
//
//   gpu_frames_driver [--headless] [--frames N] [--programmable]
//
// Headless frames use the 800 x 600 target the host's --no-window start-up
// makes; windowed ones an 800 x 600 window. The triangle is red and covers
// the centre; --programmable runs it through a vs.1.1 program instead.
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu_internal.hpp"
#include "gpu_selftest.hpp"
#include "tarn/config.h"

namespace {

constexpr int kWidth = 800, kHeight = 600;
constexpr std::uint32_t kRed = 0xFFFF0000;

SDL_Window* g_window = nullptr;

struct Options {
  bool headless = false;
  bool programmable = false;
  long frames = 1;
};

bool parse(int argc, char** argv, Options* out) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--headless")) {
      out->headless = true;
    } else if (!std::strcmp(argv[i], "--programmable")) {
      out->programmable = true;
    } else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
      char* end = nullptr;
      out->frames = std::strtol(argv[++i], &end, 10);
      if (*end || out->frames < 1) return false;
    } else {
      return false;
    }
  }
  return true;
}

// A frame may not begin while a new window has no swapchain texture yet.
bool begin_frame(bool headless) {
  if (headless) return gpu_frame_begin();
  return gpu_selftest_begin_frame_soon(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    std::fprintf(stderr, "usage: %s [--headless] [--frames N] [--programmable]\n", argv[0]);
    return 2;
  }
  tarn::config::runtime_config_init(1, argv);
  if (options.headless) {
    gpu_device_headless(1, 0, 0);
  } else {
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO) || !(g_window = SDL_CreateWindow("gpu frames", kWidth, kHeight, 0))) {
      std::fprintf(stderr, "gpu_frames_driver: no window: %s\n", SDL_GetError());
      return 1;
    }
    SDL_SyncWindow(g_window);
    gpu_device_set_window_provider([] { return g_window; });
  }
  if (!gpu_device_create()) return 1;

  gpu_scene::Triangle fixed = gpu_scene::triangle(400, 100, 700, 500, 100, 500, 0, kRed);
  const gpu_shadow_scene::ClipVertex clip[3] = {{0, 0.7f, 0.5f, 1}, {0.7f, -0.7f, 0.5f, 1}, {-0.7f, -0.7f, 0.5f, 1}};
  tarn::gpu::GpuVsProgram program = gpu_shadow_scene::position_program();
  std::vector<float> constants(tarn::gpu::GPU_VS_CONSTANTS * 4, 0.0f);
  GpuDraw draw{};
  std::uint32_t buffer = 0;
  if (options.programmable) {
    buffer = gpu_scene::vertex_buffer(clip, sizeof clip);
    draw =
        gpu_shadow_scene::programmable_strip(buffer, &program, reinterpret_cast<const float(*)[4]>(constants.data()));
    draw.primitive = GPU_TRIANGLE_LIST;
    draw.primitive_count = 1;
  } else {
    buffer = gpu_scene::vertex_buffer(&fixed, sizeof fixed);
    draw = gpu_scene::triangles(buffer, 0, 1);
  }
  int rc = buffer ? 0 : 1;
  for (long i = 0; rc == 0 && i < options.frames; ++i) {
    if (!options.headless) SDL_PumpEvents();
    if (!begin_frame(options.headless)) {
      std::fprintf(stderr, "gpu_frames_driver: frame %ld did not begin\n", i + 1);
      rc = 1;
      break;
    }
    gpu_frame_clear(GPU_CLEAR_COLOR | GPU_CLEAR_DEPTH, 0, 0, 0.25f, 1, 1, 0);
    if (!gpu_draw(&draw)) rc = 1;
    gpu_frame_end();
  }
  std::fprintf(stderr, "gpu_frames_driver: %lu frame(s) presented\n", gpu_frames_presented());
  if (buffer) gpu_buffer_destroy(buffer);
  gpu_device_destroy();
  if (g_window) SDL_DestroyWindow(g_window);
  return rc;
}
