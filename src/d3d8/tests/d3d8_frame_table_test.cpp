// The frame table on built draws without a GPU device: arming, the rows,
// the OBJ and constants files, and the vertex runs the rows read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "d3d8_frame_table.hpp"
#include "d3d8_log.hpp"
#include "d3d8_world.hpp"
#include "tarn/d3d8/d3d8.h"
#include "tarn/d3d8/d3d8_selector_probe.h"
#include "tarn/d3d8/d3d8_vs.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

using namespace tarn::d3d8;
using ziz::d3d8::kData;
using ziz::d3d8::logged;
using ziz::d3d8::occurrences;
using ziz::testing::CaptureLog;

// Drives the frame table with hand-made draws and checks the log rows and files it leaves. A Scene
// supplies a fresh state and two counters, the frame number and the draws so far, which the table
// reads through callbacks. A typical test arms the table, draws, moves the frame number on and
// draws again, because a listed frame is closed by the first draw that sees a new number. Switches
// come from the environment, so tests set them before the Scene is made. Layouts that Scene::draw
// cannot produce go straight to frame_table_note.
constexpr std::uint32_t kVertices = kData + 0x4000;
constexpr std::uint32_t kXyz = 0x002;

// Scene::draw adds to g_so_far after the build, so the first draw of a frame is built while the
// count reads 0. The minimum in the environment test depends on that.
std::uint64_t g_frame = 5;
std::uint64_t g_so_far = 0;
std::uint64_t frame_now() { return g_frame; }
std::uint64_t so_far() { return g_so_far; }

// The process id keeps test processes running side by side from sharing a file.
std::string temp_path(const char* leaf) {
  return std::string(::testing::TempDir()) + "/" + leaf + "." + std::to_string(getpid());
}

using ziz::testing::read_file;

// With position 0, rfind can match at the start of a line alone, so "v " counts vertex lines and
// not a "v " further along.
int count_prefix(const std::string& text, const std::string& prefix) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

// A state drawing untransformed XYZ vertices; the world is the identity.
struct Scene {
  std::unique_ptr<D3D8State> state = std::make_unique<D3D8State>();
  // The table is shared by the whole process, so it is started over here, once both counters are
  // back at the values the tests expect.
  Scene() {
    ziz::d3d8::bring_up();
    d3d8_state_reset(state.get());
    state->vertex_shader = kXyz;
    g_frame = 5;
    g_so_far = 0;
    detail::frame_table_reset(frame_now, so_far);
  }
  ~Scene() { detail::frame_table_reset(nullptr, nullptr); }
  // Projection with w = sign for every vertex.
  void w_sign(float sign) {
    // Vectors are rows, so the last element alone makes w while x, y and z pass through. A sign of
    // -1 puts the vertices at w = -1, behind the camera.
    D3D8Matrix p = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, sign}};
    state->transform[kD3D8TransformProjection] = p;
    state->transform_set[kD3D8TransformProjection] = 1;
  }
  // Copies the vertices to guest memory and returns what d3d8_build_draw returned. A byte size,
  // primitive type or count left at zero is filled in; the buffer, address and stride are
  // overwritten. Eighteen floats give 72 bytes and 18 / 9 = 2 triangles.
  int draw(const std::vector<float>& xyz, D3D8DrawRequest r = {}) {
    guest_write_bytes(kVertices, xyz.data(), static_cast<std::uint32_t>(xyz.size() * 4));
    r.vertex_buffer = 1;
    r.vertex_guest = kVertices;
    if (!r.vertex_bytes) r.vertex_bytes = static_cast<std::uint32_t>(xyz.size() * 4);
    r.vertex_stride = 12;
    if (!r.primitive_type) r.primitive_type = kD3D8TriangleList;
    if (!r.primitive_count) r.primitive_count = static_cast<std::uint32_t>(xyz.size() / 9);
    GpuDraw d;
    int built = d3d8_build_draw(state.get(), &r, &d);
    d3d8_release_draw(&d);
    ++g_so_far;
    return built;
  }
  void next_frame() {
    ++g_frame;
    g_so_far = 0;
  }
};

