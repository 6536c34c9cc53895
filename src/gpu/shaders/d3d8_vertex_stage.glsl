// The fixed-function vertex stage: what every vertex of the main pass goes
// through, whether its inputs come from vertex attributes or from a vs.1.1
// program's outputs. The host writes its row-major matrices unchanged; read
// column-major, M * v is the host's row-vector product v x M.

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

vec4 clip_position(vec4 position) {
  if (programmable != 0u) return position;
  if (pretransformed != 0u) {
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
  return programmable != 0u ? colour : colour.zyxw;
}

void d3d8_vertex_stage(vec4 position, vec4 colour, vec2 uv, vec3 normal, vec4 specular) {
  gl_Position = clip_position(position);
  v_color = vertex_colour(colour, has_diffuse);
  v_uv = uv;
  v_dir = vec3(uv, 0.0);
  v_uv1 = uv;
  v_shadow = vec4(0.0);
  v_shadow_normal = vec3(0.0);
}
