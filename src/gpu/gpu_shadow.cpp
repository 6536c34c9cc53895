// Cascaded shadow maps: every caster of a frame drawn again into the four
// tiles of one depth atlas, in a depth-only pass on a command buffer of its
// own that is submitted before the frame's; receivers get the frame's sample
// so the pixel stage can look the atlas up. Any failure here costs only the
// shadow work; the draw itself still renders.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "gpu_internal.hpp"
#include "tarn/log.h"

namespace {

using tarn::gpu::GpuShadowFramePolicy;
using tarn::gpu::detail::kShadowPipelines;
using tarn::gpu::detail::shadow_depth_frag_code;
using tarn::gpu::detail::shadow_depth_vert_code;
using tarn::gpu::detail::shadow_vs11_vert_code;

// The receivers' sample carries this in shadow_darkness unchanged for the whole frame;
// build_sample is where it is copied in.
constexpr float kDarkness = 0.55f;

// Each failure is logged the first time it happens in a run and counted
// every time: a failing atlas would otherwise log once per caster.
#define TARN_SHADOW_FAILURES(X) \
  X(command_buffer)             \
  X(no_depth_format)            \
  X(depth_shaders)              \
  X(atlas)                      \
  X(sampler)                    \
  X(pipelines_full)             \
  X(vs11_shader)                \
  X(pipeline)                   \
  X(pass)                       \
  X(submission)

// Each name in TARN_SHADOW_FAILURES becomes one enumerator, numbered from zero, so count equals
// the length of the list and sizes g_failure_logged. A failure added to the list gets its logging
// slot without any other edit.
enum class Failure {
#define TARN_SHADOW_FAILURE_ENUM(name) name,
  TARN_SHADOW_FAILURES(TARN_SHADOW_FAILURE_ENUM)
#undef TARN_SHADOW_FAILURE_ENUM
      count
};

// Indexed by Failure and not cleared by gpu_shadow_shutdown, so a failure that was logged once
// stays quiet even after the resources are built again.
bool g_failure_logged[static_cast<int>(Failure::count)] = {};

// Configuration as last set; each frame takes its own copy at its begin, so
// one frame's policy, atlas and pass agree.
bool g_enabled = true;
unsigned g_resolution = 2048;

// State of the frame being recorded, replaced as a whole by gpu_shadow_frame_begin. A null cmd
// turns recording off, and pass stays null until the first caster that has a policy and all its
// resources. The frame's light is settled once policy_valid is set, and later draws do not choose
// again.
struct Frame {
  bool enabled;
  unsigned resolution;
  SDL_GPUCommandBuffer* cmd;
  SDL_GPURenderPass* pass;
  bool policy_valid;
};
Frame g_frame{};

// g_policy drives the matrices and the sample of the current frame and may be read only while
// policy_valid is set. g_last_policy is the copy gpu_shadow_report prints, valid once g_have_last
// is true, even when the current frame found no light.
GpuShadowFramePolicy g_policy{}, g_last_policy{};
bool g_have_last = false;
GpuShadowSample g_sample{};

// The device objects below are made on demand by ensure_resources and build_pipeline, kept across
// frames, and released in gpu_shadow_shutdown. The atlas alone is also replaced when a frame asks
// for another resolution.
SDL_GPUTexture* g_atlas = nullptr;
unsigned g_atlas_resolution = 0;
// Chosen once and kept until shutdown, because the cached pipelines are built for this depth
// format and must match the atlas they draw into.
SDL_GPUTextureFormat g_format = SDL_GPU_TEXTUREFORMAT_INVALID;
SDL_GPUSampler* g_compare = nullptr;
SDL_GPUShader* g_depth_vs = nullptr;
SDL_GPUShader* g_depth_fs = nullptr;
SDL_GPUShader* g_vs11 = nullptr;
// Set through shadow_fail_atlas; it makes ensure_resources take the failure path instead of
// creating an atlas. An atlas that already exists with the right size is still used.
bool g_fail_atlas = false;

// What decides a depth pipeline; compared byte for byte.
struct ShadowKey {
  std::uint32_t stride;
  std::int32_t position_offset, uv_offset;
  std::uint32_t programmable, primitive, cull;
  std::uint32_t has_program;
  tarn::gpu::GpuVsInputLayout layout;  // zero without a program
};
// Padding bytes would have indeterminate values and could make two equal keys differ under memcmp.
// A new field that introduces padding, or a float, stops the build here.
static_assert(std::has_unique_object_representations_v<ShadowKey>, "a ShadowKey is compared byte for byte");

struct DepthPipeline {
  ShadowKey key;
  SDL_GPUGraphicsPipeline* pipeline;
};
// Filled from the front by depth_pipeline and searched linearly. Entries are not evicted, so once
// kShadowPipelines distinct keys are stored, casters with a new key are dropped while known keys
// still draw.
DepthPipeline g_pipes[kShadowPipelines];
int g_npipes = 0;

// Remembers what is bound in the open depth pass so that repeated binds can be skipped. It is
// separate state for this pass, since bindings do not carry over from one render pass to another.
GpuPassBinds g_shadow_binds{};

tarn::gpu::detail::ShadowCounters g_counts{};

// A 1x1 depth texture and its comparison sampler, bound when there is no atlas to offer, so that a
// shader which declares the shadow slot has something valid there.
SDL_GPUTexture* g_neutral_texture = nullptr;
SDL_GPUSampler* g_neutral_sampler = nullptr;

// In order of preference: gpu_sampleable_depth_format returns the first entry the device accepts
// both as a sampled texture and as a depth target.
constexpr SDL_GPUTextureFormat kSampleableDepth[] = {
    SDL_GPU_TEXTUREFORMAT_D32_FLOAT,
    SDL_GPU_TEXTUREFORMAT_D16_UNORM,
    SDL_GPU_TEXTUREFORMAT_D24_UNORM,
};

// Counts the failure; true when its line is still to be logged.
bool failed(Failure f) {
  ++g_counts.failures;
  bool& logged = g_failure_logged[static_cast<int>(f)];
  if (logged) return false;
  logged = true;
  return true;
}

// Copes with a half-built pair, which is how gpu_depth_binding_create uses it after a failure.
// With a null device the pointers are only dropped, without a release call.
void release_neutral(SDL_GPUDevice* device) {
  if (device && g_neutral_texture) SDL_ReleaseGPUTexture(device, g_neutral_texture);
  if (device && g_neutral_sampler) SDL_ReleaseGPUSampler(device, g_neutral_sampler);
  g_neutral_texture = nullptr;
  g_neutral_sampler = nullptr;
}

// Clears to 1.0, the far end of the depth range, and stores the result because the atlas is
// sampled after the pass has ended. Stencil contents are not needed, so they are neither loaded
// nor kept.
SDL_GPUDepthStencilTargetInfo far_depth_target(SDL_GPUTexture* texture) {
  SDL_GPUDepthStencilTargetInfo depth{};
  depth.texture = texture;
  depth.clear_depth = 1.0f;
  depth.load_op = SDL_GPU_LOADOP_CLEAR;
  depth.store_op = SDL_GPU_STOREOP_STORE;
  depth.stencil_load_op = SDL_GPU_LOADOP_DONT_CARE;
  depth.stencil_store_op = SDL_GPU_STOREOP_DONT_CARE;
  return depth;
}

// A depth-only pass that leaves the texture at depth 1.0: nothing is hidden.
bool clear_to_far(SDL_GPUDevice* device, SDL_GPUTexture* texture) {
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  if (!cmd) return false;
  SDL_GPUDepthStencilTargetInfo depth = far_depth_target(texture);
  // The clear is the load operation of the pass, so beginning and ending it without a draw is
  // enough to fill the texture.
  SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, nullptr, 0, &depth);
  if (!pass) {
    SDL_CancelGPUCommandBuffer(cmd);
    return false;
  }
  SDL_EndGPURenderPass(pass);
  return SDL_SubmitGPUCommandBuffer(cmd);
}

