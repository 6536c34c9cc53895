// The selector probe: JSON-line evidence about every draw of one class (a
// stage-0 texture of given level-0 size, or untextured draws of a given
// primitive count) and about the engine matrix calls behind its world
// matrix. It observes only; no draw and no guest call changes.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/gpu/gpu.h"
#include "vexmill/cpu.h"

namespace tarn::d3d8 {

inline constexpr int kSelectorChainLinks = 8;
inline constexpr std::uint32_t kSelectorRing = 1024;

struct D3D8SelectorTitleBuilder {
  std::uint32_t caller, self, translation, rotation;
  float scale[3];
  std::uint32_t active;
};

struct D3D8SelectorChainLink {
  std::uint32_t output, caller, left, right;
  float left_value[16], right_value[16];
  std::uint32_t inputs_readable;
  std::uint32_t left_copy_caller, left_copy_source;
  float left_copy_source_value[16];
  std::uint32_t left_copy_found, left_copy_source_readable;
  std::uint32_t left_transform_set_caller, left_transform_set_source, left_transform_set_found;
  D3D8SelectorTitleBuilder title_builder;
  std::uint32_t title_builder_found;
};

// Where the engine's last world set-matrix call took its matrix from.
struct D3D8SelectorWorldEvidence {
  std::uint32_t source, matrix;
  std::uint32_t set_caller, set_source, set_found;
  std::uint32_t multiply_caller, multiply_left, multiply_right, multiply_found;
  float left_value[16], right_value[16];
  std::uint32_t inputs_readable;
  D3D8SelectorChainLink chain[kSelectorChainLinks];
  std::uint32_t links, truncated;
};

struct D3D8SelectorDrawEvidence {
  D3D8DrawRequest request;
  GpuDraw draw;  // stride, pretransformed, programmable and mvp only
  const D3D8State* state;
  const std::uint8_t* vertices;  // null unless the whole range is readable
  const std::uint8_t* indices;
  std::uint64_t elements;
  std::uint32_t position_offset;
  std::uint32_t viewport_width, viewport_height;
  D3D8SelectorWorldEvidence world;
  std::uint32_t layout_valid;
  std::uint64_t frame;
};

struct D3D8SelectorBounds {
  std::uint32_t valid;
  float min_x, min_y, min_z, max_x, max_y, max_z;
  std::uint32_t elements_requested, elements_used, behind, out_of_range, unavailable;
};

int d3d8_selector_probe_enabled();
void d3d8_selector_probe_request(const D3D8SelectorDrawEvidence* evidence, D3D8SelectorProbeTicket* ticket);
int d3d8_selector_transformed_bounds(const D3D8SelectorDrawEvidence* evidence, D3D8SelectorBounds* out);
void d3d8_selector_probe_print_multiply_chain(std::FILE* file, const D3D8SelectorDrawEvidence* evidence);
void print_matrix(std::FILE* file, const char* name, const float m[16]);
// 1 for an exact "WxH" of two positive decimal numbers that fit in 32 bits.
int d3d8_selector_texture_target_parse(const char* text, std::uint32_t* width, std::uint32_t* height);
int d3d8_selector_request_matches(const D3D8SelectorDrawEvidence* evidence, std::uint32_t width, std::uint32_t height);
int d3d8_selector_request_is_untextured(const D3D8SelectorDrawEvidence* evidence);

// Around the dialog-selection transform's guest body: the snapshot of the
// call (while the probe is enabled) and its end.
void d3d8_selector_probe_title_builder_enter(const VexmCpu* cpu);
void d3d8_selector_probe_title_builder_leave();
// The module state's world-matrix evidence and title-builder snapshot.
const D3D8SelectorWorldEvidence* d3d8_selector_world_evidence();
const D3D8SelectorTitleBuilder* d3d8_selector_title_builder();

}  // namespace tarn::d3d8
