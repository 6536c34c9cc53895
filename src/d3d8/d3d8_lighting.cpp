// Lighting translation of fixed-function draws: the lighting render states,
// the material and at most eight of the enabled lights copied into the
// draw, with a check that each light still carries the colour its last
// SetLight gave it, and the notes the light diagnostics read.
#include <cstring>

#include "d3d8_draw_internal.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"

namespace tarn::d3d8 {

namespace {

using detail::render_or;

// The values are Direct3D 8's own D3DRS_ numbers, used as keys into the device's render states.
enum : std::uint32_t {
  kRsLighting = 137,
  kRsAmbient = 139,
  kRsColorVertex = 141,
  kRsNormalizeNormals = 143,
  kRsDiffuseSource = 145,
  kRsAmbientSource = 147,
  kRsEmissiveSource = 148,
};
constexpr int kGpuLights = 8;
constexpr int kBlackLines = 3;

// One set for the whole process, overwritten draw by draw. Unlit draws update only ambient, and
// source entries past the current light_count keep the index of an earlier draw, so read them only
// up to that count.
struct Notes {
  int source[kGpuLights];
  std::uint32_t ambient;
  float viewpos[3];
} g_notes = {{-1, -1, -1, -1, -1, -1, -1, -1}, 0, {0, 0, 0}};

// Each light copied into a draw adds to either compared or never_set. differ and black are counted
// among the compared ones, per light and per draw, so one wrong light can raise them many times.
struct Consistency {
  std::uint64_t compared, differ, black, never_set;
} g_check;
int g_black_lines = 0;
bool g_too_many_logged = false, g_spot_logged = false;

unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }

void copy_color(const D3D8Color& c, float out[4]) {
  out[0] = c.r;
  out[1] = c.g;
  out[2] = c.b;
  out[3] = c.a;
}

void check_against_setlight(std::uint32_t index, const GpuDrawLight& slot) {
  float last[3];
  if (!d3d8_last_setlight_diffuse(index, last)) {
    ++g_check.never_set;
    return;
  }
  ++g_check.compared;
  // Both directions are tested, so a NaN on either side fails and counts as a difference.
  auto near = [](float a, float b) { return a - b <= 1e-6f && b - a <= 1e-6f; };
  const float* d = slot.diffuse;
  if (!near(d[0], last[0]) || !near(d[1], last[1]) || !near(d[2], last[2])) ++g_check.differ;
  bool arrives_black = d[0] == 0 && d[1] == 0 && d[2] == 0;
  bool was_coloured = last[0] != 0 || last[1] != 0 || last[2] != 0;
  if (arrives_black && was_coloured) {
    ++g_check.black;
    // Only the log lines stop after kBlackLines; the black count above goes on for the report.
    if (g_black_lines < kBlackLines) {
      ++g_black_lines;
      tarn_log_error("d3d8: light %u reaches a draw BLACK, but the last SetLight for that index wrote %.3f %.3f %.3f. "
                     "The colour is lost between the two.\n",
                     index, static_cast<double>(last[0]), static_cast<double>(last[1]),
                     static_cast<double>(last[2]));
    }
  }
}

// No cone data is carried over, which is why fill_lights warns when a spot light is enabled.
void fill_light(const D3D8Light& l, GpuDrawLight* out) {
  *out = {};
  out->type = static_cast<std::int32_t>(l.type);
  copy_color(l.diffuse, out->diffuse);
  copy_color(l.ambient, out->ambient);
  out->position[0] = l.position.x;
  out->position[1] = l.position.y;
  out->position[2] = l.position.z;
  out->direction[0] = l.direction.x;
  out->direction[1] = l.direction.y;
  out->direction[2] = l.direction.z;
  out->range = l.range;
  out->attenuation[0] = l.attenuation0;
  out->attenuation[1] = l.attenuation1;
  out->attenuation[2] = l.attenuation2;
}

// Packs the enabled lights in ascending index order without gaps: lights 0, 3 and 7 land in slots
// 0, 1 and 2. When more than eight are on, the lowest indices win.
void fill_lights(const D3D8State* s, GpuDraw* d) {
  d->light_count = 0;
  for (std::uint32_t i = 0; i < kD3D8Lights; ++i) {
    // A light must have been both set and switched on; either alone leaves it out.
    if (!s->light_set[i] || !s->light_on[i]) continue;
    // Tested before the count is raised, so slot stays within 0 to 7. The ninth enabled light ends
    // the loop.
    if (d->light_count == kGpuLights) {
      if (!g_too_many_logged) {
        g_too_many_logged = true;
        tarn_log_error("d3d8: more than %d lights are enabled at once; the rest are DROPPED and the scene is darker "
                       "than the engine asked for.\n",
                       kGpuLights);
      }
      return;
    }
    int slot = d->light_count++;
    d3d8_light_note_source(slot, static_cast<int>(i));
    fill_light(s->light[i], &d->lights[slot]);
    // Compares the copy in the draw rather than the table entry, so it has to follow fill_light.
    check_against_setlight(i, d->lights[slot]);
    if (s->light[i].type == 2 && !g_spot_logged) {
      g_spot_logged = true;
      tarn_log_error("d3d8: a SPOT light is enabled; this stage has no cone, so it is lit as a point light -- brighter "
                     "outside the cone than the engine asked for.\n");
    }
  }
}

}  // namespace

