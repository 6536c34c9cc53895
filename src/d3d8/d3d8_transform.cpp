// The matrix products the draw carries; a transform the guest never set is
// the identity.
#include <cstring>

#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/gpu/gpu.h"

namespace {

// Builds the world-view and world-view-projection products from the guest's stored matrices, with
// each read going through one helper that substitutes kIdentity for an unset slot.
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

const float* transform(const D3D8State* state, std::uint32_t which) {
  return state->transform_set[which] ? state->transform[which].m : kIdentity;
}

}  // namespace

void d3d8_worldview_transform(const D3D8State* state, float out[16]) {
  tarn::gpu::gpu_matrix_multiply(transform(state, kD3D8TransformWorld), transform(state, kD3D8TransformView), out);
}

void d3d8_combine_transform(const D3D8State* state, float out[16]) {
  d3d8_worldview_transform(state, out);
  // out already holds world times view and serves here as both left factor and destination, so
  // gpu_matrix_multiply must accept that overlap.
  tarn::gpu::gpu_matrix_multiply(out, transform(state, kD3D8TransformProjection), out);
}

namespace tarn::d3d8::detail {

void transform_or_identity(const D3D8State* state, std::uint32_t which, float out[16]) {
  std::memcpy(out, transform(state, which), 16 * sizeof(float));
}

}  // namespace tarn::d3d8::detail
