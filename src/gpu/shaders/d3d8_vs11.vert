#version 450
#extension GL_GOOGLE_include_directive : require
// Programmable vertices: the vs.1.1 interpreter, whose outputs go to the
// vertex stage as a programmable vertex (oPos as the clip position, oD0 as
// the colour, oT0 as both stages' coordinates).

#include "vs11_interpreter.glsl"
#include "d3d8_vertex_stage.glsl"

void main() {
  vs11_run();
  vec4 position = vs11_reg[GPU_VS_REG_OPOS];
  d3d8_vertex_stage(position, vs11_reg[GPU_VS_REG_OD0], vs11_reg[GPU_VS_REG_OT0].xy, position.xyz, position);
}
