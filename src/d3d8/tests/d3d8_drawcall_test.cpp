// Draw translation without a GPU device: the output-merger table, FVF
// layouts, fan indices, the range check, primitive refusals and the
// texture stages. Draws are built only; no handle here names a resource.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "d3d8_draw_internal.hpp"
#include "d3d8_log.hpp"
#include "d3d8_world.hpp"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"

namespace {

// A made-up handle. The builds only carry it into the draw, so any nonzero value would do; the
// stage 1 cases use 9 so that swapped textures would show.
constexpr std::uint32_t kTex = 5;
using namespace tarn::d3d8;
using ziz::d3d8::kData;
using ziz::testing::CaptureLog;

// The default FVF 0x44 is a transformed position with a diffuse colour, 20 bytes, which matches
// the default stride of list(). A test that changes one must look at the other.
std::unique_ptr<D3D8State> fresh(std::uint32_t fvf = 0x44) {
  auto s = std::make_unique<D3D8State>();
  d3d8_state_reset(s.get());
  s->vertex_shader = fvf;
  return s;
}

// A triangle list of count primitives on a stream of vertices at stride.
D3D8DrawRequest list(std::uint32_t count = 1, std::uint32_t stride = 20, std::uint32_t vertices = 3) {
  // The zeroed request leaves start vertex, base vertex, indices and textures unset, so a test
  // changes only what it is about. The defaults give 3 * 20 = 60 bytes, exactly one triangle. The
  // handle of 1 names nothing but must not be 0, which is refused as a missing stream.
  D3D8DrawRequest r = {};
  r.vertex_buffer = 1;
  r.vertex_bytes = vertices * stride;
  r.vertex_stride = stride;
  r.primitive_type = kD3D8TriangleList;
  r.primitive_count = count;
  return r;
}

TEST(D3D8Drawcall, OutputMergerFieldsFollowTheSetFlags) {
  struct Case {
    const char* name;
    // Pairs of render state number and value, applied in order to a freshly reset state. States a
    // row does not list stay never set, which is not the same as being set to 0.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> states;
    int built;
    std::function<void(const GpuDraw&)> check;
  } cases[] = {
      {"never set",
       {},
       1,
       [](const GpuDraw& d) {
         // A state that was never set must give the D3D8 default and not the zero in its slot.
         // Depth testing shows the difference: never set it is 1, while the ZENABLE 0 row below
         // gets 0.
         EXPECT_EQ(d.blend, 0u);
         EXPECT_EQ(d.src_blend, GPU_BLEND_ONE);
         EXPECT_EQ(d.dst_blend, GPU_BLEND_ZERO);
         EXPECT_EQ(d.depth_test, 1u);
         EXPECT_EQ(d.depth_write, 1u);
         EXPECT_EQ(d.depth_func, GPU_COMPARE_LESS_EQUAL);
         EXPECT_EQ(d.cull, GPU_CULL_COUNTER_CLOCKWISE);
         EXPECT_EQ(d.color_write_mask, 15u);
         EXPECT_EQ(d.stencil_func, GPU_COMPARE_ALWAYS);
         EXPECT_EQ(d.stencil_mask, 0xFFFFFFFFu);
         EXPECT_EQ(d.alpha_test, 0u);
       }},
      {"CULLMODE 7 culls counter-clockwise", {{22, 7}}, 1, [](const GpuDraw& d) { EXPECT_EQ(d.cull, 3u); }},
      {"CULLMODE CW", {{22, 2}}, 1, [](const GpuDraw& d) { EXPECT_EQ(d.cull, 2u); }},
      {"CULLMODE NONE", {{22, 1}}, 1, [](const GpuDraw& d) { EXPECT_EQ(d.cull, 1u); }},
      {"ZFUNC 0", {{23, 0}}, 1, [](const GpuDraw& d) { EXPECT_EQ(d.depth_func, 4u); }},
      {"ZFUNC 9", {{23, 9}}, 1, [](const GpuDraw& d) { EXPECT_EQ(d.depth_func, 4u); }},
      {"ZFUNC GREATER", {{23, 5}}, 1, [](const GpuDraw& d) { EXPECT_EQ(d.depth_func, 5u); }},
      {"ZENABLE 0", {{7, 0}}, 1, [](const GpuDraw& d) { EXPECT_EQ(d.depth_test, 0u); }},
      {"SRCALPHA over INVSRCALPHA", {{27, 1}, {19, 5}, {20, 6}}, 1,
       [](const GpuDraw& d) {
         EXPECT_EQ(d.blend, 1u);
         EXPECT_EQ(d.src_blend, GPU_BLEND_SRC_ALPHA);
         EXPECT_EQ(d.dst_blend, GPU_BLEND_INV_SRC_ALPHA);
       }},
      {"SRCCOLOR", {{19, 3}}, 1, [](const GpuDraw& d) { EXPECT_EQ(d.src_blend, GPU_BLEND_SRC_COLOR); }},
      {"SRCALPHASAT unblended is carried as 0", {{19, 11}}, 1, [](const GpuDraw& d) { EXPECT_EQ(d.src_blend, 0u); }},
      {"SRCALPHASAT blended is refused", {{27, 1}, {19, 11}}, 0, nullptr},
      {"alpha test at 0x80", {{15, 1}, {24, 0x180}}, 1,
       [](const GpuDraw& d) {
         // Only the low byte of ALPHAREF counts: 0x180 becomes 0x80, which is 128 out of 255.
         EXPECT_EQ(d.alpha_test, 1u);
         EXPECT_FLOAT_EQ(d.alpha_ref, 128.0f / 255.0f);
       }},
  };
  ziz::d3d8::bring_up();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = fresh();
    for (auto [which, value] : c.states) d3d8_state_set_render(s.get(), which, value);
    D3D8DrawRequest r = list();
    GpuDraw d;
    CaptureLog log;
    ASSERT_EQ(d3d8_build_draw(s.get(), &r, &d), c.built) << log.all();
    if (c.check) c.check(d);
    if (!c.built) {
      // The 11 is the SRCALPHASAT that was set, and the 1 is the ZERO that an unset destination
      // factor defaults to. The same source factor with blending off is let through as 0, because
      // it is then not used.
      EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: blend factors 11/1 are not ones this backend has"));
    }
  }
}

