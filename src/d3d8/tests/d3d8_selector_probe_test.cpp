// The selector probe, enabled from this program's environment: the draw
// class, the evidence file's lines, the transformed bounds and the engine
// rings behind a world matrix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "d3d8_json_check.hpp"
#include "d3d8_log.hpp"
#include "d3d8_selector_probe_internal.hpp"
#include "d3d8_selector_stand_ins.hpp"
#include "d3d8_world.hpp"
#include "tarn/d3d8/d3d8_selector_probe.h"
#include "tarn/native/boundary_diag.h"

namespace {

using namespace tarn::d3d8;
using ziz::d3d8::kData;
using ziz::testing::CaptureLog;

// The four regions lie 0x1000 bytes apart, so one test's data must stay under 4096 bytes per
// region. The largest use is the twelve 64-byte matrices, 768 bytes.
constexpr std::uint32_t kVertices = kData + 0x4000;
constexpr std::uint32_t kIndices = kData + 0x5000;
constexpr std::uint32_t kMatrices = kData + 0x6000;
constexpr std::uint32_t kStack = kData + 0x7000;

using ziz::d3d8::one_json_object;

// A file that does not exist gives an empty vector, so callers assert the line count before they
// index. Tests call this while their Probe is still alive, which means the probe must have flushed
// its lines by the time a draw returns.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has(const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; }

// A fresh evidence file for the class, in a path of this test's own.
struct Probe {
  std::string path;
  std::unique_ptr<D3D8State> state = std::make_unique<D3D8State>();
  // The variables are set before the resets because tests in one process build probes with
  // different targets. The path depends only on the process id, so successive probes share it, and
  // a file left by an earlier run would break the checks for its absence.
  explicit Probe(const char* target) {
    ziz::d3d8::bring_up_stand_ins({});
    path = std::string(::testing::TempDir()) + "/selector." + std::to_string(getpid()) + ".jsonl";
    std::remove(path.c_str());
    setenv("TARN_SELECTOR_PROBE", path.c_str(), 1);
    setenv("TARN_SELECTOR_TEXTURE", target, 1);
    detail::selector_probe_reset();
    detail::selector_rings_reset();
    d3d8_state_reset(state.get());
    // FVF 0x002 is position only, three floats, which is where the 12-byte stride in request()
    // comes from.
    state->vertex_shader = 0x002;
  }
  // Both environment variables stay set after this, so a later test that builds no Probe still
  // sees the last path and target.
  ~Probe() {
    detail::selector_probe_reset();
    std::remove(path.c_str());
  }
  // A triangle list of count primitives over 9 XYZ vertices.
  D3D8DrawRequest request(std::uint32_t count, std::uint32_t width = 0, std::uint32_t height = 0) {
    D3D8DrawRequest r = {};
    r.vertex_buffer = 1;
    r.vertex_guest = kVertices;
    // The 108 bytes cover three triangles; a request for more primitives would run past the
    // vertices.
    r.vertex_bytes = 9 * 12;
    r.vertex_stride = 12;
    r.primitive_type = kD3D8TriangleList;
    r.primitive_count = count;
    // Width 0 leaves the request untextured and height is then ignored. A non-zero width fills in
    // a provenance with that size, which a WxH target can match.
    if (width) {
      r.texture0 = 3;
      r.texture0_guest = 0x00ABC000;
      r.texture0_provenance = {1, width, height, 21, 1, 1, 1, 1, 1, 0x0123456789ABCDEFull, 4};
    }
    return r;
  }
  void draw(std::uint64_t frame, const D3D8DrawRequest& r, int accepted = 1) {
    // The ticket ties the outcome to the candidate, so the build has to come before the result,
    // with the same ticket and once per draw.
    D3D8SelectorProbeTicket t;
    d3d8_selector_probe_build_request(state.get(), &r, frame, &t);
    d3d8_selector_probe_result(&t, accepted);
  }
};

// No Probe is built here, so nothing in this test sets the variable; it has to be present before
// the test begins.
TEST(D3D8SelectorProbe, IsEnabledFromTheProcessEnvironment) { EXPECT_EQ(d3d8_selector_probe_enabled(), 1); }

TEST(D3D8SelectorProbe, TheClassIsAnExactSizeOrAnExactUntexturedCount) {
  struct Case {
    const char* text;
    int ok;
    std::uint32_t w, h;
  } sizes[] = {{"128x32", 1, 128, 32}, {"1x4294967295", 1, 1, 0xFFFFFFFFu}, {"128X32", 0, 0, 0},
               {"128x32px", 0, 0, 0},  {"x32", 0, 0, 0},                   {"128x", 0, 0, 0},
               {"0x32", 0, 0, 0},      {"128x0", 0, 0, 0},                 {"4294967296x1", 0, 0, 0},
               {" 128x32", 0, 0, 0},   {"+128x32", 0, 0, 0},               {"12x8x2", 0, 0, 0}};
  // Both ends of the 32-bit range are covered: 4294967295 is accepted, while 4294967296 is refused
  // instead of wrapping to 0. The outputs are compared only on success, so the zeros in the
  // refused rows are fillers.
  for (const Case& c : sizes) {
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(d3d8_selector_texture_target_parse(c.text, &w, &h), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(w, c.w) << c.text;
      EXPECT_EQ(h, c.h) << c.text;
    }
  }
  for (const char* refused : {"untextured:0", "128X32", "128x32px", "x32", "untextured:", "untextured:2x"}) {
    Probe p(refused);
    CaptureLog log;
    // The draw is untextured with two triangles, so a parser that read the 2 of "untextured:2x"
    // and dropped the x would take it as a candidate and leave a file behind.
    p.draw(1, p.request(2));
    EXPECT_TRUE(ziz::d3d8::logged(log, "selector probe: TARN_SELECTOR_PROBE is armed, but TARN_SELECTOR_TEXTURE must "
                                       "be an exact positive WxH dimension"))
        << refused;
    EXPECT_EQ(access(p.path.c_str(), F_OK), -1) << refused;
  }
}

TEST(D3D8SelectorProbe, EveryDrawOfTheClassHasACandidateAndAResult) {
  struct Case {
    const char* target;
    // An order is the draw's position in its frame, counted from 1 over draws outside the class
    // too. In frame 7 the 128x32 draw comes second and the untextured pair first; frame 8 swaps
    // them and starts counting again.
    std::uint64_t orders[2];  // frame 7's candidate, frame 8's
  } cases[] = {{"128x32", {2, 1}}, {"untextured:2", {1, 2}}};
  for (const Case& c : cases) {
    Probe p(c.target);
    // One triangle, the rest at the centre.
    float xyz[27] = {-1, 1, 0.5f, 0, 1, 0.5f, -1, 0, 0.5f};
    // Index 11 is the z of vertex 3, so vertices 3 to 8 all sit at (0, 0, 0.5), which lands on
    // pixel (400, 300). That is already a corner of the first triangle's box, so the two-triangle
    // draw has the same bounds as the single one.
    for (int i = 11; i < 27; i += 3) xyz[i] = 0.5f;
    guest_write_bytes(kVertices, xyz, sizeof xyz);
    p.state->viewport = {0, 0, 800, 600, 0, 1};
    p.state->viewport_set = 1;
    p.draw(7, p.request(2));
    p.draw(7, p.request(1, 128, 32));
    // This draw matches neither target and writes no lines, yet it still takes order 3.
    p.draw(7, p.request(1, 64, 64));
    p.draw(8, p.request(1, 128, 32), 0);
    p.draw(8, p.request(2), 0);
    std::vector<std::string> lines = lines_of(p.path);
    // One meta line, then a candidate and a result for each of the two matching draws.
    ASSERT_EQ(lines.size(), 5u) << c.target;
    for (const std::string& l : lines) EXPECT_TRUE(one_json_object(l)) << l;
    EXPECT_TRUE(has(lines[0], "{\"event\":\"meta\",\"version\":13,")) << lines[0];
    EXPECT_TRUE(has(lines[1], "{\"event\":\"candidate\",\"frame\":7,\"order\":" + std::to_string(c.orders[0]) + ","));
    EXPECT_TRUE(has(lines[2], "{\"event\":\"result\",\"frame\":7,\"order\":" + std::to_string(c.orders[0]) +
                                  ",\"accepted\":true}"))
        << lines[2];
    EXPECT_TRUE(has(lines[3], "\"frame\":8,\"order\":" + std::to_string(c.orders[1]) + ","));
    EXPECT_TRUE(has(lines[4], "\"accepted\":false}")) << lines[4];
    // One triangle of the screen's top-left quarter.
    EXPECT_TRUE(has(lines[1], "\"bounds_valid\":true,\"min_x\":0,\"min_y\":0,\"min_z\":0.5,\"max_x\":400,"
                              "\"max_y\":300,\"max_z\":0.5"))
        << lines[1];
    EXPECT_TRUE(has(lines[1], "\"min_filter\":1,\"mip_filter\":0}")) << lines[1];
  }
}

TEST(D3D8SelectorProbe, ADrawTranslationRefusesStillHasItsCandidate) {
  Probe p("untextured:1");
  D3D8DrawRequest r = p.request(1);
  // Without a vertex buffer the translation fails. The test calls d3d8_build_draw itself instead
  // of Probe::draw, so both evidence lines have to come from inside the translation.
  r.vertex_buffer = 0;
  GpuDraw d;
  CaptureLog log;
  EXPECT_EQ(d3d8_build_draw(p.state.get(), &r, &d), 0);
  std::vector<std::string> lines = lines_of(p.path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(has(lines[1], "\"event\":\"candidate\""));
  EXPECT_TRUE(has(lines[2], "\"accepted\":false}"));
}

TEST(D3D8SelectorProbe, TransformedBounds) {
  ziz::d3d8::bring_up_stand_ins({});
  struct Case {
    const char* name;
    std::uint32_t fvf;
    float w_sign;
    std::uint32_t index_bytes;
    // The counts split the three requested elements: used, behind and out_of_range add up to 3 in
    // each row, with unavailable at 0.
    std::uint32_t valid, used, behind, out_of_range;
    float min_x, max_y;
  } cases[] = {
      {"pretransformed positions are screen positions", 0x004, 1, 0, 1, 3, 0, 0, 10, 60},
      {"all behind the camera", 0x002, -1, 0, 0, 0, 3, 0, 0, 0},
      {"an index past its bytes", 0x002, 1, 4, 1, 2, 0, 1, 400, 300},
  };
  for (const Case& c : cases) {
    auto s = std::make_unique<D3D8State>();
    d3d8_state_reset(s.get());
    s->vertex_shader = c.fvf;
    s->viewport = {0, 0, 800, 600, 0, 1};
    s->viewport_set = 1;
    // The last element scales w. With -1 each vertex gets w = -1 and counts as behind, so no
    // element is used and the bounds are not valid.
    D3D8Matrix proj = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, c.w_sign}};
    s->transform[kD3D8TransformProjection] = proj;
    s->transform_set[kD3D8TransformProjection] = 1;
    bool rhw = c.fvf == 0x004;
    std::uint32_t stride = rhw ? 16 : 12;
    // The pretransformed row has a fourth float per vertex and must come back unscaled: x from 10,
    // y up to 60. The other rows go through the viewport, where (0, 0) becomes (400, 300).
    std::vector<float> v = rhw ? std::vector<float>{10, 20, 0.5f, 1, 30, 40, 0.5f, 1, 50, 60, 0.5f, 1}
                               : std::vector<float>{0, 0, 0.5f, 1, 0, 0.5f, 0, -1, 0.5f};
    guest_write_bytes(kVertices, v.data(), static_cast<std::uint32_t>(v.size() * 4));
    std::uint16_t indices[3] = {0, 1, 2};
    guest_write_bytes(kIndices, indices, sizeof indices);
    D3D8DrawRequest r = {};
    r.vertex_buffer = 1;
    r.vertex_guest = kVertices;
    r.vertex_bytes = 3 * stride;
    r.vertex_stride = stride;
    r.primitive_type = kD3D8TriangleList;
    r.primitive_count = 1;
    // Zero index bytes means a draw without indices. Four bytes hold just two 16-bit indices, so
    // the third is out of range and vertex 2, which would push max_y to 600, must not be read.
    if (c.index_bytes) {
      r.index_buffer = 1;
      r.index_guest = kIndices;
      r.index_bytes = c.index_bytes;
    }
    D3D8SelectorDrawEvidence ev;
    detail::selector_evidence_build(s.get(), &r, 1, &ev);
    D3D8SelectorBounds b;
    EXPECT_EQ(d3d8_selector_transformed_bounds(&ev, &b), static_cast<int>(c.valid)) << c.name;
    EXPECT_EQ(b.elements_requested, 3u) << c.name;
    EXPECT_EQ(b.elements_used, c.used) << c.name;
    EXPECT_EQ(b.behind, c.behind) << c.name;
    EXPECT_EQ(b.out_of_range, c.out_of_range) << c.name;
    EXPECT_EQ(b.unavailable, 0u) << c.name;
    if (c.valid) {
      EXPECT_FLOAT_EQ(b.min_x, c.min_x) << c.name;
      EXPECT_FLOAT_EQ(b.max_y, c.max_y) << c.name;
    }
  }
}

