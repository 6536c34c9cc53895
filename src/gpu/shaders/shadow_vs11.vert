#version 450
#extension GL_GOOGLE_include_directive : require
// Programmable casters: the vs.1.1 interpreter, then its camera clip-space
// oPos into one cascade of the atlas.

#include "shadow_caster.glsl"
#include "vs11_interpreter.glsl"

void main() {
  vs11_run();
  gl_Position = shadow_mvp * vs11_reg[GPU_VS_REG_OPOS];
  v_uv = vs11_reg[GPU_VS_REG_OT0].xy;
}
