// The frame table: every draw of one frame as the GPU will receive it, with
// the screen rectangle its vertices cover, armed by F9, SIGUSR1 or the
// environment. Optionally the frame's object-space vertices as an OBJ file
// and the vertex-shader constants of its first programmable draw.
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "d3d8_diag_file.hpp"
#include "d3d8_frame_table.hpp"
#include "d3d8_internal.hpp"
#include "tarn/config.h"
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/d3d8/d3d8_vs.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/file_gate.h"
#include "tarn/native/guest_memory.h"

namespace {

using tarn::d3d8::detail::DiagFile;
using ul = unsigned long;

// The handler does nothing but set this flag, since logging and opening files are not allowed
// inside a signal handler. The next noted draw picks it up in admit(), which clears it and does
// the real arming.
volatile std::sig_atomic_t g_signal = 0;

void on_sigusr1(int) { g_signal = 1; }

// The single listing's whole state. It moves from armed to chosen, when a draw fixes the frame to
// list, and then to done, when a draw of a later frame arrives. After that it lists nothing until
// armed by hand again.
struct Table {
  // -1 means the environment switch has not been read yet, 0 is off. Arming by hand writes 1,
  // which also overrides a switch that said 0.
  int on = -1;
  bool done = false;
  // The first presented frame is number 0, so "none chosen yet" is a flag
  // of its own.
  bool chosen = false;
  // The presented-frame count when the frame was chosen; a larger count later means that frame is
  // over.
  std::uint64_t frame = 0;
  // Raised before each row is written, so rows count from 1. The OBJ object names use the same
  // number.
  std::uint64_t draw = 0;
  // Set by F9 or the signal; it lets admit() skip the file gate and the draw-count minimum.
  bool manual = false;
  // Keeps the constant dump to one attempt per arming.
  bool probed = false;
  std::uint64_t arms = 0;
  // -1 until the switch is read. Arming again leaves it as it is, so the environment is consulted
  // once.
  long minimum = -1;
  DiagFile obj;
  std::uint64_t obj_vertices = 0;
};

Table g_table;
// Both counters are reached through pointers so that frame_table_reset can put a test's own in
// their place.
std::uint64_t (*g_frames)() = gpu_frames_presented;
std::uint64_t (*g_draws_so_far)() = gpu_frame_draws_so_far;

// An empty value counts as unset, so callers need only test for null.
const char* switch_text(tarn::config::ConfigOverride which) {
  const char* text = tarn::config::config_override_get(which);
  return text && *text ? text : nullptr;
}

// A run that ends inside its listed frame leaves no half OBJ behind.
void drop_unfinished_obj() {
  // Runs at exit. The handle is cleared before the discard so that the table no longer counts the
  // file as open.
  DiagFile& f = g_table.obj;
  if (!f.file) return;
  f.file = nullptr;
  f.writer.discard();
}

// A file already open is kept, along with its vertex count, so arming again in the middle of a
// listing goes on writing to the same file.
void open_obj() {
  const char* path = switch_text(tarn::config::TARN_DRAW_OBJ);
  if (!path || g_table.obj.file) return;
  if (tarn::d3d8::detail::diag_file_open(&g_table.obj, path)) {
    // A function-local static is initialised once, so however many listings open a file, the exit
    // handler is registered a single time.
    static const bool registered = std::atexit(drop_unfinished_obj) == 0;
    (void)registered;
    g_table.obj_vertices = 0;
    tarn_log_error("[FRAME TABLE] writing this frame's object-space vertices to %s\n", path);
  } else {
    tarn_log_error("d3d8: TARN_DRAW_OBJ=%s could not be opened; the frame's geometry is NOT being written.\n", path);
  }
}

// Starts over from any state, including off, done or halfway through a listing. The OBJ file is
// opened here at once, whereas a listing armed by the environment opens it only when its frame is
// chosen.
void arm_manual() {
  Table& t = g_table;
  t.on = 1;
  t.done = false;
  t.chosen = false;
  t.frame = 0;
  t.draw = 0;
  t.manual = true;
  t.probed = false;
  ++t.arms;
  open_obj();
  tarn_log_error("[FRAME TABLE] armed (%lu) -- the NEXT frame that draws anything is listed in full, gate and "
                 "draw-count minimum BYPASSED. Whoever pressed the key is looking at the frame they mean, and a "
                 "diagnostic that second-guesses them prints nothing and says nothing about why.\n",
                 ul(t.arms));
}

// Reached from the first draw noted after the listed frame, so the closing lines and the finished
// OBJ file wait until something draws again.
void end_frame() {
  Table& t = g_table;
  t.done = true;
  tarn_log_error("[FRAME TABLE] end of frame %lu -- %lu draw(s) listed.\n", ul(t.frame), ul(t.draw));
  if (!t.obj.file) return;
  tarn_log_error("[FRAME TABLE] %lu vertex(es) written. A file with 0 in it means no draw of this frame had "
                 "host-readable vertices, not that the meshes were empty.\n",
                 ul(t.obj_vertices));
  // Copied before the close so that the failure message has its path whatever the close does to
  // the record.
  std::string path = t.obj.path;
  if (!tarn::d3d8::detail::diag_file_close(&t.obj)) {
    tarn_log_error("d3d8: TARN_DRAW_OBJ=%s could not be completed; the frame's geometry was NOT written.\n",
                   path.c_str());
  }
}

// 1 while the note should go on to list the draw.
bool admit() {
  // The order of the tests matters: the signal is looked at first so that it can arm a table that
  // is off or done, and the gate and minimum come before any frame is chosen.
  Table& t = g_table;
  if (g_signal) {
    g_signal = 0;
    arm_manual();
  }
  if (t.on == -1) t.on = static_cast<int>(tarn::d3d8::detail::override_number(tarn::config::TARN_FRAME_TABLE, 0));
  if (t.on == 0 || t.done) return false;
  if (!t.manual && !tarn::native::k32_file_gate_open()) return false;
  if (t.minimum < 0) t.minimum = tarn::d3d8::detail::override_number(tarn::config::TARN_LIGHT_DUMP_MIN, 100);
  if (t.chosen) {
    // The draw that reveals the new frame belongs to that frame, so it closes the listing and is
    // not listed itself.
    if (g_frames() > t.frame) {
      end_frame();
      return false;
    }
  } else {
    // With a minimum of 100, a draw counter of 99 is turned away and 100 chooses the frame.
    // Nothing is remembered about a draw turned away here, so the next one is tested afresh.
    if (!t.manual && static_cast<long>(g_draws_so_far()) < t.minimum) return false;
    if (!t.manual) open_obj();
    t.chosen = true;
    t.frame = g_frames();
    tarn_log_error("[FRAME TABLE] presented frame %lu -- every draw of THIS frame, with the screen rectangle its "
                   "vertices cover, in pixels of an 800x600 target.\n",
                   ul(t.frame));
  }
  return true;
}

double f(float v) { return static_cast<double>(v); }
// The weights add up to 1, so a grey of 0.5 gives 0.5 and white gives 1.
double luma3(const double c[3]) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]; }
double luma_of(const float c[4]) {
  double d[3] = {f(c[0]), f(c[1]), f(c[2])};
  return luma3(d);
}
double length3(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The host view of a request's vertex bytes; null without guest storage.
const std::uint8_t* vertex_bytes(const D3D8DrawRequest* r) {
  return r->vertex_guest ? static_cast<const std::uint8_t*>(guest_host_ptr(r->vertex_guest)) : nullptr;
}

// Tells whether an attribute of one vertex lies wholly inside the buffer, worked out in 64 bits so
// that a large index cannot wrap round and pass. A negative offset means the attribute is absent
// and fails. With stride 24, offset 12 and size 12, vertex 1 ends at byte 48 and fits a 48-byte
// buffer; vertex 2 does not.
bool fits(std::uint64_t vertex, std::uint32_t stride, std::int64_t offset, std::uint32_t size, std::uint32_t bytes) {
  return offset >= 0 && vertex * stride + static_cast<std::uint64_t>(offset) + size <= bytes;
}

// Copied rather than read through a float pointer, because a vertex may start at any byte address.
void read3(const std::uint8_t* at, double out[3]) {
  float v[3];
  std::memcpy(v, at, sizeof v);
  for (int i = 0; i < 3; ++i) out[i] = f(v[i]);
}

// Gathered over the sampled vertices of one draw. best_contribution starts at -1 so that even a
// light adding exactly 0 becomes the best one; best stays -1 when no light was usable. best_nl is
// the largest N.L of any light counted, not necessarily that of the best light.
struct LightingSums {
  int lit = 0;
  double lit_sum = 0, best_nl = 0;
  int best = -1;
  double best_contribution = -1, best_attenuation = 0;
};

// One vertex through the draw's lights, as the fixed-function stage would.
void light_vertex(const GpuDraw* d, const std::uint8_t* vertex, std::uint32_t room, const double position[3],
                  const double normal[3], LightingSums* sums) {
  // Vectors are rows multiplied from the left, so the translation sits in elements 12 to 14. The
  // normal leaves it out, as a direction must.
  const float* w = d->world;
  double n[3], p[3];
  for (int i = 0; i < 3; ++i) {
    n[i] = normal[0] * f(w[i]) + normal[1] * f(w[4 + i]) + normal[2] * f(w[8 + i]);
    p[i] = position[0] * f(w[i]) + position[1] * f(w[4 + i]) + position[2] * f(w[8 + i]) + f(w[12 + i]);
  }
  double len = length3(n);
  // Without the draw's own request the normal keeps the world matrix's scale: a matrix that
  // doubles sizes also doubles N.L. The length test avoids dividing by zero.
  if (d->normalize_normals && len > 1e-6) {
    for (double& c : n) c /= len;
  }
  double diffuse[3], ambient[3], emissive[3];
  tarn::d3d8::d3d8_frame_material_rgb(d, d->diffuse_source, vertex, room, d->mat_diffuse, diffuse);
  tarn::d3d8::d3d8_frame_material_rgb(d, d->ambient_source, vertex, room, d->mat_ambient, ambient);
  tarn::d3d8::d3d8_frame_material_rgb(d, d->emissive_source, vertex, room, d->mat_emissive, emissive);
  double colour[3];
  for (int i = 0; i < 3; ++i) colour[i] = emissive[i] + f(d->global_ambient[i]) * ambient[i];
  for (int k = 0; k < d->light_count && k < 8; ++k) {
    const GpuDrawLight& l = d->lights[k];
    double to[3], attenuation = 1;
    // Type 3 is directional: its direction points away from the light, so it is negated, and
    // attenuation stays 1. A zero-length direction drops the light.
    if (l.type == 3) {
      double dir[3] = {f(l.direction[0]), f(l.direction[1]), f(l.direction[2])};
      double dl = length3(dir);
      if (dl < 1e-6) continue;
      for (int i = 0; i < 3; ++i) to[i] = -dir[i] / dl;
    } else {
      for (int i = 0; i < 3; ++i) to[i] = f(l.position[i]) - p[i];
      double dist = length3(to);
      // At distance 0 there is no direction to divide out, and past its range a light adds
      // nothing, not even its ambient part.
      if (dist == 0 || dist > f(l.range)) continue;
      for (double& c : to) c /= dist;
      // Constant, linear and quadratic terms: 1, 0.1 and 0 at distance 10 add up to 2, so the
      // light arrives at half strength. A sum of 0 or less leaves it unattenuated.
      double sum = f(l.attenuation[0]) + f(l.attenuation[1]) * dist + f(l.attenuation[2]) * dist * dist;
      attenuation = sum > 0 ? 1 / sum : 1;
    }
    double nl = n[0] * to[0] + n[1] * to[1] + n[2] * to[2];
    nl = nl > 0 ? nl : 0;
    for (int i = 0; i < 3; ++i) {
      colour[i] += attenuation * (f(l.ambient[i]) * ambient[i] + nl * f(l.diffuse[i]) * diffuse[i]);
    }
    // Lights are ranked by their diffuse part alone; ambient would hide which one really shapes
    // the surface.
    double ld[3] = {f(l.diffuse[0]) * diffuse[0], f(l.diffuse[1]) * diffuse[1], f(l.diffuse[2]) * diffuse[2]};
    double contribution = luma3(ld) * nl * attenuation;
    // The strict comparison keeps the earlier light on a tie. The record runs across all sampled
    // vertices, so the winner is the strongest single hit and not an average.
    if (contribution > sums->best_contribution) {
      sums->best_contribution = contribution;
      sums->best = k;
      sums->best_attenuation = attenuation;
    }
    sums->best_nl = nl > sums->best_nl ? nl : sums->best_nl;
  }
  // Clamped after all lights are added, so the printed brightness cannot pass 1 however many
  // overlap.
  for (double& c : colour) c = c > 1 ? 1 : c;
  sums->lit_sum += luma3(colour);
  ++sums->lit;
}

// Builds text such as "#0 t3 0.75, #2 t1 0.40". An entry is started only below 176 characters,
// leaving at least 25 bytes for it. snprintf returns the length it wanted rather than what it
// wrote, hence the clamp on used.
std::string light_list(const GpuDraw* d) {
  if (d->light_count <= 0) return "NONE";
  char text[200];
  std::size_t used = 0;
  text[0] = 0;
  for (int k = 0; k < d->light_count && k < 8 && used < 176; ++k) {
    int n = std::snprintf(text + used, sizeof text - used, "%s#%d t%d %.2f", k ? ", " : "",
                          tarn::d3d8::d3d8_light_source_index(k), d->lights[k].type, luma_of(d->lights[k].diffuse));
    if (n > 0) used += static_cast<std::size_t>(n);
    if (used >= sizeof text) used = sizeof text - 1;
  }
  return text;
}

// Turns the draw's nth element into a vertex number, through the index buffer if there is one.
// With 16-bit indices, start_index 6 and element 2 read entry 8, which needs 18 bytes of indices.
// ok goes false when the entry lies past the end; the caller must still check the vertex itself.
std::uint64_t element_vertex(const D3D8DrawRequest* r, std::uint64_t element, bool* ok) {
  *ok = true;
  if (!r->index_buffer) return std::uint64_t{r->start_vertex} + element;
  std::uint64_t at = std::uint64_t{r->start_index} + element;
  std::uint32_t size = r->index_32bit ? 4 : 2;
  if (!r->index_guest || (at + 1) * size > r->index_bytes) {
    *ok = false;
    return 0;
  }
  const auto* p = static_cast<const std::uint8_t*>(guest_host_ptr(r->index_guest)) + at * size;
  std::uint32_t index = 0;
  if (size == 4) {
    std::memcpy(&index, p, 4);
  } else {
    std::uint16_t i16;
    std::memcpy(&i16, p, 2);
    index = i16;
  }
  // The base is added in 64 bits, so a large sum stays large and is rejected by fits() instead of
  // wrapping to a low vertex.
  return std::uint64_t{index} + r->base_vertex_index;
}

// Writes one OBJ object per draw, with positions only and no faces. Vertices come in buffer order,
// once each, not in index order.
void write_obj(const D3D8DrawRequest* r, const std::uint8_t* base, std::uint32_t stride, std::int32_t position,
               std::uint32_t format, std::uint64_t elements) {
  Table& t = g_table;
  std::FILE* out = t.obj.file;
  std::fprintf(out, "o draw%lu_fvf%05x_stride%u_prims%u\n", ul(t.draw), format, stride, r->primitive_count);
  auto span = tarn::d3d8::frame_row_vertices(r, stride, elements);
  for (std::uint64_t v = span.first; v < span.first + span.count; ++v) {
    // Later vertices lie further on, so the first that does not fit ends the run.
    if (!fits(v, stride, position, 12, r->vertex_bytes)) break;
    double p[3];
    read3(base + v * stride + position, p);
    std::fprintf(out, "v %.4f %.4f %.4f\n", p[0], p[1], p[2]);
    ++t.obj_vertices;
  }
}

// Walks every element of a fixed-function draw once, collecting object extent, projected range,
// texture coordinates and normals, and lights a sample of them. A vertex shared by several
// primitives is counted each time it is used.
void fixed_row(const D3D8State* s, const D3D8DrawRequest* r, const GpuDraw* d, std::uint32_t stride,
               int position, int normal, std::uint32_t format) {
  const std::uint8_t* base = vertex_bytes(r);
  ul n = ul(g_table.draw);
  if (!stride || position < 0 || !base) {
    tarn_log_error("  draw %-4lu NO host-readable vertices (guest 0x%08x stride %u) -- position unknown\n", n,
                   r->vertex_guest, stride);
    return;
  }
  std::uint64_t elements = d3d8_element_count(r->primitive_type, r->primitive_count);
  if (g_table.obj.file) write_obj(r, base, stride, position, format, elements);

  tarn::d3d8::FrameRange extent[3], sx, sy, sz, u, v;
  std::uint64_t behind = 0, near = 0, normals = 0, zero_normals = 0;
  double normal_sum = 0;
  LightingSums lit;
  // Spreads at most 16 lit samples over the draw: 100 elements give a step of 6, so elements 0, 6
  // and so on to 90 are lit. Below 16 elements the step is 1, never 0, which the remainder below
  // depends on.
  std::uint64_t step = elements > 15 ? elements / 16 : 1;
  for (std::uint64_t e = 0; e < elements; ++e) {
    bool ok;
    std::uint64_t vx = element_vertex(r, e, &ok);
    if (!ok || !fits(vx, stride, position, 12, r->vertex_bytes)) continue;
    const std::uint8_t* vertex = base + vx * stride;
    // Bytes left from this vertex to the end of the buffer, the limit for reading its colours. The
    // fits() test above keeps the subtraction from going negative.
    std::uint32_t room = static_cast<std::uint32_t>(r->vertex_bytes - vx * stride);
    if (d->uv_offset >= 0 && fits(vx, stride, d->uv_offset, 8, r->vertex_bytes)) {
      float uv[2];
      std::memcpy(uv, vertex + d->uv_offset, sizeof uv);
      u.add(f(uv[0]));
      v.add(f(uv[1]));
    }
    double p[3];
    read3(vertex + position, p);
    for (int i = 0; i < 3; ++i) extent[i].add(p[i]);
    const float* m = d->mvp;
    double c[4];
    for (int i = 0; i < 4; ++i) c[i] = p[0] * f(m[i]) + p[1] * f(m[4 + i]) + p[2] * f(m[8 + i]) + f(m[12 + i]);
    // Dividing by a w of 0 or less would mirror the point or blow it up, and a tiny w would
    // stretch the rectangle enormously. Such vertices are only counted, though they still add to
    // the object extent and the normals.
    if (c[3] <= 0) {
      ++behind;
    } else if (c[3] < 0.001) {
      ++near;
    } else {
      // Kept in the -1..1 range here and scaled when printed: x of -0.5 becomes pixel 200 of 800,
      // y of 0.5 becomes pixel 150 of 600.
      sx.add(c[0] / c[3]);
      sy.add(c[1] / c[3]);
      sz.add(c[2] / c[3]);
    }
    if (normal >= 0 && fits(vx, stride, normal, 12, r->vertex_bytes)) {
      double nv[3];
      read3(vertex + normal, nv);
      double len = length3(nv);
      normal_sum += len;
      ++normals;
      // Zero-length normals pull down the printed mean length and are reported as a share, but are
      // not lit.
      if (len < 1e-4) {
        ++zero_normals;
      } else if (d->lighting && lit.lit < 16 && e % step == 0) {
        light_vertex(d, vertex, room, p, nv, &lit);
      }
    }
  }
  // No vertex could be projected, so there is no rectangle to print and the row ends here.
  if (!sx.any()) {
    tarn_log_error("  draw %-4lu %5u prim  stride %-3u tex %-3u  ALL %u vertices behind the camera or out of range\n",
                   n, r->primitive_count, stride, d->texture0, static_cast<unsigned>(elements));
    return;
  }
  char normal_text[400];
  // The order guards the divisions: the later branches divide by normals, and the last also by
  // lit.lit, so each is reached only when its count is above 0.
  if (normal < 0) {
    std::snprintf(normal_text, sizeof normal_text, "no normal in this FVF");
  } else if (!normals) {
    std::snprintf(normal_text, sizeof normal_text, "normal at +%d, NO vertex read", normal);
  } else if (!lit.lit) {
    std::snprintf(normal_text, sizeof normal_text, "|N| %.3f over %u vertex(es), %.0f%% zero-length",
                  normal_sum / static_cast<double>(normals), static_cast<unsigned>(normals),
                  100.0 * static_cast<double>(zero_normals) / static_cast<double>(normals));
  } else {
    // The length of the world matrix's first row stands for its scale: 1 for a pure rotation, 2
    // for a matrix that doubles sizes.
    double row0[3] = {f(d->world[0]), f(d->world[1]), f(d->world[2])};
    const GpuDrawLight* best = lit.best >= 0 ? &d->lights[lit.best] : nullptr;
    std::snprintf(normal_text, sizeof normal_text,
                  "|N| %.2f scale %.2f LIT %.3f (N.L %.2f) nlights %d matdiff %.2f amb %.2f emis %.2f | best light: "
                  "type %d diffuse %.2f atten %.4f -> %.3f | enabled: %s",
                  normal_sum / static_cast<double>(normals), length3(row0), lit.lit_sum / lit.lit, lit.best_nl,
                  d->light_count, luma_of(d->mat_diffuse), luma_of(d->mat_ambient), luma_of(d->mat_emissive),
                  best ? best->type : 0, best ? luma_of(best->diffuse) : 0.0, best ? lit.best_attenuation : 0.0,
                  best ? lit.best_contribution : 0.0, light_list(d).c_str());
  }
  // Measured in object units, before any transform; one axis thinner than 0.01 is enough.
  bool flat = extent[0].max() - extent[0].min() < 0.01 || extent[1].max() - extent[1].min() < 0.01 ||
              extent[2].max() - extent[2].min() < 0.01;
  // Screen y grows downwards: clip +y is the top of the target.
  tarn_log_error("  draw %-4lu %5u prim  stride %-3u tex %-3u  fvf 0x%05x  lit %d texgen %d  screen x %5.0f..%-5.0f "
                 "y %5.0f..%-5.0f  z %.3f..%.3f  object extent %.1f x %.1f x %.1f  %s%s%s%s\n",
                 n, r->primitive_count, stride, d->texture0, format, static_cast<int>(d->lighting),
                 static_cast<int>(d->texgen), (sx.min() * 0.5 + 0.5) * 800, (sx.max() * 0.5 + 0.5) * 800,
                 (-sy.max() * 0.5 + 0.5) * 600, (-sy.min() * 0.5 + 0.5) * 600, sz.min(), sz.max(),
                 extent[0].max() - extent[0].min(), extent[1].max() - extent[1].min(),
                 extent[2].max() - extent[2].min(), normal_text, flat ? "  <- FLAT in one axis" : "",
                 behind ? "  (some behind the camera)" : "", near ? "  (some on the near plane)" : "");
  if (d->uv_offset >= 0) {
    // A stage entry that was never set prints as 0.
    const D3D8StateEntry& mip = s->stage[0][18];
    tarn_log_error("           uv %.3f..%.3f x %.3f..%.3f, stage0 transform 0x%x mip %d\n", u.min(), u.max(), v.min(),
                   v.max(), d->texture_transform, mip.set ? static_cast<int>(mip.value) : 0);
  }
}

}  // namespace

