// The vs.1.1 interpreter: one shader runs every program, which arrives
// decoded in a uniform block, instruction by instruction for each vertex.
// Shared by the main pass and the shadow caster pass; `vs11_run` leaves the
// program's outputs in `vs11_reg`.
//
// Nothing a program says reaches outside the arrays: at most 128
// instructions run, a destination past the register file is ignored, and a
// constant past c255 reads zero.

#include "gpu_codes.glsl"
#include "vertex_runtime.glsl"

layout(location = 0) in vec4 vs11_in0;
layout(location = 1) in vec4 vs11_in1;
layout(location = 2) in vec4 vs11_in2;
layout(location = 3) in vec4 vs11_in3;
layout(location = 4) in vec4 vs11_in4;
layout(location = 5) in vec4 vs11_in5;
layout(location = 6) in vec4 vs11_in6;
layout(location = 7) in vec4 vs11_in7;
layout(location = 8) in vec4 vs11_in8;
layout(location = 9) in vec4 vs11_in9;
layout(location = 10) in vec4 vs11_in10;
layout(location = 11) in vec4 vs11_in11;
layout(location = 12) in vec4 vs11_in12;
layout(location = 13) in vec4 vs11_in13;
layout(location = 14) in vec4 vs11_in14;
layout(location = 15) in vec4 vs11_in15;

layout(std140, set = 1, binding = 1) uniform Vs11Program {
  uvec4 insn[128];
  uvec4 input_type[4];  // input v_n in word n
  uvec4 info;           // x: the number of instructions
};

layout(std140, set = 1, binding = 2) uniform Vs11Constants {
  vec4 c[256];
};

vec4 vs11_reg[GPU_VS_REGISTER_FILE];

// Bytes B, G, R, A of a colour come in as (B, G, R, A) / 255; UBYTE4 is
// taken back to the integers 0..255.
vec4 vs11_input(vec4 raw, uint type) {
  if (type == GPU_VS_INPUT_UNUSED) return vec4(0.0);
  if (type == GPU_VS_INPUT_D3DCOLOR) return raw.zyxw;
  if (type == GPU_VS_INPUT_UBYTE4) return round(raw * 255.0);
  return raw;
}

vec4 vs11_constant(int index) { return index >= 0 && index < GPU_VS_CONSTANTS ? c[index] : vec4(0.0); }

vec4 vs11_source(uint word) {
  uint reg = word & GPU_VS_REGISTER_MASK;
  vec4 v;
  if ((word & GPU_VS_RELATIVE) != 0u) {
    float base = floor(vs11_reg[GPU_VS_REG_A0].x + 0.5);
    // An a0 far out of range (or not a number) addresses nothing.
    v = base > -65536.0 && base < 65536.0 ? vs11_constant(int(reg) + int(base)) : vec4(0.0);
  } else if (reg >= GPU_VS_REG_C0) {
    v = vs11_constant(int(reg - GPU_VS_REG_C0));
  } else {
    v = vs11_reg[reg];
  }
  uint s = word >> GPU_VS_SWIZZLE_SHIFT;
  v = vec4(v[s & 3u], v[(s >> 2) & 3u], v[(s >> 4) & 3u], v[(s >> 6) & 3u]);
  return (word & GPU_VS_NEGATE) != 0u ? -v : v;
}

// RCP and RSQ read the swizzled w lane and are exactly 1 for 1.
vec4 vs11_operate(uint op, vec4 a, vec4 b, vec4 c3) {
  switch (op) {
    case GPU_VS_MOV: return a;
    case GPU_VS_ADD: return a + b;
    case GPU_VS_SUB: return a - b;
    case GPU_VS_MAD: return a * b + c3;
    case GPU_VS_MUL: return a * b;
    case GPU_VS_RCP: return vec4(a.w == 1.0 ? 1.0 : 1.0 / a.w);
    case GPU_VS_RSQ: return vec4(a.w == 1.0 ? 1.0 : 1.0 / sqrt(abs(a.w)));
    case GPU_VS_DP3: return vec4(dot(a.xyz, b.xyz));
    case GPU_VS_DP4: return vec4(dot(a, b));
    case GPU_VS_MIN: return min(a, b);
    case GPU_VS_MAX: return max(a, b);
    default: return vec4(1.0, a.y * b.y, a.z, b.w);  // DST, and any opcode outside the table
  }
}

void vs11_run() {
  for (uint i = 0u; i < GPU_VS_REGISTER_FILE; ++i) vs11_reg[i] = vec4(0.0);
  vs11_reg[GPU_VS_REG_OD0] = vec4(1.0);
  vec4 raw[16] = vec4[16](vs11_in0, vs11_in1, vs11_in2, vs11_in3, vs11_in4, vs11_in5, vs11_in6, vs11_in7, vs11_in8,
                          vs11_in9, vs11_in10, vs11_in11, vs11_in12, vs11_in13, vs11_in14, vs11_in15);
  for (uint n = 0u; n < GPU_VS_INPUTS; ++n) {
    vs11_reg[GPU_VS_REG_V0 + n] = vs11_input(raw[n], runtime(input_type[n >> 2][n & 3u]));
  }

  uint count = min(runtime(info.x), GPU_VS_MAX_INSTRUCTIONS);
  for (uint k = 0u; k < count; ++k) {
    uvec4 word = insn[k];
    // Every source is evaluated, used or not.
    vec4 r = vs11_operate(word.x & GPU_VS_OP_MASK, vs11_source(word.y), vs11_source(word.z), vs11_source(word.w));
    uint dst = word.x >> GPU_VS_DEST_SHIFT;
    if (dst >= GPU_VS_REGISTER_FILE) continue;
    uint mask = word.x >> GPU_VS_MASK_SHIFT;
    bvec4 write = bvec4((mask & 1u) != 0u, (mask & 2u) != 0u, (mask & 4u) != 0u, (mask & 8u) != 0u);
    vs11_reg[dst] = mix(vs11_reg[dst], r, write);
  }
}
