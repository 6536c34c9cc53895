// The device's state mirror: every piece of state the guest sets, each with
// a flag saying whether it was ever set, and whole-state blocks that
// snapshot and restore it. Bound objects are guest addresses, so the mirror
// holds no host pointers and copies bytewise.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kD3D8RenderStates = 256;
inline constexpr std::uint32_t kD3D8Stages = 8;
inline constexpr std::uint32_t kD3D8StageStates = 32;
inline constexpr std::uint32_t kD3D8Transforms = 260;
inline constexpr std::uint32_t kD3D8Lights = 256;
inline constexpr std::uint32_t kD3D8Streams = 16;
inline constexpr std::uint32_t kD3D8VsConstants = 256;

struct D3D8StateEntry {
  std::uint32_t set;
  std::uint32_t value;
};

// The public layouts: D3DMATRIX, D3DCOLORVALUE, D3DMATERIAL8, D3DLIGHT8,
// D3DVIEWPORT8.
struct D3D8Matrix {
  float m[16];
};
struct D3D8Color {
  float r, g, b, a;
};
struct D3D8Material {
  D3D8Color diffuse, ambient, specular, emissive;
  float power;
};
struct D3D8Vector3 {
  float x, y, z;
};
struct D3D8Light {
  std::uint32_t type;
  D3D8Color diffuse, specular, ambient;
  D3D8Vector3 position, direction;
  float range, falloff, attenuation0, attenuation1, attenuation2, theta, phi;
};
struct D3D8Viewport {
  std::uint32_t x, y, width, height;
  float min_z, max_z;
};
static_assert(sizeof(D3D8Material) == 68 && sizeof(D3D8Light) == 104 && sizeof(D3D8Viewport) == 24);

struct D3D8Stream {
  std::uint32_t buffer;  // guest address of the vertex buffer object
  std::uint32_t stride;
};

struct D3D8State {
  D3D8StateEntry render[kD3D8RenderStates];
  D3D8StateEntry stage[kD3D8Stages][kD3D8StageStates];
  D3D8Matrix transform[kD3D8Transforms];
  std::uint32_t transform_set[kD3D8Transforms];
  D3D8Material material;
  std::uint32_t material_set;
  D3D8Light light[kD3D8Lights];
  std::uint32_t light_set[kD3D8Lights];
  std::uint32_t light_on[kD3D8Lights];
  std::uint32_t texture[kD3D8Stages];
  D3D8Stream stream[kD3D8Streams];
  std::uint32_t index_buffer;
  std::uint32_t base_vertex_index;
  std::uint32_t vertex_shader;
  float vs_constant[kD3D8VsConstants][4];
  std::uint32_t pixel_shader;
  D3D8Viewport viewport;
  std::uint32_t viewport_set;
};

// D3DTRANSFORMSTATETYPE values the draw path reads.
inline constexpr std::uint32_t kD3D8TransformView = 2;
inline constexpr std::uint32_t kD3D8TransformProjection = 3;
inline constexpr std::uint32_t kD3D8TransformWorld = 256;

// Everything 0 except the viewport's MaxZ = 1.
void d3d8_state_reset(D3D8State *state);
// 1 on success; an index out of range logs one line, answers 0 and changes
// nothing.
int d3d8_state_set_render(D3D8State *state, std::uint32_t which, std::uint32_t value);
int d3d8_state_get_render(const D3D8State *state, std::uint32_t which, std::uint32_t *out);
int d3d8_state_set_stage(D3D8State *state, std::uint32_t stage, std::uint32_t type, std::uint32_t value);
int d3d8_state_get_stage(const D3D8State *state, std::uint32_t stage, std::uint32_t type, std::uint32_t *out);
// The public D3DRS_ name, or "D3DRS #n" in one static buffer.
const char *d3d8_render_state_name(int which);
void d3d8_state_report(const D3D8State *state);

// 1 for the render states the draw path applies.
int d3d8_drawcall_reads_state(std::uint32_t which);

namespace tarn::d3d8 {

// A fixed table; a full one refuses the creation.
inline constexpr int SB_MAX = 32;

// 1 on success, 0 on a refusal, which is logged and counted. The token is
// (slot | generation << 8) + 1.
int d3d8_sb_create(std::uint32_t type, const D3D8State *state, std::uint32_t *token);
int d3d8_sb_capture(std::uint32_t token, const D3D8State *state);
int d3d8_sb_apply(std::uint32_t token, D3D8State *state);
int d3d8_sb_delete(std::uint32_t token);
void d3d8_sb_report();

}  // namespace tarn::d3d8