// Arms at once, where the signal waits for the next noted draw.
void d3d8_frame_table_arm() { arm_manual(); }

// SA_RESTART lets system calls interrupted by the signal carry on instead of failing in code that
// does not expect it. A failed install is only logged.
void d3d8_frame_table_install_signal() {
  struct sigaction sa = {};
  sa.sa_handler = on_sigusr1;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) {
    tarn_log_error("d3d8: SIGUSR1 could not be installed; the frame table can only be armed with F9.\n");
  }
}

// Only looks; the flag stays up until admit() takes it.
int tarn::d3d8::detail::frame_table_signalled() { return g_signal ? 1 : 0; }

namespace tarn::d3d8 {

// Source 1 takes the vertex's diffuse colour and 2 its specular; anything else takes the material.
// The material also stands in when vertex colours are off, the colour is absent, or its four bytes
// would run past room.
void d3d8_frame_material_rgb(const GpuDraw* d, std::uint32_t source, const std::uint8_t* vertex, std::uint32_t room,
                             const float material[4], double out[3]) {
  std::int32_t offset = source == 1 ? d->diffuse_offset : source == 2 ? d->specular_offset : -1;
  if (d->color_vertex && offset >= 0 && vertex && static_cast<std::uint64_t>(offset) + 4 <= room) {
    const std::uint8_t* bgra = vertex + offset;
    // The colour is stored blue first, so the index runs backwards: bytes 00 80 FF come out as red
    // 1.0, green 0.502, blue 0.
    for (int i = 0; i < 3; ++i) out[i] = bgra[2 - i] / 255.0;
    return;
  }
  for (int i = 0; i < 3; ++i) out[i] = f(material[i]);
}

// A num_vertices of 0 selects the start_vertex form. For example, 320 bytes at stride 32 hold 10
// vertices; base 4 plus min_index 3 starts at 7, so a request for 6 is cut to 3. A zero stride or
// a start past the end gives an empty run.
FrameRowSpan frame_row_vertices(const D3D8DrawRequest* r, std::uint32_t stride, std::uint64_t elements) {
  std::uint64_t in_buffer = stride ? r->vertex_bytes / stride : 0;
  std::uint64_t first = r->num_vertices ? std::uint64_t{r->base_vertex_index} + r->min_index : r->start_vertex;
  std::uint64_t count = r->num_vertices ? r->num_vertices : elements;
  if (first >= in_buffer) return {first, 0};
  return {first, count < in_buffer - first ? count : in_buffer - first};
}

// Takes each draw as it is issued. admit() may arm, choose or close the listing on the way, so
// calling this has effects even when no row comes out.
void frame_table_note(const D3D8State* state, const D3D8DrawRequest* request, const GpuDraw* draw,
                      std::uint32_t stride, int position_offset, int normal_offset, std::uint32_t vertex_format) {
  if (!admit()) return;
  ++g_table.draw;
  if (draw->programmable) {
    d3d8_vs_frame_row(g_table.draw, state, request, draw);
  } else {
    fixed_row(state, request, draw, stride, position_offset, normal_offset, vertex_format);
  }
}

// Never chooses a frame itself: it depends on an earlier frame_table_note having done so, and does
// nothing before that.
void frame_table_constants(const D3D8State* state) {
  Table& t = g_table;
  if (t.on <= 0 || t.done || !t.chosen || t.probed) return;
  // Set before the file is tried, so a path that fails is not tried again for every later draw.
  t.probed = true;
  constants_probe(state->vs_constant, 6);
  const char* path = switch_text(tarn::config::TARN_VSCONST);
  if (!path) return;
  DiagFile file;
  bool ok = detail::diag_file_open(&file, path) != 0;
  // A failed open skips the loop, so file.file is never used without an open file.
  for (int i = 0; ok && i < 256; ++i) {
    const float* c = state->vs_constant[i];
    std::fprintf(file.file, "c[%d] %.6f %.6f %.6f %.6f\n", i, f(c[0]), f(c[1]), f(c[2]), f(c[3]));
  }
  if (ok && detail::diag_file_close(&file)) {
    tarn_log_error("[VS CONSTANTS] %d register(s) written to %s\n", 256, path);
  } else {
    tarn_log_error("d3d8: TARN_VSCONST=%s could not be opened; the constant file was NOT written.\n", path);
  }
}

// Answers the number of failed checks, 0 for a good picture. Pixels are 0xAARRGGBB in rows of
// exactly width, and the 55-pixel minimum exists because row 54 is read below.
unsigned d3d8_screen_space_pixels_check(const std::uint32_t* px, std::uint32_t width, std::uint32_t height) {
  if (!px || width < 55 || height < 55) {
    tarn_log_info("d3d8 draw selftest: FAILED -- XYZRHW orientation check needs at least a 55x55 pixel target.\n");
    return 1;
  }
  auto at = [&](std::uint32_t row, std::uint32_t column) { return px[row * width + column]; };
  unsigned failures = 0;
  if (std::uint32_t c = at(height / 2, width / 2); c != 0xFFFF0000) {
    tarn_log_info("d3d8 draw selftest: FAILED -- the centre is 0x%08x, not the red triangle (0xffff0000).\n", c);
    ++failures;
  }
  if (std::uint32_t c = at(1, 1); c != 0xFF00FF00) {
    tarn_log_info("d3d8 draw selftest: FAILED -- the corner is 0x%08x, not the green clear (0xff00ff00); something "
                  "filled the whole target.\n",
                  c);
    ++failures;
  }
  // Both points lie in column 10 and differ only in row, so an upside-down picture fails here even
  // when its centre and corner look right.
  if (at(10, 10) != 0xFF00FF00 || at(54, 10) != 0xFFFF0000) {
    tarn_log_info("d3d8 draw selftest: FAILED -- XYZRHW Y orientation is mirrored: upper-left 0x%08x (expected "
                  "green), lower-left 0x%08x (expected red).\n",
                  at(10, 10), at(54, 10));
    ++failures;
  }
  return failures;
}

}  // namespace tarn::d3d8

namespace tarn::d3d8::detail {

// The file is closed first, because overwriting the table would lose its handle.
void frame_table_reset(std::uint64_t (*frames)(), std::uint64_t (*draws_so_far)()) {
  diag_file_close(&g_table.obj);
  g_table = Table{};
  g_signal = 0;
  g_frames = frames ? frames : gpu_frames_presented;
  g_draws_so_far = draws_so_far ? draws_so_far : gpu_frame_draws_so_far;
}

// Sets the same flag as the handler, so a test goes through the real arming path without raising a
// signal.
void frame_table_raise_signal() { g_signal = 1; }

}  // namespace tarn::d3d8::detail
