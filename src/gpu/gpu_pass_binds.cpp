// What the open render pass last bound. The draw path compares against it;
// every new pass starts with nothing bound.
#include "gpu_internal.hpp"

namespace {

GpuPassBinds g_binds{};

}  // namespace

GpuPassBinds* gpu_pass_binds() { return &g_binds; }

void gpu_pass_binds_reset(GpuPassBinds* binds) {
  if (!binds) return;
  binds->pipeline = nullptr;
  binds->vertex_buffer = nullptr;
  binds->vertex_serial = 0;
  binds->index_buffer = nullptr;
  binds->index_size = 0;
  for (SDL_GPUTextureSamplerBinding& s : binds->samplers) s = {};
  binds->sampler_count = 0;
}
