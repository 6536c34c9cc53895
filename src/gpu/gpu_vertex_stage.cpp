// The fixed-function vertex stage's uniform block, filled from each draw.
// One copy serves the whole process: the lighting fields are copied only
// for lit draws, and keep the last lit draw's values otherwise, since only
// lit or programmable draws read them.
#include <algorithm>
#include <cstring>

#include "gpu_internal.hpp"

namespace tarn::gpu {
namespace {

VertexState g_vertex{};

void copy4(float* dst, const float* src) { std::memcpy(dst, src, 4 * sizeof(float)); }
void copy16(float* dst, const float* src) { std::memcpy(dst, src, 16 * sizeof(float)); }

// Packs one light into five rows of four floats, with range and type riding in the fourth lane of
// the position and direction rows. The type goes over as a float because the rows hold nothing
// else.
void pack_light(const GpuDrawLight& l, float (*out)[4]) {
  copy4(out[0], l.diffuse);
  copy4(out[1], l.ambient);
  out[2][0] = l.position[0];
  out[2][1] = l.position[1];
  out[2][2] = l.position[2];
  out[2][3] = l.range;
  out[3][0] = l.direction[0];
  out[3][1] = l.direction[1];
  out[3][2] = l.direction[2];
  out[3][3] = static_cast<float>(l.type);
  out[4][0] = l.attenuation[0];
  out[4][1] = l.attenuation[1];
  out[4][2] = l.attenuation[2];
  out[4][3] = 0;
}

}  // namespace

// Returns a reference to the shared block, so the result holds only until the next fill. The draw
// must not be null; the sample may be.
const VertexState& gpu_vertex_uniforms_fill(const GpuDraw* d, const GpuShadowSample* sample) {
  VertexState& v = g_vertex;
  copy16(v.mvp, d->mvp);
  std::uint32_t width = 0, height = 0;
  gpu_device_presentation_size(&width, &height);
  v.viewport[0] = 0;
  v.viewport[1] = 0;
  v.viewport[2] = static_cast<float>(width);
  v.viewport[3] = static_cast<float>(height);
  v.pretransformed = d->pretransformed != 0;
  // An absent element has offset -1, while 0 is a valid offset, hence the test for >= 0 here and
  // for the normal and specular below.
  v.has_diffuse = d->diffuse_offset >= 0;
  v.lighting = d->lighting != 0;
  // Clamped while still signed: a count of -1 becomes 0 rather than a huge unsigned number, and 12
  // becomes 8, the size of the lights array.
  v.nlights = v.lighting ? static_cast<std::uint32_t>(std::clamp(d->light_count, 0, 8)) : 0;
  if (v.lighting) {
    copy16(v.world, d->world);
    copy4(v.global_ambient, d->global_ambient);
    copy4(v.mat_diffuse, d->mat_diffuse);
    copy4(v.mat_ambient, d->mat_ambient);
    copy4(v.mat_emissive, d->mat_emissive);
    // Light i starts at row 5 * i, so light 7 fills rows 35 to 39. Rows past nlights keep older
    // lights.
    for (std::uint32_t i = 0; i < v.nlights; ++i) pack_light(d->lights[i], &v.light[5 * i]);
  }
  v.has_normal = d->normal_offset >= 0;
  v.color_vertex = d->color_vertex != 0;
  v.has_specular = d->specular_offset >= 0;
  v.normalize_normals = d->normalize_normals != 0;
  v.diffuse_source = d->diffuse_source;
  v.ambient_source = d->ambient_source;
  v.emissive_source = d->emissive_source;
  v.texgen = d->texgen;
  v.programmable = d->programmable != 0;
  copy16(v.worldview, d->worldview);
  v.texture_transform = d->texture_transform;
  copy16(v.texture_matrix, d->texture_matrix);
  v.texgen1 = d->texgen1;
  v.texture_transform1 = d->texture_transform1;
  copy16(v.texture_matrix1, d->texture_matrix1);
  // With a null or disabled sample the flag is 0 and the matrix keeps its earlier contents.
  v.shadow_enabled = sample && sample->enabled ? 1 : 0;
  if (v.shadow_enabled) copy16(v.shadow_unproject, sample->unproject);
  return v;
}

void gpu_vertex_uniforms_push(SDL_GPUCommandBuffer* cmd, const GpuDraw* draw, const GpuShadowSample* sample) {
  const VertexState& v = gpu_vertex_uniforms_fill(draw, sample);
  SDL_PushGPUVertexUniformData(cmd, 0, &v, sizeof v);
  // Slot 0 is pushed for every draw; a program adds slots 1 and 2, and then vs_constants must be
  // set too.
  if (draw->vs_program) gpu_vs_program_push(cmd, draw->vs_program, draw->vs_constants);
}

}  // namespace tarn::gpu
