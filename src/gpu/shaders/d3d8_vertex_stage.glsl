// The fixed-function vertex stage: what every vertex of the main pass goes
// through, whether its inputs come from vertex attributes or from a vs.1.1
// program's outputs. The host writes its row-major matrices unchanged; read
// column-major, M * v is the host's row-vector product v x M, and mat3(M) * n
// the normal through the upper-left 3x3 (no inverse transpose).

#include "gpu_codes.glsl"
#include "vertex_runtime.glsl"

layout(std140, set = 1, binding = 0) uniform VertexState {
  mat4 mvp;
  vec4 viewport;  // x, y, width, height of the draw target in pixels
  uint pretransformed;
  uint has_diffuse;
  uint lighting;
  uint nlights;
  mat4 world;
  vec4 global_ambient;
  vec4 mat_diffuse;
  vec4 mat_ambient;
  vec4 mat_emissive;
  uint has_normal;
  uint color_vertex;
  uint has_specular;
  uint normalize_normals;
  uint diffuse_source;
  uint ambient_source;
  uint emissive_source;
  uint texgen;
  uint programmable;
  uint material_source_pad0;
  uint material_source_pad1;
  uint material_source_pad2;
  mat4 worldview;
  uint texture_transform;
  uint texture_transform_pad0;
  uint texture_transform_pad1;
  uint texture_transform_pad2;
  mat4 texture_matrix;
  uint texgen1;
  uint texture_transform1;
  uvec2 stage1_pad;
  mat4 texture_matrix1;
  vec4 light[40];
  mat4 shadow_unproject;
  uint shadow_enabled;
};

layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_uv;
layout(location = 2) out vec3 v_dir;
layout(location = 3) out vec2 v_uv1;
layout(location = 4) out vec4 v_shadow;
layout(location = 5) out vec3 v_shadow_normal;

// The block's switches, read once per vertex as run-time values (see
// vertex_runtime.glsl).
struct Switches {
  uint programmable, pretransformed, has_diffuse, has_specular, has_normal, lighting, nlights, color_vertex,
      normalize_normals, diffuse_source, ambient_source, emissive_source, texgen, texture_transform, texgen1,
      texture_transform1, shadow_enabled;
};
Switches sw;

void read_switches() {
  sw.programmable = runtime(programmable);
  sw.pretransformed = runtime(pretransformed);
  sw.has_diffuse = runtime(has_diffuse);
  sw.has_specular = runtime(has_specular);
  sw.has_normal = runtime(has_normal);
  sw.lighting = runtime(lighting);
  sw.nlights = runtime(nlights);
  sw.color_vertex = runtime(color_vertex);
  sw.normalize_normals = runtime(normalize_normals);
  sw.diffuse_source = runtime(diffuse_source);
  sw.ambient_source = runtime(ambient_source);
  sw.emissive_source = runtime(emissive_source);
  sw.texgen = runtime(texgen);
  sw.texture_transform = runtime(texture_transform);
  sw.texgen1 = runtime(texgen1);
  sw.texture_transform1 = runtime(texture_transform1);
  sw.shadow_enabled = runtime(shadow_enabled);
}

vec4 clip_position(vec4 position) {
  if (sw.programmable != 0u) return position;
  if (sw.pretransformed != 0u) {
    // Screen pixels; the reciprocal w is not used, so there is no
    // perspective in the interpolation.
    float x = ((position.x - viewport.x) / viewport.z) * 2.0 - 1.0;
    float y = 1.0 - ((position.y - viewport.y) / viewport.w) * 2.0;
    return vec4(x, y, position.z, 1.0);
  }
  return mvp * vec4(position.xyz, 1.0);
}

// Absent colours are opaque white; fixed-function colours arrive in the
// byte order B, G, R, A.
vec4 vertex_colour(vec4 colour, uint present) {
  if (present == 0u) return vec4(1.0);
  return sw.programmable != 0u ? colour : colour.zyxw;
}

// Codes: 0 the material, 1 the vertex diffuse, 2 the vertex specular.
vec4 material_source(uint source, vec4 material, vec4 diffuse, vec4 specular) {
  if (sw.color_vertex == 0u) return material;
  if (source == 1u && sw.has_diffuse != 0u) return diffuse;
  if (source == 2u && sw.has_specular != 0u) return specular;
  return material;
}

