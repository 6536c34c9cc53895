#version 450
#extension GL_GOOGLE_include_directive : require
// The pixel stage of every main-pass draw: Direct3D 8's two texture stages
// as a small combiner, cube maps sampled by a generated direction, the
// cascaded shadow maps darkening what the light cannot see, and the alpha
// test as a discard.

#include "gpu_codes.glsl"

layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_uv;
layout(location = 2) in vec3 v_dir;
layout(location = 3) in vec2 v_uv1;
layout(location = 4) in vec4 v_shadow;
layout(location = 5) in vec3 v_shadow_normal;

layout(location = 0) out vec4 o_color;

layout(set = 2, binding = 0) uniform sampler2D tex0;
layout(set = 2, binding = 1) uniform samplerCube texcube;
layout(set = 2, binding = 2) uniform sampler2D tex1;
layout(set = 2, binding = 3) uniform sampler2DShadow shadow_map;

// Operation and argument codes as gpu_codes.glsl names them.
layout(std140, set = 3, binding = 0) uniform PixelState {
  uint texture_op;  // 0: stage 0 off
  uint alpha_test;
  float alpha_ref;
  uint is_cube;
  uint color_arg1;
  uint color_arg2;
  uint alpha_op;
  uint alpha_arg1;
  uint alpha_arg2;
  uint pad0;
  uint pad1;
  uint pad2;
  vec4 tfactor;
  uint stage1_enabled;
  uint stage1_color_op;
  uint stage1_color_arg1;
  uint stage1_color_arg2;
  uint stage1_alpha_op;
  uint stage1_alpha_arg1;
  uint stage1_alpha_arg2;
  uint stage1_pad;
  uint shadow_enabled;
  float shadow_darkness;
  uint shadow_pad0;
  uint shadow_pad1;
  vec4 shadow_depth_plane;
  vec4 shadow_light;
  vec4 shadow_step;
  vec4 shadow_cascade[4];
  mat4 shadow_vp[4];
};

vec4 combiner_arg(uint code, vec4 diffuse, vec4 current, vec4 texel) {
  if (code == BLOCK_GPU_ARG_TEXTURE) return texel;
  if (code == BLOCK_GPU_ARG_TFACTOR) return tfactor;
  if (code == BLOCK_GPU_ARG_CURRENT) return current;
  return diffuse;
}

// Not clamped here, nor between the stages.
vec4 combine(uint op, vec4 a1, vec4 a2) {
  if (op == GPU_OP_MODULATE) return a1 * a2;
  if (op == GPU_OP_ADD) return vec4(a1.rgb + a2.rgb, a1.a);
  if (op == GPU_OP_SELECT_ARG2) return a2;
  return a1;
}

// One stage: all four arguments first, then colour and alpha.
vec4 stage(vec4 current, vec4 texel, uint op, uint arg1, uint arg2, uint aop, uint aarg1, uint aarg2) {
  vec4 c1 = combiner_arg(arg1, v_color, current, texel);
  vec4 c2 = combiner_arg(arg2, v_color, current, texel);
  vec4 a1 = combiner_arg(aarg1, v_color, current, texel);
  vec4 a2 = combiner_arg(aarg2, v_color, current, texel);
  return vec4(combine(op, c1, c2).rgb, combine(aop, a1, a2).a);
}

// Cascade c's nine-tap comparison around p (pushed along n as far as the
// surface turns from the light); y is 0 when p lies outside the cascade,
// which then counts as lit and takes no part in blending.
vec2 cascade_visibility(uint c, vec3 p, vec3 n, float facing) {
  vec4 q = shadow_cascade[c];
  vec3 offset = p + n * (q.w * (1.0 - facing));
  vec3 s = (shadow_vp[c] * vec4(offset, 1.0)).xyz;
  vec2 uv = vec2(s.x * 0.5 + 0.5, 0.5 - s.y * 0.5);
  if (uv.x <= 0.0 || uv.x >= 1.0 || uv.y <= 0.0 || uv.y >= 1.0 || s.z <= 0.0 || s.z >= 1.0) return vec2(1.0, 0.0);
  float texel = shadow_light.w;
  float step_size = shadow_step[c];
  vec2 tile = vec2(float(c & 1u), float(c >> 1u));
  float sum = 0.0;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      vec2 tap = clamp(uv + vec2(x, y) * step_size, vec2(texel), vec2(1.0 - texel));
      sum += textureLod(shadow_map, vec3((tile + tap) * 0.5, s.z - q.z), 0.0);
    }
  }
  return vec2(sum / 9.0, 1.0);
}

// 1 where nothing hides the light; a fully hidden pixel keeps 1 - darkness.
float shadow_visibility() {
  if (shadow_enabled == 0u || v_shadow.w <= 0.0) return 1.0;
  vec3 p = v_shadow.xyz;
  float depth = dot(vec4(p, 1.0), shadow_depth_plane);
  uint c = 4u;
  for (uint i = 0u; i < 4u; ++i) {
    if (shadow_cascade[i].x > depth) {
      c = i;
      break;
    }
  }
  if (c == 4u) return 1.0;  // beyond the last split
  vec4 k = shadow_cascade[c];
  float len = length(v_shadow_normal);
  vec3 n = len > 1e-4 ? v_shadow_normal / len : vec3(0.0);
  float facing = clamp(dot(n, -shadow_light.xyz), 0.0, 1.0);
  vec2 v = cascade_visibility(c, p, n, facing);
  // Towards its far split a cascade fades into the next, the last one into
  // no shadow.
  float blend = clamp((depth - k.y) / (k.x - k.y), 0.0, 1.0);
  if (blend > 0.0) {
    vec2 w = c < 3u ? cascade_visibility(c + 1u, p, n, facing) : vec2(1.0);
    v.x = mix(v.x, w.x, blend * w.y);
  }
  return 1.0 - shadow_darkness * (1.0 - v.x);
}

void main() {
  vec4 c = v_color;
  vec4 t = is_cube != 0u ? texture(texcube, v_dir) : texture(tex0, v_uv);
  if (texture_op != GPU_OP_DISABLE) {
    c = stage(c, t, texture_op, color_arg1, color_arg2, alpha_op, alpha_arg1, alpha_arg2);
  }
  if (stage1_enabled != 0u) {
    vec4 t1 = texture(tex1, v_uv1);
    c = stage(c, t1, stage1_color_op, stage1_color_arg1, stage1_color_arg2, stage1_alpha_op, stage1_alpha_arg1,
              stage1_alpha_arg2);
  }
  c.rgb *= shadow_visibility();
  // Always this comparison: the device's alpha function is not used.
  if (alpha_test != 0u && c.a < alpha_ref) discard;
  o_color = c;
}
