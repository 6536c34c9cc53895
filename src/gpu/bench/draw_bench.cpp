// Cost of gpu_draw against the binds, uniform pushes and draws it issues,
// made directly with SDL in the same run: 100,000 draws of one state, then
// 100,000 alternating 8 textures and 4 pipeline states. A malloc hook counts
// the allocations the drawing thread makes once everything is warm, by the
// code that asked for them.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "alloc_counter.hpp"
#include "bench_support.hpp"
#include "gpu_internal.hpp"
#include "gpu_selftest.hpp"

namespace {

using gpu_bench::Allocations;
using gpu_bench::allocations_now;
using gpu_bench::kOwnerNames;
using gpu_bench::kOwners;
using Clock = std::chrono::steady_clock;
using namespace gpu_scene;

constexpr int kDraws = 100000;
constexpr int kDrawsPerFrame = 1000;
constexpr int kWarmUpDraws = 10 * kDrawsPerFrame;
constexpr int kTextures = 8;
constexpr int kStates = 4;

// What gpu_draw binds and pushes for one record, captured from the pass.
struct Direct {
  SDL_GPUGraphicsPipeline* pipeline;
  SDL_GPUBuffer* vertices;
  SDL_GPUTextureSamplerBinding samplers[4];
  tarn::gpu::VertexState vertex;
  tarn::gpu::PixelState pixel;
};

Direct capture(const GpuDraw& d) {
  Direct direct{};
  gpu_draw(&d);
  const GpuPassBinds* b = gpu_pass_binds();
  direct.pipeline = b->pipeline;
  direct.vertices = b->vertex_buffer;
  std::memcpy(direct.samplers, b->samplers, sizeof direct.samplers);
  GpuShadowSample none{};
  direct.vertex = tarn::gpu::gpu_vertex_uniforms_fill(&d, &none);
  direct.pixel = tarn::gpu::gpu_pixel_uniforms_fill(&d, &none);
  return direct;
}

// The draws of one frame as gpu_draw records them after elision.
void draw_direct(const std::vector<Direct>& plan, int from, int count) {
  SDL_GPUCommandBuffer* cmd = tarn::gpu::detail::frame_command();
  gpu_pass_begin();
  SDL_GPURenderPass* pass = tarn::gpu::detail::frame_pass();
  const Direct* last = nullptr;
  for (int i = from; i < from + count; ++i) {
    const Direct& d = plan[static_cast<std::size_t>(i) % plan.size()];
    if (!last || last->pipeline != d.pipeline) SDL_BindGPUGraphicsPipeline(pass, d.pipeline);
    if (!last) {
      SDL_GPUBufferBinding binding{d.vertices, 0};
      SDL_BindGPUVertexBuffers(pass, 0, &binding, 1);
    }
    SDL_PushGPUVertexUniformData(cmd, 0, &d.vertex, sizeof d.vertex);
    SDL_PushGPUFragmentUniformData(cmd, 0, &d.pixel, sizeof d.pixel);
    if (!last || std::memcmp(last->samplers, d.samplers, sizeof d.samplers) != 0) {
      SDL_BindGPUFragmentSamplers(pass, 0, d.samplers, 4);
    }
    SDL_DrawGPUPrimitives(pass, 3, 1, 0, 0);
    last = &d;
  }
}

void draw_records(const std::vector<GpuDraw>& records, int from, int count) {
  for (int i = from; i < from + count; ++i) gpu_draw(&records[static_cast<std::size_t>(i) % records.size()]);
}

struct Run {
  double ns_per_draw;
  Allocations allocations;
};

// draws in frames of kDrawsPerFrame; only the drawing is timed, and the GPU
// is idle while it runs.
template <typename Draw>
Run run(Draw draw, int draws = kDraws) {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  gpu_offscreen_begin(64, 64, 0, 0, 0, 1);
  double ns = 0;
  Allocations before = allocations_now();
  for (int from = 0; from < draws; from += kDrawsPerFrame) {
    gpu_offscreen_next_no_clear();
    SDL_WaitForGPUIdle(device);
    gpu_bench::alloc_counting(true);
    auto start = Clock::now();
    draw(from, kDrawsPerFrame);
    ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    gpu_bench::alloc_counting(false);
  }
  gpu_offscreen_end();
  SDL_WaitForGPUIdle(device);
  Allocations after = allocations_now();
  for (int i = 0; i < kOwners; ++i) after.by[i] -= before.by[i];
  return {ns / draws, after};
}

void report(const char* what, const Run& ours, const Run& direct) {
  std::printf(
      "gpu_draw_bench: %s: gpu_draw %6.0f ns/draw, the same binds, pushes and draws directly with SDL %6.0f ns/draw; "
      "gpu_draw takes %.2fx the direct time (aim: under 2000 ns/draw)\n",
      what, ours.ns_per_draw, direct.ns_per_draw, ours.ns_per_draw / direct.ns_per_draw);
  for (const auto& [path, run] : {std::pair{"gpu_draw", &ours}, std::pair{"direct", &direct}}) {
    std::printf("gpu_draw_bench: %s: allocations on the drawing thread in %d warm %s draws:", what, kDraws, path);
    for (int i = 0; i < kOwners; ++i) {
      std::printf("%s %llu by %s", i ? "," : "", static_cast<unsigned long long>(run->allocations.by[i]),
                  kOwnerNames[i]);
    }
    std::printf("\n");
  }
}

void compare(const char* what, const std::vector<GpuDraw>& records) {
  std::vector<Direct> plan;
  gpu_offscreen_begin(64, 64, 0, 0, 0, 1);
  for (const GpuDraw& d : records) plan.push_back(capture(d));
  gpu_offscreen_end();
  auto through_gpu_draw = [&](int from, int count) { draw_records(records, from, count); };
  auto directly = [&](int from, int count) { draw_direct(plan, from, count); };
  // Warm-up: SDL's pools of uniform buffers and the driver's grow to what
  // either path needs.
  run(through_gpu_draw, kWarmUpDraws);
  run(directly, kWarmUpDraws);
  Run ours = run(through_gpu_draw);
  Run direct = run(directly);
  report(what, ours, direct);
}

}  // namespace

