// The codes the host and the shaders share, as GLSL constants. Combiner
// arguments are named BLOCK_GPU_ARG_*: the block numbers them one lower
// than the draw record.
#ifndef TARN_GPU_CODES_GLSL
#define TARN_GPU_CODES_GLSL

#include "../include/tarn/gpu/gpu_codes.h"

#define TARN_GLSL_CODE(name, value) const uint name = uint(value);
#define TARN_GLSL_BLOCK_ARG(name, value) const uint BLOCK_##name = uint(value) - 1u;
#define TARN_GLSL_INPUT_TYPE(name, value, format) const uint name = uint(value);

TARN_GPU_COMBINER_OPS(TARN_GLSL_CODE)
TARN_GPU_COMBINER_ARGS(TARN_GLSL_BLOCK_ARG)
TARN_GPU_TEXGENS(TARN_GLSL_CODE)
TARN_GPU_VS_OPS(TARN_GLSL_CODE)
TARN_GPU_VS_INPUT_TYPES(TARN_GLSL_INPUT_TYPE)
TARN_GPU_VS_REGISTERS(TARN_GLSL_CODE)
TARN_GPU_VS_LIMITS(TARN_GLSL_CODE)
TARN_GPU_VS_ENCODING(TARN_GLSL_CODE)

#endif
