// What the GPU backend's files share with each other and with its tests.
#pragma once

#include <SDL3/SDL_gpu.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gpu_index_arena.hpp"
#include "tarn/gpu/gpu.h"

// ---------------------------------------------------------------------------
// Device and frame state.

namespace tarn::gpu::detail {

SDL_GPUDevice* device();
SDL_Window* claimed_window();
SDL_Window* (*window_provider())();
const GpuOverlay& overlay();
// The logical back buffer was sized by the game, so windowed frames no
// longer draw at the swapchain size.
bool backbuffer_set();
std::uint64_t monotonic_ns();

// A single-sampled texture; null with SDL's error set.
SDL_GPUTexture* create_texture(SDL_GPUDevice* device, SDL_GPUTextureType type, SDL_GPUTextureFormat format,
                               SDL_GPUTextureUsageFlags usage, std::uint32_t width, std::uint32_t height,
                               std::uint32_t layers, std::uint32_t levels);
// A 2D texture of one level.
inline SDL_GPUTexture* create_texture_2d(SDL_GPUDevice* device, SDL_GPUTextureFormat format,
                                         SDL_GPUTextureUsageFlags usage, std::uint32_t width, std::uint32_t height) {
  return create_texture(device, SDL_GPU_TEXTURETYPE_2D, format, usage, width, height, 1, 1);
}

// The frame command buffer: non-null exactly while a frame is open.
SDL_GPUCommandBuffer* frame_command();
// Hands the command buffer over, which closes the frame.
SDL_GPUCommandBuffer* frame_take_command();

enum class FrameKind { none, windowed, headless, offscreen };
void frame_set_kind(FrameKind kind);
FrameKind frame_kind();
void frame_request_clear(const GpuPassClear& clear);
// The open render pass, null when none; whether it has a depth target.
SDL_GPURenderPass* frame_pass();
bool frame_pass_has_depth();
void frame_end_pass();
// Forgets the draw target and the swapchain texture.
void frame_forget_targets();
// Forgets the draw target when it is this texture, which is going away.
void frame_forget_target(SDL_GPUTexture* texture);
// Ends the open pass after opening it when asked, submits the uploads and
// the shadow pass, then the frame's command buffer as `wait` says; the frame
// is closed. 1 when there was nothing open or it was submitted.
int frame_close(bool open_pass_first, int wait);

struct FrameCounters {
  std::uint64_t presented;
  std::uint64_t no_swapchain;
  std::uint64_t no_window;
  std::uint64_t late_clears;
  std::uint64_t end_submits;
};
FrameCounters frame_counters();

}  // namespace tarn::gpu::detail

// ---------------------------------------------------------------------------
// Presentation targets and frame submission.

enum GpuFrameWait : int { GPU_FRAME_SUBMIT = 0, GPU_FRAME_PIPELINED = 1, GPU_FRAME_WAIT = 2 };

int gpu_present_resize_targets(SDL_GPUDevice* device, std::uint32_t width, std::uint32_t height,
                               SDL_GPUTextureFormat depth_format);
int gpu_present_is_configured();
SDL_GPUTexture* gpu_present_scene(SDL_GPUDevice* device, std::uint32_t* width, std::uint32_t* height);
SDL_GPUTexture* gpu_present_depth_target(SDL_GPUDevice* device, std::uint32_t width, std::uint32_t height,
                                         SDL_GPUTextureFormat format);
int gpu_present_composite(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* destination, std::uint32_t width,
                          std::uint32_t height);
void gpu_present_boot_blackout(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* texture);
void gpu_present_shutdown(SDL_GPUDevice* device);
int gpu_frame_submit(SDL_GPUDevice* device, SDL_GPUCommandBuffer* cmd, GpuFrameWait wait);
void gpu_frame_submit_drain(SDL_GPUDevice* device);

