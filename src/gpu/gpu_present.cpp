// The logical back buffer (scene and depth at the game's own size) and its
// aspect-fitted copy into the window's swapchain texture.
#include "gpu_internal.hpp"
#include "tarn/log.h"
#include "tarn/ui/ui.h"

namespace {

// Keeps the scene colour texture and the shared depth texture, and scales the scene into an output
// texture. resize, reached through gpu_present_resize_targets and present_follow_swapchain, makes
// or replaces both to match a requested size; gpu_present_depth_target may later remake the depth
// alone for a pass of another size. gpu_present_composite needs a scene to exist and records the
// blit with its black bars. The textures belong to this code until they are replaced or
// gpu_present_shutdown runs, so handles given out earlier go stale at those points.
constexpr SDL_GPUTextureFormat kSceneFormat = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;

SDL_GPUTexture* g_scene = nullptr;
std::uint32_t g_scene_width = 0, g_scene_height = 0;
SDL_GPUTexture* g_depth = nullptr;
std::uint32_t g_depth_width = 0, g_depth_height = 0;
SDL_GPUTextureFormat g_depth_format = SDL_GPU_TEXTUREFORMAT_INVALID;
// Number of coming depth creations to refuse on purpose; gpu_present_depth_target counts it down.
int g_failing_depth_targets = 0;

SDL_GPUTexture* make_depth(SDL_GPUDevice* device, std::uint32_t width, std::uint32_t height,
                           SDL_GPUTextureFormat format) {
  return tarn::gpu::detail::create_texture_2d(device, format, SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET, width,
                                              height);
}

// Takes ownership of depth and releases the old texture. Size and format are stored with it
// because later calls compare them to decide on reuse.
void replace_depth(SDL_GPUDevice* device, SDL_GPUTexture* depth, std::uint32_t width, std::uint32_t height,
                   SDL_GPUTextureFormat format) {
  if (g_depth) SDL_ReleaseGPUTexture(device, g_depth);
  g_depth = depth;
  g_depth_width = width;
  g_depth_height = height;
  g_depth_format = format;
}

// New textures are made before the old ones go, so a failure keeps both.
int resize(SDL_GPUDevice* device, std::uint32_t width, std::uint32_t height, SDL_GPUTextureFormat depth_format,
           bool announce) {
  if (!device) {
    tarn_log_error("gpu present: refusing to resize without a GPU device.");
    return 0;
  }
  if (!width || !height) {
    tarn_log_error("gpu present: refusing a zero-sized logical D3D backbuffer (%ux%u).", width, height);
    return 0;
  }
  bool need_scene = !g_scene || g_scene_width != width || g_scene_height != height;
  // An invalid format means no depth is wanted; an existing depth texture is then left as it is,
  // even at another size.
  bool need_depth = depth_format != SDL_GPU_TEXTUREFORMAT_INVALID &&
                    (!g_depth || g_depth_width != width || g_depth_height != height || g_depth_format != depth_format);
  // Nothing differs, so this succeeds without touching the textures or logging.
  if (!need_scene && !need_depth) return 1;
  SDL_GPUTexture* scene = nullptr;
  if (need_scene) {
    scene = tarn::gpu::detail::create_texture_2d(
        device, kSceneFormat, SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET, width, height);
    if (!scene) {
      tarn_log_error(
          "gpu present: could not create a replacement logical %ux%u D3D backbuffer: %s. Keeping the existing %ux%u "
          "scene.",
          width, height, SDL_GetError(), g_scene_width, g_scene_height);
      return 0;
    }
  }
  SDL_GPUTexture* depth = nullptr;
  if (need_depth) {
    depth = make_depth(device, width, height, depth_format);
    if (!depth) {
      tarn_log_error(
          "gpu present: could not create a replacement logical %ux%u depth target: %s. Keeping the existing colour "
          "and depth targets.",
          width, height, SDL_GetError());
      // The new scene has not been stored in g_scene yet, so it must be freed here or it would
      // leak.
      if (scene) SDL_ReleaseGPUTexture(device, scene);
      return 0;
    }
  }
  if (scene) {
    // The frame code has to let go of the old scene before its texture is released.
    tarn::gpu::detail::frame_forget_target(g_scene);
    if (g_scene) SDL_ReleaseGPUTexture(device, g_scene);
    g_scene = scene;
    g_scene_width = width;
    g_scene_height = height;
  }
  if (depth) replace_depth(device, depth, width, height, depth_format);
  if (announce) {
    tarn_log_info("gpu present: logical D3D backbuffer is %ux%u; the window is a separate aspect-fitted output.",
                  width, height);
  }
  return 1;
}

}  // namespace