// The comparison passes when the reference depth is less than or equal to the stored one, so a
// texel at 1.0 passes for every reference up to 1.0. Linear filtering blends the results of
// neighbouring comparisons, while nearest gives a single one.
SDL_GPUSampler* comparison_sampler(SDL_GPUDevice* device, SDL_GPUFilter filter) {
  SDL_GPUSamplerCreateInfo info{};
  info.min_filter = filter;
  info.mag_filter = filter;
  info.mipmap_mode = SDL_GPU_SAMPLERMIPMAPMODE_NEAREST;
  info.address_mode_u = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  info.address_mode_v = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  info.address_mode_w = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  info.compare_op = SDL_GPU_COMPAREOP_LESS_OR_EQUAL;
  info.enable_compare = true;
  return SDL_CreateGPUSampler(device, &info);
}

void release_atlas(SDL_GPUDevice* device) {
  if (!g_atlas) return;
  // Must come before the release: the bind tracking may still hold this pointer, and a later
  // texture could be given the same address and be mistaken for one already bound.
  tarn::gpu::detail::pass_binds_forget_texture(g_atlas);
  if (device) SDL_ReleaseGPUTexture(device, g_atlas);
  g_atlas = nullptr;
  g_atlas_resolution = 0;
}

void release_shader(SDL_GPUDevice* device, SDL_GPUShader** shader) {
  if (*shader && device) SDL_ReleaseGPUShader(device, *shader);
  *shader = nullptr;
}

