// The caster pass's vertex block: one cascade's matrix, from the caster's
// positions to the light's clip space of that cascade's tile.
#ifndef TARN_SHADOW_CASTER_GLSL
#define TARN_SHADOW_CASTER_GLSL

layout(std140, set = 1, binding = 0) uniform ShadowCasterState {
  mat4 shadow_mvp;
};

layout(location = 0) out vec2 v_uv;

#endif