const std::vector<float> kTopLeft = {-1, 1, 0.5f, 0, 1, 0.5f, -1, 0.5f, 0.5f};

// The first frame a run presents is frame 0, and is listed like any other.
TEST(D3D8FrameTable, AKeyArmingListsTheNextFrameAndEndsAtTheFrameAfter) {
  for (std::uint64_t first : {std::uint64_t{5}, std::uint64_t{0}}) {
    Scene s;
    g_frame = first;
    std::string n = std::to_string(first);
    CaptureLog log;
    d3d8_frame_table_arm();
    EXPECT_TRUE(logged(log, "[FRAME TABLE] armed (1) -- the NEXT frame that draws anything is listed in full"));
    ASSERT_EQ(s.draw(kTopLeft), 1);
    ASSERT_EQ(s.draw(kTopLeft), 1);
    // The first draw after this closes the listing and the second shows that the table stays off:
    // one arming lists one frame.
    s.next_frame();
    ASSERT_EQ(s.draw(kTopLeft), 1);
    ASSERT_EQ(s.draw(kTopLeft), 1);
    std::string all = ziz::d3d8::texts(log);
    EXPECT_EQ(occurrences(log, "[FRAME TABLE] presented frame " + n + " -- every draw of THIS frame"), 1) << all;
    EXPECT_EQ(occurrences(log, "[FRAME TABLE] presented frame"), 1) << all;
    EXPECT_EQ(occurrences(log, "  draw 1 "), 1) << all;
    EXPECT_EQ(occurrences(log, "  draw 2 "), 1) << all;
    EXPECT_EQ(occurrences(log, "  draw 3 "), 0) << all;
    EXPECT_TRUE(logged(log, "[FRAME TABLE] end of frame " + n + " -- 2 draw(s) listed.\n")) << all;
  }
}

// Clip y 1 is the top of the target: the triangle covers the top quarter
// of the left half.
TEST(D3D8FrameTable, TheFixedFunctionRowPutsClipTopAtScreenTop) {
  Scene s;
  CaptureLog log;
  d3d8_frame_table_arm();
  ASSERT_EQ(s.draw(kTopLeft), 1);
  std::string all = ziz::d3d8::texts(log);
  // The numbers imply an 800 by 600 target: x ends at (0 + 1) / 2 * 800 = 400 and y at (1 - 0.5) /
  // 2 * 600 = 150.
  EXPECT_NE(all.find("screen x     0..400   y     0..150    z 0.500..0.500"), std::string::npos) << all;
  // Extents are maximum less minimum per axis: 0 - (-1) = 1, 1 - 0.5 = 0.5, and 0 for the constant
  // z, which earns the FLAT mark.
  EXPECT_NE(all.find("object extent 1.0 x 0.5 x 0.0  no normal in this FVF  <- FLAT in one axis"), std::string::npos)
      << all;
}

TEST(D3D8FrameTable, RowsWithoutAFrontVertexOrReadableVertices) {
  struct Case {
    const char* name;
    std::uint32_t stride, guest;
    const char* row;
  } cases[] = {
      {"stride 0", 0, kVertices, "  draw 1    NO host-readable vertices (guest 0x2630c000 stride 0) -- position unknown"},
      {"no storage", 12, 0, "  draw 1    NO host-readable vertices (guest 0x00000000 stride 12) -- position unknown"},
  };
  for (const Case& c : cases) {
    Scene s;
    CaptureLog log;
    d3d8_frame_table_arm();
    D3D8DrawRequest r = {};
    r.vertex_guest = c.guest;
    r.vertex_bytes = 36;
    r.primitive_type = kD3D8TriangleList;
    r.primitive_count = 1;
    GpuDraw d = {};
    // Scene::draw would overwrite the address and stride under test. The arguments after the
    // stride are the position offset, the normal offset, -1 for none, and the vertex shader word.
    frame_table_note(s.state.get(), &r, &d, c.stride, 0, -1, kXyz);
    EXPECT_TRUE(logged(log, c.row)) << c.name << "\n" << ziz::d3d8::texts(log);
  }
  Scene s;
  s.w_sign(-1);
  CaptureLog log;
  d3d8_frame_table_arm();
  ASSERT_EQ(s.draw(kTopLeft), 1);
  EXPECT_TRUE(logged(log, "  draw 1        1 prim  stride 12  tex 0    ALL 3 vertices behind the camera or out of range"))
      << ziz::d3d8::texts(log);
}

