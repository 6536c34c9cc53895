// The pipeline and sampler caches: small fixed arrays searched linearly, so
// the draw path never allocates once the states a game uses exist; and the
// shaders every pipeline is built from.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "gpu_internal.hpp"
#include "tarn/log.h"

namespace {

using tarn::gpu::detail::d3d8_fixed_frag_code;
using tarn::gpu::detail::d3d8_fixed_vert_code;
using tarn::gpu::detail::d3d8_vs11_vert_code;
using tarn::gpu::detail::ShaderCode;

// Turns draw state into SDL pipelines and samplers, made on first request and kept until
// gpu_pipeline_shutdown. gpu_pipeline_for and gpu_sampler_for scan their arrays and, on a miss,
// create an object and append it; a full array or a failed creation gives null and records
// nothing. There is no eviction, so the array sizes limit how many distinct states one run can
// use. Shaders are also made on first need and shared by the pipelines, and the functions in
// tarn::gpu::detail offer the same building steps to other callers.
struct Pipeline {
  PipeKey key;
  SDL_GPUGraphicsPipeline* pipeline;
};
Pipeline g_pipes[kGpuMaxPipelines];
int g_npipes = 0;
// Unlike g_npipes this is not set back by shutdown, so it counts builds over the whole process.
std::uint64_t g_pipes_built = 0;

SDL_GPUShader* g_vs = nullptr;
SDL_GPUShader* g_fs = nullptr;
SDL_GPUShader* g_vs11 = nullptr;

struct Sampler {
  // Codes as make_sampler reads them: clamp 1 clamps to the edge, else repeat; point 1 magnifies
  // with nearest, else linear; min_filter 1 is nearest, 3 is linear with anisotropy, else linear;
  // mip_filter 0 stays on the top level, 2 blends levels, else the nearest level.
  int clamp, point, min_filter, mip_filter, max_anisotropy;
  float lod_bias;
  SDL_GPUSampler* sampler;
};
Sampler g_samplers[kGpuMaxSamplers];
int g_nsamplers = 0;

// Direct3D's numbering of comparisons is SDL's; blend factors are not.
constexpr SDL_GPUBlendFactor kBlendFactors[] = {
    SDL_GPU_BLENDFACTOR_INVALID,
    SDL_GPU_BLENDFACTOR_ZERO,
    SDL_GPU_BLENDFACTOR_ONE,
    SDL_GPU_BLENDFACTOR_SRC_ALPHA,
    SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA,
    SDL_GPU_BLENDFACTOR_SRC_COLOR,
    SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_COLOR,
    SDL_GPU_BLENDFACTOR_DST_ALPHA,
    SDL_GPU_BLENDFACTOR_ONE_MINUS_DST_ALPHA,
    SDL_GPU_BLENDFACTOR_DST_COLOR,
    SDL_GPU_BLENDFACTOR_ONE_MINUS_DST_COLOR,
};
// The table is indexed directly by blend code, with slot 0 as a filler because the codes start
// above it. A code added at the end without a table entry stops the build here.
static_assert(std::size(kBlendFactors) == GPU_BLEND_INV_DST_COLOR + 1);
// compare_op casts codes straight to SDL's enum; this pins both ends of that range.
static_assert(static_cast<int>(SDL_GPU_COMPAREOP_NEVER) == GPU_COMPARE_NEVER &&
              static_cast<int>(SDL_GPU_COMPAREOP_ALWAYS) == GPU_COMPARE_ALWAYS);

// Anisotropy SDL may be given; Vulkan devices offer at least this much.
constexpr float kMaxAnisotropy = 16.0f;

// Creates the shader once and reuses it. After a failure *out stays null, so the next call tries
// again.
bool make_shader(SDL_GPUDevice* device, const ShaderCode& code, SDL_GPUShader** out) {
  if (*out) return true;
  *out = tarn::gpu::detail::create_shader(device, code);
  if (!*out) tarn_log_error("gpu: SDL_CreateGPUShader failed: %s", SDL_GetError());
  return *out != nullptr;
}

// An element the vertex lacks is fetched at the position's offset and never
// read by the shader.
std::uint32_t element_offset(const PipeKey& key, std::int32_t offset) {
  return static_cast<std::uint32_t>(offset >= 0 ? offset : key.position_offset);
}

// The array index is the shader location: 0 position, 1 diffuse, 2 uv, 3 normal, 4 specular. With
// position at 0, diffuse at 12, uv at 16 and the other two at -1, the offsets come out as 0, 12,
// 16, 0, 0.
void fixed_attributes(const PipeKey& key, SDL_GPUVertexAttribute out[5]) {
  SDL_GPUVertexElementFormat colour = SDL_GPU_VERTEXELEMENTFORMAT_UBYTE4_NORM;
  struct {
    std::int32_t offset;
    SDL_GPUVertexElementFormat format;
  } elements[5] = {
      {key.position_offset, key.position4 ? SDL_GPU_VERTEXELEMENTFORMAT_FLOAT4 : SDL_GPU_VERTEXELEMENTFORMAT_FLOAT3},
      {key.diffuse_offset, key.diffuse_float ? SDL_GPU_VERTEXELEMENTFORMAT_FLOAT4 : colour},
      {key.uv_offset, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT2},
      {key.normal_offset, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT3},
      {key.specular_offset, key.specular_float ? SDL_GPU_VERTEXELEMENTFORMAT_FLOAT4 : colour},
  };
  for (std::uint32_t i = 0; i < 5; ++i) {
    out[i] = {i, 0, elements[i].format, element_offset(key, elements[i].offset)};
  }
}

SDL_GPUPrimitiveType primitive_type(std::uint32_t primitive) {
  if (primitive == GPU_TRIANGLE_STRIP) return SDL_GPU_PRIMITIVETYPE_TRIANGLESTRIP;
  if (primitive == GPU_LINE_LIST) return SDL_GPU_PRIMITIVETYPE_LINELIST;
  // Any other code, known or not, is drawn as a triangle list.
  return SDL_GPU_PRIMITIVETYPE_TRIANGLELIST;
}

// Factors and comparisons that are not used still go to SDL as valid values.
SDL_GPUBlendFactor blend_factor(std::uint32_t blend, SDL_GPUBlendFactor unused) {
  // The support test must come first, as it guards the table index.
  return gpu_blend_supported(blend) ? kBlendFactors[blend] : unused;
}

SDL_GPUCompareOp compare_op(std::uint32_t func) {
  return func >= GPU_COMPARE_NEVER && func <= GPU_COMPARE_ALWAYS ? static_cast<SDL_GPUCompareOp>(func)
                                                                 : SDL_GPU_COMPAREOP_ALWAYS;
}

// Returns null after a failure that has already been logged. The fixed vertex shader is required
// even for a key with a program, although such a pipeline uses g_vs11.
SDL_GPUGraphicsPipeline* build(SDL_GPUDevice* device, const PipeKey& key) {
  if (!make_shader(device, d3d8_fixed_vert_code, &g_vs) || !make_shader(device, d3d8_fixed_frag_code, &g_fs)) {
    return nullptr;
  }
  if (key.has_program && !make_shader(device, d3d8_vs11_vert_code, &g_vs11)) return nullptr;

  // The create info stores pointers to buffer, attributes and colour, so these locals must live
  // until SDL_CreateGPUGraphicsPipeline returns.
  SDL_GPUVertexBufferDescription buffer{0, key.stride, SDL_GPU_VERTEXINPUTRATE_VERTEX, 0};
  SDL_GPUVertexAttribute attributes[tarn::gpu::GPU_VS_INPUTS];
  std::uint32_t nattributes = tarn::gpu::detail::vertex_attributes(key, attributes);

  SDL_GPUColorTargetDescription colour{};
  colour.format = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
  SDL_GPUColorTargetBlendState& b = colour.blend_state;
  b.enable_blend = key.blend != 0;
  // Alpha blends with the same factors as colour. The fallbacks, one for source and zero for
  // destination, amount to plain replacement.
  b.src_color_blendfactor = b.src_alpha_blendfactor = blend_factor(key.src_blend, SDL_GPU_BLENDFACTOR_ONE);
  b.dst_color_blendfactor = b.dst_alpha_blendfactor = blend_factor(key.dst_blend, SDL_GPU_BLENDFACTOR_ZERO);
  b.color_blend_op = b.alpha_blend_op = SDL_GPU_BLENDOP_ADD;

  SDL_GPUGraphicsPipelineCreateInfo info = tarn::gpu::detail::pipeline_info(
      key.has_program ? g_vs11 : g_vs, g_fs, &buffer, attributes, nattributes, key.primitive, key.cull);
  info.target_info.color_target_descriptions = &colour;
  info.target_info.num_color_targets = 1;
  SDL_GPUTextureFormat depth = gpu_depth_format();
  // Without a depth format the pipeline declares no depth target, and the depth fields of the key
  // have no effect.
  if (depth != SDL_GPU_TEXTUREFORMAT_INVALID) {
    info.target_info.has_depth_stencil_target = true;
    info.target_info.depth_stencil_format = depth;
    info.depth_stencil_state.enable_depth_test = key.depth_test != 0;
    info.depth_stencil_state.enable_depth_write = key.depth_write != 0;
    info.depth_stencil_state.compare_op = compare_op(key.depth_func);
  }
  SDL_GPUGraphicsPipeline* pipeline = SDL_CreateGPUGraphicsPipeline(device, &info);
  if (!pipeline) tarn_log_error("gpu: SDL_CreateGPUGraphicsPipeline failed: %s", SDL_GetError());
  return pipeline;
}

SDL_GPUSampler* make_sampler(SDL_GPUDevice* device, const Sampler& s) {
  SDL_GPUSamplerCreateInfo info{};
  info.min_filter = s.min_filter == 1 ? SDL_GPU_FILTER_NEAREST : SDL_GPU_FILTER_LINEAR;
  info.mag_filter = s.point == 1 ? SDL_GPU_FILTER_NEAREST : SDL_GPU_FILTER_LINEAR;
  info.mipmap_mode = s.mip_filter == 2 ? SDL_GPU_SAMPLERMIPMAPMODE_LINEAR : SDL_GPU_SAMPLERMIPMAPMODE_NEAREST;
  SDL_GPUSamplerAddressMode address =
      s.clamp == 1 ? SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE : SDL_GPU_SAMPLERADDRESSMODE_REPEAT;
  info.address_mode_u = info.address_mode_v = info.address_mode_w = address;
  info.mip_lod_bias = s.lod_bias;
  // Filter code 3 is not 1, so minification above is already linear when anisotropy is on.
  info.enable_anisotropy = s.min_filter == 3;
  // A request for 32 reaches SDL as 16.
  info.max_anisotropy = std::fmin(static_cast<float>(s.max_anisotropy), kMaxAnisotropy);
  info.min_lod = 0;
  // SDL has no mipmap mode for "none", so mip filter 0 is expressed by capping the level at 0.
  // With mipmaps, 1000 lies far beyond the levels a texture can have.
  info.max_lod = s.mip_filter != 0 ? 1000.0f : 0.0f;
  SDL_GPUSampler* sampler = SDL_CreateGPUSampler(device, &info);
  if (!sampler) tarn_log_error("gpu: SDL_CreateGPUSampler failed: %s", SDL_GetError());
  return sampler;
}

void release_shader(SDL_GPUDevice* device, SDL_GPUShader** shader) {
  if (*shader && device) SDL_ReleaseGPUShader(device, *shader);
  *shader = nullptr;
}

}  // namespace

