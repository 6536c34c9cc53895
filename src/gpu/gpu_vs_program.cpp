// The vs.1.1 program as the interpreter shader receives it: the input
// layout that becomes the pipeline's vertex attributes, and the program and
// constants pushed with every draw that runs one.
#include "gpu_internal.hpp"

namespace tarn::gpu {
namespace {

// Any other type is fetched as one float.
SDL_GPUVertexElementFormat input_format(std::uint8_t type) {
  switch (type) {
#define TARN_GPU_VS_INPUT_FORMAT(name, value, format) \
  case value:                                         \
    return SDL_GPU_VERTEXELEMENTFORMAT_##format;
    TARN_GPU_VS_INPUT_TYPES(TARN_GPU_VS_INPUT_FORMAT)
#undef TARN_GPU_VS_INPUT_FORMAT
    default:
      return SDL_GPU_VERTEXELEMENTFORMAT_FLOAT;
  }
}

}  // namespace

int gpu_vs_program_set_input(GpuVsProgram* program, std::uint32_t n, std::uint8_t type, std::uint16_t offset) {
  if (!program || n >= GPU_VS_INPUTS) return 0;
  program->layout.type[n] = type;
  program->layout.offset[n] = type != GPU_VS_INPUT_UNUSED ? offset : 0;
  program->input_types[n] = type;
  return 1;
}

void gpu_vs_program_attributes(const GpuVsInputLayout* layout, SDL_GPUVertexAttribute out[GPU_VS_INPUTS]) {
  for (std::uint32_t i = 0; i < GPU_VS_INPUTS; ++i) out[i] = {i, 0, input_format(layout->type[i]), layout->offset[i]};
}

void gpu_vs_program_push(SDL_GPUCommandBuffer* cmd, const GpuVsProgram* program, const float (*constants)[4]) {
  SDL_PushGPUVertexUniformData(cmd, 1, program, kVs11ProgramBytes);
  SDL_PushGPUVertexUniformData(cmd, 2, constants, kVs11ConstantsBytes);
}

}  // namespace tarn::gpu