// Fills g_sample once per frame from the chosen policy, and gpu_shadow_sample then hands the same
// copy to each receiver. The assignment of {} first keeps values of an earlier frame out of fields
// that are not set here.
void build_sample(const GpuShadowFramePolicy& p, unsigned tile) {
  GpuShadowSample& s = g_sample;
  s = {};
  s.enabled = 1;
  std::memcpy(s.unproject, p.unproject, sizeof s.unproject);
  s.shadow_enabled = 1;
  s.shadow_darkness = kDarkness;
  std::memcpy(s.shadow_depth_plane, p.depth_plane, sizeof s.shadow_depth_plane);
  // One texel as a fraction of a tile, not of the atlas: a 2048 atlas has 1024 tiles, so this is
  // 1/1024. It travels in the fourth component of shadow_light.
  float texel = 1.0f / static_cast<float>(tile);
  s.shadow_light[0] = p.light_dir[0];
  s.shadow_light[1] = p.light_dir[1];
  s.shadow_light[2] = p.light_dir[2];
  s.shadow_light[3] = texel;
  for (int c = 0; c < tarn::gpu::kGpuShadowCascades; ++c) {
    const tarn::gpu::GpuShadowCascade& k = p.cascades[c];
    // The filter step is in the same tile units. With a filter_scale of 2 and 1024 tiles it is
    // 2/1024, about 0.00195.
    s.shadow_step[c] = k.filter_scale * texel;
    const float cascade[4] = {k.far_depth, k.blend_start, k.compare_bias, k.normal_offset};
    std::memcpy(s.shadow_cascade[c], cascade, sizeof cascade);
    std::memcpy(s.shadow_vp[c], k.light_view_proj, sizeof s.shadow_vp[c]);
  }
}

// Runs for each draw until one yields a policy, so the first suitable draw decides the light and
// cascades for the rest of the frame. Draws recorded before that one cast nothing.
void try_policy(const GpuDraw* draw) {
  // The atlas holds two tiles along each edge, so a tile is half the resolution: 4096 gives 2048.
  unsigned tile = g_frame.resolution / 2;
  if (!tarn::gpu::gpu_shadow_frame_policy(draw, tile, &g_policy)) return;
  g_frame.policy_valid = true;
  ++g_counts.lit_frames;
  g_last_policy = g_policy;
  g_have_last = true;
  build_sample(g_policy, tile);
}