namespace tarn::gpu::detail {
// Tests: the next `count` depth targets fail as if the device refused them.
void present_fail_depth_targets(int count);
// One render pass that clears the texture to opaque black.
void clear_to_black(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* texture);
// The scene follows the swapchain's size until the game sets its own; no
// log line, since this is not the game's back buffer.
int present_follow_swapchain(SDL_GPUDevice* device, std::uint32_t width, std::uint32_t height,
                             SDL_GPUTextureFormat depth_format);
// Fences of windowless frames in flight, and how many waits they cost.
std::uint32_t frame_submit_in_flight();
std::uint64_t frame_submit_waits();
}  // namespace tarn::gpu::detail

// ---------------------------------------------------------------------------
// Uploads: staging ring, upload batch, index storage.

struct GpuStagingSlice {
  SDL_GPUTransferBuffer* buffer;  // null: nothing was staged
  std::uint32_t offset;
};

inline constexpr std::uint32_t kGpuStagingPages = 8;

GpuStagingSlice gpu_staging_write(SDL_GPUDevice* device, const void* data, std::uint32_t bytes);
void gpu_staging_ring_submitted();
void gpu_staging_ring_destroy(SDL_GPUDevice* device);
void gpu_staging_ring_stats(std::uint64_t* pages, std::uint64_t* pages_created, std::uint64_t* bytes_staged);
std::uint32_t gpu_staging_ring_page_bytes();

SDL_GPUCopyPass* gpu_upload_batch_pass(SDL_GPUDevice* device);
void gpu_upload_batch_flush(SDL_GPUDevice* device);
std::uint64_t gpu_upload_batch_submits();

namespace tarn::gpu::detail {
// Stages a whole level of one layer (rows tightly packed) and records its
// copy into the frame's upload batch; false when either failed. staged_at,
// when given, gets the host timer once the bytes are in a staging page.
bool record_texture_upload(SDL_GPUDevice* device, SDL_GPUTexture* texture, std::uint32_t layer, std::uint32_t level,
                           std::uint32_t width, std::uint32_t height, const void* data, std::uint32_t bytes,
                           std::uint64_t* staged_at = nullptr);
std::uint32_t staging_page_size(std::uint32_t page);
// Room in the scratch buffer for a partial upload's carried bytes.
bool upload_scratch_reserve(SDL_GPUDevice* device, std::uint32_t bytes);
// Copies every byte of the size-byte range at src_offset except
// [hole, hole + hole_bytes) to dst_offset in dst, through the scratch
// buffer; cycle_dst lets SDL give dst fresh memory on the first write.
void upload_batch_carry(SDL_GPUCopyPass* pass, SDL_GPUBuffer* src, std::uint32_t src_offset, SDL_GPUBuffer* dst,
                        std::uint32_t dst_offset, std::uint32_t size, std::uint32_t hole, std::uint32_t hole_bytes,
                        bool cycle_dst);
// Submits what is batched and releases the scratch buffer.
void upload_batch_shutdown(SDL_GPUDevice* device);
}  // namespace tarn::gpu::detail

struct GpuIndexStorage {
  SDL_GPUBuffer* buffer;  // the chunk
  std::uint32_t chunk;
  std::uint32_t offset;
  std::uint32_t size;  // the region's class size
  std::uint64_t last_draw;  // epoch of the last draw that read it; 0 none
};

int gpu_index_storage_create(GpuIndexStorage* storage, std::uint32_t bytes);
int gpu_index_storage_prepare_write(GpuIndexStorage* storage);
void gpu_index_storage_note_draw(GpuIndexStorage* storage);
void gpu_index_storage_destroy(GpuIndexStorage* storage);
void gpu_index_storage_shutdown(SDL_GPUDevice* device);
void gpu_index_storage_report();

namespace tarn::gpu::detail {
std::uint64_t index_storage_relocations();
void index_storage_stats(GpuIndexArenaStats* out);
}  // namespace tarn::gpu::detail

// ---------------------------------------------------------------------------
// The resource table.

struct GpuResource {
  SDL_GPUBuffer* buffer;  // for an index buffer: the chunk holding its region
  SDL_GPUTexture* texture;  // non-null exactly for textures
  std::uint32_t bytes;      // a buffer's size; a texture's level-0 size
  std::uint32_t width, height;
  GpuFormat format;
  std::uint32_t levels;
  std::uint32_t faces;
  std::uint32_t cube_warned;
  std::uint32_t kind;
  std::uint32_t alive;
  std::uint64_t serial;
  GpuIndexStorage index_storage;
};

