// The frame table's inner pieces, shared by its two rows and the tests.
#pragma once

#include <cmath>
#include <cstdint>

#include "tarn/d3d8/d3d8_draw.h"

namespace tarn::d3d8 {

// A value's running range; an empty one reads as 0..0.
struct FrameRange {
  double lo = INFINITY, hi = -INFINITY;
  void add(double v) {
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  bool any() const { return lo <= hi; }
  double min() const { return any() ? lo : 0; }
  double max() const { return any() ? hi : 0; }
};

// The vertices a row reads as one run: from base_vertex_index + min_index
// (num_vertices of them) or from start_vertex (one per element), formed in
// 64 bits and cut at the end of the buffer.
struct FrameRowSpan {
  std::uint64_t first, count;
};
FrameRowSpan frame_row_vertices(const D3D8DrawRequest* request, std::uint32_t stride, std::uint64_t elements);

}  // namespace tarn::d3d8

namespace tarn::d3d8::detail {

// Forgets every arming and closes the OBJ file; the tests' frame and draw
// counters in place of the GPU's (null: the GPU's).
void frame_table_reset(std::uint64_t (*frames)(), std::uint64_t (*draws_so_far)());
// What the SIGUSR1 handler does.
void frame_table_raise_signal();

}  // namespace tarn::d3d8::detail
