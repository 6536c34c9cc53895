// The light survey: from gameplay on, every fixed-function draw is
// classified by whether its lighting could come out brighter than black
// even with every normal facing every light.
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

// On a scale where 1 is full brightness, 0.02 is about 5 steps of 255.
constexpr double kBlack = 0.02;
constexpr int kSignatures = 8;

using detail::override_number;

// The first five fields form the key that note_black compares; draws is the number of black draws
// that shared it.
struct Signature {
  std::uint32_t stride, texgen, textured, lights, distance;
  std::uint64_t draws;
};

// Once started, seen is the sum of unlit and lit. lit_vertex, lit_dark and black are overlapping
// subsets of lit, and by_distance is a subset of black. before counts draws ahead of the start,
// and lost counts draws, not signatures, that found the table full.
struct Survey {
  bool on;
  long every;
  bool started;
  std::uint64_t start_frame, last_frame, frames, seen, before, unlit, lit, lit_vertex, lit_dark, black, by_distance;
  Signature signatures[kSignatures];
  int signature_count;
  std::uint64_t lost;
};

// The switches are read at the first use.
Survey& state() {
  static Survey s = [] {
    Survey made = {};
    made.on = override_number(tarn::config::TARN_LIGHT_SURVEY, 0) != 0;
    long every = override_number(tarn::config::TARN_LIGHT_SURVEY_EVERY, 120);
    // Zero, one and negative settings all become 1, which keeps the modulo in d3d8_light_survey
    // from dividing by zero.
    made.every = every < 2 ? 1 : every;
    return made;
  }();
  return s;
}

unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }

// Material colour c, or white when it comes from a vertex colour the
// format carries.
void material(const GpuDraw* d, std::uint32_t source, const float* own, double out[3]) {
  // Source 1 is the vertex's diffuse colour and 2 its specular colour. The vertex data is not read
  // here, so white stands in as the brightest it could be, which keeps the result an upper bound.
  // A source whose colour the format lacks falls back to the material.
  bool vertex = d->color_vertex &&
                ((source == 1 && d->diffuse_offset >= 0) || (source == 2 && d->specular_offset >= 0));
  for (int i = 0; i < 3; ++i) out[i] = vertex ? 1.0 : static_cast<double>(own[i]);
}

void note_black(const GpuDraw* d, bool by_distance) {
  Survey& g = state();
  // The texture is reduced to present or absent, so draws that differ only in which texture they
  // use share one entry.
  Signature key = {d->stride, d->texgen, d->texture0 ? 1u : 0u, static_cast<std::uint32_t>(d->light_count),
                   by_distance ? 1u : 0u, 0};
  for (int i = 0; i < g.signature_count; ++i) {
    Signature& s = g.signatures[i];
    if (s.stride == key.stride && s.texgen == key.texgen && s.textured == key.textured && s.lights == key.lights &&
        s.distance == key.distance) {
      ++s.draws;
      return;
    }
  }
  // Only a combination not yet in the table is lost when it is full; the entries already there go
  // on counting.
  if (g.signature_count == kSignatures) {
    ++g.lost;
    return;
  }
  key.draws = 1;
  g.signatures[g.signature_count++] = key;
}

}  // namespace

// Adds emissive, global ambient and each light's ambient and diffuse terms with N.L taken as 1,
// and returns the brightness. A nonzero ignore_distance gives every light attenuation 1 and skips
// the range test. For example, a white material under one light of diffuse 0.5 at attenuation 0.1,
// with no other term, gives 0.05, which is above kBlack.
double survey_bound(const GpuDraw* d, int ignore_distance) {
  double diffuse[3], ambient[3], emissive[3];
  material(d, d->diffuse_source, d->mat_diffuse, diffuse);
  material(d, d->ambient_source, d->mat_ambient, ambient);
  material(d, d->emissive_source, d->mat_emissive, emissive);
  double colour[3];
  for (int c = 0; c < 3; ++c) colour[c] = emissive[c] + static_cast<double>(d->global_ambient[c]) * ambient[c];
  for (int i = 0; i < d->light_count && i < 8; ++i) {
    const GpuDrawLight& l = d->lights[i];
    double att = 1.0;
    // Type 3 is a directional light, which has neither position nor falloff and so keeps
    // attenuation 1.
    if (l.type != 3 && !ignore_distance) {
      // The translation of the world matrix stands for the whole draw; no vertex positions are
      // consulted.
      double x = static_cast<double>(l.position[0] - d->world[12]), y = static_cast<double>(l.position[1] - d->world[13]),
             z = static_cast<double>(l.position[2] - d->world[14]);
      double dist = std::sqrt(x * x + y * y + z * z);
      // A light out of range adds nothing at all, its ambient part included.
      if (dist > static_cast<double>(l.range)) continue;
      double sum = static_cast<double>(l.attenuation[0]) + static_cast<double>(l.attenuation[1]) * dist +
                   static_cast<double>(l.attenuation[2]) * dist * dist;
      att = sum > 0 ? 1.0 / sum : 1.0;
    }
    for (int c = 0; c < 3; ++c) {
      colour[c] += att * (static_cast<double>(l.ambient[c]) * ambient[c] + static_cast<double>(l.diffuse[c]) * diffuse[c]);
    }
  }
  // Each channel is clamped before weighting, as on screen: a red of 3.0 counts as 0.299, not
  // 0.897.
  for (double& c : colour) c = c > 1.0 ? 1.0 : c;
  // These are the Rec. 601 luma weights. A draw with only 0.1 of blue scores 0.0114 and so counts
  // as black.
  return 0.299 * colour[0] + 0.587 * colour[1] + 0.114 * colour[2];
}