namespace tarn::gpu::detail {
enum class ResourceKind { buffer, texture };
// The live entry of that kind, or null after the refusal line naming `what`.
GpuResource* resource_lookup(std::uint32_t handle, const char* what, ResourceKind kind);
std::uint64_t resource_uploads();
// Releases every live entry's SDL objects (index regions belong to the
// index storage) and empties the table.
void resource_release_all();
}  // namespace tarn::gpu::detail

// ---------------------------------------------------------------------------
// Headless target, capture, shadows, pass binds, timing, prompt glyphs.

namespace tarn::gpu::detail {
// Logs the refusal when dst_bytes cannot hold width x height BGRA pixels.
bool readback_too_small(std::uint32_t dst_bytes, std::uint32_t width, std::uint32_t height);
// Records the copy of a whole one-level 2D texture into the transfer
// buffer, rows tightly packed.
void record_texture_download(SDL_GPUCopyPass* pass, SDL_GPUTexture* texture, std::uint32_t width,
                             std::uint32_t height, SDL_GPUTransferBuffer* transfer);
// gpu_readback_texture_rgba with `who` heading its failure lines.
int readback(SDL_GPUDevice* device, SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t height, void* dst,
             std::uint32_t dst_bytes, const char* who);
// Whether gpu_headless_follow_backbuffer would change the target's size.
bool headless_would_follow(std::uint32_t width, std::uint32_t height);
void headless_shutdown();
}  // namespace tarn::gpu::detail

SDL_GPUTexture* gpu_capture_frame_target(SDL_GPUDevice* device, SDL_GPUTexture* swapchain, std::uint32_t width,
                                         std::uint32_t height);
int gpu_capture_submit_frame(SDL_GPUDevice* device, SDL_GPUCommandBuffer* cmd, int headless,
                             SDL_GPUTexture* final_texture, SDL_GPUTexture* swapchain, std::uint32_t width,
                             std::uint32_t height);
int gpu_capture_frame_record(SDL_GPUDevice* device, SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* final_texture,
                             SDL_GPUTexture* swapchain, std::uint32_t width, std::uint32_t height);
void gpu_capture_frame_complete(SDL_GPUDevice* device, int submitted);
void gpu_capture_shutdown();
// The probe of one windowed present.
void present_luma_frame(SDL_GPUDevice* device, std::uint64_t draws_so_far);

namespace tarn::gpu::detail {
// A byte buffer reused from frame to frame: it only grows, and a failed
// growth keeps what it held.
struct GrowBuffer {
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;
  bool reserve(std::size_t bytes);
  void release();
};

// What the capture keeps between captures, for the tests.
struct CaptureBuffers {
  std::size_t pixel_capacity;
  std::uint32_t readback_bytes;
  SDL_GPUTexture* texture;
  std::uint32_t texture_width, texture_height;
};
CaptureBuffers capture_buffers();
}  // namespace tarn::gpu::detail

void gpu_capture_frame(int headless, std::uint64_t headless_frames, std::uint32_t headless_width,
                       std::uint32_t headless_height);

// What a shadow receiver's uniform blocks get: from shadow_enabled on, the
// fields are the shadow members of PixelState byte for byte.
struct GpuShadowSample {
  std::uint32_t enabled;
  float unproject[16];  // to VertexState's shadow_unproject
  std::uint32_t shadow_enabled;
  float shadow_darkness;
  std::uint32_t shadow_pad[2];
  float shadow_depth_plane[4];
  float shadow_light[4];
  float shadow_step[4];
  float shadow_cascade[4][4];
  float shadow_vp[4][16];
};
inline constexpr std::size_t kGpuShadowPixelBytes = 384;
static_assert(sizeof(GpuShadowSample) - offsetof(GpuShadowSample, shadow_enabled) == kGpuShadowPixelBytes);