// The atlas of this frame's resolution, its comparison sampler and the two
// depth shaders; false after the failure was counted.
bool ensure_resources(SDL_GPUDevice* device) {
  // The frame's resolution is fixed at its begin, so a size change is met by the first caster of a
  // frame, before open_pass has made the atlas a target. Later casters of that frame find a match.
  if (g_atlas && g_atlas_resolution != g_frame.resolution) release_atlas(device);
  if (g_atlas && g_compare && g_depth_vs && g_depth_fs) return true;
  if (g_format == SDL_GPU_TEXTUREFORMAT_INVALID) g_format = tarn::gpu::gpu_sampleable_depth_format(device);
  if (g_format == SDL_GPU_TEXTUREFORMAT_INVALID) {
    if (failed(Failure::no_depth_format)) tarn_log_error("gpu shadow: no sampleable depth-target format.");
    return false;
  }
  // Each object is created only if it is missing, so a caster that comes after a failure tries
  // again from the point that failed and keeps what was already made.
  if (!g_depth_vs) g_depth_vs = tarn::gpu::detail::create_shader(device, shadow_depth_vert_code);
  if (!g_depth_fs) g_depth_fs = tarn::gpu::detail::create_shader(device, shadow_depth_frag_code);
  if (!g_depth_vs || !g_depth_fs) {
    if (failed(Failure::depth_shaders)) {
      tarn_log_error("gpu shadow: depth shaders could not be created: %s", SDL_GetError());
    }
    return false;
  }
  bool made = false;
  if (!g_atlas) {
    unsigned edge = g_frame.resolution;
    if (g_fail_atlas) {
      // Sets an error text so that the log line below has a reason to print, as it would after a
      // real creation failure.
      SDL_SetError("the atlas was refused for a test");
    } else {
      g_atlas = tarn::gpu::detail::create_texture_2d(
          device, g_format, SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET, edge, edge);
    }
    if (!g_atlas) {
      if (failed(Failure::atlas)) tarn_log_error("gpu shadow: %ux%u depth atlas failed: %s", edge, edge, SDL_GetError());
      return false;
    }
    g_atlas_resolution = edge;
    made = true;
  }
  if (!g_compare) {
    g_compare = comparison_sampler(device, SDL_GPU_FILTER_LINEAR);
    if (!g_compare) {
      if (failed(Failure::sampler)) tarn_log_error("gpu shadow: sampler failed: %s", SDL_GetError());
      return false;
    }
    made = true;
  }
  // True only when the atlas or the sampler was just created, which keeps this line from appearing
  // for every caster. It shows again after a resolution change.
  if (made) {
    unsigned tile = g_atlas_resolution / 2;
    tarn_log_info(
        "gpu shadow: enabled, %u cascades of %ux%u in a sampleable depth atlas; solid world packet policy, first "
        "title directional light.",
        tarn::gpu::kGpuShadowCascades, tile, tile);
  }
  return true;
}

// Starts from a zeroed key so that draws without a program compare equal in the layout bytes.
// Programmable is reduced to 0 or 1, since differing non-zero values would otherwise produce
// duplicate pipelines.
ShadowKey shadow_key(const GpuDraw& d) {
  ShadowKey key{};
  key.stride = d.stride;
  key.position_offset = d.position_offset;
  key.uv_offset = d.uv_offset;
  key.programmable = d.programmable != 0;
  key.primitive = d.primitive;
  key.cull = d.cull;
  key.has_program = d.vs_program != nullptr;
  if (d.vs_program) key.layout = d.vs_program->layout;
  return key;
}

// Returns null after counting the failure. The program shader is created here, at the first key
// that needs it, so its failure does not stop casters without a program.
SDL_GPUGraphicsPipeline* build_pipeline(SDL_GPUDevice* device, const ShadowKey& key) {
  if (key.has_program && !g_vs11) {
    g_vs11 = tarn::gpu::detail::create_shader(device, shadow_vs11_vert_code);
    if (!g_vs11) {
      if (failed(Failure::vs11_shader)) {
        tarn_log_error("gpu shadow: the VS 1.1 depth shader could not be created: %s", SDL_GetError());
      }
      return nullptr;
    }
  }
  SDL_GPUVertexBufferDescription buffer{0, key.stride, SDL_GPU_VERTEXINPUTRATE_VERTEX, 0};
  SDL_GPUVertexAttribute attributes[tarn::gpu::GPU_VS_INPUTS];
  std::uint32_t nattributes = 2;
  if (key.has_program) {
    // A program reads all GPU_VS_INPUTS attributes, laid out by the key's copy of the layout. The
    // copy in the key is what makes draws with different layouts get different pipelines.
    tarn::gpu::gpu_vs_program_attributes(&key.layout, attributes);
    nattributes = tarn::gpu::GPU_VS_INPUTS;
  } else {
    auto position = static_cast<std::uint32_t>(key.position_offset);
    attributes[0] = {0, 0, key.programmable ? SDL_GPU_VERTEXELEMENTFORMAT_FLOAT4 : SDL_GPU_VERTEXELEMENTFORMAT_FLOAT3,
                     position};
    // Without coordinates the alpha test is off, so what is fetched is unread.
    attributes[1] = {1, 0, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT2,
                     key.uv_offset >= 0 ? static_cast<std::uint32_t>(key.uv_offset) : position};
  }

  SDL_GPUGraphicsPipelineCreateInfo info = tarn::gpu::detail::pipeline_info(
      key.has_program ? g_vs11 : g_depth_vs, g_depth_fs, &buffer, attributes, nattributes, key.primitive, key.cull);
  // The bias keeps a surface from shadowing itself; casters between the
  // light and the window's near side are clamped, not clipped.
  info.rasterizer_state.enable_depth_bias = true;
  info.rasterizer_state.depth_bias_constant_factor = 1.25f;
  info.rasterizer_state.depth_bias_slope_factor = 1.75f;
  info.rasterizer_state.depth_bias_clamp = 0.0f;
  // With depth clip off, geometry outside the light's depth range is kept and its depth clamped,
  // so a caster nearer to the light still leaves a shadow in the tile.
  info.rasterizer_state.enable_depth_clip = false;
  info.depth_stencil_state.enable_depth_test = true;
  info.depth_stencil_state.enable_depth_write = true;
  info.depth_stencil_state.compare_op = SDL_GPU_COMPAREOP_LESS_OR_EQUAL;
  // No colour target, matching the null colour list that open_pass gives to
  // SDL_BeginGPURenderPass; a pipeline must agree with the targets of the pass it is used in.
  info.target_info.num_color_targets = 0;
  info.target_info.has_depth_stencil_target = true;
  info.target_info.depth_stencil_format = g_format;
  SDL_GPUGraphicsPipeline* pipeline = SDL_CreateGPUGraphicsPipeline(device, &info);
  if (!pipeline && failed(Failure::pipeline)) tarn_log_error("gpu shadow: depth pipeline failed: %s", SDL_GetError());
  return pipeline;
}

