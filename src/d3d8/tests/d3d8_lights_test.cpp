// Material and lights through the device vtable, their census and traces,
// and the lighting translation of built draws with the light dump and
// survey. No GPU device: draws are built only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "d3d8_device_internal.hpp"
#include "d3d8_draw_internal.hpp"
#include "d3d8_log.hpp"
#include "d3d8_world.hpp"
#include "guest_world.hpp"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"

namespace {

using namespace tarn::d3d8;
using ziz::d3d8::call;
using ziz::d3d8::kData;
using ziz::testing::CaptureLog;

// Exercises lights and materials at two levels. Some tests call the device's methods through its
// vtable with records in guest memory, then read the device state, the log and the SetLight
// census. Others fill a private state through Lit, build draws from it and check the lights,
// material terms and reports that result. The two meet where a light reaching a draw is compared
// with the last SetLight for its index. The device is made once per process and kept, so what one
// test stores there is visible to later calls.
enum : int { kSetMaterial = 42, kSetLight = 44, kLightEnable = 46 };

// The static runs the set-up at the first call alone. Later callers get the same device with
// whatever lights and material were stored since, not a reset one.
D3D8Object* bare_device() {
  static D3D8Object* made = [] {
    ziz::d3d8::bring_up();
    d3d8_device_install();
    d3d8_state_reset(d3d8_device_state());
    return d3d8_object_new(D3D8_IDirect3DDevice8, &tarn::d3d8::detail::device_record());
  }();
  return made;
}

// Position and the three attenuation factors stay zero, so a test that depends on distance must
// set them itself.
D3D8Light light(std::uint32_t type, D3D8Color diffuse) {
  D3D8Light l = {};
  l.type = type;
  l.diffuse = diffuse;
  l.direction = {0, 0, 1};
  l.range = 1000;
  return l;
}

// The method is handed a guest address, so the record is written first. Moving it lets a test
// control the memory that follows it.
std::uint32_t set_light(std::uint32_t index, const D3D8Light& l, std::uint32_t at = kData) {
  guest_write_bytes(at, &l, sizeof l);
  return call(bare_device(), kSetLight, {index, at});
}

// Captures into a log of its own, so the text holds the report without messages from earlier
// calls.
std::string report() {
  CaptureLog log;
  d3d8_setlight_report();
  return ziz::d3d8::texts(log);
}

TEST(D3D8Lights, SetLightStoresCountsAndRefuses) {
  D3D8Object* dev = bare_device();
  D3D8State* s = d3d8_device_state();
  float rgb[3];
  EXPECT_EQ(d3d8_last_setlight_diffuse(5, rgb), 0);
  CaptureLog log;
  EXPECT_EQ(set_light(5, light(3, {0.5f, 0.25f, 1, 1})), D3D8_OK);
  ASSERT_EQ(d3d8_last_setlight_diffuse(5, rgb), 1);
  EXPECT_EQ(rgb[1], 0.25f);
  EXPECT_EQ(set_light(255, light(1, {1, 1, 1, 1})), D3D8_OK);
  EXPECT_EQ(s->light_set[255], 1u);
  EXPECT_EQ(s->light[255].type, 1u);
  // Alpha is 1, yet the report counts this light as black: red, green and blue decide.
  EXPECT_EQ(set_light(7, light(3, {0, 0, 0, 1})), D3D8_OK);
  // These eight use up the refusal messages, a limit SetLight and LightEnable share, so the
  // LightEnable(300) below is refused without a line. The report still counts 8 + 1 = 9.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(set_light(256, light(3, {1, 1, 1, 1})), D3D8_ERR_INVALIDCALL);
  EXPECT_EQ(call(dev, kLightEnable, {300, 1}), D3D8_ERR_INVALIDCALL);
  EXPECT_EQ(ziz::d3d8::occurrences(log, "d3d8: SetLight(256) -- this device holds 256 light(s) and the engine asked "
                                        "for index 256. REFUSED; that light will not reach any draw.\n"),
            8);
  EXPECT_FALSE(ziz::d3d8::logged(log, "LightEnable(300)")) << "the ninth refusal is silent";
  // The flag is stored as 0 or 1, so 7 becomes 1. Enabling does not mark the light as set, and an
  // enabled light that was not set is left out of draws.
  EXPECT_EQ(call(dev, kLightEnable, {3, 7}), D3D8_OK);
  EXPECT_EQ(s->light_on[3], 1u);
  EXPECT_EQ(s->light_set[3], 0u);
  EXPECT_EQ(call(dev, kLightEnable, {3, 0}), D3D8_OK);
  EXPECT_EQ(s->light_on[3], 0u);
  EXPECT_EQ(call(dev, kSetLight, {4, 0}), D3D8_ERR_INVALIDCALL);

  std::string r = report();
  for (const char* line :
       {"  d3d8 SetLight: 3 call(s), 1 of them with a BLACK diffuse, from 1 distinct call site(s)\n",
        "         9 of 6 SetLight/LightEnable call(s) named an index this device cannot hold (capacity 256, highest asked "
        "for 300)\n",
        "         light[5] 1 call(s), 0 black; LAST was type 3 diffuse 0.500 0.250 1.000\n",
        "         light[7] 1 call(s), 1 black; LAST was type 3 diffuse 0.000 0.000 0.000   <- BLACK\n",
        "  3 call(s), 1 black  -- in NO module; the return address is not trustworthy\n",
        "0 call(s) arrived TRANSFORMED, 3 arrived with the two equal"}) {
    EXPECT_NE(r.find(line), std::string::npos) << line << "\n" << r;
  }
}

TEST(D3D8Lights, ARecordAtAPageEndHasNoReadableTail) {
  bare_device();
  std::uint32_t end = ziz::host::kStackTop;
  ASSERT_FALSE(guest_memory_is_readable(end, 4)) << "the fixture needs an unmapped page after the scratch";
  D3D8Light l = light(1, {1, 1, 1, 1});
  l.position = {1, 2, 3};
  // The record ends on the last mapped byte, so the three floats the census looks for after it
  // cannot be read. SetLight must still accept the light, as the record itself is whole.
  ASSERT_EQ(set_light(9, l, end - sizeof l), D3D8_OK);
  const float same[3] = {1, 2, 3};
  // The census compares these floats with the record's position; equal values count as a transform
  // that changed nothing.
  guest_write_bytes(kData + 0x200 + sizeof l, same, sizeof same);
  ASSERT_EQ(set_light(10, l, kData + 0x200), D3D8_OK);
  std::string r = report();
  EXPECT_NE(r.find("0 call(s) arrived TRANSFORMED, 1 arrived with the two equal (the transform was a no-op), 1 had no "
                   "readable record tail.\n"),
            std::string::npos)
      << r;
}

TEST(D3D8Lights, SetMaterialNullKeepsWhatWasSet) {
  D3D8Object* dev = bare_device();
  D3D8Material m = {};
  m.diffuse = {1, 0, 0, 1};
  guest_write_bytes(kData, &m, sizeof m);
  ASSERT_EQ(call(dev, kSetMaterial, {kData}), D3D8_OK);
  EXPECT_EQ(d3d8_device_state()->material_set, 1u);
  CaptureLog log;
  // The refusal must leave the stored material alone: clearing it first would lose the red diffuse
  // checked below.
  EXPECT_EQ(call(dev, kSetMaterial, {0}), D3D8_ERR_INVALIDCALL);
  EXPECT_TRUE(ziz::d3d8::logged(log, "was given a NULL material"));
  EXPECT_EQ(d3d8_device_state()->material_set, 1u);
  EXPECT_EQ(d3d8_device_state()->material.diffuse.r, 1.0f);
}

TEST(D3D8Lights, TheTracesAreLimited) {
  // The first two variables are line limits: 2 of 3 material calls and 1 of 30 raw lights are
  // traced. The address trace prints 24 of the 30 although its variable is 1, so there the value
  // is a switch and not the limit.
  setenv("TARN_MATERIAL_DUMP", "2", 1);
  setenv("TARN_LIGHT_RAW", "1", 1);
  setenv("TARN_LIGHT_ADDR", "1", 1);
  D3D8Object* dev = bare_device();
  D3D8Material m = {};
  m.diffuse = {0.5f, 0.25f, 1, 1};
  m.power = 8;
  guest_write_bytes(kData + 0x100, &m, sizeof m);
  CaptureLog log;
  for (int i = 0; i < 3; ++i) call(dev, kSetMaterial, {kData + 0x100});
  for (int i = 0; i < 30; ++i) set_light(2, light(3, {0.5f, 0.5f, 0.5f, 1}));
  EXPECT_EQ(ziz::d3d8::occurrences(log, "d3d8 SetMaterial "), 2);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8 SetMaterial 2/2: diffuse 0.500 0.250 1.000 1.000  ambient 0.000 0.000 "
                                     "0.000  emissive 0.000 0.000 0.000  power 8.00\n"));
  EXPECT_EQ(ziz::d3d8::occurrences(log, "d3d8 SetLight[2] raw "), 1);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8 SetLight[2] raw 1/1: type=3 then floats: [0]0.5\n    [1]0.5 [2]0.5"))
      << log.all();
  EXPECT_EQ(ziz::d3d8::occurrences(log, "[LIGHT ADDR] index 2 at guest 0x"), 24);
}

