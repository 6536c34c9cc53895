// The draw trace: counts the draws of each frame, prints every draw of one
// chosen frame (TARN_FRAME_DUMP: a frame number, the first busy frame, or the
// first frame with a programmable draw), and submits only a slice of each
// frame (TARN_DRAW_RANGE, TARN_DRAW_TEXTURES). Without any of them it only
// counts.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu_internal.hpp"
#include "tarn/config.h"
#include "tarn/log.h"

namespace tarn::gpu {
namespace {

constexpr std::uint64_t kNoFrame = ~std::uint64_t{0};
constexpr long kBusyDefault = 100;
constexpr std::uint64_t kDumpCap = 400;
constexpr unsigned kMaxTextures = 16;
constexpr std::size_t kMaxTextureText = 255;

enum class Dump { unread, off, busy_armed, vs_armed, frame_number, dumping, over };

Dump g_dump = Dump::unread;
Dump g_dump_kind = Dump::off;  // what armed the frame being dumped
long g_busy = kBusyDefault;
long g_dump_frame = -1;  // the frame number asked for
std::uint64_t g_frame = kNoFrame;
std::uint64_t g_so_far = 0;  // 1-based index of the latest draw of the frame
std::uint64_t g_previous = 0;
bool g_programmable = false;
std::uint64_t g_dumped = 0;
std::uint64_t g_discarded = 0;
bool g_cap_logged = false;

// The held-back text of the frame being dumped.
std::FILE* g_held = nullptr;
char* g_held_text = nullptr;
std::size_t g_held_size = 0;

enum class Filter { unread, off, set };
Filter g_range = Filter::unread;
long g_first = -1, g_last = -1;
Filter g_textures = Filter::unread;
std::uint32_t g_texture_list[kMaxTextures];
unsigned g_texture_count = 0;
std::uint64_t g_skipped = 0;

// ---------------------------------------------------------------------------
// The lines of one draw.

struct Sink {
  std::FILE* held;  // null: straight to the log
};

__attribute__((format(printf, 2, 3))) bool emit(const Sink& sink, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return false;
  if (sink.held) {
    std::fputs(line, sink.held);
  } else {
    tarn_log_error("%s", line);
  }
  return true;
}

const char* primitive_name(std::uint32_t primitive) {
  return primitive == GPU_TRIANGLE_STRIP ? "tristrip" : primitive == GPU_LINE_LIST ? "linelist" : "trilist";
}

const char* texture_op_name(std::uint32_t op) { return op == 0 ? "UNTEXTURED" : op == 1 ? "modulate" : "select"; }

bool format_draw(const Sink& s, const GpuDraw& d, std::uint64_t index) {
  const float* tf = d.tfactor;
  bool ok = emit(s,
                 "  draw %4lu %-13s x%-5u tex %-4u %-9s args%d/%d a%d/%d tf[%.3f %.3f %.3f %.3f] %s%s%s%s%s%s stride "
                 "%2u col%+3d uv%+3d cull%d blend%d/%d zfunc%d zbias%u atest%d/ref%.3f cv%d nn%d src%d/%d/%d "
                 "stencil%d/%u,%u,%u,%u ref%u mask%x write%x rgba%x\n",
                 index, primitive_name(d.primitive), d.primitive_count, d.texture0, texture_op_name(d.texture_op),
                 int(d.color_arg1), int(d.color_arg2), int(d.alpha_arg1), int(d.alpha_arg2), tf[0], tf[1], tf[2], tf[3],
                 d.programmable ? "VS " : "FVF ", d.blend ? "blend " : "", d.depth_test ? "ztest " : "",
                 d.depth_write ? "zwrite " : "", d.lighting ? "lit " : "unlit ",
                 d.normal_offset >= 0 ? "norm" : "nonorm", d.stride, d.diffuse_offset, d.uv_offset, int(d.cull),
                 int(d.src_blend), int(d.dst_blend), int(d.depth_func), d.depth_bias, int(d.alpha_test), d.alpha_ref,
                 int(d.color_vertex), int(d.normalize_normals), int(d.diffuse_source), int(d.ambient_source),
                 int(d.emissive_source), int(d.stencil_enable), d.stencil_fail, d.stencil_depth_fail, d.stencil_pass,
                 d.stencil_func, d.stencil_ref, d.stencil_mask, d.stencil_write_mask, d.color_write_mask);
  if (d.texture0 && d.tex0_described) {
    ok = ok && emit(s,
                    "           texture0 %ux%u fmt%u levels%u faces%u uploads%u level-mask0x%llx base%s rev%llu "
                    "hash%016llx\n",
                    d.tex0_width, d.tex0_height, d.tex0_format, d.tex0_levels, d.tex0_faces, d.tex0_uploads,
                    static_cast<unsigned long long>(d.tex0_level_mask), d.tex0_base_present ? "-present" : "-missing",
                    static_cast<unsigned long long>(d.tex0_revision), static_cast<unsigned long long>(d.tex0_hash));
  }
  if (d.lighting) {
    const float *g = d.global_ambient, *md = d.mat_diffuse, *ma = d.mat_ambient, *me = d.mat_emissive;
    ok = ok &&
         emit(s,
              "           lighting n%d cv%d sources%d/%d/%d ambient [%.3f %.3f %.3f] material d[%.3f %.3f %.3f] "
              "a[%.3f %.3f %.3f] e[%.3f %.3f %.3f]\n",
              d.light_count, int(d.color_vertex), int(d.diffuse_source), int(d.ambient_source), int(d.emissive_source),
              g[0], g[1], g[2], md[0], md[1], md[2], ma[0], ma[1], ma[2], me[0], me[1], me[2]);
    for (int i = 0; i < std::clamp(d.light_count, 0, 8); ++i) {
      const GpuDrawLight& l = d.lights[i];
      ok = ok && emit(s,
                      "           light%d type%d d[%.3f %.3f %.3f] a[%.3f %.3f %.3f] pos[%.1f %.1f %.1f] range%.1f "
                      "atten[%.5f %.5f %.8f]\n",
                      i, l.type, l.diffuse[0], l.diffuse[1], l.diffuse[2], l.ambient[0], l.ambient[1], l.ambient[2],
                      l.position[0], l.position[1], l.position[2], l.range, l.attenuation[0], l.attenuation[1],
                      l.attenuation[2]);
    }
  }
  if (d.texture1) {
    const float* m = d.texture_matrix1;
    const GpuDrawSampler& t = d.sampler1;
    ok = ok && emit(s,
                    "           stage1 tex %-4u op%d/%d args %d,%d/%d,%d texgen%d transform%d clamp%d point%d min%d "
                    "mip%d aniso%d bias%.2f matrix row0 [% .5g % .5g % .5g % .5g] row3 [% .5g % .5g % .5g % .5g]\n",
                    d.texture1, int(d.stage1_color_op), int(d.stage1_alpha_op), int(d.stage1_color_arg1),
                    int(d.stage1_color_arg2), int(d.stage1_alpha_arg1), int(d.stage1_alpha_arg2), int(d.texgen1),
                    int(d.texture_transform1), int(t.clamp), int(t.point), int(t.min_filter), int(t.mip_filter),
                    int(t.max_anisotropy), t.lod_bias, m[0], m[1], m[2], m[3], m[12], m[13], m[14], m[15]);
  }
  if (d.texture0 && (d.texgen || d.texture_transform)) {
    const float* m = d.texture_matrix;
    const GpuDrawSampler& t = d.sampler0;
    ok = ok && emit(s,
                    "           stage0 texgen%d transform0x%x min%d mip%d aniso%d bias%.2f matrix row0 [% .5g % .5g % "
                    ".5g % .5g] row3 [% .5g % .5g % .5g % .5g]\n",
                    int(d.texgen), d.texture_transform, int(t.min_filter), int(t.mip_filter), int(t.max_anisotropy),
                    t.lod_bias, m[0], m[1], m[2], m[3], m[12], m[13], m[14], m[15]);
  }
  const float* m = d.mvp;
  return ok &&
         emit(s,
              "           mvp [% .6g % .6g % .6g % .6g] [% .6g % .6g % .6g % .6g] [% .6g % .6g % .6g % .6g] [% .6g "
              "% .6g % .6g % .6g]\n",
              m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14], m[15]);
}

// ---------------------------------------------------------------------------
// The frame dump.

const char* override_text(tarn::config::ConfigOverride which) {
  const char* value = tarn::config::config_override_get(which);
  return value && *value ? value : nullptr;
}

void read_dump() {
  const char* value = override_text(tarn::config::TARN_FRAME_DUMP);
  g_dump = Dump::off;
  if (!value) return;
  if (!std::strncmp(value, "busy", 4)) {
    g_dump = Dump::busy_armed;
    g_busy = kBusyDefault;
    if (value[4] == ':') {
      long n = std::strtol(value + 5, nullptr, 10);
      if (n != 0) g_busy = n;
    }
  } else if (!std::strcmp(value, "vs")) {
    g_dump = Dump::vs_armed;
  } else {
    g_dump = Dump::frame_number;
    g_dump_frame = std::strtol(value, nullptr, 10);
  }
}

void drop_held() {
  if (g_held) std::fclose(g_held);
  g_held = nullptr;
  std::free(g_held_text);
  g_held_text = nullptr;
  g_held_size = 0;
}

// Logs the held text line by line, then lets it go.
void release_held() {
  std::fflush(g_held);
  for (char* line = g_held_text; line && *line;) {
    char* end = std::strchr(line, '\n');
    if (end) *end = '\0';
    tarn_log_error("%s", line);
    line = end ? end + 1 : line + std::strlen(line);
  }
  drop_held();
}

// The frame just ended was held back: print it or look on.
void close_held_frame() {
  std::fflush(g_held);
  if (g_dump_kind == Dump::vs_armed) {
    if (!g_programmable) {
      drop_held();
      g_dump = Dump::vs_armed;
      return;
    }
    tarn_log_error(
        "gpu: TARN_FRAME_DUMP=vs -- frame %lu contained a programmable draw and drew %lu times total. Every draw of it "
        "follows.\n",
        g_frame, g_so_far);
    release_held();
    g_dump = Dump::over;
    return;
  }
  std::uint64_t busy = static_cast<std::uint64_t>(g_busy);
  if (g_so_far < busy) {
    drop_held();
    ++g_discarded;
    tarn_log_error(
        "gpu: TARN_FRAME_DUMP=busy -- frame %lu is DISCARDED: its predecessor drew %lu times but it drew only %lu, "
        "under the %lu asked for. Looking for another (%lu discarded so far).\n",
        g_frame, g_previous, g_so_far, busy, g_discarded);
    g_dump = Dump::busy_armed;
    return;
  }
  tarn_log_error(
      "gpu: TARN_FRAME_DUMP=busy -- frame %lu drew %lu times itself (at least %lu asked for). Every draw of it "
      "follows.\n",
      g_frame, g_so_far, busy);
  release_held();
  if (g_so_far > kDumpCap)
    tarn_log_error("  ... capped at %lu draws; frame %lu had %lu.\n", kDumpCap, g_frame, g_so_far);
  g_dump = Dump::over;
}

// Makes this frame the dump frame; held back unless a frame number was
// given or the memory stream cannot be opened.
void start_dump(Dump kind, bool hold) {
  g_dump_kind = kind;
  g_dump = Dump::dumping;
  g_dumped = 0;
  g_cap_logged = false;
  if (!hold) return;
  g_held = open_memstream(&g_held_text, &g_held_size);
  if (!g_held && kind == Dump::busy_armed) {
    tarn_log_error(
        "gpu: TARN_FRAME_DUMP=busy -- cannot hold frame %ld back (memory capture failed); its draws go straight out "
        "and may belong to a light frame.\n",
        static_cast<long>(g_frame));
  }
}

void dump_step(const GpuDraw& d) {
  if (g_dump == Dump::vs_armed && g_so_far == 1) start_dump(Dump::vs_armed, true);
  if (g_dump == Dump::busy_armed && g_so_far == 1 && g_previous >= static_cast<std::uint64_t>(g_busy)) {
    start_dump(Dump::busy_armed, true);
  }
  if (g_dump == Dump::frame_number && static_cast<long>(g_frame) == g_dump_frame) {
    start_dump(Dump::frame_number, false);
  }
  if (g_dump != Dump::dumping) return;
  if (++g_dumped > kDumpCap) {
    if (!g_held && !g_cap_logged) {
      g_cap_logged = true;
      tarn_log_error("  ... capped at %lu draws; frame %lu had more.\n", kDumpCap, g_frame);
    }
    return;
  }
  if (!g_held && g_dumped == 1 && g_dump_kind == Dump::frame_number) {
    tarn_log_error("gpu: TARN_FRAME_DUMP -- every draw of frame %ld follows.\n", g_dump_frame);
  }
  if (!format_draw({g_held}, d, g_so_far)) tarn_log_error("gpu: could not format draw %lu", g_so_far);
}

// ---------------------------------------------------------------------------
// The filters.

void read_range() {
  g_range = Filter::off;
  const char* value = override_text(tarn::config::TARN_DRAW_RANGE);
  if (!value) return;
  char* end = nullptr;
  errno = 0;
  long a = std::strtol(value, &end, 10);
  long b = a;
  bool ok = end != value && !errno;
  if (ok && *end == ':') {
    const char* second = end + 1;
    b = std::strtol(second, &end, 10);
    ok = end != second && !errno;
  }
  if (!ok || *end) {
    tarn_log_error("gpu: TARN_DRAW_RANGE=%s is neither a number nor two joined by a colon, so every draw is submitted.",
                   value);
    return;
  }
  g_range = Filter::set;
  g_first = a;
  g_last = std::max(a, b);
  if (g_first < 0) return;  // nothing is skipped, so nothing is claimed
  tarn_log_error(
      "gpu: TARN_DRAW_RANGE -- ONLY draws %ld..%ld of each frame are submitted. Every other draw is SKIPPED, not "
      "refused. This picture is NOT a whole frame.\n",
      g_first, g_last);
}

bool parse_texture(const char* item, std::uint32_t* out) {
  while (*item == ' ' || *item == '\t') ++item;
  if (*item < '0' || *item > '9') return false;  // no sign, no blank item
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(item, &end, 0);
  while (*end == ' ' || *end == '\t') ++end;
  if (*end || errno || v > 0xFFFFFFFFul) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

void read_textures() {
  g_textures = Filter::off;
  const char* value = override_text(tarn::config::TARN_DRAW_TEXTURES);
  if (!value) return;
  char text[kMaxTextureText + 1];
  std::snprintf(text, sizeof text, "%s", value);
  char* save = nullptr;
  for (char* item = strtok_r(text, ",", &save); item && g_texture_count < kMaxTextures;
       item = strtok_r(nullptr, ",", &save)) {
    if (parse_texture(item, &g_texture_list[g_texture_count])) ++g_texture_count;
  }
  if (g_texture_count == 0) return;
  g_textures = Filter::set;
  tarn_log_error(
      "gpu: TARN_DRAW_TEXTURES -- ONLY draws using one of %u named texture handle(s) are submitted. This picture is "
      "NOT a whole frame.\n",
      g_texture_count);
}

bool named_texture(std::uint32_t handle) {
  return std::find(g_texture_list, g_texture_list + g_texture_count, handle) != g_texture_list + g_texture_count;
}

bool skipped(const GpuDraw& d) {
  if (g_range == Filter::unread) read_range();
  if (g_textures == Filter::unread) read_textures();
  if (g_range == Filter::set && g_first >= 0 &&
      (g_so_far < static_cast<std::uint64_t>(g_first) || g_so_far > static_cast<std::uint64_t>(g_last))) {
    return true;
  }
  return g_textures == Filter::set && !named_texture(d.texture0) && !named_texture(d.texture1);
}

}  // namespace

int gpu_draw_trace_consider(const GpuDraw* draw, std::uint64_t frame) {
  if (g_dump == Dump::unread) read_dump();
  if (frame != g_frame) {
    if (g_dump == Dump::dumping) {
      if (g_held) {
        close_held_frame();
      } else {
        g_dump = Dump::over;  // it went straight out
      }
    }
    g_frame = frame;
    g_previous = g_so_far;
    g_so_far = 0;
    g_programmable = false;
  }
  ++g_so_far;
  if (draw->programmable) g_programmable = true;
  if (g_dump != Dump::off && g_dump != Dump::over) dump_step(*draw);
  if (!skipped(*draw)) return 1;
  ++g_skipped;
  return 0;
}

std::uint64_t gpu_draw_trace_draws_so_far() { return g_so_far; }

void gpu_draw_trace_arm_busy_frame(std::uint64_t threshold) {
  drop_held();
  g_dump = Dump::busy_armed;
  g_busy = threshold ? static_cast<long>(threshold) : kBusyDefault;
}

void gpu_draw_trace_disarm_frame_dump() {
  drop_held();
  g_dump = Dump::off;
}

void gpu_draw_trace_report() {
  if (g_skipped == 0) return;
  tarn_log_info(
      "        TARN_DRAW_RANGE WAS SET: %lu further draw(s) were SKIPPED (not refused). EVERY PICTURE FROM THIS RUN IS "
      "A "
      "SLICE OF A FRAME, not the frame.\n",
      g_skipped);
}

}  // namespace tarn::gpu
