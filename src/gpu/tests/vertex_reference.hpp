// A CPU reference of the two vertex shaders, written from what the stages
// are meant to compute rather than from the shaders: the fetch of each
// vertex element, the fixed-function vertex stage, and the vs.1.1
// interpreter that feeds it.
#pragma once

#include <cstdint>

#include "gpu_internal.hpp"

namespace tarn::gpu::testing {

struct V4 {
  float x = 0, y = 0, z = 0, w = 0;
  float& operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }
};

// The stage's six outputs in location order, each padded with zeros to
// four floats: colour, stage 0 coordinates, direction, stage 1
// coordinates, shadow position, shadow normal.
inline constexpr int kStageOutputs = 6;
struct StageOutputs {
  V4 out[kStageOutputs];
};
inline constexpr const char* kStageOutputNames[kStageOutputs] = {"v_color", "v_uv",     "v_dir",
                                                                 "v_uv1",   "v_shadow", "v_shadow_normal"};

// What the stage function is given for one vertex.
struct StageInputs {
  V4 position, colour;
  float uv[2] = {0, 0};
  V4 normal;  // x, y, z
  V4 specular;
};

// The fixed-function vertex elements of the draw, fetched from one vertex's
// bytes as the pipeline fetches them (an absent element at the position's
// offset).
StageInputs fetch_fixed(const GpuDraw& draw, const std::uint8_t* vertex);

// The fixed-function stage for the draw and its shadow sample (null: none).
// The clip position is not among the outputs.
StageOutputs reference_vertex_stage(const GpuDraw& draw, const GpuShadowSample* sample, const StageInputs& in);

// The interpreter's register file after the draw's program ran on one
// vertex, and the stage's outputs for that vertex.
struct Vs11Registers {
  V4 r[GPU_VS_REGISTER_FILE];
};
Vs11Registers reference_vs11_run(const GpuVsProgram& program, const float (*constants)[4], const std::uint8_t* vertex);
StageOutputs reference_programmable(const GpuDraw& draw, const GpuShadowSample* sample, const std::uint8_t* vertex);

}  // namespace tarn::gpu::testing