// Looks the draw's key up and builds on a miss. A failed build is not stored, so the next caster
// with the same key tries again, and the caller must be ready for null.
SDL_GPUGraphicsPipeline* depth_pipeline(SDL_GPUDevice* device, const GpuDraw& d) {
  ShadowKey key = shadow_key(d);
  for (int i = 0; i < g_npipes; ++i) {
    if (std::memcmp(&g_pipes[i].key, &key, sizeof key) == 0) return g_pipes[i].pipeline;
  }
  if (g_npipes == kShadowPipelines) {
    if (failed(Failure::pipelines_full)) tarn_log_error("gpu shadow: depth pipeline cache is full.");
    return nullptr;
  }
  SDL_GPUGraphicsPipeline* pipeline = build_pipeline(device, key);
  if (pipeline) g_pipes[g_npipes++] = {key, pipeline};
  return pipeline;
}

// Begins the pass at the first caster that gets this far, so a frame without casters never clears
// the atlas and its command buffer can be cancelled. Needs ensure_resources to have succeeded,
// since g_atlas is the target.
bool open_pass() {
  if (g_frame.pass) return true;
  SDL_GPUDepthStencilTargetInfo depth = far_depth_target(g_atlas);
  g_frame.pass = SDL_BeginGPURenderPass(g_frame.cmd, nullptr, 0, &depth);
  if (!g_frame.pass) {
    if (failed(Failure::pass)) tarn_log_error("gpu shadow: the depth pass could not be begun: %s", SDL_GetError());
    return false;
  }
  // A new pass starts with nothing bound. Without this reset, a pipeline or buffer equal to the
  // last one of the previous pass would be skipped and the draw would lack it.
  gpu_pass_binds_reset(&g_shadow_binds);
  return true;
}

// Uniform block of the depth fragment shader, padded to 16 bytes. Its layout has to stay in step
// with what that shader declares.
struct CasterPixel {
  std::uint32_t alpha_test;
  float alpha_ref;
  std::uint32_t pad[2];
};
static_assert(sizeof(CasterPixel) == 16);

}  // namespace

// Takes effect at the next gpu_shadow_frame_begin, which copies both values. A resolution outside
// the four listed falls back to 2048, so 3000 becomes 2048.
void gpu_shadow_configure(int enabled, unsigned resolution) {
  g_enabled = enabled != 0;
  bool known = resolution == 512 || resolution == 1024 || resolution == 2048 || resolution == 4096;
  g_resolution = known ? resolution : 2048;
}

// Overwrites the whole frame state, so the previous frame must have gone through
// gpu_shadow_frame_submit first or its command buffer would be lost. If no command buffer is
// obtained, cmd stays null and the frame records nothing.
void gpu_shadow_frame_begin() {
  ++g_counts.frames;
  g_frame = {g_enabled, g_resolution, nullptr, nullptr, false};
  if (!g_frame.enabled) return;
  g_frame.cmd = SDL_AcquireGPUCommandBuffer(tarn::gpu::detail::device());
  if (!g_frame.cmd && failed(Failure::command_buffer)) {
    tarn_log_error("gpu shadow: command buffer failed: %s", SDL_GetError());
  }
}

