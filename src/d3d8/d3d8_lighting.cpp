// Lighting translation of fixed-function draws. For now every draw is
// drawn unlit: the world transform is carried and lighting stays off.
#include "d3d8_draw_internal.hpp"
#include "tarn/gpu/gpu.h"

namespace tarn::d3d8 {

void d3d8_fill_lighting(const D3D8State* state, GpuDraw* draw) {
  detail::transform_or_identity(state, kD3D8TransformWorld, draw->world);
}

void d3d8_lighting_report() {}

}  // namespace tarn::d3d8
