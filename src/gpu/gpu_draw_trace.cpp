// The draw trace's per-draw step: counts the draws of each frame. Dumps and
// the range and texture filters are not built yet, so every draw goes
// through.
#include "gpu_internal.hpp"

namespace tarn::gpu {
namespace {

std::uint64_t g_frame = ~std::uint64_t{0};
std::uint64_t g_so_far = 0;  // 1-based index of the latest draw of the frame

}  // namespace

int gpu_draw_trace_consider(const GpuDraw*, std::uint64_t frame) {
  if (frame != g_frame) {
    g_frame = frame;
    g_so_far = 0;
  }
  ++g_so_far;
  return 1;
}

std::uint64_t gpu_draw_trace_draws_so_far() { return g_so_far; }

void gpu_draw_trace_report() {}

}  // namespace tarn::gpu
