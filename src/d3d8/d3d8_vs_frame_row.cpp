// The frame table's row of a programmable draw: its vertices run through the
// current shader on the CPU executor, and the screen rectangle they cover.
#include <vector>

#include "d3d8_frame_table.hpp"
#include "tarn/d3d8/d3d8_vs.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8 {

namespace {

// Picks the vertices of one draw, shades them with the CPU executor and folds the outputs into
// minima and maxima that become one log line. The state and the draw are only read, and a failed
// run logs a shorter line instead.
constexpr std::uint64_t kMostVertices = 65536;

}  // namespace

void d3d8_vs_frame_row(std::uint64_t n, const D3D8State* s, const D3D8DrawRequest* r, const GpuDraw* d) {
  std::uint32_t stride = r->vertex_stride;
  std::uint64_t in_buffer = stride ? r->vertex_bytes / stride : 0;
  // Without num_vertices the run goes from start_vertex to the buffer's end.
  FrameRowSpan span = frame_row_vertices(r, stride, r->num_vertices ? 0 : in_buffer);
  // The cap bounds the output array, so for a longer draw the ranges describe only its first 65536
  // vertices.
  std::uint64_t count = span.count < kMostVertices ? span.count : kMostVertices;
  std::vector<D3D8VSOutput> out(count);
  // An empty span or a zero guest address stops here, before guest_host_ptr is called.
  bool ran = count && r->vertex_guest &&
             d3d8_vs_execute(s->vertex_shader, s->vs_constant, guest_host_ptr(r->vertex_guest), r->vertex_bytes, stride,
                             static_cast<std::uint32_t>(span.first), static_cast<std::uint32_t>(count), out.data());
  if (!ran) {
    tarn_log_error("  draw %-4lu VS 0x%08x stride %u: the CPU executor could not run vertices %u..+%u\n",
                   static_cast<unsigned long>(n), s->vertex_shader, stride, static_cast<unsigned>(span.first),
                   static_cast<unsigned>(span.count));
    return;
  }
  FrameRange x, y, luma, alpha, u, v;
  unsigned behind = 0;
  for (const D3D8VSOutput& o : out) {
    // Dividing by w = 0 is impossible and a negative w would mirror the point, so these vertices
    // stay out of x and y; their colours and uv still count.
    double w = o.position[3];
    if (w <= 0) {
      ++behind;
    } else {
      x.add((o.position[0] / w * 0.5 + 0.5) * 800);
      // Clip y points up while screen rows run down, hence the minus: y/w = 1 gives row 0, y/w =
      // -1 gives row 600.
      y.add((-o.position[1] / w * 0.5 + 0.5) * 600);
    }
    luma.add(0.299 * o.diffuse[0] + 0.587 * o.diffuse[1] + 0.114 * o.diffuse[2]);
    alpha.add(o.diffuse[3]);
    u.add(o.texcoord[0]);
    v.add(o.texcoord[1]);
  }
  tarn_log_error("  draw %-4lu %5u prim  VS 0x%08x stride %-3u tex %-3u  screen x %5.0f..%-5.0f y %5.0f..%-5.0f  %u "
                 "behind  diffuse luma %.3f..%.3f alpha %.3f..%.3f  uv %.3f..%.3f x %.3f..%.3f\n",
                 static_cast<unsigned long>(n), r->primitive_count, s->vertex_shader, stride, d->texture0, x.min(),
                 x.max(), y.min(), y.max(), behind, luma.min(), luma.max(), alpha.min(), alpha.max(), u.min(), u.max(),
                 v.min(), v.max());
}

}  // namespace tarn::d3d8
