// What cascaded shadows cost a frame: a lit ground and 500 lit caster quads
// above it, drawn with shadows off and on at atlas resolutions 2048 and
// 4096, each frame timed from its first draw to its completed submission
// (the median of fifteen), as ratios against the frames without shadows measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.hpp"
#include "gpu_internal.hpp"
#include "gpu_selftest.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace gpu_shadow_scene;

constexpr std::uint32_t kTarget = 256;
constexpr int kCasters = 500;
constexpr int kRounds = 5, kFramesPerRound = 3;
const float kLight[3] = {0.3f, -1, 0.2f};

struct Scene {
  GpuDraw ground;
  std::vector<GpuDraw> casters;
};

std::uint32_t upload(const void* data, std::uint32_t bytes) {
  std::uint32_t h = gpu_scene::vertex_buffer(data, bytes);
  if (!h) {
    std::fprintf(stderr, "gpu_shadow_bench: no vertex buffer\n");
    std::exit(1);
  }
  return h;
}

// The camera at (0, 3, 0) looking along +z over the casters, which lie in
// a grid 2 to 40 units ahead.
Scene scene() {
  const float eye[3] = {0, 3, 0}, forward[3] = {0, 0, 1}, up[3] = {0, 1, 0};
  float v[16], p[16], view_proj[16];
  view(eye, forward, up, v);
  perspective(1.0471976f, 1, 1, 60, p);
  tarn::gpu::gpu_matrix_multiply(v, p, view_proj);
  Scene s;
  Quad ground = level_quad(-60, 0, 60, 100, 0);
  s.ground = lit_strip(upload(&ground, sizeof ground), view_proj, kLight);
  std::vector<Quad> quads;
  for (int i = 0; i < kCasters; ++i) {
    float x = static_cast<float>(i % 25) * 1.2f - 15, z = 2 + static_cast<float>(i / 25) * 1.9f;
    quads.push_back(level_quad(x, z, x + 0.6f, z + 0.6f, 1));
  }
  std::uint32_t vb = upload(quads.data(), static_cast<std::uint32_t>(quads.size() * sizeof(Quad)));
  for (int i = 0; i < kCasters; ++i) {
    GpuDraw d = lit_strip(vb, view_proj, kLight);
    d.first_vertex = 4 * static_cast<std::uint32_t>(i);
    s.casters.push_back(d);
  }
  return s;
}

struct Setting {
  int shadows;
  unsigned resolution;
  std::vector<double> ms;
};

// kFramesPerRound frames of the setting after one to warm up, timed; the
// settings take turns, so a busy machine slows them alike.
void run_round(const Scene& s, Setting* setting) {
  gpu_shadow_configure(setting->shadows, setting->resolution);
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  gpu_offscreen_begin(kTarget, kTarget, 0, 0, 0, 1);
  for (int f = 0; f <= kFramesPerRound; ++f) {
    gpu_offscreen_next_no_clear();
    SDL_WaitForGPUIdle(device);
    auto start = Clock::now();
    bool drawn = gpu_draw(&s.ground) != 0;
    for (const GpuDraw& d : s.casters) drawn = gpu_draw(&d) && drawn;
    if (!drawn) {
      std::fprintf(stderr, "gpu_shadow_bench: a draw was refused\n");
      std::exit(1);
    }
    tarn::gpu::detail::frame_close(true, GPU_FRAME_WAIT);
    if (f) setting->ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  gpu_offscreen_end();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (!gpu_bench::open_device("gpu_shadow_bench")) return 1;
  Scene s = scene();
  Setting settings[] = {{0, 2048, {}}, {1, 2048, {}}, {1, 4096, {}}};
  for (int r = 0; r < kRounds; ++r) {
    for (Setting& setting : settings) run_round(s, &setting);
  }
  double off = median(settings[0].ms), on2048 = median(settings[1].ms), on4096 = median(settings[2].ms);
  tarn::gpu::detail::ShadowState state = tarn::gpu::detail::shadow_state();
  std::printf("gpu_shadow_bench: %d lit casters and a lit ground per frame on a %ux%u target (%s)\n", kCasters,
              kTarget, kTarget, gpu_device_backend());
  std::printf("gpu_shadow_bench: shadows off %.2f ms/frame\n", off);
  std::printf("gpu_shadow_bench: shadows on, 2048 atlas %.2f ms/frame = %.2fx off\n", on2048, on2048 / off);
  std::printf("gpu_shadow_bench: shadows on, 4096 atlas %.2f ms/frame = %.2fx off, %.2fx the 2048 atlas\n", on4096,
              on4096 / off, on4096 / on2048);
  std::printf("gpu_shadow_bench: %lu caster(s) recorded, %d depth pipeline(s), %lu failure(s)\n", state.casters,
              state.pipelines, state.failures);
  gpu_device_destroy();
  return 0;
}
