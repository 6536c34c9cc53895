#version 450
#extension GL_GOOGLE_include_directive : require
// Fixed-function casters: the position into one cascade of the atlas, and
// the coordinates the alpha test reads.

#include "shadow_caster.glsl"

layout(location = 0) in vec4 in_pos;
layout(location = 1) in vec2 in_uv;

void main() {
  gl_Position = shadow_mvp * in_pos;
  v_uv = in_uv;
}