void gpu_shadow_frame_begin();
// Offers a draw to the shadow pass as a caster; the texture and sampler are
// what its stage 0 binds, first_index counts from the start of the index
// chunk.
void gpu_shadow_record(const GpuDraw* draw, SDL_GPUBuffer* vertex_buffer, std::uint64_t vertex_serial,
                       SDL_GPUBuffer* index_buffer, std::uint32_t first_index, SDL_GPUTexture* texture,
                       SDL_GPUSampler* sampler, std::uint32_t elements);
// Zeroes the sample; 1 with the frame's sample when the draw receives shadows.
int gpu_shadow_sample(const GpuDraw* draw, GpuShadowSample* out);
void gpu_shadow_frame_submit();
void gpu_shadow_shutdown();
void gpu_shadow_report();

namespace tarn::gpu {
struct GpuDepthBinding {
  SDL_GPUTexture* texture;
  SDL_GPUSampler* sampler;
};
SDL_GPUTextureFormat gpu_sampleable_depth_format(SDL_GPUDevice* device);
int gpu_depth_binding_create(SDL_GPUDevice* device);
void gpu_depth_binding_destroy(SDL_GPUDevice* device);
GpuDepthBinding gpu_depth_binding_get();
}  // namespace tarn::gpu

namespace tarn::gpu {
// Fragment sampler slot 3: the cascade atlas for a receiver, else the
// neutral depth binding.
GpuDepthBinding gpu_shadow_binding(int enabled);
}  // namespace tarn::gpu

namespace tarn::gpu::detail {
void shadow_config(int* enabled, unsigned* resolution);

inline constexpr int kShadowPipelines = 48;

struct ShadowCounters {
  std::uint64_t frames, lit_frames, submitted, casters, programmable_casters, receivers, programmable_receivers,
      failures;
};
// What the shadow module has counted and holds, for the report and tests.
struct ShadowState : ShadowCounters {
  SDL_GPUTexture* atlas;
  unsigned atlas_resolution;
  int pipelines;
  bool command_buffer, pass_open, policy_valid;
};
ShadowState shadow_state();
// This frame's policy; null while it has none.
const tarn::gpu::GpuShadowFramePolicy* shadow_frame_policy();
// Tests: while on, making the atlas fails as if the device refused it.
void shadow_fail_atlas(bool on);
}  // namespace tarn::gpu::detail

// What the open render pass last bound, so unchanged state is not bound again.
struct GpuPassBinds {
  SDL_GPUGraphicsPipeline* pipeline;
  SDL_GPUBuffer* vertex_buffer;
  std::uint64_t vertex_serial;
  SDL_GPUBuffer* index_buffer;
  std::uint32_t index_size;
  SDL_GPUTextureSamplerBinding samplers[4];
  std::uint32_t sampler_count;
  std::uint64_t kept_pipeline, kept_vertex, kept_index, kept_samplers;
};
GpuPassBinds* gpu_pass_binds();
void gpu_pass_binds_reset(GpuPassBinds* binds);
// Each answers 0 when that state is bound already (and counts it kept),
// else records it and answers 1.
int gpu_pass_binds_pipeline_changed(GpuPassBinds* binds, SDL_GPUGraphicsPipeline* pipeline);
int gpu_pass_binds_vertex_changed(GpuPassBinds* binds, SDL_GPUBuffer* buffer, std::uint64_t serial);
int gpu_pass_binds_index_changed(GpuPassBinds* binds, SDL_GPUBuffer* buffer, std::uint32_t index_size);
// A count of 0 or above 4 forgets the record.
int gpu_pass_binds_samplers_changed(GpuPassBinds* binds, const SDL_GPUTextureSamplerBinding* bindings,
                                    std::uint32_t count);

namespace tarn::gpu::detail {
// The shadow pass's own record.
GpuPassBinds* shadow_pass_binds();
// A destroyed texture's pointer may come back for the next texture made, so
// every record forgets the sampler bindings that name it.
void pass_binds_forget_texture(SDL_GPUTexture* texture);
}  // namespace tarn::gpu::detail

// ---------------------------------------------------------------------------
// Draw execution: pipelines, samplers, and the fixed-function uniform blocks.

