#version 450
// The pixel stage of every main-pass draw: Direct3D 8's texture stage 0 as a
// small combiner, and the alpha test as a discard.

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

// Operations: 1 modulate, 2 select argument 1, 3 add, 4 select argument 2.
// Arguments: 0 diffuse, 1 texture, 2 texture factor, 3 current.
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
  if (code == 1u) return texel;
  if (code == 2u) return tfactor;
  if (code == 3u) return current;
  return diffuse;
}

// Not clamped here.
vec4 combine(uint op, vec4 a1, vec4 a2) {
  if (op == 1u) return a1 * a2;
  if (op == 3u) return vec4(a1.rgb + a2.rgb, a1.a);
  if (op == 4u) return a2;
  return a1;
}

void main() {
  vec4 c = v_color;
  vec4 t = texture(tex0, v_uv);
  if (texture_op != 0u) {
    vec4 c1 = combiner_arg(color_arg1, v_color, c, t);
    vec4 c2 = combiner_arg(color_arg2, v_color, c, t);
    vec4 a1 = combiner_arg(alpha_arg1, v_color, c, t);
    vec4 a2 = combiner_arg(alpha_arg2, v_color, c, t);
    c = vec4(combine(texture_op, c1, c2).rgb, combine(alpha_op, a1, a2).a);
  }
  if (alpha_test != 0u && c.a < alpha_ref) discard;
  o_color = c;
}
