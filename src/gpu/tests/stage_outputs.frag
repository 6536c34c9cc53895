#version 450
// Test only: the vertex stage's six outputs for a triangle's first vertex,
// unchanged, one per column of a float target.

layout(location = 0) flat in vec4 v_color;
layout(location = 1) flat in vec2 v_uv;
layout(location = 2) flat in vec3 v_dir;
layout(location = 3) flat in vec2 v_uv1;
layout(location = 4) flat in vec4 v_shadow;
layout(location = 5) flat in vec3 v_shadow_normal;

layout(location = 0) out vec4 o_value;

void main() {
  vec4 values[6] = vec4[6](v_color, vec4(v_uv, 0.0, 0.0), vec4(v_dir, 0.0), vec4(v_uv1, 0.0, 0.0), v_shadow,
                           vec4(v_shadow_normal, 0.0));
  o_value = values[clamp(int(gl_FragCoord.x), 0, 5)];
}