TEST(D3D8Drawcall, FvfLayoutsAndTheCensusReport) {
  struct Case {
    std::uint32_t fvf;
    int decoded;
    // The expected layout in field order, with -1 for an element the FVF does not have. For 0x1C4
    // the position and rhw take 16 bytes, diffuse is at 16, specular at 20 and the texture
    // coordinates at 24, which makes a stride of 32.
    D3D8VertexLayout layout;
  } cases[] = {
      {0x142, 1, {0, 0, 12, -1, 16, -1, 24}},
      {0x112, 1, {0, 0, -1, -1, 24, 12, 32}},
      {0x104, 1, {0, 1, -1, -1, 16, -1, 24}},
      {0x1C4, 1, {0, 1, 16, 20, 24, -1, 32}},
      {0x006, 1, {0, 0, -1, -1, -1, -1, 16}},
      {0x040, 0, {0, 0, -1, -1, -1, -1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fvf);
    D3D8VertexLayout l;
    ASSERT_EQ(d3d8_fvf_layout(c.fvf, &l), c.decoded);
    // The whole struct is compared, also for 0x040 where decoding fails. A failed decode must
    // therefore still fill in each field, with a stride of 0.
    EXPECT_EQ(std::memcmp(&l, &c.layout, sizeof l), 0)
        << l.diffuse_offset << " " << l.specular_offset << " " << l.uv_offset << " " << l.normal_offset << " "
        << l.stride;
  }
  ziz::d3d8::bring_up();
  // A stride of 0 takes the FVF's; one without position is refused, counted
  // and still listed.
  auto s = fresh(0x142);
  D3D8DrawRequest r = list(1, 0);
  // list() worked out 3 * 0 = 0 bytes from the zero stride, so the size is set by hand to three
  // vertices of 24.
  r.vertex_bytes = 72;
  GpuDraw d;
  ASSERT_EQ(d3d8_build_draw(s.get(), &r, &d), 1);
  EXPECT_EQ(d.stride, 24u);
  EXPECT_EQ(d.uv_offset, 16);
  // The counts run for the whole process, so the test keeps the value from before and checks the
  // difference.
  std::uint64_t format_refusals = tarn::d3d8::detail::draw_counts().format_refusals;
  s->vertex_shader = 0x40;
  CaptureLog log;
  EXPECT_EQ(d3d8_build_draw(s.get(), &r, &d), 0);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: FVF 0x00000040 has no position.\n"));
  EXPECT_EQ(tarn::d3d8::detail::draw_counts().format_refusals, format_refusals + 1);
  // The x1 in both lines counts builds, not decodes: the loop above had already decoded both
  // formats. It holds only while no other test in the process builds a draw with FVF 0x40 or
  // 0x142.
  d3d8_drawcall_report();
  EXPECT_TRUE(ziz::d3d8::logged(log, "          0x00000040  NO POSITION                x1\n")) << log.all();
  EXPECT_TRUE(ziz::d3d8::logged(log, "          0x00000142  XYZ                        x1\n")) << log.all();
}

// Triangle i of a fan becomes the first vertex, then vertices i + 1 and i + 2 counted from it.
// With a start of 10, the last of five triangles is 10, 15, 16.
TEST(D3D8Drawcall, FanIndicesFoldInTheirStartAndBase) {
  ziz::d3d8::bring_up();
  D3D8DrawRequest r = list(5);
  r.primitive_type = kD3D8TriangleFan;
  r.start_vertex = 10;
  std::uint32_t out[15];
  tarn::d3d8::detail::fan_indices(&r, out);
  const std::uint32_t want[15] = {10, 11, 12, 10, 12, 13, 10, 13, 14, 10, 14, 15, 10, 15, 16};
  EXPECT_EQ(std::memcmp(out, want, sizeof want), 0);

  const std::uint16_t indices[] = {9, 9, 0, 1, 2, 3};
  guest_write_bytes(kData, indices, sizeof indices);
  // The copy keeps start_vertex at 10, which an indexed fan must ignore, or the results would
  // start at 110. The two leading 9s would show up if start_index were ignored. Reading 0, 1, 2, 3
  // from index 2 on and adding the base of 100 gives 100 to 103.
  D3D8DrawRequest ir = r;
  ir.primitive_count = 2;
  ir.index_buffer = 7;
  ir.index_guest = kData;
  ir.index_bytes = sizeof indices;
  ir.start_index = 2;
  ir.base_vertex_index = 100;
  tarn::d3d8::detail::fan_indices(&ir, out);
  const std::uint32_t want_indexed[6] = {100, 101, 102, 100, 102, 103};
  EXPECT_EQ(std::memcmp(out, want_indexed, sizeof want_indexed), 0);
}

TEST(D3D8Drawcall, TheRangeCheckRefusesAFetchPastTheStream) {
  ziz::d3d8::bring_up();
  const std::uint16_t indices[] = {0, 1, 9, 2, 10, 3};
  guest_write_bytes(kData + 0x100, indices, sizeof indices);
  // Each request reads three indices from a stream of 10 vertices. From index 0 they are 0, 1, 9
  // and fit; from 3 they are 2, 10, 3 and do not; from 4 the third would be the seventh of six.
  // The lambda needs no capture for indices, since sizeof does not evaluate it.
  auto indexed = [](std::uint32_t first, std::uint32_t base) {
    D3D8DrawRequest r = list(1, 32, 10);
    r.index_buffer = 7;  // names nothing: serial 0, scanned every time
    r.index_guest = kData + 0x100;
    r.index_bytes = sizeof indices;
    r.start_index = first;
    r.base_vertex_index = base;
    return r;
  };
  struct Case {
    const char* name;
    D3D8DrawRequest request;
    int ok;
    // Text that must appear in the log, or null when only the answer is checked. The address in
    // the unreadable-range message is kData + 0x100 written out, so it must change if kData moves.
    const char* line;
  } cases[] = {
      {"from vertex 5 needs 11 of 10", [] { auto r = list(2, 32, 10); r.start_vertex = 5; return r; }(), 0,
       "d3d8: a draw would fetch vertex 10 from a stream holding 10 (320 bytes at stride 32) -- REFUSED. primitive "
       "type 4, 2 primitive(s), base vertex 0, first index 0."},
      {"from vertex 4 fits", [] { auto r = list(2, 32, 10); r.start_vertex = 4; return r; }(), 1, nullptr},
      {"largest index 9 fits 10", indexed(0, 0), 1, nullptr},
      {"largest index 9 plus base 1 is the count", indexed(0, 1), 0, "d3d8: a draw would fetch vertex 10"},
      {"largest index 10", indexed(3, 0), 0, "d3d8: a draw would fetch vertex 10"},
      {"indices past their buffer", indexed(4, 0), 0,
       "d3d8: an indexed draw's range cannot be checked (index guest 0x26308100, 12 byte(s), first index 4, 3 "
       "indices needed) -- REFUSED rather than submitted unverified.\n"},
      {"stride 0 passes unmeasured", list(1000, 0), 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog log;
    // This calls the check directly, without building a draw. A stride of 0 gives it nothing to
    // divide the stream by, so 1000 triangles pass on a stream of 0 bytes; d3d8_build_draw
    // replaces a zero stride with that of the FVF.
    EXPECT_EQ(d3d8_draw_range_ok(&c.request, c.request.vertex_stride), c.ok);
    if (c.line) {
      EXPECT_TRUE(ziz::d3d8::logged(log, c.line)) << log.all();
    }
  }
}

TEST(D3D8Drawcall, PrimitiveRefusalsAreCountedAndSaidOnce) {
  ziz::d3d8::bring_up();
  auto s = fresh();
  std::uint64_t before = tarn::d3d8::detail::draw_counts().primitive_refusals;
  CaptureLog log;
  GpuDraw d;
  // Three refusals of two types must give one line between them, so the message is said once for
  // all types and not once for each. The count of one also needs this to be the first such refusal
  // in the process.
  for (std::uint32_t type : {kD3D8PointList, kD3D8LineStrip, kD3D8PointList}) {
    D3D8DrawRequest r = list();
    r.primitive_type = type;
    EXPECT_EQ(d3d8_build_draw(s.get(), &r, &d), 0);
  }
  EXPECT_EQ(ziz::d3d8::occurrences(log, "is not implemented; the draw is refused. Reported once."), 1);
  // A fan whose element count does not fit 32 bits is refused before the
  // range check or any expansion; so is a fan of none.
  for (std::uint32_t count : {0xFFFFFFFEu, 0u}) {
    D3D8DrawRequest r = list(count, 20, 1u << 20);
    r.primitive_type = kD3D8TriangleFan;
    EXPECT_EQ(d3d8_build_draw(s.get(), &r, &d), 0);
  }
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: 4294967294 primitive(s) of type 6 read more than 2^32 vertices"));
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: a TRIANGLEFAN with 0 primitives.\n"));
  EXPECT_EQ(tarn::d3d8::detail::draw_counts().primitive_refusals, before + 5);
  // 0x60000000 * 3 does not fit 32 bits, so the count must be computed and returned in 64. A type
  // outside the known range gives 0.
  EXPECT_EQ(d3d8_element_count(kD3D8TriangleList, 0x60000000u), 0x120000000ull);
  EXPECT_EQ(d3d8_element_count(7, 5), 0u);
}

TEST(D3D8Drawcall, AStreamWithoutABufferIsRefused) {
  ziz::d3d8::bring_up();
  auto s = fresh();
  D3D8DrawRequest r = list();
  // Everything else comes from list() and would build, so the zero handle alone causes the
  // refusal.
  r.vertex_buffer = 0;
  CaptureLog log;
  GpuDraw d;
  EXPECT_EQ(d3d8_build_draw(s.get(), &r, &d), 0);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: a draw with no stream source bound.\n"));
}

// Stage states as {stage, type, value}.
struct StageState {
  // The types are the D3D8 texture stage state numbers: 1 to 3 are the colour operation and its
  // arguments, 4 to 6 the same for alpha, 11 the coordinate index, 13 and 14 the address modes, 16
  // to 18 the filters and 24 the transform flags.
  std::uint32_t stage, type, value;
};

TEST(D3D8Drawcall, TextureStagesLowerOrRefuse) {
  struct Case {
    const char* name;
    std::vector<StageState> states;
    std::uint32_t texture0, texture1;
    int built;
    std::function<void(const GpuDraw&)> check;
    // Expected log text. A null line on a refused row means the log must be empty, and on a built
    // row that it is not checked. The order of the rows matters: the SPECULAR row is silent
    // because the COMPLEMENT row before it has already used up the one report about combiner
    // arguments.
    const char* line;
  } cases[] = {
      {"never touched, textured", {}, kTex, 0, 1,
       [](const GpuDraw& d) {
         // The draw uses its own numbers, not those of D3D8. For operations, MODULATE is 1,
         // SELECTARG1 is 2, ADD is 3 and SELECTARG2 is 4, with 0 for none. For arguments, DIFFUSE
         // is 1, TEXTURE is 2, TFACTOR is 3 and CURRENT is 4. An untouched stage with a texture
         // thus multiplies TEXTURE by CURRENT.
         EXPECT_EQ(d.texture_op, 1u);
         EXPECT_EQ(d.color_arg1, 2u);
         EXPECT_EQ(d.color_arg2, 4u);
         EXPECT_EQ(d.alpha_op, 1u);
         EXPECT_EQ(d.alpha_arg1, 2u);
         EXPECT_EQ(d.alpha_arg2, 4u);
         EXPECT_EQ(d.texture0, kTex);
         for (float f : d.tfactor) EXPECT_EQ(f, 1.0f);
         EXPECT_EQ(d.sampler0.clamp, 0u);
         EXPECT_EQ(d.sampler0.point, 0u);
         EXPECT_EQ(d.sampler0.min_filter, 1u);
       },
       nullptr},
      {"never touched, untextured", {}, 0, 0, 1, [](const GpuDraw& d) { EXPECT_EQ(d.texture_op, 0u); }, nullptr},
      {"SELECTARG1 DIFFUSE without a texture", {{0, 1, 2}, {0, 2, 0}}, 0, 0, 1,
       [](const GpuDraw& d) {
         // Selecting the diffuse colour needs no texture, so the operation survives without one.
         // In the next row the argument is left at TEXTURE, and with none bound the operation
         // drops to 0.
         EXPECT_EQ(d.texture_op, 2u);
         EXPECT_EQ(d.color_arg1, 1u);
       },
       nullptr},
      {"SELECTARG1 TEXTURE without a texture", {{0, 1, 2}}, 0, 0, 1,
       [](const GpuDraw& d) { EXPECT_EQ(d.texture_op, 0u); }, nullptr},
      {"SELECTARG2", {{0, 1, 3}}, kTex, 0, 1, [](const GpuDraw& d) { EXPECT_EQ(d.texture_op, 4u); }, nullptr},
      {"ADD", {{0, 1, 7}}, kTex, 0, 1, [](const GpuDraw& d) { EXPECT_EQ(d.texture_op, 3u); }, nullptr},
      {"MODULATE2X as MODULATE", {{0, 1, 5}}, kTex, 0, 1, [](const GpuDraw& d) { EXPECT_EQ(d.texture_op, 1u); },
       "d3d8: texture stage operation 5 is not one this shader implements"},
      {"TFACTOR", {{0, 2, 3}}, kTex, 0, 1, [](const GpuDraw& d) { EXPECT_EQ(d.color_arg1, 3u); }, nullptr},
      {"ALPHAOP DISABLE is the colour operation", {{0, 4, 1}}, kTex, 0, 1,
       [](const GpuDraw& d) { EXPECT_EQ(d.alpha_op, 0u); }, nullptr},
      {"ALPHAOP SELECTARG2 is MODULATE", {{0, 4, 3}}, kTex, 0, 1,
       [](const GpuDraw& d) { EXPECT_EQ(d.alpha_op, 1u); }, nullptr},
      {"TEXTURE|COMPLEMENT", {{0, 2, 0x12}}, kTex, 0, 0, nullptr,
       "d3d8: COLORARG1 = 0x12 is an unsupported combiner argument (SPECULAR, TEMP, or a modifier).\n"},
      {"SPECULAR after the first, silently", {{0, 6, 4}}, kTex, 0, 0, nullptr, nullptr},
      {"COUNT2|PROJECTED", {{0, 24, 0x102}}, kTex, 0, 1,
       [](const GpuDraw& d) { EXPECT_EQ(d.texture_transform, 0x102u); }, nullptr},
      {"COUNT3 with bit 9", {{0, 24, 0x203}}, kTex, 0, 0, nullptr,
       "d3d8: stage 0 asks TEXTURETRANSFORMFLAGS 0x203; COUNT1..4 and PROJECTED are implemented. Draw refused.\n"},
      {"COUNT5", {{0, 24, 5}}, kTex, 0, 0, nullptr, "TEXTURETRANSFORMFLAGS 0x5;"},
      {"CAMERASPACENORMAL set 1", {{0, 11, 0x10001}}, kTex, 0, 1,
       [](const GpuDraw& d) { EXPECT_EQ(d.texgen, 2u); }, nullptr},
      {"set 1 without generation", {{0, 11, 1}}, kTex, 0, 1, [](const GpuDraw& d) { EXPECT_EQ(d.texgen, 0u); },
       nullptr},
      {"CLAMP U, WRAP V, POINT", {{0, 13, 3}, {0, 14, 1}, {0, 16, 1}}, kTex, 0, 1,
       [](const GpuDraw& d) {
         // Only U clamps in this row, which gives 1. The point flag follows MAGFILTER, as
         // MINFILTER is left unset here.
         EXPECT_EQ(d.sampler0.clamp, 1u);
         EXPECT_EQ(d.sampler0.point, 1u);
       },
       nullptr},
      {"MINFILTER NONE", {{0, 17, 0}}, kTex, 0, 0, nullptr,
       "d3d8: stage 0 MINFILTER 0 is not POINT, LINEAR, or ANISOTROPIC; draw refused.\n"},
      {"MIPFILTER 3", {{0, 18, 3}}, kTex, 0, 0, nullptr,
       "d3d8: stage 0 MIPFILTER 3 is not NONE, POINT, or LINEAR; draw refused.\n"},
      {"stage 1 observed form", {{1, 1, 4}, {1, 4, 4}, {1, 11, 0x10000}, {1, 2, 2}, {1, 3, 1}, {1, 5, 2}, {1, 6, 1}},
       kTex, 9, 1,
       [](const GpuDraw& d) {
         // Stage 1 is accepted in this form: a bound texture, MODULATE for both colour and alpha,
         // and coordinates generated from the camera-space normal, which is the 1 in the high half
         // of 0x10000. The rows after it each break one of these. An unset ALPHAOP is also
         // refused, but a missing texture just turns the stage off.
         EXPECT_EQ(d.texture1, 9u);
         EXPECT_EQ(d.stage1_color_op, 1u);
         EXPECT_EQ(d.texgen1, 2u);
         EXPECT_EQ(d.stage1_color_arg2, 4u);
       },
       nullptr},
      {"stage 1 ALPHAOP SELECTARG1", {{1, 1, 4}, {1, 4, 2}, {1, 11, 0x10000}}, kTex, 9, 0, nullptr,
       "d3d8: stage 1 asks COLOROP 4, ALPHAOP 2, TEXTURETRANSFORMFLAGS 0x0;"},
      {"stage 1 ALPHAOP never set", {{1, 1, 4}, {1, 11, 0x10000}}, kTex, 9, 0, nullptr, "ALPHAOP 0,"},
      {"stage 1 without a texture is ignored", {{1, 1, 4}}, kTex, 0, 1,
       [](const GpuDraw& d) { EXPECT_EQ(d.texture1, 0u); }, nullptr},
      {"stage 1 without normal coordinates", {{1, 1, 4}, {1, 4, 4}}, kTex, 9, 0, nullptr,
       "d3d8: stage 1 needs a bound 2D texture and CAMERASPACENORMAL coordinates (got texture 9, TEXCOORDINDEX "
       "0x0). Draw refused.\n"},
      {"stage 2 MODULATE", {{2, 1, 4}}, kTex, 0, 0, nullptr,
       "d3d8: texture stage 2 is enabled; this host implements stages 0 and 1. Draw refused.\n"},
      {"stage 2 DISABLE", {{2, 1, 1}}, kTex, 0, 1, nullptr, nullptr},
  };
  ziz::d3d8::bring_up();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each row keeps one row's stage settings out of the next. The once-only
    // messages belong to the process and are not reset by this.
    auto s = fresh();
    for (const StageState& st : c.states) d3d8_state_set_stage(s.get(), st.stage, st.type, st.value);
    D3D8DrawRequest r = list();
    r.texture0 = c.texture0;
    r.texture1 = c.texture1;
    GpuDraw d;
    CaptureLog log;
    ASSERT_EQ(d3d8_build_draw(s.get(), &r, &d), c.built) << log.all();
    if (c.check) c.check(d);
    if (c.line) {
      EXPECT_TRUE(ziz::d3d8::logged(log, c.line)) << log.all();
    }
    if (!c.line && !c.built) {
      EXPECT_EQ(log.all(), "");
    }
  }
}

// The census runs for the whole process, so only differences are checked. An untouched stage adds
// one to the defaults, and setting COLORARG1 to TFACTOR adds one to the others.
TEST(D3D8Drawcall, TheCombinerCensusKeepsTheFirstOtherSet) {
  ziz::d3d8::bring_up();
  std::uint64_t defaults = 0, other = 0;
  std::uint32_t first[4];
  d3d8_drawcall_combiner_args(&defaults, &other, first);
  auto s = fresh();
  D3D8DrawRequest r = list();
  GpuDraw d;
  ASSERT_EQ(d3d8_build_draw(s.get(), &r, &d), 1);
  d3d8_state_set_stage(s.get(), 0, 2, 3);
  ASSERT_EQ(d3d8_build_draw(s.get(), &r, &d), 1);
  std::uint64_t defaults_after = 0, other_after = 0;
  d3d8_drawcall_combiner_args(&defaults_after, &other_after, first);
  EXPECT_EQ(defaults_after, defaults + 1);
  EXPECT_EQ(other_after, other + 1);
  // Only the first set that differs from the defaults is kept. If an earlier test has already
  // recorded one, first holds that set and cannot be checked here. Otherwise it is the four D3D8
  // argument values in order, colour then alpha: the 3 just set, followed by the defaults 1, 2 and
  // 1.
  if (other == 0) {
    const std::uint32_t want[4] = {3, 1, 2, 1};
    EXPECT_EQ(std::memcmp(first, want, sizeof want), 0);
  }
}

}  // namespace
