// Cost of a prompt batch: 512 quads, every other one a key-cap label,
// through gpu_prompt_glyphs_render (staging its vertices, uploading them and
// issuing its two draws) against one gpu_draw of the same vertices uploaded
// beforehand, in the same run; and the allocations either makes once warm.
#include <array>
#include <chrono>
#include <cstdio>

#include "alloc_counter.hpp"
#include "bench_support.hpp"
#include "gpu_internal.hpp"
#include "gpu_selftest.hpp"
#include "tarn/gpu/prompt_atlas.h"
#include "tarn/ui/prompt_quads.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::native::PromptQuad;

constexpr unsigned kQuads = 512;
constexpr int kCalls = 4000;
constexpr int kCallsPerFrame = 20;
constexpr int kWarmUpCalls = 10 * kCallsPerFrame;
constexpr std::uint32_t kSize = 256;

const std::array<float, 16> kPixelTransform = gpu_scene::pixel_transform(kSize, kSize);
const float* const kPixels = kPixelTransform.data();

struct Run {
  double ns_per_call;
  gpu_bench::Allocations allocations;
};

// Calls in frames of kCallsPerFrame; only the calls are timed, with the GPU
// idle while they run.
template <typename Call>
Run run(Call call, int calls) {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  gpu_offscreen_begin(kSize, kSize, 0, 0, 1, 1);
  double ns = 0;
  gpu_bench::Allocations before = gpu_bench::allocations_now();
  for (int done = 0; done < calls; done += kCallsPerFrame) {
    gpu_offscreen_next_no_clear();
    SDL_WaitForGPUIdle(device);
    gpu_bench::alloc_counting(true);
    auto start = Clock::now();
    for (int i = 0; i < kCallsPerFrame; ++i) call();
    ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    gpu_bench::alloc_counting(false);
  }
  gpu_offscreen_end();
  SDL_WaitForGPUIdle(device);
  gpu_bench::Allocations after = gpu_bench::allocations_now();
  for (int i = 0; i < gpu_bench::kOwners; ++i) after.by[i] -= before.by[i];
  return {ns / calls, after};
}

void print_allocations(const char* path, const Run& r) {
  std::printf("gpu_prompt_bench: allocations on the drawing thread in %d warm calls of %s:", kCalls, path);
  for (int i = 0; i < gpu_bench::kOwners; ++i) {
    std::printf("%s %llu by %s", i ? "," : "", static_cast<unsigned long long>(r.allocations.by[i]),
                gpu_bench::kOwnerNames[i]);
  }
  std::printf("\n");
}

}  // namespace

int main() {
  if (!gpu_bench::open_device("gpu_prompt_bench")) return 1;
  gpu_bench::alloc_note_code();
  tarn::gpu::gpu_prompt_glyphs_frame_begin();
  if (!tarn::gpu::detail::prompt_glyph_resource(2)) {
    std::fprintf(stderr, "gpu_prompt_bench: the prompt glyph resources could not be made\n");
    return 1;
  }
  static PromptQuad quads[kQuads];
  for (unsigned i = 0; i < kQuads; ++i) {
    float x = static_cast<float>(i % 32) * 8, y = static_cast<float>(i / 32) * 16;
    quads[i] = gpu_scene::atlas_quad(0x81, x, y, x + 8, y + 16, 0xFFFFFFFF);
    quads[i].source = static_cast<std::uint8_t>(i % 2);  // every other one samples the label sheet
  }
  int refused = 0;
  auto through_render = [&] { refused += !tarn::gpu::gpu_prompt_glyphs_render(quads, kQuads, kPixels); };
  // One batch leaves its vertices in the buffer for the baseline to draw.
  gpu_offscreen_begin(kSize, kSize, 0, 0, 1, 1);
  through_render();
  gpu_offscreen_end();
  GpuDraw once = tarn::gpu::detail::prompt_glyph_draw(tarn::gpu::detail::prompt_glyph_resource(0), 0, kQuads, kPixels);
  auto one_draw = [&] { refused += !gpu_draw(&once); };

  run(through_render, kWarmUpCalls);
  run(one_draw, kWarmUpCalls);
  Run ours = run(through_render, kCalls);
  Run baseline = run(one_draw, kCalls);
  if (refused) {
    std::fprintf(stderr, "gpu_prompt_bench: %d call(s) were refused, so the timings do not describe drawing\n",
                 refused);
    return 1;
  }
  std::printf(
      "gpu_prompt_bench: %u quads, half of them labels: gpu_prompt_glyphs_render %.1f ns/quad, one gpu_draw of the "
      "same vertices uploaded beforehand %.1f ns/quad; the batch takes %.2fx the single draw\n",
      kQuads, ours.ns_per_call / kQuads, baseline.ns_per_call / kQuads, ours.ns_per_call / baseline.ns_per_call);
  print_allocations("gpu_prompt_glyphs_render", ours);
  print_allocations("the single gpu_draw", baseline);
  std::printf(
      "gpu_prompt_bench: memory: atlas %zu bytes embedded and on the GPU, label sheet %zu bytes, vertex buffer "
      "%u bytes\n",
      tarn::gpu::prompt_atlas::kBytes, tarn::native::kKeycapSheetBytes, kQuads * 144);
  gpu_device_destroy();
  return 0;
}