// Spot lights light as point lights, without a cone; there is no specular
// term and no fog, and only the upper end is clamped.
vec4 lit_colour(vec3 world_position, vec3 world_normal, vec4 diffuse, vec4 specular, bool has_n) {
  vec4 md = material_source(sw.diffuse_source, mat_diffuse, diffuse, specular);
  vec4 ma = material_source(sw.ambient_source, mat_ambient, diffuse, specular);
  vec4 me = material_source(sw.emissive_source, mat_emissive, diffuse, specular);
  vec3 acc = me.rgb + ma.rgb * global_ambient.rgb;
  vec3 n = vec3(0.0);
  if (has_n) n = sw.normalize_normals != 0u ? normalize(world_normal) : world_normal;
  for (uint i = 0u; i < sw.nlights; ++i) {
    vec4 position_range = light[5u * i + 2u];
    vec4 direction_type = light[5u * i + 3u];
    vec4 attenuation_terms = light[5u * i + 4u];
    float attenuation = 1.0;
    vec3 l;
    if (direction_type.w == 3.0) {
      l = -normalize(direction_type.xyz);
    } else {
      vec3 d = position_range.xyz - world_position;
      float dist = length(d);
      if (dist > position_range.w) continue;  // out of range: no ambient either
      l = dist > 0.0 ? d / dist : vec3(0.0, 0.0, 1.0);
      float den = attenuation_terms.x + attenuation_terms.y * dist + attenuation_terms.z * dist * dist;
      if (den > 0.0) attenuation = 1.0 / den;
    }
    acc += ma.rgb * light[5u * i + 1u].rgb * attenuation;
    acc += md.rgb * light[5u * i].rgb * max(dot(n, l), 0.0) * attenuation;
  }
  return vec4(min(acc, vec3(1.0)), md.a);
}

vec3 camera_position(vec4 position) { return (worldview * vec4(position.xyz, 1.0)).xyz; }
vec3 camera_normal(vec3 normal) { return normalize(mat3(worldview) * normal); }

// Stage 0: generated or vertex coordinates, through the texture matrix when
// it has a coordinate count, projected when asked and the divisor is not 0.
vec4 stage0_coordinates(vec4 position, vec2 uv, vec3 normal) {
  vec4 g = vec4(uv, 0.0, 1.0);
  if (sw.texgen != GPU_TEXGEN_NONE) {
    vec3 c = camera_position(position);
    vec3 m = camera_normal(normal);
    if (sw.texgen == GPU_TEXGEN_CAMERA_REFLECTION) {
      vec3 i = normalize(c);
      g = vec4(i - 2.0 * dot(m, i) * m, 1.0);
    } else if (sw.texgen == GPU_TEXGEN_CAMERA_NORMAL) {
      g = vec4(m, 1.0);
    } else {
      g = vec4(c, 1.0);
    }
  }
  uint count = sw.texture_transform & 255u;
  if (count != 0u) g = texture_matrix * g;
  if ((sw.texture_transform & 256u) != 0u) {
    if (count == 3u && abs(g.z) > 1e-8) {
      g.xy /= g.z;
    } else if (count == 4u && abs(g.w) > 1e-8) {
      g.xyz /= g.w;
    }
  }
  return g;
}

// Stage 1: no reflection vector and no projection; the matrix only applies
// to generated coordinates.
vec2 stage1_coordinates(vec4 position, vec2 uv, vec3 normal) {
  if (sw.texgen1 == GPU_TEXGEN_NONE) return uv;
  vec4 g = vec4(uv, 0.0, 1.0);
  if (sw.texgen1 == GPU_TEXGEN_CAMERA_NORMAL) {
    g = vec4(camera_normal(normal), 1.0);
  } else if (sw.texgen1 == GPU_TEXGEN_CAMERA_POSITION) {
    g = vec4(camera_position(position), 1.0);
  }
  if (sw.texture_transform1 == 2u) g = texture_matrix1 * g;
  return g.xy;
}

void d3d8_vertex_stage(vec4 position, vec4 colour, vec2 uv, vec3 normal, vec4 specular) {
  read_switches();
  gl_Position = clip_position(position);
  vec4 diffuse = vertex_colour(colour, sw.has_diffuse);
  vec4 specular_colour = vertex_colour(specular, sw.has_specular);
  vec3 world_normal = sw.has_normal != 0u ? mat3(world) * normal : vec3(0.0);
  if (sw.lighting != 0u && sw.pretransformed == 0u) {
    vec3 world_position = (world * vec4(position.xyz, 1.0)).xyz;
    v_color = lit_colour(world_position, world_normal, diffuse, specular_colour, sw.has_normal != 0u);
  } else {
    v_color = diffuse;
  }

  // What a shadow receiver's pixels look up; a programmable position is
  // clip space, taken back to the world.
  v_shadow = vec4(0.0);
  v_shadow_normal = vec3(0.0);
  if (sw.shadow_enabled != 0u) {
    if (sw.programmable != 0u) {
      vec4 w4 = shadow_unproject * position;
      if (abs(w4.w) > 1e-7) v_shadow = vec4(w4.xyz / w4.w, 1.0);
    } else {
      v_shadow = vec4((world * vec4(position.xyz, 1.0)).xyz, 1.0);
      v_shadow_normal = world_normal;
    }
  }

  vec4 g = stage0_coordinates(position, uv, normal);
  v_uv = g.xy;
  v_dir = g.xyz;
  v_uv1 = stage1_coordinates(position, uv, normal);
}