// Three vertices with a normal each, lit by one white directional light
// shining down -z onto a grey material.
TEST(D3D8FrameTable, TheNormalTextSaysWhatTheLightingEstimateSaw) {
  struct Case {
    const char* name;
    float normal_z;
    std::uint32_t lighting;
    const char* text;
  } cases[] = {
      {"lit face-on", 1, 1,
       "|N| 1.00 scale 1.00 LIT 0.500 (N.L 1.00) nlights 1 matdiff 0.50 amb 0.00 emis 0.00 | best light: type 3 "
       "diffuse 1.00 atten 1.0000 -> 0.500 | enabled: #"},
      {"lit from behind", -1, 1, "LIT 0.000 (N.L 0.00)"},
      {"unlit", 1, 0, "|N| 1.000 over 3 vertex(es), 0% zero-length"},
      {"zero-length normals", 0, 1, "|N| 0.000 over 3 vertex(es), 100% zero-length"},
  };
  for (const Case& c : cases) {
    Scene s;
    std::vector<float> v;
    // Three floats of position, then three of normal: the stride is 24, the normal starts at byte
    // 12 and three vertices take 72 bytes.
    for (int i = 0; i < 3; ++i) v.insert(v.end(), {static_cast<float>(i) * 0.25f, 0.25f, 0.5f, 0, 0, c.normal_z});
    guest_write_bytes(kVertices, v.data(), static_cast<std::uint32_t>(v.size() * 4));
    D3D8DrawRequest r = {};
    r.vertex_guest = kVertices;
    r.vertex_bytes = 72;
    r.primitive_type = kD3D8TriangleList;
    r.primitive_count = 1;
    GpuDraw d = {};
    // Indices 0, 5, 10 and 15 are the diagonal. d3d8_build_draw does not fill this draw, and zero
    // matrices would leave the vertices with w = 0.
    for (int i = 0; i < 16; i += 5) d.mvp[i] = d.world[i] = 1;
    d.uv_offset = d.diffuse_offset = d.specular_offset = -1;
    d.lighting = c.lighting;
    d.light_count = 1;
    d.lights[0].type = 3;
    d.lights[0].direction[2] = -1;
    for (int i = 0; i < 3; ++i) d.lights[0].diffuse[i] = 1, d.mat_diffuse[i] = 0.5f;
    CaptureLog log;
    d3d8_frame_table_arm();
    frame_table_note(s.state.get(), &r, &d, 24, 0, 12, 0x012);
    EXPECT_TRUE(logged(log, c.text)) << c.name << "\n" << ziz::d3d8::texts(log);
  }
}