// Call between frame begin and submit. The draw is offered to the policy first and then, if it is
// a caster, drawn into all cascades. Each early return skips only the shadow of this draw, and the
// pass opens only after the pipeline exists.
void gpu_shadow_record(const GpuDraw* draw, SDL_GPUBuffer* vertex_buffer, std::uint64_t vertex_serial,
                       SDL_GPUBuffer* index_buffer, std::uint32_t first_index, SDL_GPUTexture* texture,
                       SDL_GPUSampler* sampler, std::uint32_t elements) {
  if (!vertex_buffer || !draw || !g_frame.cmd) return;
  unsigned roles = tarn::gpu::gpu_shadow_draw_roles(draw);
  // Done before the caster test, so a draw that does not cast can still supply the frame's light.
  if (!g_frame.policy_valid) try_policy(draw);
  if (!(roles & tarn::gpu::GPU_SHADOW_CASTER) || !g_frame.policy_valid) return;
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  if (!device || !ensure_resources(device)) return;
  SDL_GPUGraphicsPipeline* pipeline = depth_pipeline(device, *draw);
  if (!pipeline || !open_pass()) return;

  SDL_GPURenderPass* pass = g_frame.pass;
  SDL_GPUCommandBuffer* cmd = g_frame.cmd;
  GpuPassBinds* binds = &g_shadow_binds;
  if (gpu_pass_binds_pipeline_changed(binds, pipeline)) SDL_BindGPUGraphicsPipeline(pass, pipeline);
  // The serial is passed along with the pointer so that the tracking can tell apart two buffers
  // which had the same address at different times.
  if (gpu_pass_binds_vertex_changed(binds, vertex_buffer, vertex_serial)) {
    SDL_GPUBufferBinding binding{vertex_buffer, 0};
    SDL_BindGPUVertexBuffers(pass, 0, &binding, 1);
  }
  if (draw->vs_program) tarn::gpu::gpu_vs_program_push(cmd, draw->vs_program, draw->vs_constants);
  SDL_GPUTextureSamplerBinding caster_texture{texture, sampler};
  if (gpu_pass_binds_samplers_changed(binds, &caster_texture, 1)) {
    SDL_BindGPUFragmentSamplers(pass, 0, &caster_texture, 1);
  }
  // Pushed for each caster so that a cut-out surface can drop texels by its own reference value.
  // The test flag is reduced to 0 or 1.
  CasterPixel pixel{draw->alpha_test != 0, draw->alpha_ref, {0, 0}};
  SDL_PushGPUFragmentUniformData(cmd, 0, &pixel, sizeof pixel);
  if (index_buffer) {
    // Index width is part of the binding in SDL, so the same buffer used with another width has to
    // be bound again.
    std::uint32_t index_size = draw->index32 ? 4 : 2;
    if (gpu_pass_binds_index_changed(binds, index_buffer, index_size)) {
      SDL_GPUBufferBinding binding{index_buffer, 0};
      SDL_BindGPUIndexBuffer(pass, &binding,
                             index_size == 4 ? SDL_GPU_INDEXELEMENTSIZE_32BIT : SDL_GPU_INDEXELEMENTSIZE_16BIT);
    }
  }

  const unsigned tile = g_atlas_resolution / 2;
  // Pipeline, buffers and texture stay bound over the loop; only viewport, scissor and matrix
  // change for each cascade.
  for (int c = 0; c < tarn::gpu::kGpuShadowCascades; ++c) {
    // Cascade 0 top left, 1 top right, 2 bottom left, 3 bottom right.
    auto x = static_cast<std::int32_t>((c & 1) * tile), y = static_cast<std::int32_t>((c >> 1) * tile);
    SDL_GPUViewport viewport{static_cast<float>(x), static_cast<float>(y), static_cast<float>(tile),
                             static_cast<float>(tile), 0.0f, 1.0f};
    // The scissor confines the caster to its tile. Without it, fragments could land in a
    // neighbouring cascade. For cascade 3 in a 2048 atlas, the rectangle starts at 1024, 1024 and
    // is 1024 wide and high.
    SDL_Rect scissor{x, y, static_cast<int>(tile), static_cast<int>(tile)};
    SDL_SetGPUViewport(pass, &viewport);
    SDL_SetGPUScissor(pass, &scissor);
    float matrix[16];
    tarn::gpu::gpu_shadow_draw_matrix(&g_policy, c, draw, matrix);
    // SDL uses the uniform values current at the time of a draw, so one slot can be rewritten
    // between the draws of a single pass.
    SDL_PushGPUVertexUniformData(cmd, 0, matrix, sizeof matrix);
    if (index_buffer) {
      SDL_DrawGPUIndexedPrimitives(pass, elements, 1, first_index, draw->base_vertex, 0);
    } else {
      SDL_DrawGPUPrimitives(pass, elements, 1, draw->first_vertex, 0);
    }
  }
  ++g_counts.casters;
  if (draw->programmable) ++g_counts.programmable_casters;
}

