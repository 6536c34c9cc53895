// What the open render pass last bound. The draw path compares against it;
// every new pass starts with nothing bound.
#include <cstring>

#include "gpu_internal.hpp"

namespace {

// Remembers the pipeline, buffers and samplers last bound, so that a draw can skip binding them
// again. The changed functions compare and record in one step: 1 means the caller must bind now,
// because the new value is already noted as bound, and 0 means the binding stands and a kept
// counter goes up.
GpuPassBinds g_binds{};

void forget_samplers(GpuPassBinds* binds) {
  for (SDL_GPUTextureSamplerBinding& s : binds->samplers) s = {};
  binds->sampler_count = 0;
}

}  // namespace

GpuPassBinds* gpu_pass_binds() { return &g_binds; }

// The kept counters are left alone, so they add up across passes.
void gpu_pass_binds_reset(GpuPassBinds* binds) {
  if (!binds) return;
  binds->pipeline = nullptr;
  binds->vertex_buffer = nullptr;
  binds->vertex_serial = 0;
  binds->index_buffer = nullptr;
  binds->index_size = 0;
  forget_samplers(binds);
}

int gpu_pass_binds_pipeline_changed(GpuPassBinds* binds, SDL_GPUGraphicsPipeline* pipeline) {
  if (pipeline && binds->pipeline == pipeline) {
    ++binds->kept_pipeline;
    return 0;
  }
  binds->pipeline = pipeline;
  return 1;
}

int gpu_pass_binds_vertex_changed(GpuPassBinds* binds, SDL_GPUBuffer* buffer, std::uint64_t serial) {
  // The serial tells apart two uses of the same buffer handle; a new serial forces a bind.
  if (buffer && binds->vertex_buffer == buffer && binds->vertex_serial == serial) {
    ++binds->kept_vertex;
    return 0;
  }
  binds->vertex_buffer = buffer;
  binds->vertex_serial = serial;
  return 1;
}

int gpu_pass_binds_index_changed(GpuPassBinds* binds, SDL_GPUBuffer* buffer, std::uint32_t index_size) {
  if (buffer && binds->index_buffer == buffer && binds->index_size == index_size) {
    ++binds->kept_index;
    return 0;
  }
  binds->index_buffer = buffer;
  binds->index_size = index_size;
  return 1;
}

int gpu_pass_binds_samplers_changed(GpuPassBinds* binds, const SDL_GPUTextureSamplerBinding* bindings,
                                    std::uint32_t count) {
  // Counts outside 1 to 4 are not tracked: the record is emptied and the caller told to bind. This
  // also bounds the memcpy below.
  if (count == 0 || count > 4) {
    forget_samplers(binds);
    return 1;
  }
  if (binds->sampler_count == count && std::memcmp(binds->samplers, bindings, count * sizeof *bindings) == 0) {
    ++binds->kept_samplers;
    return 0;
  }
  std::memcpy(binds->samplers, bindings, count * sizeof *bindings);
  binds->sampler_count = count;
  return 1;
}

namespace tarn::gpu::detail {

void pass_binds_forget_texture(SDL_GPUTexture* texture) {
  // A new texture may get a freed one's address and would then match a stale entry, so both
  // records are searched.
  for (GpuPassBinds* binds : {gpu_pass_binds(), shadow_pass_binds()}) {
    for (std::uint32_t i = 0; i < binds->sampler_count; ++i) {
      if (binds->samplers[i].texture == texture) {
        forget_samplers(binds);
        break;
      }
    }
  }
}

}  // namespace tarn::gpu::detail