int main() {
  if (!gpu_bench::open_device("gpu_draw_bench")) return 1;
  gpu_bench::alloc_note_code();  // the driver is loaded by now
  Quad q = quad(0xFFFFFFFF);
  std::uint32_t vb = vertex_buffer(&q, sizeof q);
  std::uint32_t textures[kTextures];
  for (int i = 0; i < kTextures; ++i) {
    std::uint32_t texel = 0xFF000000u | static_cast<std::uint32_t>(i) * 0x1F1F1Fu;
    textures[i] = gpu_texture_create(1, 1, GPU_FORMAT_BGRA8, 1);
    gpu_texture_upload(textures[i], 0, &texel, sizeof texel);
  }
  GpuDraw base = textured_quad(vb, textures[0], GPU_OP_MODULATE);
  base.primitive = GPU_TRIANGLE_LIST;  // the first triangle of the quad
  base.primitive_count = 1;

  compare("100,000 equal draws", {base});

  std::vector<GpuDraw> alternating;
  for (int i = 0; i < kTextures * kStates; ++i) {
    GpuDraw d = base;
    d.texture0 = textures[i % kTextures];
    int state = i % kStates;
    d.blend = state & 1;
    d.src_blend = GPU_BLEND_SRC_ALPHA;
    d.dst_blend = GPU_BLEND_INV_SRC_ALPHA;
    d.cull = state & 2 ? GPU_CULL_COUNTER_CLOCKWISE : GPU_CULL_NONE;
    alternating.push_back(d);
  }
  compare("8 textures and 4 pipeline states alternating", alternating);

  for (std::uint32_t t : textures) gpu_texture_destroy(t);
  gpu_buffer_destroy(vb);
  gpu_device_destroy();
  return 0;
}