// Each instance writes its words to the same guest stack, so one has to be used before the next is
// built.
struct Cpu {
  VexmCpu cpu = {};
  // ECX this, [ESP] the caller, then the arguments.
  Cpu(std::uint32_t self, std::initializer_list<std::uint32_t> words) {
    cpu.gpr[VEXM_ECX] = self;
    cpu.gpr[VEXM_ESP] = kStack;
    std::uint32_t at = kStack;
    for (std::uint32_t w : words) {
      guest_write32(at, w);
      at += 4;
    }
  }
};

// The words are the caller, the left operand and the right operand; the output matrix travels in
// ECX.
void multiply(std::uint32_t output, std::initializer_list<std::uint32_t> words) {
  Cpu c(output, words);
  detail::selector_note_multiply(&c.cpu);
}

// The words are the caller and the source matrix, and the node travels in ECX.
void node_set(std::uint32_t node, std::initializer_list<std::uint32_t> words) {
  Cpu c(node, words);
  detail::selector_note_node_set(&c.cpu);
}

std::uint32_t matrix_at(int k) { return kMatrices + 64 * static_cast<std::uint32_t>(k); }

TEST(D3D8SelectorProbe, TheMultiplyChainFollowsRightOperandsAndStopsAtEight) {
  Probe p("untextured:1");
  // The first float names the matrix, so a value copied into the evidence shows which matrix it
  // came from.
  for (int k = 0; k < 12; ++k) {
    float m[16] = {};
    m[0] = static_cast<float>(k);
    guest_write_bytes(matrix_at(k), m, sizeof m);
  }
  // output k = left (matrix 11) x right (output k + 1), for k = 0..8.
  for (int k = 8; k >= 0; --k) multiply(matrix_at(k), {0x1000u + static_cast<std::uint32_t>(k), matrix_at(11), matrix_at(k + 1)});
  detail::selector_note_world(0x401234, matrix_at(0));
  const D3D8SelectorWorldEvidence* w = d3d8_selector_world_evidence();
  EXPECT_EQ(w->multiply_found, 1u);
  EXPECT_EQ(w->multiply_caller, 0x1000u);
  // Link i has matrix i + 1 on its right, so the eighth link ends at matrix 8. That matrix is
  // itself the output of a ninth multiply, which is why the chain counts as truncated and not just
  // finished.
  EXPECT_EQ(w->links, 8u);
  EXPECT_EQ(w->truncated, 1u);
  EXPECT_EQ(w->chain[7].right, matrix_at(8));
  EXPECT_FLOAT_EQ(w->chain[3].right_value[0], 4.0f);
  p.draw(1, p.request(1));
  std::vector<std::string> lines = lines_of(p.path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(one_json_object(lines[1])) << lines[1];
  EXPECT_TRUE(has(lines[1], "\"world_matrix_multiply_chain_truncated\":true"));
  EXPECT_TRUE(has(lines[1], "\"world_matrix_source\":\"00401234\""));

  // Two links end the chain early.
  detail::selector_rings_reset();
  // The inner product is noted first, as an engine would compute it. Matrix 2 has no multiply
  // since the reset, so the chain ends there; without the reset the older notes would carry it on
  // to matrix 3.
  multiply(matrix_at(1), {0x2001, matrix_at(11), matrix_at(2)});
  multiply(matrix_at(0), {0x2000, matrix_at(11), matrix_at(1)});
  detail::selector_note_world(0x401234, matrix_at(0));
  EXPECT_EQ(d3d8_selector_world_evidence()->links, 2u);
  EXPECT_EQ(d3d8_selector_world_evidence()->truncated, 0u);
}

TEST(D3D8SelectorProbe, ATransformSetCarriesTheTitleBuilderOnlyWhileItIsActive) {
  Probe p("untextured:1");
  float scale[3] = {2, 3, 4};
  std::uint32_t bits[3];
  // The stack takes 32-bit words, so the floats are passed as their bit patterns and must come out
  // as the same floats.
  std::memcpy(bits, scale, sizeof bits);
  Cpu title(0x00C0FFEE, {0x570800, 0x1111, 0x2222, bits[0], bits[1], bits[2]});
  d3d8_selector_probe_title_builder_enter(&title.cpu);
  // This pointer is read again after the leave call, so it must show the live record and not a
  // snapshot.
  const D3D8SelectorTitleBuilder* t = d3d8_selector_title_builder();
  EXPECT_EQ(t->active, 1u);
  EXPECT_EQ(t->caller, 0x570800u);
  EXPECT_EQ(t->self, 0x00C0FFEEu);
  EXPECT_EQ(t->translation, 0x1111u);
  EXPECT_EQ(t->rotation, 0x2222u);
  EXPECT_FLOAT_EQ(t->scale[2], 4.0f);
  // Node matrices sit 32 bytes into the node: left operands 3 and 4.
  node_set(matrix_at(3) - 32, {0x3000, 0x9999});
  d3d8_selector_probe_title_builder_leave();
  EXPECT_EQ(t->active, 0u);
  node_set(matrix_at(4) - 32, {0x3001, 0x9999});
  // Matrix 4, set after the builder left, becomes the left operand of the second link, and matrix
  // 3, set during it, that of the first. Both links find their transform set, but just the first
  // may carry the builder.
  multiply(matrix_at(1), {0x4001, matrix_at(4), matrix_at(2)});
  multiply(matrix_at(0), {0x4000, matrix_at(3), matrix_at(1)});
  detail::selector_note_world(0x401234, matrix_at(0));
  const D3D8SelectorWorldEvidence* w = d3d8_selector_world_evidence();
  ASSERT_EQ(w->links, 2u);
  EXPECT_EQ(w->chain[0].left_transform_set_found, 1u);
  EXPECT_EQ(w->chain[0].title_builder_found, 1u);
  EXPECT_EQ(w->chain[0].title_builder.caller, 0x570800u);
  EXPECT_EQ(w->chain[1].left_transform_set_found, 1u);
  EXPECT_EQ(w->chain[1].title_builder_found, 0u);
}

}  // namespace
