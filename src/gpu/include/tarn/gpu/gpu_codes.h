// The codes the draw record, the shaders and their CPU references share,
// each as one list. The shaders include this file too, so it holds nothing
// but macros: X(name, value) rows, X(name, value, vertex format) for the
// vs.1.1 input types.
#ifndef TARN_GPU_CODES_H
#define TARN_GPU_CODES_H

// Stage colour and alpha operations; any other value selects argument 1.
#define TARN_GPU_COMBINER_OPS(X) \
  X(GPU_OP_DISABLE, 0)           \
  X(GPU_OP_MODULATE, 1)          \
  X(GPU_OP_SELECT_ARG1, 2)       \
  X(GPU_OP_ADD, 3)               \
  X(GPU_OP_SELECT_ARG2, 4)

// Stage arguments as the draw record numbers them; the pixel stage's block
// numbers them one lower, and any other value reads as its default.
#define TARN_GPU_COMBINER_ARGS(X) \
  X(GPU_ARG_DIFFUSE, 1)           \
  X(GPU_ARG_TEXTURE, 2)           \
  X(GPU_ARG_TFACTOR, 3)           \
  X(GPU_ARG_CURRENT, 4)

// Where a stage's texture coordinate comes from; a cube is only sampled
// through a generated direction.
#define TARN_GPU_TEXGENS(X)          \
  X(GPU_TEXGEN_NONE, 0)              \
  X(GPU_TEXGEN_CAMERA_REFLECTION, 1) \
  X(GPU_TEXGEN_CAMERA_NORMAL, 2)     \
  X(GPU_TEXGEN_CAMERA_POSITION, 3)

// The vs.1.1 operations the interpreter knows, by their opcode numbers; any
// other opcode computes DST.
#define TARN_GPU_VS_OPS(X) \
  X(GPU_VS_MOV, 1)         \
  X(GPU_VS_ADD, 2)         \
  X(GPU_VS_SUB, 3)         \
  X(GPU_VS_MAD, 4)         \
  X(GPU_VS_MUL, 5)         \
  X(GPU_VS_RCP, 6)         \
  X(GPU_VS_RSQ, 7)         \
  X(GPU_VS_DP3, 8)         \
  X(GPU_VS_DP4, 9)         \
  X(GPU_VS_MIN, 10)        \
  X(GPU_VS_MAX, 11)        \
  X(GPU_VS_DST, 17)

// How an input register is fetched: the vs.1.1 declaration type plus one,
// and the vertex element format; any other type is fetched as FLOAT.
#define TARN_GPU_VS_INPUT_TYPES(X)         \
  X(GPU_VS_INPUT_UNUSED, 0, FLOAT)         \
  X(GPU_VS_INPUT_FLOAT1, 1, FLOAT)         \
  X(GPU_VS_INPUT_FLOAT2, 2, FLOAT2)        \
  X(GPU_VS_INPUT_FLOAT3, 3, FLOAT3)        \
  X(GPU_VS_INPUT_FLOAT4, 4, FLOAT4)        \
  X(GPU_VS_INPUT_D3DCOLOR, 5, UBYTE4_NORM) \
  X(GPU_VS_INPUT_UBYTE4, 6, UBYTE4_NORM)

// The register file of the interpreter, numbered as the decoder numbers
// registers: r0-r11, v0-v16, a0, oPos, oFog, oPts, oD0, oD1, oT0-oT7; a
// source register from GPU_VS_REG_C0 up is constant c[register - C0].
#define TARN_GPU_VS_REGISTERS(X) \
  X(GPU_VS_REG_R0, 0)            \
  X(GPU_VS_REG_V0, 12)           \
  X(GPU_VS_REG_V16, 28)          \
  X(GPU_VS_REG_A0, 29)           \
  X(GPU_VS_REG_OPOS, 30)         \
  X(GPU_VS_REG_OFOG, 31)         \
  X(GPU_VS_REG_OPTS, 32)         \
  X(GPU_VS_REG_OD0, 33)          \
  X(GPU_VS_REG_OD1, 34)          \
  X(GPU_VS_REG_OT0, 35)          \
  X(GPU_VS_REG_C0, 43)

// Sizes of the program: instructions, input registers, constant registers,
// registers of the file (the last destination is one below).
#define TARN_GPU_VS_LIMITS(X)     \
  X(GPU_VS_MAX_INSTRUCTIONS, 128) \
  X(GPU_VS_INPUTS, 16)            \
  X(GPU_VS_CONSTANTS, 256)        \
  X(GPU_VS_REGISTER_FILE, 43)

// The instruction encoding. Word x: operation in bits 0-7, write mask x,
// y, z, w in bits 8-11, destination register from bit 16. Source word:
// register in bits 0-8, four 2-bit component selectors from bit 9 (result
// lane x first), negate, and relative addressing, for which the register
// field is the raw constant number, offset by round(a0.x).
#define TARN_GPU_VS_ENCODING(X)  \
  X(GPU_VS_OP_MASK, 0xFF)        \
  X(GPU_VS_MASK_SHIFT, 8)        \
  X(GPU_VS_DEST_SHIFT, 16)       \
  X(GPU_VS_REGISTER_MASK, 0x1FF) \
  X(GPU_VS_SWIZZLE_SHIFT, 9)     \
  X(GPU_VS_NEGATE, 0x20000)      \
  X(GPU_VS_RELATIVE, 0x40000)

#endif