TEST(D3D8FrameTable, TheObjFileHoldsEachFixedFunctionDrawAndAppearsWhenTheFrameEnds) {
  std::string path = temp_path("frame.obj");
  // A leftover file of the same name would fail the check below that nothing exists before the
  // frame ends.
  std::remove(path.c_str());
  setenv("TARN_DRAW_OBJ", path.c_str(), 1);
  Scene s;
  CaptureLog log;
  d3d8_frame_table_arm();
  EXPECT_TRUE(logged(log, "[FRAME TABLE] writing this frame's object-space vertices to " + path));
  ASSERT_EQ(s.draw(kTopLeft), 1);
  // Two triangles add six vertices to the three before them, the 9 expected below.
  ASSERT_EQ(s.draw({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}), 1);
  // A programmable draw is listed but writes nothing to the file.
  D3D8DrawRequest r = {};
  r.vertex_guest = kVertices;
  r.vertex_bytes = 36;
  r.vertex_stride = 12;
  r.primitive_type = kD3D8TriangleList;
  r.primitive_count = 1;
  GpuDraw programmable = {};
  programmable.programmable = 1;
  // There is no fixed position offset here, hence -1. The draw still takes a number, so the end
  // line says 3 draws while the file holds 2 objects.
  frame_table_note(s.state.get(), &r, &programmable, 12, -1, -1, 0xF0000001u);
  EXPECT_EQ(access(path.c_str(), F_OK), -1) << "the file appears only once the frame is complete";
  s.next_frame();
  s.draw(kTopLeft);
  std::string obj = read_file(path);
  EXPECT_EQ(count_prefix(obj, "o draw"), 2) << obj;
  EXPECT_EQ(count_prefix(obj, "v "), 9) << obj;
  EXPECT_NE(obj.find("o draw2_fvf00002_stride12_prims2\n"), std::string::npos) << obj;
  EXPECT_NE(obj.find("o draw1_fvf00002_stride12_prims1\nv -1.0000 1.0000 0.5000\n"), std::string::npos) << obj;
  EXPECT_TRUE(logged(log, "[FRAME TABLE] end of frame 5 -- 3 draw(s) listed.\n"));
  EXPECT_TRUE(logged(log, "[FRAME TABLE] 9 vertex(es) written."));
  unsetenv("TARN_DRAW_OBJ");
  std::remove(path.c_str());
}

// The OBJ file appears whole or not at all: a run that ends inside the
// listed frame leaves neither the file nor its temporary.
TEST(D3D8FrameTable, ARunEndingMidFrameLeavesNoObj) {
  std::string dir = temp_path("obj-dir");
  std::filesystem::create_directories(dir);
  std::string path = dir + "/f.obj";
  ziz::testing::ChildResult c = ziz::testing::run_child(
      [] {
        // std::exit does not unwind the stack, so this Scene's destructor, and its reset of the
        // table, does not run. Static destructors and exit handlers still do.
        Scene s;
        d3d8_frame_table_arm();
        s.draw(kTopLeft);
        // As the guest's ExitProcess ends a run.
        std::exit(0);
        return 0;
      },
      {"TARN_DRAW_OBJ=" + path});
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_NE(c.err.find("[FRAME TABLE] writing this frame's object-space vertices to " + path), std::string::npos)
      << c.err;
  // The directory is the test's own, so a temporary left beside the path under another name is
  // caught too.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(D3D8FrameTable, AnUnopenableObjPathIsSaidOncePerArming) {
  setenv("TARN_DRAW_OBJ", "/nonexistent-dir-of-the-test/f.obj", 1);
  Scene s;
  CaptureLog log;
  const char* line = "d3d8: TARN_DRAW_OBJ=/nonexistent-dir-of-the-test/f.obj could not be opened";
  d3d8_frame_table_arm();
  for (int i = 0; i < 4; ++i) s.draw(kTopLeft);
  EXPECT_EQ(occurrences(log, line), 1);
  s.next_frame();
  for (int i = 0; i < 4; ++i) s.draw(kTopLeft);
  EXPECT_EQ(occurrences(log, line), 1);
  // A new arming tries the path again, which brings the count to 2; the eight draws before it
  // shared one message.
  d3d8_frame_table_arm();
  s.draw(kTopLeft);
  EXPECT_EQ(occurrences(log, line), 2);
  EXPECT_TRUE(logged(log, "  draw 1 ")) << "the table runs without the file";
  unsetenv("TARN_DRAW_OBJ");
}

TEST(D3D8FrameTable, ReArmingMidFrameStartsAfresh) {
  Scene s;
  CaptureLog log;
  d3d8_frame_table_arm();
  s.draw(kTopLeft);
  s.draw(kTopLeft);
  s.draw(kTopLeft);
  // The second arming drops the three rows already counted. The next draw announces frame 5 again
  // and is numbered 1, so the end line says 1 draw and not 4.
  detail::frame_table_raise_signal();
  s.draw(kTopLeft);
  s.next_frame();
  s.draw(kTopLeft);
  std::string all = ziz::d3d8::texts(log);
  EXPECT_TRUE(logged(log, "[FRAME TABLE] armed (2)")) << all;
  EXPECT_EQ(occurrences(log, "[FRAME TABLE] presented frame 5 "), 2) << all;
  EXPECT_EQ(occurrences(log, "  draw 1 "), 2) << all;
  EXPECT_TRUE(logged(log, "[FRAME TABLE] end of frame 5 -- 1 draw(s) listed.\n")) << all;
}

