#version 450

// Fragment uniform buffers live in descriptor set 3 for SDL's GPU API.
layout(set = 3, binding = 0) uniform Solid {
  vec4 colour;
};

layout(location = 0) out vec4 target;

void main() {
  target = colour;
}