// The pipeline-relevant state of a draw. Zero-filled, then filled field by
// field and compared as a whole.
struct PipeKey {
  std::uint32_t stride;
  std::int32_t position_offset;
  std::int32_t diffuse_offset, specular_offset, uv_offset, normal_offset;
  std::uint32_t position4;  // four position components
  std::uint32_t diffuse_float, specular_float;
  std::uint32_t primitive;
  std::uint32_t blend;
  std::uint32_t src_blend, dst_blend;
  std::uint32_t depth_test;
  std::uint32_t depth_write;
  std::uint32_t depth_func;
  std::uint32_t cull;
  std::uint32_t pretransformed;
  std::uint32_t reserved;
  std::uint32_t has_program;
  tarn::gpu::GpuVsInputLayout layout;  // zero without a program
};
static_assert(std::has_unique_object_representations_v<PipeKey>, "a PipeKey is compared byte for byte");

inline constexpr int kGpuMaxPipelines = 128;
inline constexpr int kGpuMaxSamplers = 64;

SDL_GPUGraphicsPipeline* gpu_pipeline_for(const PipeKey* key);
SDL_GPUSampler* gpu_sampler_for(int clamp, int point, int min_filter, int mip_filter, float lod_bias,
                                int max_anisotropy);
std::uint64_t gpu_pipelines_built();
int gpu_pipelines_cached();
void gpu_pipeline_shutdown();

namespace tarn::gpu::detail {
// The embedded SPIR-V of a shader and the resources SDL is told it uses.
struct ShaderCode {
  const unsigned char* code;
  const std::size_t* size;
  SDL_GPUShaderStage stage;
  std::uint32_t samplers, uniform_buffers;
};
}  // namespace tarn::gpu::detail

// The embedded shaders: name, stage, samplers and uniform buffers. The
// vs.1.1 interpreter takes its program and constants in slots 1 and 2.
#define TARN_GPU_SHADERS(X)            \
  X(d3d8_fixed_vert, VERTEX, 0, 1)     \
  X(d3d8_fixed_frag, FRAGMENT, 4, 1)   \
  X(d3d8_vs11_vert, VERTEX, 0, 3)      \
  X(shadow_depth_vert, VERTEX, 0, 1)   \
  X(shadow_vs11_vert, VERTEX, 0, 3)    \
  X(shadow_depth_frag, FRAGMENT, 1, 1)

namespace tarn::gpu::spirv {
#define TARN_GPU_SHADER_EMBEDDED(name, stage, samplers, buffers) \
  extern const unsigned char name##_spv[];                        \
  extern const std::size_t name##_spv_size;
TARN_GPU_SHADERS(TARN_GPU_SHADER_EMBEDDED)
#undef TARN_GPU_SHADER_EMBEDDED
}  // namespace tarn::gpu::spirv

namespace tarn::gpu::detail {
#define TARN_GPU_SHADER_CODE(name, stage, samplers, buffers)                                       \
  inline const ShaderCode name##_code{spirv::name##_spv, &spirv::name##_spv_size, SDL_GPU_SHADERSTAGE_##stage, \
                                      samplers, buffers};
TARN_GPU_SHADERS(TARN_GPU_SHADER_CODE)
#undef TARN_GPU_SHADER_CODE

// Null with SDL's error set; the caller says which shader failed.
SDL_GPUShader* create_shader(SDL_GPUDevice* device, const ShaderCode& code);
// What every pipeline of the backend shares: the shaders, one vertex buffer
// at slot 0 with its attributes, the primitive, filled polygons with
// counter-clockwise fronts culled by Direct3D's code, one sample.
SDL_GPUGraphicsPipelineCreateInfo pipeline_info(SDL_GPUShader* vertex, SDL_GPUShader* fragment,
                                                const SDL_GPUVertexBufferDescription* buffer,
                                                const SDL_GPUVertexAttribute* attributes, std::uint32_t count,
                                                std::uint32_t primitive, std::uint32_t cull);
