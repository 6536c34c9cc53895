// The light dump: the lights and material of the first lit draws of busy
// frames, as error lines, so a dark scene can be read off the log.
#include <cmath>
#include <cstdlib>

#include "d3d8_internal.hpp"
#include "tarn/config.h"
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/file_gate.h"

namespace tarn::d3d8 {

namespace {

using detail::override_number;

// wanted and skip come from the switches and stay fixed, while the other numbers count up over the
// run. qualified goes on counting after done has reached wanted, so the report can tell how many
// draws there were to choose from.
struct Dump {
  long wanted, skip, qualified, skipped, done;
  bool min_noted;
};

// The switches are read at the first use.
Dump& state() {
  // The initialiser runs once, and its values follow the order of the fields: wanted, skip, then
  // zero for qualified, skipped and done.
  static Dump d = {override_number(tarn::config::TARN_LIGHT_DUMP, 0), override_number(tarn::config::TARN_LIGHT_DUMP_SKIP, 0), 0, 0, 0,
                   false};
  return d;
}

double f(float v) { return static_cast<double>(v); }

// The Direct3D falloff 1 / (a0 + a1*d + a2*d*d): factors 1, 0.1, 0 at distance 90 give 1 / 10 =
// 0.1. A sum of zero or less yields 1 instead of a division by zero or a negative factor.
double attenuation(const GpuDrawLight& l, double d) {
  double sum = f(l.attenuation[0]) + f(l.attenuation[1]) * d + f(l.attenuation[2]) * d * d;
  return sum > 0 ? 1.0 / sum : 1.0;
}

// b is a bare pointer to three floats, so a caller can pass the translation inside a matrix, as
// dump does with d->world + 12.
double distance(const float a[3], const float* b) {
  double x = f(a[0]) - f(b[0]), y = f(a[1]) - f(b[1]), z = f(a[2]) - f(b[2]);
  return std::sqrt(x * x + y * y + z * z);
}

void dump(const GpuDraw* d) {
  Dump& g = state();
  ++g.done;
  // This points into the notes shared by all draws. They describe this draw only because
  // d3d8_fill_lighting notes the lights, the ambient and the camera-space origin before it calls
  // the dump.
  const float* view = d3d8_light_noted_viewpos();
  tarn_log_error("d3d8 light dump %ld/%ld at presented frame %lu: %d light(s) enabled, ambient %.3f %.3f %.3f "
                 "(D3DRS_AMBIENT raw 0x%08x), colorvertex %d, has_normal %d\n    material diffuse %.3f %.3f %.3f  "
                 "ambient %.3f %.3f %.3f  emissive %.3f %.3f %.3f\n",
                 g.done, g.wanted, static_cast<unsigned long>(gpu_frames_presented()), d->light_count,
                 f(d->global_ambient[0]), f(d->global_ambient[1]), f(d->global_ambient[2]), d3d8_light_noted_ambient(),
                 static_cast<int>(d->color_vertex), d->normal_offset >= 0 ? 1 : 0, f(d->mat_diffuse[0]),
                 f(d->mat_diffuse[1]), f(d->mat_diffuse[2]), f(d->mat_ambient[0]), f(d->mat_ambient[1]),
                 f(d->mat_ambient[2]), f(d->mat_emissive[0]), f(d->mat_emissive[1]), f(d->mat_emissive[2]));
  tarn_log_error("    world row0 %.3f %.3f %.3f %.3f   row3(translation) %.1f %.1f %.1f\n    the same origin in CAMERA "
                 "space (world*view): %.1f %.1f %.1f\n    draw: %u primitive(s), stride %u, texture %u, %s\n",
                 f(d->world[0]), f(d->world[1]), f(d->world[2]), f(d->world[3]), f(d->world[12]), f(d->world[13]),
                 f(d->world[14]), f(view[0]), f(view[1]), f(view[2]), d->primitive_count, d->stride, d->texture0,
                 d->programmable ? "VS" : "FVF");
  if (!d->light_count) {
    tarn_log_error("    NO LIGHT IS ENABLED. With a zero emissive and a zero ambient this draw can only come out BLACK, "
                   "whatever its texture.\n");
  }
  // i is the packed slot in the draw, not the guest's index. With only lights 2 and 5 enabled,
  // slots 0 and 1 print D3D indices 2 and 5.
  for (int i = 0; i < d->light_count; ++i) {
    const GpuDrawLight& l = d->lights[i];
    tarn_log_error("    light %d (D3D index %d) type %d diffuse %.3f %.3f %.3f  amb %.3f %.3f %.3f\n            pos %.1f "
                   "%.1f %.1f  dir %.2f %.2f %.2f  range %.1f  atten %.4f %.6f %.8f\n",
                   i, d3d8_light_source_index(i), l.type, f(l.diffuse[0]), f(l.diffuse[1]), f(l.diffuse[2]),
                   f(l.ambient[0]), f(l.ambient[1]), f(l.ambient[2]), f(l.position[0]), f(l.position[1]),
                   f(l.position[2]), f(l.direction[0]), f(l.direction[1]), f(l.direction[2]), f(l.range),
                   f(l.attenuation[0]), f(l.attenuation[1]), f(l.attenuation[2]));
    // Type 1 is a point light. A directional light has no position to measure from, and a spot
    // light also gets no distance lines.
    if (l.type != 1) continue;
    // The same light position is measured against the draw's origin in world space and in camera
    // space, so the log shows what each reading of the position would mean for the falloff.
    double dw = distance(l.position, d->world + 12), dc = distance(l.position, view);
    double aw = attenuation(l, dw), ac = attenuation(l, dc);
    // Below 0.05 the line is flagged: factors 1, 0.1, 0 at distance 200 give 1 / 21, about 0.048.
    // The range is not applied here; it stands in the line above.
    tarn_log_error("            from this draw's WORLD origin: %.0f units, attenuation %.4f%s\n            from its "
                   "CAMERA origin:        %.0f units, attenuation %.4f%s\n",
                   dw, aw, aw < 0.05 ? "   <- effectively BLACK" : "", dc, ac, ac < 0.05 ? "   <- effectively BLACK" : "");
  }
}

}  // namespace

// Read once and then fixed. The light survey uses the same threshold to decide when gameplay has
// begun, so changing it moves both diagnostics.
long d3d8_light_dump_min() {
  static long min = override_number(tarn::config::TARN_LIGHT_DUMP_MIN, 100);
  return min;
}

void d3d8_light_dump(const GpuDraw* d) {
  Dump& g = state();
  if (g.wanted <= 0 || !d->lighting || !tarn::native::k32_file_gate_open()) return;
  // The count is of the current frame so far, so even in a busy frame the draws before the
  // threshold do not qualify.
  if (static_cast<long>(gpu_frame_draws_so_far()) < d3d8_light_dump_min()) return;
  if (!g.min_noted) {
    g.min_noted = true;
    tarn_log_error("d3d8: TARN_LIGHT_DUMP -- only frames that have already submitted %ld draw(s) are dumped (set "
                   "TARN_LIGHT_DUMP_MIN to change). A menu frame submits far fewer, so this is NOT the menu.\n",
                   d3d8_light_dump_min());
  }
  // This must come before the check on done, or the report's total would stop at the last printed
  // draw.
  ++g.qualified;
  if (g.done >= g.wanted) return;
  // With skip 3 and wanted 2, qualifying draws 1 to 3 are skipped, 4 and 5 are printed, and later
  // ones are only counted. The notice appears once, on the third.
  if (g.skipped < g.skip) {
    if (++g.skipped == g.skip) {
      tarn_log_error("d3d8: TARN_LIGHT_DUMP_SKIP -- %ld qualifying draw(s) were skipped; what follows is LATER in the "
                     "level, not its first lit frames.\n",
                     g.skipped);
    }
    return;
  }
  dump(d);
}

void d3d8_light_dump_report() {
  const Dump& g = state();
  if (g.wanted <= 0) return;
  tarn_log_info("        TARN_LIGHT_DUMP: %ld draw(s) qualified (lit, past the scene gate, in a busy frame); %ld skipped "
                "by TARN_LIGHT_DUMP_SKIP; %ld of the %ld asked for were printed%s\n",
                g.qualified, g.skipped, g.done, g.wanted,
                g.done ? "." : " -- so this run's dump says NOTHING about the lighting.");
}

}  // namespace tarn::d3d8