void d3d8_light_survey(const GpuDraw* d) {
  Survey& g = state();
  if (!g.on) return;
  if (!g.started) {
    // The gate is tested only until it first opens. After that, draws in quiet frames are surveyed
    // too.
    if (!tarn::native::k32_file_gate_open() || static_cast<long>(gpu_frame_draws_so_far()) < d3d8_light_dump_min()) {
      ++g.before;
      return;
    }
    g.started = true;
    g.start_frame = gpu_frames_presented();
    // Any value other than the current frame makes the test below count this frame as new. At
    // frame 0 the subtraction wraps to the largest value, which still differs.
    g.last_frame = g.start_frame - 1;
    tarn_log_error("[SURVEY] gameplay reached at presented frame %lu (a frame submitted %ld draws); EVERY draw from "
                   "here on is classified. %lu draw(s) before this point were not.\n",
                   ul(g.start_frame), static_cast<long>(gpu_frame_draws_so_far()), ul(g.before));
  }
  std::uint64_t frame = gpu_frames_presented();
  if (frame != g.last_frame) {
    g.last_frame = frame;
    ++g.frames;
    // With every at 120, lines come at surveyed frames 1, 120, 240 and so on. This runs on a
    // frame's first draw before that draw is counted, so the totals cover earlier draws only and
    // the first line shows zeros.
    if (g.frames == 1 || g.frames % static_cast<std::uint64_t>(g.every) == 0) {
      tarn_log_error("[SURVEY] frame %lu: of %lu lit draw(s) so far, %lu are bounded BLACK (%lu of those by distance "
                     "alone); %lu unlit; %lu with no light enabled\n",
                     ul(frame), ul(g.lit), ul(g.black), ul(g.by_distance), ul(g.unlit), ul(g.lit_dark));
    }
  }
  ++g.seen;
  if (!d->lighting) {
    ++g.unlit;
    return;
  }
  ++g.lit;
  // The same test material() makes for the diffuse source, so this counts the draws whose diffuse
  // was taken as white.
  if (d->color_vertex && ((d->diffuse_source == 1 && d->diffuse_offset >= 0) ||
                          (d->diffuse_source == 2 && d->specular_offset >= 0))) {
    ++g.lit_vertex;
  }
  if (!d->light_count) ++g.lit_dark;
  if (survey_bound(d, 0) >= kBlack) return;
  ++g.black;
  // The second bound is worked out only for draws already found black. If it reaches the
  // threshold, falloff or range is the sole cause.
  bool by_distance = survey_bound(d, 1) >= kBlack;
  g.by_distance += by_distance;
  note_black(d, by_distance);
}

void d3d8_light_survey_report() {
  const Survey& g = state();
  if (!g.on) return;
  tarn_log_info("        TARN_LIGHT_SURVEY: %lu draw(s) over %lu gameplay frame(s) -- EVERY draw submitted from "
                "presented frame %lu on; %lu unlit, %lu lit\n",
                ul(g.seen), ul(g.frames), ul(g.start_frame), ul(g.unlit), ul(g.lit));
  // With nothing seen the other counts would all be zero and could be misread as a result, so the
  // report stops here.
  if (!g.seen) {
    tarn_log_info("          NO DRAW WAS EVER SURVEYED -- gameplay was never reached (%lu draw(s) went by before the "
                  "level-open gate or before any frame submitted enough draws). This says NOTHING about the "
                  "lighting.\n",
                  ul(g.before));
    return;
  }
  tarn_log_info("          %lu draw(s) before gameplay started are not in this count\n", ul(g.before));
  tarn_log_info("          of the %lu lit: %lu cannot come out brighter than black even with N.L=1, %lu of those ONLY "
                "because of distance attenuation (they would light at atten=1), %lu have no light enabled at all, %lu "
                "take their diffuse from the vertex\n",
                ul(g.lit), ul(g.black), ul(g.by_distance), ul(g.lit_dark), ul(g.lit_vertex));
  if (!g.black) {
    tarn_log_info("          NOT ONE lit draw is bounded black: whatever is dark on screen is not this stage's "
                  "lighting arithmetic.\n");
  }
  for (int i = 0; i < g.signature_count; ++i) {
    const Signature& s = g.signatures[i];
    tarn_log_info("          black x%lu: stride %u, texgen %u, %s, %u light(s)%s\n", ul(s.draws), s.stride, s.texgen,
                  s.textured ? "textured" : "NO texture", s.lights, s.distance ? " -- distance alone" : "");
  }
  if (g.lost) {
    tarn_log_info("          %lu black draw(s) had a %dth distinct signature and are counted above but not "
                  "described.\n",
                  ul(g.lost), kSignatures + 1);
  }
}

}  // namespace tarn::d3d8