// With a minimum of 2, the draws built at counts 0 and 1 pass by and the third, at count 2, is
// listed, so frame 5 ends with one row. Frames 6 and 7 also reach a third draw but add no row,
// since the environment arms once.
TEST(D3D8FrameTable, TheEnvironmentArmsOnceAfterTheMinimumAndWaitsForTheGate) {
  setenv("TARN_LIGHT_DUMP_MIN", "2", 1);
  struct Case {
    const char* name;
    const char* table;
    const char* gate;
    int rows;
  } cases[] = {
      {"armed: the third draw of the first frame", "1", nullptr, 1},
      {"zero leaves it off", "0", nullptr, 0},
      {"a gate never opened holds it", "1", "file-never-opened.bin", 0},
  };
  for (const Case& c : cases) {
    // The cases share a process, so a value read once and kept across the Scene's reset would
    // carry the first case into the others.
    setenv("TARN_FRAME_TABLE", c.table, 1);
    if (c.gate) setenv("TARN_SHOT_AFTER_FILE", c.gate, 1);
    Scene s;
    CaptureLog log;
    for (int frame = 0; frame < 3; ++frame) {
      for (int i = 0; i < 3; ++i) s.draw(kTopLeft);
      s.next_frame();
    }
    std::string all = ziz::d3d8::texts(log);
    EXPECT_EQ(occurrences(log, "  draw "), c.rows) << c.name << "\n" << all;
    EXPECT_EQ(occurrences(log, "[FRAME TABLE] end of frame 5 -- 1 draw(s) listed."), c.rows) << c.name;
    if (c.gate) {
      detail::frame_table_raise_signal();
      // The count is 0 at this draw, below the minimum of 2, so a signal passes the minimum as
      // well as the gate.
      s.draw(kTopLeft);
      EXPECT_TRUE(logged(log, "  draw 1 ")) << "a signal bypasses the gate";
      unsetenv("TARN_SHOT_AFTER_FILE");
    }
  }
  unsetenv("TARN_FRAME_TABLE");
}

TEST(D3D8FrameTable, TheConstantsFileIsWrittenOncePerArmingOfAListedFrame) {
  std::string path = temp_path("vsconst.txt");
  std::remove(path.c_str());
  setenv("TARN_VSCONST", path.c_str(), 1);
  Scene s;
  for (int i = 0; i < 256; ++i) s.state->vs_constant[i][0] = static_cast<float>(i);
  CaptureLog log;
  frame_table_constants(s.state.get());
  EXPECT_EQ(access(path.c_str(), F_OK), -1) << "not armed";
  d3d8_frame_table_arm();
  frame_table_constants(s.state.get());
  EXPECT_EQ(access(path.c_str(), F_OK), -1) << "no frame chosen yet";
  // Arming chooses no frame; the first draw after it does, and from then on the constants can be
  // written. The second of the two calls that follow must add nothing.
  s.draw(kTopLeft);
  frame_table_constants(s.state.get());
  frame_table_constants(s.state.get());
  std::string text = read_file(path);
  EXPECT_EQ(count_prefix(text, "c["), 256);
  EXPECT_NE(text.find("c[255] 255.000000 0.000000 0.000000 0.000000\n"), std::string::npos);
  EXPECT_EQ(occurrences(log, "[VS CONSTANTS] 256 register(s) written to " + path), 1);
  EXPECT_EQ(occurrences(log, "[VS CONSTANTS] c[6..255]"), 1);
  unsetenv("TARN_VSCONST");
  std::remove(path.c_str());
}