// Returns 1 and the frame's sample only while the depth pass is open, so it must be asked before
// gpu_shadow_frame_submit and gives nothing until a caster has opened the pass. Otherwise it
// returns 0 and a zeroed sample, which leaves shadows off.
int gpu_shadow_sample(const GpuDraw* draw, GpuShadowSample* out) {
  *out = {};
  if (!g_frame.enabled || !g_frame.policy_valid || !g_frame.pass || !draw) return 0;
  if (!(tarn::gpu::gpu_shadow_draw_roles(draw) & tarn::gpu::GPU_SHADOW_RECEIVER)) return 0;
  *out = g_sample;
  ++g_counts.receivers;
  if (draw->programmable) ++g_counts.programmable_receivers;
  return 1;
}

// Ends the pass, since SDL does not allow submitting with one open, and submits. Submitting before
// the frame's own command buffer is what makes the atlas ready when receivers sample it. A second
// call finds cmd null and does nothing.
void gpu_shadow_frame_submit() {
  if (!g_frame.cmd) return;
  if (g_frame.pass) {
    SDL_EndGPURenderPass(g_frame.pass);
    g_frame.pass = nullptr;
    if (SDL_SubmitGPUCommandBuffer(g_frame.cmd)) {
      ++g_counts.submitted;
    } else if (failed(Failure::submission)) {
      tarn_log_error("gpu shadow: submission failed: %s", SDL_GetError());
    }
  } else {
    // Nothing was drawn, so the buffer is handed back without reaching the GPU.
    SDL_CancelGPUCommandBuffer(g_frame.cmd);
  }
  g_frame.cmd = nullptr;
}

// Closes an unfinished frame first, as the pass targets the atlas released below. Pointers are
// cleared whether or not a device remains, so a later frame can create everything anew. Counters
// and configuration are kept.
void gpu_shadow_shutdown() {
  if (g_frame.pass) SDL_EndGPURenderPass(g_frame.pass);
  if (g_frame.cmd) SDL_CancelGPUCommandBuffer(g_frame.cmd);
  g_frame.pass = nullptr;
  g_frame.cmd = nullptr;
  g_frame.policy_valid = false;
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  for (int i = 0; i < g_npipes; ++i) {
    if (device) SDL_ReleaseGPUGraphicsPipeline(device, g_pipes[i].pipeline);
  }
  g_npipes = 0;
  if (g_compare && device) SDL_ReleaseGPUSampler(device, g_compare);
  g_compare = nullptr;
  release_atlas(device);
  release_shader(device, &g_depth_vs);
  release_shader(device, &g_depth_fs);
  release_shader(device, &g_vs11);
  // Another device may support other formats, so the choice is made again at the next use.
  g_format = SDL_GPU_TEXTUREFORMAT_INVALID;
  gpu_pass_binds_reset(&g_shadow_binds);
}