// The draw's key; depth_test_off is the diagnostic switch.
PipeKey pipe_key(const GpuDraw& draw, bool depth_test_off);
int samplers_cached();
// The main pass's vertex shader: the fixed-function one, or the vs.1.1
// interpreter for keys with a program; made on first need and owned by the
// pipeline cache. Null after the creation failure was logged.
SDL_GPUShader* vertex_shader(bool program);
// The vertex attributes a pipeline of the key declares; their count.
std::uint32_t vertex_attributes(const PipeKey& key, SDL_GPUVertexAttribute out[GPU_VS_INPUTS]);
}  // namespace tarn::gpu::detail

namespace tarn::gpu {

// The fixed-function vertex stage's uniform block (std140; vertex uniform
// slot 0). The host's row-major matrices go in unchanged: the shader reads
// them column-major, so M * v is the host's v x M.
struct VertexState {
  float mvp[16];
  float viewport[4];
  std::uint32_t pretransformed, has_diffuse, lighting, nlights;
  float world[16];
  float global_ambient[4], mat_diffuse[4], mat_ambient[4], mat_emissive[4];
  std::uint32_t has_normal, color_vertex, has_specular, normalize_normals;
  std::uint32_t diffuse_source, ambient_source, emissive_source, texgen;
  std::uint32_t programmable, material_source_pad0, material_source_pad1, material_source_pad2;
  float worldview[16];
  std::uint32_t texture_transform, texture_transform_pad0, texture_transform_pad1, texture_transform_pad2;
  float texture_matrix[16];
  std::uint32_t texgen1, texture_transform1, stage1_pad[2];
  float texture_matrix1[16];
  float light[40][4];  // five per light
  float shadow_unproject[16];
  std::uint32_t shadow_enabled;
  std::uint32_t tail_pad[3];  // pushed too: the block padded to 16 bytes
};
inline constexpr std::size_t kVertexStateBytes = 1204;
static_assert(offsetof(VertexState, texgen) == 252 && offsetof(VertexState, worldview) == 272 &&
              offsetof(VertexState, texgen1) == 416 && offsetof(VertexState, light) == 496 &&
              offsetof(VertexState, shadow_unproject) == 1136 &&
              offsetof(VertexState, shadow_enabled) + 4 == kVertexStateBytes && sizeof(VertexState) == 1216);

// The pixel stage's uniform block (std140; fragment uniform slot 0).
struct PixelState {
  std::uint32_t texture_op, alpha_test;
  float alpha_ref;
  std::uint32_t is_cube;
  std::uint32_t color_arg1, color_arg2, alpha_op, alpha_arg1, alpha_arg2;
  std::uint32_t pad[3];
  float tfactor[4];
  std::uint32_t stage1_enabled, stage1_color_op, stage1_color_arg1, stage1_color_arg2;
  std::uint32_t stage1_alpha_op, stage1_alpha_arg1, stage1_alpha_arg2, stage1_pad;
  std::uint8_t shadow[kGpuShadowPixelBytes];  // the sample's shadow fields
};
static_assert(offsetof(PixelState, tfactor) == 48 && offsetof(PixelState, stage1_enabled) == 64 &&
              offsetof(PixelState, shadow) == 96 && sizeof(PixelState) == 480);

// The interpreter's two further vertex blocks (slots 1 and 2): the first
// three fields of GpuVsProgram, and the 256 constants. SDL binds each
// uniform slot with a 4 KiB range, so neither may grow.
inline constexpr std::size_t kVs11ProgramBytes = 2128;
inline constexpr std::size_t kVs11ConstantsBytes = GPU_VS_CONSTANTS * 4 * sizeof(float);
static_assert(offsetof(GpuVsProgram, input_types) == 2048 && offsetof(GpuVsProgram, info) == 2112 &&
              offsetof(GpuVsProgram, layout) == kVs11ProgramBytes);
static_assert(kVs11ProgramBytes <= 4096 && kVs11ConstantsBytes == 4096);

// Sixteen attributes, v_n at location n from vertex buffer slot 0, in the
// format of its fetch type.
void gpu_vs_program_attributes(const GpuVsInputLayout* layout, SDL_GPUVertexAttribute out[GPU_VS_INPUTS]);
// The program to vertex uniform slot 1 and its constants to slot 2.
void gpu_vs_program_push(SDL_GPUCommandBuffer* cmd, const GpuVsProgram* program, const float (*constants)[4]);

// Fill the process's one copy of each block from the draw and its shadow
// sample, then push it (with the draw's program, when it has one).
const VertexState& gpu_vertex_uniforms_fill(const GpuDraw* draw, const GpuShadowSample* sample);
void gpu_vertex_uniforms_push(SDL_GPUCommandBuffer* cmd, const GpuDraw* draw, const GpuShadowSample* sample);
const PixelState& gpu_pixel_uniforms_fill(const GpuDraw* draw, const GpuShadowSample* sample);
void gpu_pixel_uniforms_push(SDL_GPUCommandBuffer* cmd, const GpuDraw* draw, const GpuShadowSample* sample);

// The draw trace: 0 when the draw is to be skipped.
int gpu_draw_trace_consider(const GpuDraw* draw, std::uint64_t frame);
std::uint64_t gpu_draw_trace_draws_so_far();
// Dumps the first frame after one of at least `threshold` draws (0: 100).
void gpu_draw_trace_arm_busy_frame(std::uint64_t threshold);
void gpu_draw_trace_disarm_frame_dump();
void gpu_draw_trace_report();

}  // namespace tarn::gpu