TEST(D3D8FrameTable, AnEntirelyZeroPaletteScoresNoRigidBone) {
  static float zeros[256][4] = {};
  CaptureLog log;
  // Registers 6 to 255 are 250, and 250 / 3 = 83 whole bones with one register over. Zero rows
  // have no length, so none of the 83 passes as a rotation.
  EXPECT_EQ(constants_probe(zeros, 6), 0u);
  EXPECT_TRUE(logged(log, "[VS CONSTANTS] c[6..255]: 0 NaN, 0 infinite, ENTIRELY ZERO -- nothing was uploaded"));
  EXPECT_TRUE(logged(log, "[VS CONSTANTS]   read as 3 register(s) per bone: 0 of 83 are rigid transforms"));
}

// The first vertex base_vertex_index + min_index is formed in 64 bits: as a
// 32-bit sum 0xFFFFFFFF + 2 wraps to 1 and reads a vertex the draw never
// named.
TEST(D3D8FrameTable, RowVertexRunsStayInTheBuffer) {
  struct Case {
    const char* name;
    std::uint32_t base, min_index, num_vertices, start_vertex;
    std::uint64_t elements, first, count;
  } cases[] = {
      {"num_vertices from base + min", 2, 1, 3, 0, 6, 3, 3},
      {"start_vertex and the elements", 0, 0, 0, 4, 3, 4, 3},
      {"cut at the end of the buffer", 0, 0, 0, 8, 6, 8, 2},
      {"a wrapped first vertex", 0xFFFFFFFFu, 2, 3, 0, 3, 0x100000001ull, 0},
      {"a count past the end", 0, 9, 0xFFFFFFFFu, 0, 3, 9, 1},
  };
  for (const Case& c : cases) {
    D3D8DrawRequest r = {};
    r.vertex_bytes = 10 * 12;
    r.base_vertex_index = c.base;
    r.min_index = c.min_index;
    r.num_vertices = c.num_vertices;
    r.start_vertex = c.start_vertex;
    FrameRowSpan span = frame_row_vertices(&r, 12, c.elements);
    EXPECT_EQ(span.first, c.first) << c.name;
    EXPECT_EQ(span.count, c.count) << c.name;
  }
  std::string path = temp_path("wrapped.obj");
  setenv("TARN_DRAW_OBJ", path.c_str(), 1);
  Scene s;
  CaptureLog log;
  d3d8_frame_table_arm();
  D3D8DrawRequest r = {};
  r.vertex_guest = kVertices;
  r.vertex_bytes = 36;
  // A wrapped sum would name vertex 1 of the three in this buffer, which can be read, so "v "
  // lines would appear. An object header without them shows an empty run.
  r.base_vertex_index = 0xFFFFFFFFu;
  r.min_index = 2;
  r.num_vertices = 3;
  r.primitive_type = kD3D8TriangleList;
  r.primitive_count = 1;
  GpuDraw d = {};
  frame_table_note(s.state.get(), &r, &d, 12, 0, -1, kXyz);
  s.next_frame();
  // Closes frame 5; until then the file does not exist under its final name.
  frame_table_note(s.state.get(), &r, &d, 12, 0, -1, kXyz);
  std::string obj = read_file(path);
  EXPECT_EQ(count_prefix(obj, "o draw"), 1) << obj;
  EXPECT_EQ(count_prefix(obj, "v "), 0) << obj;
  unsetenv("TARN_DRAW_OBJ");
  std::remove(path.c_str());
}

}  // namespace

namespace {

// The probe's switch is read when the overrides register at process start;
// this program started without it, as a run given it only through --env.
TEST(D3D8SelectorSwitch, ASwitchSetAfterStartEnablesNothing) {
  std::string path = temp_path("late-selector.jsonl");
  setenv("TARN_SELECTOR_PROBE", path.c_str(), 1);
  setenv("TARN_SELECTOR_TEXTURE", "untextured:1", 1);
  Scene s;
  EXPECT_EQ(d3d8_selector_probe_enabled(), 0);
  // The draw still builds, and a switch read this late would show itself by creating the file.
  EXPECT_EQ(s.draw(kTopLeft), 1);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  unsetenv("TARN_SELECTOR_PROBE");
  unsetenv("TARN_SELECTOR_TEXTURE");
}

}  // namespace