// Prints the totals and then the cascade spans of the last frame that had a light. The enabled
// flag and size are the configured values, which may differ from those the current frame took.
void gpu_shadow_report() {
  const tarn::gpu::detail::ShadowCounters& n = g_counts;
  const GpuPassBinds& b = g_shadow_binds;
  tarn_log_info(
      "  gpu shadow: %s, %ux%u; %lu/%lu frames selected a title directional light, %lu submitted; %lu caster (%lu "
      "programmable) and %lu receiver (%lu programmable) draw(s), %lu resource/pass failure(s); %lu caster(s) kept "
      "the pipeline, %lu the vertex buffer, %lu the index buffer and %lu the sampler",
      g_enabled ? "enabled" : "disabled", g_resolution, g_resolution, n.lit_frames, n.frames, n.submitted, n.casters,
      n.programmable_casters, n.receivers, n.programmable_receivers, n.failures, b.kept_pipeline, b.kept_vertex,
      b.kept_index, b.kept_samplers);
  if (!g_have_last) return;
  const GpuShadowFramePolicy& p = g_last_policy;
  // Built in a fixed buffer; a cascade that does not fit ends the list.
  char spans[448] = "";
  std::size_t used = 0;
  for (unsigned c = 0; c < tarn::gpu::kGpuShadowCascades; ++c) {
    const tarn::gpu::GpuShadowCascade& k = p.cascades[c];
    int wrote = std::snprintf(spans + used, sizeof spans - used,
                              "%s [%u] depth %.0f..%.0f: %.0f x %.0f world units (%.2f x %.2f per texel)",
                              c ? ";" : "", c, static_cast<double>(k.near_depth), static_cast<double>(k.far_depth),
                              static_cast<double>(k.width), static_cast<double>(k.height),
                              static_cast<double>(k.texel), static_cast<double>(k.texel));
    // snprintf returns the length it wanted to write, so a value that reaches the remaining space
    // means the text was cut. Restoring the terminator at used removes the partial entry and
    // leaves the complete ones.
    if (wrote < 0 || static_cast<std::size_t>(wrote) >= sizeof spans - used) {
      spans[used] = '\0';
      break;
    }
    used += static_cast<std::size_t>(wrote);
  }
  tarn_log_info("  gpu shadow: last map spans%s; camera view %.0f..%.0f deep", spans,
                static_cast<double>(p.near_depth), static_cast<double>(p.far_depth));
}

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

// Idempotent: returns 1 at once when both objects exist. On failure it releases whatever was made
// and returns 0, so the pair is either complete or absent.
int gpu_depth_binding_create(SDL_GPUDevice* device) {
  if (g_neutral_texture && g_neutral_sampler) return 1;
  SDL_GPUTextureFormat format = gpu_sampleable_depth_format(device);
  if (format == SDL_GPU_TEXTUREFORMAT_INVALID) {
    SDL_SetError("No sampleable depth format for shader binding");
    return 0;
  }
  g_neutral_texture = detail::create_texture_2d(
      device, format, SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET, 1, 1);
  g_neutral_sampler = g_neutral_texture ? comparison_sampler(device, SDL_GPU_FILTER_NEAREST) : nullptr;
  // The texture has undefined contents after creation, so it is cleared to the far depth before it
  // can be bound.
  if (!g_neutral_sampler || !clear_to_far(device, g_neutral_texture)) {
    release_neutral(device);
    return 0;
  }
  return 1;
}

void gpu_depth_binding_destroy(SDL_GPUDevice* device) { release_neutral(device); }

GpuDepthBinding gpu_depth_binding_get() { return {g_neutral_texture, g_neutral_sampler}; }

// Falls back to the neutral pair when shadows are off for the draw or the atlas or its sampler is
// missing. That pair is null unless gpu_depth_binding_create succeeded.
GpuDepthBinding gpu_shadow_binding(int enabled) {
  if (enabled && g_atlas && g_compare) return {g_atlas, g_compare};
  return gpu_depth_binding_get();
}

}  // namespace tarn::gpu

namespace tarn::gpu::detail {

GpuPassBinds* shadow_pass_binds() { return &g_shadow_binds; }

void shadow_config(int* enabled, unsigned* resolution) {
  if (enabled) *enabled = g_enabled ? 1 : 0;
  if (resolution) *resolution = g_resolution;
}

// A snapshot by value of the counters and frame flags; the atlas pointer in it stays owned here
// and becomes stale at a resolution change or shutdown.
ShadowState shadow_state() {
  return {g_counts, g_atlas, g_atlas_resolution, g_npipes, g_frame.cmd != nullptr, g_frame.pass != nullptr,
          g_frame.policy_valid};
}

// Null until a draw of the frame has supplied a policy. The pointer refers to g_policy, which a
// later frame overwrites in place.
const GpuShadowFramePolicy* shadow_frame_policy() { return g_frame.policy_valid ? &g_policy : nullptr; }

void shadow_fail_atlas(bool on) { g_fail_atlas = on; }

}  // namespace tarn::gpu::detail