// The cache owns the returned pipeline, so callers must not release it. Null means the cache is
// full, there is no device, or the build failed.
SDL_GPUGraphicsPipeline* gpu_pipeline_for(const PipeKey* key) {
  for (int i = 0; i < g_npipes; ++i) {
    // Compares raw bytes, padding included. Keys must be zeroed before they are filled, or equal
    // states would miss and use up slots.
    if (std::memcmp(&g_pipes[i].key, key, sizeof *key) == 0) return g_pipes[i].pipeline;
  }
  // Tested before building, so a pipeline that could not be stored is not created.
  if (g_npipes == kGpuMaxPipelines) {
    tarn_log_error("gpu: more than %d distinct pipeline states.", kGpuMaxPipelines);
    return nullptr;
  }
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  SDL_GPUGraphicsPipeline* pipeline = device ? build(device, *key) : nullptr;
  if (!pipeline) return nullptr;
  g_pipes[g_npipes++] = {*key, pipeline};
  ++g_pipes_built;
  return pipeline;
}

// Like gpu_pipeline_for, but compares field by field, so padding does not matter here. The
// returned sampler belongs to the cache.
SDL_GPUSampler* gpu_sampler_for(int clamp, int point, int min_filter, int mip_filter, float lod_bias,
                                int max_anisotropy) {
  // Levels below 2 mean no anisotropy; folding them to 1 lets requests for 0 and 1 share an entry.
  if (max_anisotropy < 2) max_anisotropy = 1;
  // A NaN bias would match no cached sampler and reach SDL as it is.
  if (std::isnan(lod_bias)) lod_bias = 0.0f;
  for (int i = 0; i < g_nsamplers; ++i) {
    const Sampler& s = g_samplers[i];
    if (s.clamp == clamp && s.point == point && s.min_filter == min_filter && s.mip_filter == mip_filter &&
        s.max_anisotropy == max_anisotropy && s.lod_bias == lod_bias) {
      return s.sampler;
    }
  }
  if (g_nsamplers == kGpuMaxSamplers) {
    tarn_log_error("gpu: more than %d distinct sampler states.", kGpuMaxSamplers);
    return nullptr;
  }
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  Sampler s{clamp, point, min_filter, mip_filter, max_anisotropy, lod_bias, nullptr};
  s.sampler = device ? make_sampler(device, s) : nullptr;
  // A failure takes no slot, so the same state is tried again on the next request.
  if (!s.sampler) return nullptr;
  g_samplers[g_nsamplers++] = s;
  return s.sampler;
}

