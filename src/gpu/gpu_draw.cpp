// One draw record into the open frame's pass: every handle and code checked,
// the pipeline and samplers from their caches, the draw offered to the
// shadow pass, and only what changed since the pass's last draw bound again.
// A draw that cannot be drawn faithfully is refused with one line and one
// count, and leaves the pass and the caches as they were.
#include <atomic>

#include "gpu_internal.hpp"
#include "tarn/log.h"

using tarn::gpu::detail::ResourceKind;

namespace {

// One writer (the drawing thread); the heartbeat reads them.
GpuCounter g_draws{0}, g_refused{0};
std::uint64_t g_refused_index_range = 0;
std::uint64_t g_depth_ignored = 0;
std::uint32_t g_index_range_messages = 0;
std::int64_t g_vs_frame = -1;  // frame count at the last programmable draw
bool g_diagnostic_disable_depth = false;
bool g_depth_ignored_logged = false;

SDL_GPUTexture* g_white = nullptr;
SDL_GPUTexture* g_white_cube = nullptr;

constexpr std::uint32_t kIndexRangeMessages = 4;

void bump(GpuCounter& c) { c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

int refused() {
  bump(g_refused);
  return 0;
}

int refuse(const char* reason) {
  tarn_log_error("gpu: draw REFUSED -- %s", reason);
  return refused();
}

// Vertices (or indices) of a draw; 0 for a primitive this backend lacks.
std::uint64_t element_count(std::uint32_t primitive, std::uint32_t primitives) {
  std::uint64_t n = primitives;
  if (n == 0) return 0;
  switch (primitive) {
    case GPU_TRIANGLE_LIST:
      return 3 * n;
    case GPU_TRIANGLE_STRIP:
      return n + 2;
    case GPU_LINE_LIST:
      return 2 * n;
    default:
      return 0;
  }
}

// The opaque white texture an empty slot samples.
SDL_GPUTexture* placeholder(bool cube) {
  SDL_GPUTexture*& texture = cube ? g_white_cube : g_white;
  if (texture) return texture;
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  std::uint32_t faces = cube ? 6 : 1;
  SDL_GPUTexture* made = tarn::gpu::detail::create_texture(
      device, cube ? SDL_GPU_TEXTURETYPE_CUBE : SDL_GPU_TEXTURETYPE_2D, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM,
      SDL_GPU_TEXTUREUSAGE_SAMPLER, 1, 1, faces, 1);
  if (!made) return nullptr;
  const std::uint8_t white[4] = {255, 255, 255, 255};
  for (std::uint32_t face = 0; face < faces; ++face) {
    if (!tarn::gpu::detail::record_texture_upload(device, made, face, 0, 1, 1, white, sizeof white)) {
      SDL_ReleaseGPUTexture(device, made);
      return nullptr;
    }
  }
  texture = made;
  return texture;
}

void release_placeholders(SDL_GPUDevice* device) {
  for (SDL_GPUTexture** t : {&g_white, &g_white_cube}) {
    if (*t && device) SDL_ReleaseGPUTexture(device, *t);
    *t = nullptr;
  }
}

SDL_GPUSampler* sampler_for(const GpuDrawSampler& s) {
  return gpu_sampler_for(static_cast<int>(s.clamp), static_cast<int>(s.point), static_cast<int>(s.min_filter),
                         static_cast<int>(s.mip_filter), s.lod_bias, static_cast<int>(s.max_anisotropy));
}

int refuse_index_range(const GpuDraw& d, std::uint64_t count, std::uint32_t index_size, std::uint64_t needed,
                       std::uint32_t buffer_bytes) {
  if (g_index_range_messages++ < kIndexRangeMessages) {
    bool last = g_index_range_messages == kIndexRangeMessages;
    tarn_log_error(
        "gpu: draw REFUSED -- the index range runs off the end of the bound index buffer.\n  %u index/indices of %u "
        "byte(s) from index %u needs %llu byte(s); the buffer is %u.\n  gpu handle %u.\n  primitive %d, %u "
        "primitive(s), base vertex %d. Either the engine bound the wrong buffer or this layer sized it wrong.%s",
        static_cast<unsigned>(count), index_size, d.first_index, static_cast<unsigned long long>(needed), buffer_bytes,
        d.index_buffer, static_cast<int>(d.primitive), d.primitive_count, d.base_vertex,
        last ? " (further ones are counted only)" : "");
  }
  ++g_refused_index_range;
  return refused();
}

}  // namespace

namespace tarn::gpu::detail {

PipeKey pipe_key(const GpuDraw& d, bool depth_test_off) {
  PipeKey key{};
  key.stride = d.stride;
  key.position_offset = d.position_offset;
  key.diffuse_offset = d.diffuse_offset;
  key.specular_offset = d.specular_offset;
  key.uv_offset = d.uv_offset;
  key.normal_offset = d.normal_offset;
  key.position4 = d.pretransformed || d.programmable;
  key.diffuse_float = d.programmable;
  key.specular_float = d.programmable;
  key.primitive = d.primitive;
  key.blend = d.blend;
  key.src_blend = d.src_blend;
  key.dst_blend = d.dst_blend;
  key.depth_test = depth_test_off ? 0 : d.depth_test;
  key.depth_write = d.depth_write;
  key.depth_func = d.depth_func;
  key.cull = d.cull;
  key.pretransformed = d.pretransformed;
  key.has_program = d.vs_program != nullptr;
  if (d.vs_program) key.layout = d.vs_program->layout;
  return key;
}

}  // namespace tarn::gpu::detail

int gpu_draw(const GpuDraw* draw) {
  std::uint64_t started = tarn::gpu::gpu_host_timer_ns();
  SDL_GPUCommandBuffer* cmd = tarn::gpu::detail::frame_command();
  if (!cmd) return refuse("no frame is open");
  if (!draw) return refuse("no draw record was given");
  const GpuDraw& d = *draw;

  GpuResource* vertices = tarn::gpu::detail::resource_lookup(d.vertex_buffer, "draw", ResourceKind::buffer);
  if (!vertices) return refused();
  // An index chunk cannot be bound as vertices, nor the other way round.
  if (vertices->kind == GPU_BUFFER_INDEX) return refuse("the vertex buffer handle names an index buffer");
  if (d.stride == 0) return refuse("a vertex stride of zero");
  if (d.position_offset < 0) return refuse("no position in the vertex format");
  if (d.vs_program && !d.vs_constants) return refuse("a vertex program without its constants");
  std::uint64_t count = element_count(d.primitive, d.primitive_count);
  if (count == 0) return refuse("a primitive type this backend does not have");

  GpuResource* indices = nullptr;
  std::uint32_t index_size = 0;
  std::uint64_t first_index = 0;  // counted from the start of the index chunk
  if (d.index_buffer) {
    indices = tarn::gpu::detail::resource_lookup(d.index_buffer, "draw", ResourceKind::buffer);
    if (!indices) return refused();
    if (indices->kind != GPU_BUFFER_INDEX) return refuse("the index buffer handle names a vertex buffer");
    index_size = d.index32 ? 4 : 2;
    first_index = indices->index_storage.offset / index_size + std::uint64_t{d.first_index};
  } else if (std::uint64_t{d.first_vertex} + count > vertices->bytes / d.stride) {
    // SDL does not turn on robust buffer access.
    return refuse("the vertex range runs off the end of the vertex buffer");
  }

  SDL_GPUTexture* stage0 = nullptr;
  bool cube = false;
  if (d.texture_op && d.texture0) {
    GpuResource* t = tarn::gpu::detail::resource_lookup(d.texture0, "draw", ResourceKind::texture);
    if (!t) return refused();
    if (t->faces == 6) {
      if (d.texgen == GPU_TEXGEN_NONE) {
        if (!t->cube_warned) {
          t->cube_warned = 1;
          tarn_log_error(
              "gpu: a CUBE texture (handle %u, %ux%u) was bound with NO texture-coordinate generator, so there is no "
              "direction to sample it with and the draw is refused. (Cube sampling itself is implemented -- see "
              "GpuTexGen; this is a draw that did not ask for it.)",
              d.texture0, t->width, t->height);
        }
        return refused();
      }
      cube = true;
    }
    stage0 = t->texture;
  }
  SDL_GPUTexture* stage1 = nullptr;
  if (d.stage1_color_op && d.texture1) {
    GpuResource* t = tarn::gpu::detail::resource_lookup(d.texture1, "draw stage 1", ResourceKind::texture);
    if (!t) return refused();
    if (t->faces == 6) return refuse("texture stage 1 binds a cube; only 2D is evidenced");
    stage1 = t->texture;
  }

  // Slot 0 the stage-0 2D texture, slot 1 its cube, slot 2 stage 1.
  SDL_GPUTexture* slot[3] = {cube ? nullptr : stage0, cube ? stage0 : nullptr, stage1};
  for (int i : {0, 2}) {
    if (!slot[i] && !(slot[i] = placeholder(false))) return refuse("no placeholder texture could be made");
  }
  if (!slot[1] && !(slot[1] = placeholder(true))) return refuse("no placeholder cube texture could be made");

  if (d.programmable) g_vs_frame = static_cast<std::int64_t>(gpu_frames_presented());

  PipeKey key = tarn::gpu::detail::pipe_key(d, g_diagnostic_disable_depth);
  if (d.blend && (!gpu_blend_supported(d.src_blend) || !gpu_blend_supported(d.dst_blend))) {
    return refuse("a blend factor this backend does not have");
  }
  if (key.depth_test && (d.depth_func < GPU_COMPARE_NEVER || d.depth_func > GPU_COMPARE_ALWAYS)) {
    return refuse("a depth comparison this backend does not have");
  }
  if (key.depth_test && gpu_depth_format() == SDL_GPU_TEXTUREFORMAT_INVALID) {
    ++g_depth_ignored;
    if (!g_depth_ignored_logged) {
      g_depth_ignored_logged = true;
      tarn_log_error(
          "gpu: the depth test is requested and this device has no depth format, so it is IGNORED. Everything draws "
          "in submission order. Reported once.");
    }
  }

  // A draw the trace skips counts as drawn and is not timed.
  if (!tarn::gpu::gpu_draw_trace_consider(&d, gpu_frames_presented())) return 1;

  SDL_GPUGraphicsPipeline* pipeline = gpu_pipeline_for(&key);
  SDL_GPUSampler* sampler0 = pipeline ? sampler_for(d.sampler0) : nullptr;
  SDL_GPUSampler* sampler1 = sampler0 ? sampler_for(d.sampler1) : nullptr;
  if (!sampler1) return refused();

  std::uint64_t index_bytes = indices ? (std::uint64_t{d.first_index} + count) * index_size : 0;
  bool indices_fit = indices && index_bytes <= indices->bytes;
  if (indices) gpu_index_storage_note_draw(&indices->index_storage);
  if (!indices || indices_fit) {
    gpu_shadow_record(&d, vertices->buffer, vertices->serial, indices ? indices->index_storage.buffer : nullptr,
                      static_cast<std::uint32_t>(first_index), slot[0], sampler0, static_cast<std::uint32_t>(count));
  }
  GpuShadowSample sample;
  int receives = gpu_shadow_sample(&d, &sample);

  gpu_pass_begin();
  SDL_GPURenderPass* pass = tarn::gpu::detail::frame_pass();
  if (!pass) return refuse("the render pass could not be opened");
  // Every pipeline declares the device's depth format.
  if (gpu_depth_format() != SDL_GPU_TEXTUREFORMAT_INVALID && !tarn::gpu::detail::frame_pass_has_depth()) {
    return refuse("the render pass has no depth target");
  }

  GpuPassBinds* binds = gpu_pass_binds();
  if (gpu_pass_binds_pipeline_changed(binds, pipeline)) SDL_BindGPUGraphicsPipeline(pass, pipeline);
  // A new upload changes the serial, which picks up SDL's cycled buffer.
  if (gpu_pass_binds_vertex_changed(binds, vertices->buffer, vertices->serial)) {
    SDL_GPUBufferBinding binding{vertices->buffer, 0};
    SDL_BindGPUVertexBuffers(pass, 0, &binding, 1);
  }
  tarn::gpu::gpu_vertex_uniforms_push(cmd, &d, &sample);
  tarn::gpu::gpu_pixel_uniforms_push(cmd, &d, &sample);
  tarn::gpu::GpuDepthBinding shadow = tarn::gpu::gpu_shadow_binding(receives);
  SDL_GPUTextureSamplerBinding samplers[4] = {
      {slot[0], sampler0}, {slot[1], sampler0}, {slot[2], sampler1}, {shadow.texture, shadow.sampler}};
  if (gpu_pass_binds_samplers_changed(binds, samplers, 4)) SDL_BindGPUFragmentSamplers(pass, 0, samplers, 4);

  auto elements = static_cast<std::uint32_t>(count);
  if (indices) {
    if (!indices_fit) return refuse_index_range(d, count, index_size, index_bytes, indices->bytes);
    SDL_GPUBuffer* chunk = indices->index_storage.buffer;
    if (gpu_pass_binds_index_changed(binds, chunk, index_size)) {
      SDL_GPUBufferBinding binding{chunk, 0};
      SDL_BindGPUIndexBuffer(pass, &binding,
                             index_size == 4 ? SDL_GPU_INDEXELEMENTSIZE_32BIT : SDL_GPU_INDEXELEMENTSIZE_16BIT);
    }
    SDL_DrawGPUIndexedPrimitives(pass, elements, 1, static_cast<std::uint32_t>(first_index), d.base_vertex, 0);
  } else {
    SDL_DrawGPUPrimitives(pass, elements, 1, d.first_vertex, 0);
  }
  bump(g_draws);
  tarn::gpu::gpu_host_timer_draw(started);
  return 1;
}

void gpu_draw_counts(std::uint64_t* drawn, std::uint64_t* refused_draws) {
  if (drawn) *drawn = g_draws.load(std::memory_order_relaxed);
  if (refused_draws) *refused_draws = g_refused.load(std::memory_order_relaxed);
}

void gpu_draw_diagnostic_disable_depth(int on) {
  g_diagnostic_disable_depth = on != 0;
  if (on) tarn_log_error("gpu: DEBUG depth comparison is disabled. This run cannot establish correct occlusion.");
}

std::uint64_t gpu_frame_draws_so_far() { return tarn::gpu::gpu_draw_trace_draws_so_far(); }

int gpu_frame_had_programmable() {
  return g_vs_frame >= 0 && static_cast<std::uint64_t>(g_vs_frame) + 1 == gpu_frames_presented() ? 1 : 0;
}

int gpu_blend_supported(std::uint32_t blend) { return blend >= GPU_BLEND_ZERO && blend <= GPU_BLEND_INV_DST_COLOR; }

void gpu_draw_perf(std::uint64_t* draw_ns, std::uint64_t* upload_ns, std::uint64_t* upload_alloc_ns,
                   std::uint64_t* upload_record_ns, std::uint64_t* staging_pages_created, std::uint64_t* uploads,
                   std::uint64_t* upload_batches) {
  tarn::gpu::GpuHostTimes t = tarn::gpu::gpu_host_timer_totals();
  if (draw_ns) *draw_ns = t.draw_ns;
  if (upload_ns) *upload_ns = t.upload_ns;
  if (upload_alloc_ns) *upload_alloc_ns = t.upload_alloc_ns;
  if (upload_record_ns) *upload_record_ns = t.upload_record_ns;
  gpu_staging_ring_stats(nullptr, staging_pages_created, nullptr);
  if (uploads) *uploads = tarn::gpu::detail::resource_uploads();
  if (upload_batches) *upload_batches = gpu_upload_batch_submits();
}

void gpu_draw_report() {
  std::uint64_t drawn = g_draws.load(std::memory_order_relaxed);
  const GpuPassBinds* b = gpu_pass_binds();
  tarn_log_info(
      "  gpu: %lu draw(s) submitted, %lu refused, %lu pipeline(s) built (%d still cached; the device teardown empties "
      "the cache, so these differ whenever the engine released the device first)",
      drawn, g_refused.load(std::memory_order_relaxed), gpu_pipelines_built(), gpu_pipelines_cached());
  tarn_log_info(
      "        of those draws, %lu kept the pass's pipeline, %lu its vertex buffer, %lu its index buffer and %lu its "
      "samplers, none bound again",
      b->kept_pipeline, b->kept_vertex, b->kept_index, b->kept_samplers);
  if (drawn) {
    std::uint64_t pages = 0, uploads = 0, batches = 0;
    gpu_draw_perf(nullptr, nullptr, nullptr, nullptr, &pages, &uploads, &batches);
    tarn_log_info("        %lu upload(s) using %lu transfer-buffer alloc(s), batched into %lu command buffer(s)",
                  uploads, pages, batches);
    if (tarn::gpu::gpu_host_timer_armed()) {
      tarn::gpu::GpuHostTimes t = tarn::gpu::gpu_host_timer_totals();
      tarn_log_info("        draw submission took %.3f s; uploads took %.3f s total (%.3f alloc+copy, %.3f record)",
                    static_cast<double>(t.draw_ns) / 1e9, static_cast<double>(t.upload_ns) / 1e9,
                    static_cast<double>(t.upload_alloc_ns) / 1e9, static_cast<double>(t.upload_record_ns) / 1e9);
    } else {
      tarn_log_info("        draw and upload host time not timed (gpu.host_timing=1 times it)");
    }
  } else {
    tarn_log_info(
        "        NOTHING was drawn. Either no draw call reached this backend, or every one was refused above.");
  }
  if (g_refused_index_range) {
    tarn_log_info("        %lu of those ran off the end of their index buffer; each said which numbers did not fit.",
                  g_refused_index_range);
  }
  if (g_depth_ignored) {
    tarn_log_info("        %lu draw(s) asked for a depth test there is no target for; they drew in submission order.",
                  g_depth_ignored);
  }
  tarn::gpu::gpu_draw_trace_report();
  gpu_shadow_report();
  gpu_index_storage_report();
}

void gpu_draw_shutdown() {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  if (!device) return;
  gpu_shadow_shutdown();
  gpu_offscreen_end();
  gpu_pipeline_shutdown();
  tarn::gpu::detail::upload_batch_shutdown(device);
  gpu_staging_ring_destroy(device);
  tarn::gpu::detail::resource_release_all();
  gpu_index_storage_shutdown(device);
  release_placeholders(device);
}