namespace tarn::gpu {
inline constexpr int kFrameHistogramBuckets = 13;
void gpu_frame_timing_note(std::uint64_t end_ns, std::uint64_t frame);
void gpu_frame_timing_note_swapchain_wait(std::uint64_t ns);
void gpu_frame_timing_swapchain_wait(std::uint64_t* total_ns, std::uint64_t* count, std::uint64_t* prompt,
                                     std::uint64_t* longest_ns);
void gpu_frame_timing_perf(std::uint64_t* sum, std::uint64_t* min, std::uint64_t* max, std::uint64_t* intervals,
                           const GpuCounter** histogram);
void gpu_frame_timing_percentiles(std::uint64_t* p50, std::uint64_t* p95, std::uint64_t* p99, std::uint64_t* count);
// The same over the intervals since the last call, which empties that window.
void gpu_frame_timing_window_percentiles(std::uint64_t* p50, std::uint64_t* p95, std::uint64_t* p99,
                                         std::uint64_t* count);
// Makes frames over 160 ms log the slow-frame line.
void gpu_frame_timing_report_install();
const char* gpu_frame_timing_bucket_label(int bucket);

int gpu_host_timer_armed();
std::uint64_t gpu_host_timer_ns();
void gpu_host_timer_draw(std::uint64_t start);
void gpu_host_timer_upload(std::uint64_t start, std::uint64_t mid);
struct GpuHostTimes {
  std::uint64_t draw_ns, upload_ns, upload_alloc_ns, upload_record_ns;
};
GpuHostTimes gpu_host_timer_totals();
GpuHostTimes gpu_host_timer_frame();
void gpu_host_timer_frame_reset();

// Starts the prompt queue's frame and makes the glyph resources when they
// are missing; a failure is tried again at the next frame begin.
void gpu_prompt_glyphs_frame_begin();
void gpu_prompt_glyphs_shutdown();
}  // namespace tarn::gpu

namespace tarn::gpu::detail {
struct PromptGlyphCounters {
  std::uint64_t calls, drawn, refused, ready_frames, sheet_uploads;
};
PromptGlyphCounters prompt_glyph_counters();
// Tests: fresh counters, and every refusal logged again.
void prompt_glyph_counters_reset();
// The handle of the atlas (0), the label sheet (1) or the vertex buffer (2).
std::uint32_t prompt_glyph_resource(int which);
// The draw a batch issues for quads [first_quad, first_quad + quads) of the
// vertex buffer, sampling texture.
GpuDraw prompt_glyph_draw(std::uint32_t texture, std::uint32_t first_quad, std::uint32_t quads,
                          const float transform[16]);
}  // namespace tarn::gpu::detail