std::uint64_t gpu_pipelines_built() { return g_pipes_built; }

int gpu_pipelines_cached() { return g_npipes; }

// Should run while the device still exists: without one the handles are dropped, not released. Old
// entries stay in the arrays, but the zeroed counts keep the searches from reaching them. Later
// requests build everything again.
void gpu_pipeline_shutdown() {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  for (int i = 0; i < g_npipes; ++i) {
    if (device) SDL_ReleaseGPUGraphicsPipeline(device, g_pipes[i].pipeline);
  }
  g_npipes = 0;
  for (int i = 0; i < g_nsamplers; ++i) {
    if (device) SDL_ReleaseGPUSampler(device, g_samplers[i].sampler);
  }
  g_nsamplers = 0;
  release_shader(device, &g_vs);
  release_shader(device, &g_fs);
  release_shader(device, &g_vs11);
}

namespace tarn::gpu::detail {

// SDL expects the sampler and uniform buffer counts to match what the SPIR-V declares, so a shader
// change that alters its bindings must update its ShaderCode too.
SDL_GPUShader* create_shader(SDL_GPUDevice* device, const ShaderCode& code) {
  SDL_GPUShaderCreateInfo info{};
  info.code = code.code;
  info.code_size = *code.size;
  info.entrypoint = "main";
  info.format = SDL_GPU_SHADERFORMAT_SPIRV;
  info.stage = code.stage;
  info.num_samplers = code.samplers;
  info.num_uniform_buffers = code.uniform_buffers;
  return SDL_CreateGPUShader(device, &info);
}

// Fills in the parts that do not depend on render targets; the caller adds target_info and depth
// state, which start zeroed. The result borrows buffer and attributes, so both must outlive its
// use.
SDL_GPUGraphicsPipelineCreateInfo pipeline_info(SDL_GPUShader* vertex, SDL_GPUShader* fragment,
                                                const SDL_GPUVertexBufferDescription* buffer,
                                                const SDL_GPUVertexAttribute* attributes, std::uint32_t count,
                                                std::uint32_t primitive, std::uint32_t cull) {
  SDL_GPUGraphicsPipelineCreateInfo info{};
  info.vertex_shader = vertex;
  info.fragment_shader = fragment;
  info.vertex_input_state.vertex_buffer_descriptions = buffer;
  info.vertex_input_state.num_vertex_buffers = 1;
  info.vertex_input_state.vertex_attributes = attributes;
  info.vertex_input_state.num_vertex_attributes = count;
  info.primitive_type = primitive_type(primitive);
  SDL_GPURasterizerState& r = info.rasterizer_state;
  r.fill_mode = SDL_GPU_FILLMODE_FILL;
  // Counter-clockwise is set as the front face below, so culling clockwise triangles means culling
  // the back. The two settings must change together.
  r.cull_mode = cull == GPU_CULL_CLOCKWISE           ? SDL_GPU_CULLMODE_BACK
                : cull == GPU_CULL_COUNTER_CLOCKWISE ? SDL_GPU_CULLMODE_FRONT
                                                     : SDL_GPU_CULLMODE_NONE;
  r.front_face = SDL_GPU_FRONTFACE_COUNTER_CLOCKWISE;
  info.multisample_state.sample_count = SDL_GPU_SAMPLECOUNT_1;
  return info;
}

int samplers_cached() { return g_nsamplers; }

// Lends out the shader that the cached pipelines use, creating it if needed. gpu_pipeline_shutdown
// releases it, so callers must not.
SDL_GPUShader* vertex_shader(bool program) {
  SDL_GPUDevice* d = device();
  if (!d) return nullptr;
  if (program) return make_shader(d, d3d8_vs11_vert_code, &g_vs11) ? g_vs11 : nullptr;
  return make_shader(d, d3d8_fixed_vert_code, &g_vs) ? g_vs : nullptr;
}

// A program's inputs come from its layout; otherwise the five elements of
// the fixed-function vertex.
std::uint32_t vertex_attributes(const PipeKey& key, SDL_GPUVertexAttribute out[GPU_VS_INPUTS]) {
  // Callers need room for GPU_VS_INPUTS elements and must use the returned count, as the fixed
  // path writes just the first five.
  if (key.has_program) {
    gpu_vs_program_attributes(&key.layout, out);
    return GPU_VS_INPUTS;
  }
  fixed_attributes(key, out);
  return 5;
}

}  // namespace tarn::gpu::detail
