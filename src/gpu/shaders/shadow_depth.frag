#version 450
// Depth only: a caster's alpha-tested texels cast no shadow.

layout(location = 0) in vec2 v_uv;

layout(set = 2, binding = 0) uniform sampler2D caster_texture;

layout(std140, set = 3, binding = 0) uniform ShadowCasterPixel {
  uint alpha_test;
  float alpha_ref;
};

void main() {
  if (alpha_test != 0u && texture(caster_texture, v_uv).a < alpha_ref) discard;
}
