#version 450
// The overlay's vertices: position and texture coordinate in context
// pixels, premultiplied colour; moved by the draw's translation, then by
// the frame's projection.
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 colour;
layout(location = 2) in vec2 tex_coord;
layout(location = 0) out vec4 v_colour;
layout(location = 1) out vec2 v_tex_coord;
layout(set = 1, binding = 0) uniform Transform { mat4 transform; };
layout(set = 1, binding = 1) uniform Translate { vec2 translate; };
void main() {
  v_colour = colour;
  v_tex_coord = tex_coord;
  gl_Position = transform * vec4(position + translate, 0.0, 1.0);
}
