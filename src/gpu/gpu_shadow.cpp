// Shadow configuration and the neutral depth binding that draws without
// shadows sample in place of the cascade atlas. The shadow pass itself is
// not recorded yet: no draw casts, none receives, and every draw binds the
// neutral binding.
#include "gpu_internal.hpp"

namespace {

bool g_enabled = true;
unsigned g_resolution = 2048;

GpuPassBinds g_shadow_binds{};

SDL_GPUTexture* g_neutral_texture = nullptr;
SDL_GPUSampler* g_neutral_sampler = nullptr;

constexpr SDL_GPUTextureFormat kSampleableDepth[] = {
    SDL_GPU_TEXTUREFORMAT_D32_FLOAT,
    SDL_GPU_TEXTUREFORMAT_D16_UNORM,
    SDL_GPU_TEXTUREFORMAT_D24_UNORM,
};

void release_neutral(SDL_GPUDevice* device) {
  if (device && g_neutral_texture) SDL_ReleaseGPUTexture(device, g_neutral_texture);
  if (device && g_neutral_sampler) SDL_ReleaseGPUSampler(device, g_neutral_sampler);
  g_neutral_texture = nullptr;
  g_neutral_sampler = nullptr;
}

// A depth-only pass that leaves the texture at depth 1.0: nothing is hidden.
bool clear_to_far(SDL_GPUDevice* device, SDL_GPUTexture* texture) {
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  if (!cmd) return false;
  SDL_GPUDepthStencilTargetInfo depth{};
  depth.texture = texture;
  depth.clear_depth = 1.0f;
  depth.load_op = SDL_GPU_LOADOP_CLEAR;
  depth.store_op = SDL_GPU_STOREOP_STORE;
  depth.stencil_load_op = SDL_GPU_LOADOP_DONT_CARE;
  depth.stencil_store_op = SDL_GPU_STOREOP_DONT_CARE;
  SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, nullptr, 0, &depth);
  if (!pass) {
    SDL_CancelGPUCommandBuffer(cmd);
    return false;
  }
  SDL_EndGPURenderPass(pass);
  return SDL_SubmitGPUCommandBuffer(cmd);
}

}  // namespace

void gpu_shadow_configure(int enabled, unsigned resolution) {
  g_enabled = enabled != 0;
  bool known = resolution == 512 || resolution == 1024 || resolution == 2048 || resolution == 4096;
  g_resolution = known ? resolution : 2048;
}

void gpu_shadow_frame_begin() {}

void gpu_shadow_record(const GpuDraw*, SDL_GPUBuffer*, std::uint64_t, SDL_GPUBuffer*, std::uint32_t, SDL_GPUTexture*,
                       SDL_GPUSampler*, std::uint32_t) {}

int gpu_shadow_sample(const GpuDraw*, GpuShadowSample* out) {
  *out = {};
  return 0;
}

void gpu_shadow_frame_submit() {}

void gpu_shadow_shutdown() {}

void gpu_shadow_report() {}

namespace tarn::gpu {

SDL_GPUTextureFormat gpu_sampleable_depth_format(SDL_GPUDevice* device) {
  for (SDL_GPUTextureFormat f : kSampleableDepth) {
    if (SDL_GPUTextureSupportsFormat(device, f, SDL_GPU_TEXTURETYPE_2D,
                                     SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET)) {
      return f;
    }
  }
  return SDL_GPU_TEXTUREFORMAT_INVALID;
}

int gpu_depth_binding_create(SDL_GPUDevice* device) {
  if (g_neutral_texture && g_neutral_sampler) return 1;
  SDL_GPUTextureFormat format = gpu_sampleable_depth_format(device);
  if (format == SDL_GPU_TEXTUREFORMAT_INVALID) {
    SDL_SetError("No sampleable depth format for shader binding");
    return 0;
  }
  g_neutral_texture = detail::create_texture_2d(
      device, format, SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET, 1, 1);
  SDL_GPUSamplerCreateInfo info{};
  info.min_filter = SDL_GPU_FILTER_NEAREST;
  info.mag_filter = SDL_GPU_FILTER_NEAREST;
  info.mipmap_mode = SDL_GPU_SAMPLERMIPMAPMODE_NEAREST;
  info.address_mode_u = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  info.address_mode_v = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  info.address_mode_w = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  info.compare_op = SDL_GPU_COMPAREOP_LESS_OR_EQUAL;
  info.enable_compare = true;
  g_neutral_sampler = g_neutral_texture ? SDL_CreateGPUSampler(device, &info) : nullptr;
  if (!g_neutral_sampler || !clear_to_far(device, g_neutral_texture)) {
    release_neutral(device);
    return 0;
  }
  return 1;
}

void gpu_depth_binding_destroy(SDL_GPUDevice* device) { release_neutral(device); }

GpuDepthBinding gpu_depth_binding_get() { return {g_neutral_texture, g_neutral_sampler}; }

GpuDepthBinding gpu_shadow_binding(int) { return gpu_depth_binding_get(); }

}  // namespace tarn::gpu

namespace tarn::gpu::detail {

GpuPassBinds* shadow_pass_binds() { return &g_shadow_binds; }

void shadow_config(int* enabled, unsigned* resolution) {
  if (enabled) *enabled = g_enabled ? 1 : 0;
  if (resolution) *resolution = g_resolution;
}

}  // namespace tarn::gpu::detail