namespace tarn::gpu::detail {

// The clear is done by the load op as the pass begins, so an empty pass is enough; the store op
// keeps the result.
void clear_to_black(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* texture) {
  SDL_GPUColorTargetInfo black{};
  black.texture = texture;
  black.load_op = SDL_GPU_LOADOP_CLEAR;
  black.store_op = SDL_GPU_STOREOP_STORE;
  black.clear_color = {0.0f, 0.0f, 0.0f, 1.0f};
  SDL_EndGPURenderPass(SDL_BeginGPURenderPass(cmd, &black, 1, nullptr));
}

void present_fail_depth_targets(int count) { g_failing_depth_targets = count; }

// Same work as gpu_present_resize_targets, but without the log line on success.
int present_follow_swapchain(SDL_GPUDevice* device, std::uint32_t width, std::uint32_t height,
                             SDL_GPUTextureFormat depth_format) {
  return resize(device, width, height, depth_format, false);
}

}  // namespace tarn::gpu::detail

int gpu_present_resize_targets(SDL_GPUDevice* device, std::uint32_t width, std::uint32_t height,
                               SDL_GPUTextureFormat depth_format) {
  return resize(device, width, height, depth_format, true);
}

int gpu_present_is_configured() { return g_scene_width && g_scene_height ? 1 : 0; }

// On null the width and height outputs are not written, so callers must test the result first.
SDL_GPUTexture* gpu_present_scene(SDL_GPUDevice* device, std::uint32_t* width, std::uint32_t* height) {
  if (!device || !g_scene) return nullptr;
  if (width) *width = g_scene_width;
  if (height) *height = g_scene_height;
  return g_scene;
}

// One depth texture serves every pass; a target of another size gets it
// remade at its own size.
SDL_GPUTexture* gpu_present_depth_target(SDL_GPUDevice* device, std::uint32_t width, std::uint32_t height,
                                         SDL_GPUTextureFormat format) {
  if (!device || !width || !height || format == SDL_GPU_TEXTUREFORMAT_INVALID) return nullptr;
  // Reuse needs an exact match of width, height and format. Passes that alternate between 640x480
  // and 1024x1024 would therefore remake the texture at each switch.
  if (g_depth && g_depth_width == width && g_depth_height == height && g_depth_format == format) return g_depth;
  SDL_GPUTexture* depth = nullptr;
  if (g_failing_depth_targets > 0) {
    --g_failing_depth_targets;
    // Gives the log message below an error text, as a real failure would.
    SDL_SetError("a test refused it");
  } else {
    depth = make_depth(device, width, height, format);
  }
  if (!depth) {
    tarn_log_error("gpu: the %ux%u depth target could not be made: %s -- keeping the existing depth target.", width,
                   height, SDL_GetError());
    return nullptr;
  }
  // Releases the previous depth texture, so a handle from an earlier call must not be used after
  // this one returns another.
  replace_depth(device, depth, width, height, format);
  return depth;
}

// Records the copy and returns 1, or returns 0 with nothing recorded. Submitting cmd is left to
// the caller.
int gpu_present_composite(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* destination, std::uint32_t width,
                          std::uint32_t height) {
  tarn::presentation::AspectRect fit{};
  if (!cmd || !destination || !g_scene ||
      !tarn::presentation::aspect_fit(width, height, g_scene_width, g_scene_height, &fit)) {
    tarn_log_error(
        "gpu present: refusing to composite logical %ux%u into output %ux%u; a texture or valid size is missing.",
        g_scene_width, g_scene_height, width, height);
    return 0;
  }
  SDL_GPUBlitInfo blit{};
  // The whole scene is the source, while the fitted rectangle limits where it lands; the linear
  // filter smooths the change of size.
  blit.source = {g_scene, 0, 0, 0, 0, g_scene_width, g_scene_height};
  blit.destination = {destination, 0, 0, fit.x, fit.y, fit.width, fit.height};
  blit.load_op = SDL_GPU_LOADOP_CLEAR;  // the bars
  blit.clear_color = {0.0f, 0.0f, 0.0f, 1.0f};
  blit.filter = SDL_GPU_FILTER_LINEAR;
  SDL_BlitGPUTexture(cmd, &blit);
  return 1;
}

// The presentation code is told of a black frame only after the clear has been recorded; a null
// argument skips both.
void gpu_present_boot_blackout(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* texture) {
  if (!cmd || !texture) return;
  tarn::gpu::detail::clear_to_black(cmd, texture);
  tarn::presentation::boot_blackout_frame_presented();
}

// Without a device the handles are forgotten but not released. Zeroing the sizes makes
// gpu_present_is_configured return 0, and a later resize then starts from nothing.
void gpu_present_shutdown(SDL_GPUDevice* device) {
  tarn::gpu::detail::frame_forget_target(g_scene);
  if (device) {
    if (g_scene) SDL_ReleaseGPUTexture(device, g_scene);
    if (g_depth) SDL_ReleaseGPUTexture(device, g_depth);
  }
  g_scene = g_depth = nullptr;
  g_scene_width = g_scene_height = g_depth_width = g_depth_height = 0;
  g_depth_format = SDL_GPU_TEXTUREFORMAT_INVALID;
}