void d3d8_light_note_source(int slot, int index) {
  if (slot >= 0 && slot < kGpuLights) g_notes.source[slot] = index;
}

// Gives -1 for a slot out of range and for one that no draw has filled yet.
int d3d8_light_source_index(int slot) { return slot >= 0 && slot < kGpuLights ? g_notes.source[slot] : -1; }
void d3d8_light_note_ambient(std::uint32_t raw) { g_notes.ambient = raw; }
void d3d8_light_note_viewpos(float x, float y, float z) {
  g_notes.viewpos[0] = x;
  g_notes.viewpos[1] = y;
  g_notes.viewpos[2] = z;
}
std::uint32_t d3d8_light_noted_ambient() { return g_notes.ambient; }
// The pointer leads to the shared notes, whose contents change with the next lit draw; copy the
// values to keep them longer.
const float* d3d8_light_noted_viewpos() { return g_notes.viewpos; }

// Runs once the draw's vertex format fields are known, since the survey reads the colour offsets.
// The order inside matters too: lights and notes are filled before the dump, and the dump and
// survey see the finished draw.
void d3d8_fill_lighting(const D3D8State* s, GpuDraw* d) {
  detail::transform_or_identity(s, kD3D8TransformWorld, d->world);
  d->lighting = render_or(s, kRsLighting, 0) != 0;
  d->color_vertex = render_or(s, kRsColorVertex, 1) != 0;
  d->normalize_normals = render_or(s, kRsNormalizeNormals, 0) != 0;
  d->diffuse_source = render_or(s, kRsDiffuseSource, 1);
  d->ambient_source = render_or(s, kRsAmbientSource, 0);
  d->emissive_source = render_or(s, kRsEmissiveSource, 0);
  std::uint32_t ambient = render_or(s, kRsAmbient, 0);
  d3d8_light_note_ambient(ambient);
  d3d8_argb_to_rgba(ambient, d->global_ambient);
  // An unlit draw gets no material or lights written here, but it still goes to the survey, which
  // counts it as unlit.
  if (!d->lighting) {
    d3d8_light_survey(d);
    return;
  }
  if (s->material_set) {
    copy_color(s->material.diffuse, d->mat_diffuse);
    copy_color(s->material.ambient, d->mat_ambient);
    copy_color(s->material.emissive, d->mat_emissive);
  } else {
    // Without a material the diffuse becomes white, while ambient and emissive keep whatever the
    // caller put in the draw.
    for (float& c : d->mat_diffuse) c = 1.0f;
  }
  fill_lights(s, d);
  float worldview[16];
  d3d8_worldview_transform(s, worldview);
  // Elements 12 to 14 are the translation row of world times view, that is, the model's origin in
  // camera space. d3d8_light_dump reads it back, so it must be noted first.
  d3d8_light_note_viewpos(worldview[12], worldview[13], worldview[14]);
  d3d8_light_dump(d);
  d3d8_light_survey(d);
}

void d3d8_lighting_report() {
  d3d8_light_dump_report();
  tarn_log_info("        light table vs SetLight: %lu enabled-light read(s) compared, %lu differ from what SetLight "
                "last wrote, %lu arrive BLACK at a draw although SetLight wrote a colour, %lu were never set at all\n",
                ul(g_check.compared), ul(g_check.differ), ul(g_check.black), ul(g_check.never_set));
  d3d8_light_survey_report();
}

}  // namespace tarn::d3d8
