// The pixel stage's uniform block, filled from each draw. The block numbers
// combiner arguments from 0 (diffuse, texture, texture factor, current);
// the draw record numbers them from 1.
#include <cstring>

#include "gpu_internal.hpp"

namespace tarn::gpu {
namespace {

// Translates a draw record into the uniform block of the fragment shader. gpu_pixel_uniforms_push
// fills the one shared block and hands it to SDL at slot 0; the reference returned by
// gpu_pixel_uniforms_fill points at that same block, so the next fill overwrites it.
enum : std::uint32_t {
  kArgDiffuse = GPU_ARG_DIFFUSE - 1,
  kArgTexture = GPU_ARG_TEXTURE - 1,
  kArgCurrent = GPU_ARG_CURRENT - 1,
};

PixelState g_pixel{};

std::uint32_t argument(std::uint32_t code, std::uint32_t otherwise) {
  // Texture, code 2 in the draw record, becomes 1; an unset 0 or an unknown code takes the default
  // instead.
  return code >= GPU_ARG_DIFFUSE && code <= GPU_ARG_CURRENT ? code - 1 : otherwise;
}

}  // namespace

const PixelState& gpu_pixel_uniforms_fill(const GpuDraw* d, const GpuShadowSample* sample) {
  PixelState& p = g_pixel;
  // Clears from pad to the end. A field placed ahead of pad keeps the last draw's value unless it
  // is assigned below.
  std::memset(&p.pad, 0, sizeof p - offsetof(PixelState, pad));
  p.texture_op = d->texture_op;
  p.alpha_test = d->alpha_test != 0;
  p.alpha_ref = d->alpha_ref;
  p.is_cube = d->texgen != 0 && gpu_texture_is_cube(d->texture0);
  p.color_arg1 = argument(d->color_arg1, kArgTexture);
  p.color_arg2 = argument(d->color_arg2, kArgDiffuse);
  // An alpha op of 0 follows the colour op.
  p.alpha_op = d->alpha_op ? d->alpha_op : d->texture_op;
  p.alpha_arg1 = argument(d->alpha_arg1, kArgTexture);
  p.alpha_arg2 = argument(d->alpha_arg2, kArgDiffuse);
  std::memcpy(p.tfactor, d->tfactor, sizeof p.tfactor);
  p.stage1_enabled = d->stage1_color_op != 0;
  p.stage1_color_op = d->stage1_color_op;
  p.stage1_color_arg1 = argument(d->stage1_color_arg1, kArgTexture);
  p.stage1_color_arg2 = argument(d->stage1_color_arg2, kArgCurrent);
  p.stage1_alpha_op = d->stage1_alpha_op ? d->stage1_alpha_op : d->stage1_color_op;
  p.stage1_alpha_arg1 = argument(d->stage1_alpha_arg1, kArgTexture);
  p.stage1_alpha_arg2 = argument(d->stage1_alpha_arg2, kArgCurrent);
  // Copies a run of bytes starting at shadow_enabled, so the members from there on must stay in
  // the order the block expects.
  if (sample && sample->enabled) std::memcpy(p.shadow, &sample->shadow_enabled, kGpuShadowPixelBytes);
  return p;
}

void gpu_pixel_uniforms_push(SDL_GPUCommandBuffer* cmd, const GpuDraw* draw, const GpuShadowSample* sample) {
  const PixelState& p = gpu_pixel_uniforms_fill(draw, sample);
  SDL_PushGPUFragmentUniformData(cmd, 0, &p, sizeof p);
}

}  // namespace tarn::gpu