// Lighting translation of a built draw of FVF 0x52 (XYZ, NORMAL, DIFFUSE).
struct Lit {
  std::unique_ptr<D3D8State> state = std::make_unique<D3D8State>();
  Lit() {
    d3d8_state_reset(state.get());
    state->vertex_shader = 0x52;
  }
  void render(std::uint32_t which, std::uint32_t value) { d3d8_state_set_render(state.get(), which, value); }
  // Writes the state directly, past SetLight, so the census does not see the light and a test can
  // make the two disagree.
  void enable(std::uint32_t index, const D3D8Light& l) {
    state->light[index] = l;
    state->light_set[index] = 1;
    state->light_on[index] = 1;
  }
  // Three vertices of 28 bytes: 12 of position, 12 of normal and 4 of colour. The guest address
  // stays 0, since the tests look at the draw's fields.
  GpuDraw build() {
    D3D8DrawRequest r = {};
    r.vertex_buffer = 1;
    r.vertex_bytes = 3 * 28;
    r.primitive_type = kD3D8TriangleList;
    r.primitive_count = 1;
    GpuDraw d;
    EXPECT_EQ(d3d8_build_draw(state.get(), &r, &d), 1);
    return d;
  }
};

TEST(D3D8Lighting, TheMirrorBecomesTheDrawsLights) {
  ziz::d3d8::bring_up();
  struct Case {
    const char* name;
    std::function<void(Lit&)> setup;
    std::function<void(const GpuDraw&)> check;
  } cases[] = {
      {"LIGHTING never set draws unlit",
       [](Lit& l) { l.enable(0, light(3, {1, 1, 1, 1})); },
       [](const GpuDraw& d) {
         EXPECT_EQ(d.lighting, 0u);
         EXPECT_EQ(d.light_count, 0);
       }},
      {"lights 3, 7 and 200 in slots 0 to 2",
       [](Lit& l) {
         l.render(137, 1);
         // The enabling order differs from the expected slots: they are filled by ascending index,
         // not by the order of these calls.
         for (std::uint32_t i : {200u, 3u, 7u}) l.enable(i, light(1, {1, 1, 1, 1}));
       },
       [](const GpuDraw& d) {
         EXPECT_EQ(d.light_count, 3);
         // The lookup takes no draw and answers for a build already made, so it is read before the
         // next one. Slots run 0 to 7, and 8 gives -1.
         EXPECT_EQ(d3d8_light_source_index(0), 3);
         EXPECT_EQ(d3d8_light_source_index(1), 7);
         EXPECT_EQ(d3d8_light_source_index(2), 200);
         EXPECT_EQ(d3d8_light_source_index(8), -1);
       }},
      {"enabled but never set is not drawn",
       [](Lit& l) {
         l.render(137, 1);
         l.state->light_on[4] = 1;
       },
       [](const GpuDraw& d) { EXPECT_EQ(d.light_count, 0); }},
      {"AMBIENT 0xFF204060",
       [](Lit& l) {
         l.render(137, 1);
         // The bytes are alpha, red, green, blue from the top: red is 0x20 / 255 = 0.125, and
         // alpha 0xFF becomes 1.
         l.render(139, 0xFF204060);
       },
       [](const GpuDraw& d) {
         EXPECT_FLOAT_EQ(d.global_ambient[0], 0x20 / 255.0f);
         EXPECT_FLOAT_EQ(d.global_ambient[1], 0x40 / 255.0f);
         EXPECT_FLOAT_EQ(d.global_ambient[2], 0x60 / 255.0f);
         EXPECT_FLOAT_EQ(d.global_ambient[3], 1.0f);
         EXPECT_EQ(d3d8_light_noted_ambient(), 0xFF204060u);
       }},
      {"no material",
       [](Lit& l) { l.render(137, 1); },
       [](const GpuDraw& d) {
         // Without a material the diffuse is white while ambient and emissive are black, so a
         // light still shows.
         for (int i = 0; i < 4; ++i) {
           EXPECT_EQ(d.mat_diffuse[i], 1.0f);
           EXPECT_EQ(d.mat_ambient[i], 0.0f);
           EXPECT_EQ(d.mat_emissive[i], 0.0f);
         }
         EXPECT_EQ(d.color_vertex, 1u);
         EXPECT_EQ(d.diffuse_source, 1u);
         EXPECT_EQ(d.ambient_source, 0u);
       }},
      {"a spot light keeps its type",
       [](Lit& l) {
         l.render(137, 1);
         l.enable(0, light(2, {1, 1, 1, 1}));
       },
       [](const GpuDraw& d) { EXPECT_EQ(d.lights[0].type, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lit l;
    c.setup(l);
    c.check(l.build());
  }
}

TEST(D3D8Lighting, ApproximationsAreSaidOnceAndBlackArrivalsThreeTimes) {
  ziz::d3d8::bring_up();
  bare_device();
  // Light 60's last SetLight was red; its table entry arrives black.
  set_light(60, light(3, {1, 0, 0, 1}));
  Lit l;
  l.render(137, 1);
  // Ten lights are on and a draw holds 8: indices 0 to 7 are drawn, 8 and 9 dropped. Light 0 is
  // the spot light behind the second message.
  for (std::uint32_t i = 0; i < 10; ++i) l.enable(i, light(i == 0 ? 2 : 3, {1, 1, 1, 1}));
  CaptureLog log;
  GpuDraw d = l.build();
  EXPECT_EQ(d.light_count, 8);
  EXPECT_EQ(d3d8_light_source_index(7), 7);
  // The repeat shows that both messages are said once. It also adds to the report's tally of
  // lights without a SetLight: 2 builds * 8 lights = 16.
  l.build();
  EXPECT_EQ(ziz::d3d8::occurrences(log, "d3d8: more than 8 lights are enabled at once"), 1);
  EXPECT_EQ(ziz::d3d8::occurrences(log, "d3d8: a SPOT light is enabled"), 1);
  Lit black;
  black.render(137, 1);
  black.enable(60, light(3, {0, 0, 0, 1}));
  // The message stops after three builds, but the report goes on counting and gives 5.
  for (int i = 0; i < 5; ++i) black.build();
  EXPECT_EQ(ziz::d3d8::occurrences(log, "d3d8: light 60 reaches a draw BLACK, but the last SetLight for that index "
                                        "wrote 1.000 0.000 0.000."),
            3);
  log.clear();
  d3d8_lighting_report();
  EXPECT_TRUE(ziz::d3d8::logged(log, "light table vs SetLight: 5 enabled-light read(s) compared, 5 differ from what "
                                     "SetLight last wrote, 5 arrive BLACK at a draw although SetLight wrote a colour, "
                                     "16 were never set at all"))
      << log.all();
}

TEST(D3D8Lighting, TheSurveyBoundSeesDistanceAndMissingLights) {
  ziz::d3d8::bring_up();
  auto bound_of = [](std::uint32_t type, bool lights) {
    Lit l;
    l.render(137, 1);
    D3D8Material m = {};
    m.diffuse = {1, 1, 1, 1};
    l.state->material = m;
    l.state->material_set = 1;
    l.state->vertex_shader = 0x12;
    if (lights) {
      D3D8Light far = light(type, {1, 1, 1, 1});
      far.position = {5000, 0, 0};
      far.range = 10000;
      far.attenuation0 = 1;
      // At distance 5000 the factor is 1 / (1 + 0.01 * 5000) = 1 / 51, about 0.0196, just under
      // the 0.02 tested below. The range of 10000 keeps the light from being cut off by range
      // instead.
      far.attenuation1 = 0.01f;
      l.enable(0, far);
    }
    GpuDraw d = l.build();
    // The second argument set to 1 leaves distance out. A pair that is dark with 0 and bright with
    // 1 is black by distance alone; without lights both are dark.
    return std::pair{survey_bound(&d, 0), survey_bound(&d, 1)};
  };
  auto [point, point_near] = bound_of(1, true);
  EXPECT_LT(point, 0.02);
  EXPECT_GE(point_near, 0.02) << "black by distance alone";
  EXPECT_GE(bound_of(3, true).first, 0.02) << "a directional light is not attenuated";
  auto [none, none_near] = bound_of(3, false);
  EXPECT_LT(none, 0.02);
  EXPECT_LT(none_near, 0.02);
}

}  // namespace

namespace {

TEST(D3D8Lighting, TheDumpSkipsThenPrintsAndTheSurveyKeepsEightSignatures) {
  setenv("TARN_LIGHT_DUMP", "3", 1);
  setenv("TARN_LIGHT_DUMP_SKIP", "2", 1);
  setenv("TARN_LIGHT_DUMP_MIN", "0", 1);
  setenv("TARN_LIGHT_SURVEY", "1", 1);
  ziz::d3d8::bring_up();
  CaptureLog log;
  Lit lit;
  lit.render(137, 1);
  lit.enable(1, light(1, {1, 1, 1, 1}));
  // Builds 1 and 2 are skipped and 3 to 5 use up the three dumps, so the last dump shows this
  // light and not a dark draw.
  for (int i = 0; i < 5; ++i) lit.build();
  // Nine kinds of black draw (no light, nine strides); they qualify for
  // the dump too.
  Lit dark;
  dark.render(137, 1);
  D3D8Material none = {};
  dark.state->material = none;
  // Marks the zero material as set; otherwise the diffuse would default to white.
  dark.state->material_set = 1;
  // Strides 28 to 36 make nine signatures. Eight are described and the ninth is just counted. The
  // 192 bytes given below cover the largest case, 3 * 36 = 108.
  for (std::uint32_t stride = 28; stride < 28 + 9; ++stride) {
    D3D8DrawRequest r = {};
    r.vertex_buffer = 1;
    r.vertex_bytes = 3 * 64;
    r.vertex_stride = stride;
    r.primitive_type = kD3D8TriangleList;
    r.primitive_count = 1;
    GpuDraw d;
    ASSERT_EQ(d3d8_build_draw(dark.state.get(), &r, &d), 1);
  }
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: TARN_LIGHT_DUMP_SKIP -- 2 qualifying draw(s) were skipped;"));
  EXPECT_EQ(ziz::d3d8::occurrences(log, "d3d8 light dump "), 3);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8 light dump 3/3 at presented frame 0: 1 light(s) enabled")) << log.all();
  EXPECT_TRUE(ziz::d3d8::logged(log, "    light 0 (D3D index 1) type 1 diffuse 1.000 1.000 1.000"));
  EXPECT_TRUE(ziz::d3d8::logged(log, "[SURVEY] gameplay reached at presented frame 0"));
  log.clear();
  // The 14 qualifying draws are the 5 lit builds and the 9 dark ones. The 9 have no light, so
  // their blackness is not put down to distance.
  d3d8_lighting_report();
  std::string r = ziz::d3d8::texts(log);
  for (const char* line :
       {"        TARN_LIGHT_DUMP: 14 draw(s) qualified (lit, past the scene gate, in a busy frame); 2 skipped by "
        "TARN_LIGHT_DUMP_SKIP; 3 of the 3 asked for were printed.\n",
        "        TARN_LIGHT_SURVEY: 14 draw(s) over 1 gameplay frame(s)",
        "          of the 14 lit: 9 cannot come out brighter than black even with N.L=1, 0 of those ONLY because of "
        "distance attenuation (they would light at atten=1), 9 have no light enabled at all",
        "          black x1: stride 28, texgen 0, NO texture, 0 light(s)\n",
        "          1 black draw(s) had a 9th distinct signature and are counted above but not described.\n"}) {
    EXPECT_NE(r.find(line), std::string::npos) << line << "\n" << r;
  }
}

}  // namespace
