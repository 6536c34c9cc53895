// Whole runs of the host on the stand-in games of this directory: what the
// IDirect3D8 answers them and what the run log says about it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "d3d8_json_check.hpp"
#include "ziz_testing/child.hpp"
#include "ziz_testing/env.hpp"
#include "ziz_testing/host_run.hpp"
#include "ziz_testing/lavapipe.hpp"
#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;

using ziz::testing::HostRun;
// The host on one installation (none: a self-test), with a home of its own.
HostRun run_host(const char* installation, std::vector<std::string> options, std::vector<std::string> extra_env = {}) {
  // The program and the directory of installations are build-time macros, so a test gives just an
  // installation's name. Entries of extra_env are NAME=value strings.
  return ziz::testing::run_host(ZIZ_PROGRAM, ZIZ_INSTALLATIONS, installation, std::move(options), extra_env);
}

// Expected pixels of a binary PPM: {x, y, RRGGBB, tolerance per channel}.
struct PixelRow {
  // Counted from the top-left pixel. A row must lie inside the picture, because ppm_expect
  // compares the picture's size but indexes with x and y as given.
  int x, y;
  std::uint32_t rgb;
  int tolerance;
};

// Empty when the file is a PPM of width x height and every row matches;
// otherwise what differed.
std::string ppm_expect(const fs::path& path, int width, int height, const std::vector<PixelRow>& rows) {
  // A file that is missing leaves magic empty and the sizes at 0, so it is reported below as not a
  // P6 of the wanted size.
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // Exactly one whitespace byte separates the header from the pixels. Skipping whitespace in
  // general could swallow a first pixel byte such as 0x20 or 0x0A and shift all that follow.
  in.get();
  if (magic != "P6" || w != width || h != height || max != 255) {
    return "not a " + std::to_string(width) + "x" + std::to_string(height) + " P6: " + magic + " " +
           std::to_string(w) + "x" + std::to_string(h);
  }
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  if (!in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()))) return "short pixels";
  for (const PixelRow& r : rows) {
    // Rows are packed with three bytes a pixel and no padding: in a 64 pixel wide picture (32, 32)
    // starts at byte (32 * 64 + 32) * 3 = 6240.
    const unsigned char* p = &px[(static_cast<std::size_t>(r.y) * w + r.x) * 3];
    for (int c = 0; c < 3; ++c) {
      // Channels 0, 1 and 2 take shifts of 16, 8 and 0, so 0x80007F is split into 128, 0 and 127
      // in the file's order of red, green and blue.
      int want = static_cast<int>((r.rgb >> (16 - 8 * c)) & 0xFF);
      if (std::abs(p[c] - want) > r.tolerance) {
        return "pixel " + std::to_string(r.x) + "," + std::to_string(r.y) + " channel " + std::to_string(c) + " is " +
               std::to_string(p[c]) + ", not " + std::to_string(want);
      }
    }
  }
  return "";
}

// Counts matches that do not overlap, anywhere in the text. A pattern has to carry its own newline
// or prefix if it is to stand for a whole log line.
std::size_t count(const std::string& text, const std::regex& line) {
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), line),
                                                std::sregex_iterator()));
}

// The guest checks the answers itself and exits with 0 when they all hold; the log is then
// searched for what the host says about the same calls. Presence is tested with find, and the
// lines that must not be repeated are counted.
TEST(D3D8Program, EnumerationAnswersTheGuestAndLogsTheCapsOnce) {
  HostRun r = run_host("d3d8_enum", {"--d3d8"});
  ASSERT_EQ(r.exit_code, 0) << "the guest's first failed check is its exit code\n" << r.log;
  for (const char* line : {"d3d8: host Direct3D 8 armed on d3d8.dll!Direct3DCreate8\n",
                           "  d3d8: IDirect3D8                  15 of  16 methods implemented\n",
                           "d3d8: Release on a IDirect3D8 whose count is already 0.",
                           "=== host Direct3D 8 ===\n"}) {
    EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log;
  }
  EXPECT_EQ(count(r.log, std::regex("d3d8: Direct3DCreate8 -> IDirect3D8 at 0x[0-9a-f]{8}\n")), 1u) << r.log;
  // The block's heading states 53 fields and the next check counts the field lines themselves, so
  // a heading that disagrees with its list fails, and so does a list that is printed twice.
  EXPECT_EQ(count(r.log, std::regex("CAPS BLOCK from IDirect3D8::GetDeviceCaps -- 53 field\\(s\\); compare with the "
                                    "stock game's \\(tools/build_stocklog\\)\n")),
            1u)
      << r.log;
  EXPECT_EQ(count(r.log, std::regex("\\[tarn\\] CAPS [A-Za-z0-9]+ +=")), 53u) << r.log;
  for (const char* line : {"CAPS DeviceType                   = 0x00000001\n",
                           "CAPS MaxVertexW                   = 10000000000.000000\n",
                           "CAPS MaxPixelShaderValue          = 1.000000\n"}) {
    EXPECT_NE(r.log.find(line), std::string::npos) << line;
  }
}

// The guest passes 0x1234 to a method the host lacks and requires 0 back. By default the host
// aborts and names the method: slot 3 lies at offset 0xc because each entry of the 32-bit method
// table takes 4 bytes. In permissive mode the call is logged and answered with 0, which satisfies
// the guest's check, so the run ends with exit code 0. The last case leaves out --d3d8, and the
// import itself then stops the run.
TEST(D3D8Program, AnUnimplementedMethodStopsOrIsWalkedPast) {
  struct Case {
    const char* name;
    const char* installation;
    std::vector<std::string> options;
    // A run ended by a signal has exit_code -1 and the signal's number; one that exited by itself
    // has signal 0.
    int exit_code;
    int signal;
    std::vector<const char*> lines;
  } cases[] = {
      {"stops naming the method",
       "d3d8_unimpl",
       {"--d3d8"},
       -1,
       SIGABRT,
       {"*** the engine called IDirect3D8::RegisterSoftwareDevice (slot 3, offset 0xc), which this host D3D8 does not "
        "implement.",
        "    arguments as pushed: [0]=0x00001234", "That name IS the work item"}},
      {"permissive walks past it once and reports it",
       "d3d8_unimpl",
       {"--d3d8", "--d3d8-permissive"},
       0,
       0,
       {"d3d8: PERMISSIVE MODE -- unimplemented D3D8 methods will be IGNORED",
        "d3d8: PERMISSIVE -- IDirect3D8::RegisterSoftwareDevice (slot 3) ignored, returning 0.\n",
        "  arguments as pushed: [0]=0x00001234\n",
        "        IDirect3D8                 RegisterSoftwareDevice       x1\n",
        "      1 distinct method(s), 1 call(s).\n"}},
      {"an unarmed host is a missing import",
       "d3d8_enum",
       {"--run"},
       -1,
       SIGABRT,
       {"d3d8: the host Direct3D 8 is LINKED but not ARMED.", "x86_missing_import: d3d8.dll!Direct3DCreate8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRun r = run_host(c.installation, c.options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.log;
    EXPECT_EQ(r.signal, c.signal) << r.log;
    // Each text is looked for from the start of the log, so the order of a case's lines is not
    // tested.
    for (const char* line : c.lines) EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log;
  }
}

TEST(D3D8Program, TheSelfTestBatteryPasses) {
  HostRun r = run_host(nullptr, {"--d3d8-selftest"});
  EXPECT_EQ(r.exit_code, 0) << r.log;
  // Start of the line found last. Searching on from there makes the order of the list below part
  // of the test.
  std::size_t at = 0;
  for (const char* line : {"[tarn] kernel32 thread-alias selftest: PASSED -- ",
                           "DSOUND mixer selftest: PASSED -- ",
                           "[tarn] d3d8: self-test passed (0 failures)\n", "[tarn:error] d3d8: caps self-test passed\n",
                           "[tarn] d3d8 ps selftest: PASSED -- handle 0 selects the fixed-function pipeline, and a "
                           "handle this host never created is refused\n",
                           "[tarn] d3d8 VS selftest: PASSED -- ",
                           "[tarn] d3d8 bone-matrix probe: PASSED -- ",
                           "[tarn] d3d8 light-slot selftest: PASSED -- SetLight and LightEnable accepted stock slot 51 "
                           "and the draw-time witness retained its colour\n",
                           "[tarn] d3d8 binding selftest: PASSED -- 3 setters hold one reference per binding\n",
                           "[tarn] d3d8 gamma selftest: PASSED -- the ramp round-trips, and identity is told apart "
                           "from curved in both directions\n",
                           "[tarn] d3d8 GetDirect3D selftest: PASSED -- the IDirect3D8 is handed back with a "
                           "reference of its own, and refused honestly when there is none\n",
                           "[tarn] d3d8 texlevel selftest: PASSED -- a level surface is a VIEW on the texture's own "
                           "bytes, describes its own level, and uploads that level on unlock\n",
                           "[tarn] d3d8 cube selftest: PASSED -- six faces with separate storage, each addressable "
                           "through LockRect and through its own surface, each uploading to its own layer\n",
                           "[tarn] d3d8 draw selftest: PASSED -- a vertex buffer locked and filled through the COM "
                           "vtables was rasterised\n",
                           "[tarn] d3d8 VS GPU selftest: PASSED -- the GPU's program and the CPU executor drew the "
                           "same pixels\n",
                           "[tarn] d3d8 depth selftest: PASSED -- a far quad drawn AFTER a near one does not cover it\n",
                           "[tarn] d3d8 fan selftest: PASSED -- a four-triangle fan covers all four corners and the "
                           "same vertices as a list do not\n",
                           "[tarn] d3d8 multi-stage counter selftest: PASSED -- the counter moves when a draw enables "
                           "stage 1, so its zero on the game is a measurement\n",
                           "[tarn] d3d8 lighting selftest: PASSED -- lit toward the light, black away from it, from "
                           "the same vertices\n",
                           "[tarn] d3d8: SELF-TEST PASSED -- 0 failure(s)\n"}) {
    std::size_t found = r.log.find(line, at);
    // Must stop the test here: with npos stored in at, each later search would fail as well and
    // hide which line was the first one missing.
    ASSERT_NE(found, std::string::npos) << line << "\n" << r.log;
    at = found;
  }
}

// Pointing the Vulkan loader at a driver file that does not exist leaves the host without a GPU.
// The battery still runs to its end, and its exit code is the number of failures, 7, which the
// closing log line repeats.
TEST(D3D8Program, WithoutAGpuEachRasterisingSubTestCountsOneFailure) {
  HostRun r = run_host(nullptr, {"--d3d8-selftest"}, {"VK_ICD_FILENAMES=/nonexistent"});
  EXPECT_EQ(r.exit_code, 7) << r.log;
  EXPECT_NE(r.log.find("d3d8: SELF-TEST FAILED -- 7 failure(s)\n"), std::string::npos) << r.log;
  // This sub-test passes without a GPU too, so it is not one of the seven.
  EXPECT_NE(r.log.find("d3d8 multi-stage counter selftest: PASSED"), std::string::npos);
}

// The last frame of each clear guest, whole, in the shot: a clear inside
// the scene, one made before BeginScene or after Present (kept for the next
// frame, the later of two winning), and one between two draws.
TEST(D3D8Program, TheLastFrameShowsItsClearWhereverTheGuestMadeIt) {
  struct Case {
    const char* installation;
    std::uint32_t left, right;  // the colour of each half
    // The closing tally of the run, which tells a scene with the right colour from one that
    // reached it by another number of clears or presents.
    const char* counts;
  } cases[] = {
      {"d3d8_clear", 0x00FF00, 0x00FF00, "  d3d8: 1 scene(s) begun, 1 clear(s), 0 draw(s), 1 present(s)\n"},
      {"d3d8_clear_before", 0x00FF00, 0x00FF00, "  d3d8: 1 scene(s) begun, 2 clear(s), 0 draw(s), 1 present(s)\n"},
      {"d3d8_clear_after_present", 0x00FF00, 0x00FF00,
       "  d3d8: 2 scene(s) begun, 2 clear(s), 0 draw(s), 2 present(s)\n"},
      {"d3d8_clear_between", 0x00FF00, 0x0000FF, "  d3d8: 1 scene(s) begun, 2 clear(s), 2 draw(s), 1 present(s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installation);
    // A new directory for each case, so a run that writes no shot cannot be judged by the picture
    // of the case before it.
    const ziz::testing::TempDir dir;
    // A shot is asked for at every present under one file name; after a guest with two presents
    // the file shows the last frame.
    HostRun r = run_host(c.installation, {"--d3d8"}, {"TARN_SHOT=" + (dir / "c.ppm").string(), "TARN_SHOT_EVERY=1"});
    EXPECT_EQ(r.exit_code, 0) << r.log;
    std::vector<PixelRow> rows;
    // All 4096 pixels are compared, with 2 levels allowed per channel. Where the halves differ the
    // border lies between x 31 and x 32.
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) rows.push_back({x, y, x < 32 ? c.left : c.right, 2});
    }
    EXPECT_EQ(ppm_expect(dir / "c.ppm", 64, 64, rows), "");
    std::size_t at = 0;
    // These lines must come in this order. In the first of them, 22 and 75 are D3DFMT_X8R8G8B8 and
    // D3DFMT_D24S8, the formats that kit_present_params asks for.
    for (const char* line : {"d3d8: CreateDevice adapter=0 software-vertex 64x64 fmt=22 backbuffers=1 depth=auto(75) "
                             "hwnd=0x00000000\n",
                             "d3d8: no host window to present into yet; the swapchain will be claimed when one "
                             "exists.\n",
                             "d3d8: IDirect3DDevice8 at 0x", c.counts}) {
      std::size_t found = r.log.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << r.log;
      at = found;
    }
  }
}

// The guest makes valid calls and calls the host must turn down, and checks the results itself.
// The log has to explain each refusal and tell shader handles from FVF codes by value: 0xf0000101
// lies above 0xF0000000, while 0x42 is D3DFVF_XYZ with D3DFVF_DIFFUSE.
TEST(D3D8Program, TheDeviceAnswersTheGuestAndReportsWhatItKept) {
  HostRun r = run_host("d3d8_device", {"--d3d8"});
  EXPECT_EQ(r.exit_code, 0) << r.log;
  for (const char* line :
       {"d3d8: CreateDevice called a second time. This host keeps one device; the first is still alive.\n",
        "d3d8: GetBackBuffer(index=1, type=0) -- this device presents one mono back buffer.\n",
        "d3d8: SetPixelShader(0x00000001) -- this host has never created a pixel shader",
        "d3d8: DeleteVertexShader received 0xf0000101, which names no live vertex shader (slot 0, generation 1).\n",
        "        D3DTS #20\n", "        0xf0000101  x1         a SHADER HANDLE (above 0xF0000000)\n",
        "        0x00000042  x1         an FVF code\n",
        "  d3d8 resources: 1 texture(s), 1 cube texture(s), 1 vertex buffer(s), 1 index buffer(s)\n"}) {
    EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log;
  }
}

// The centre and two points 2 px inside the corners of the 16x32 cell c
// (four columns, two rows), all of one colour.
void cell_rows(std::vector<PixelRow>& rows, int c, std::uint32_t rgb, int tolerance = 0) {
  // Cells run left to right, the upper row first, so c must be 0 to 7 in a 64x64 picture. Cell 5
  // starts at (16, 32), and its points are (24, 48), (18, 34) and (29, 61).
  int x = 16 * (c % 4), y = 32 * (c / 4);
  for (auto [dx, dy] : {std::pair{8, 16}, {2, 2}, {13, 29}}) rows.push_back({x + dx, y + dy, rgb, tolerance});
}

// Gives cell 0 the first colour, cell 1 the second and so on, all to be matched exactly. With
// fewer than eight colours the remaining cells are not looked at.
std::vector<PixelRow> cells(std::initializer_list<std::uint32_t> colours) {
  std::vector<PixelRow> rows;
  int c = 0;
  for (std::uint32_t rgb : colours) cell_rows(rows, c++, rgb);
  return rows;
}

// Builds the expected points of every scene first, then runs one guest per scene and compares its
// last frame. Points are kept off the edges of shapes, so the results do not hang on which side of
// an edge a pixel falls.
TEST(D3D8Program, FixedFunctionScenesDrawTheirPixels) {
  // Texel i of the texture scene: red i x 16, green and blue from its bits.
  auto texel = [](int i) {
    // Texel 5 has bit 0 set and bit 1 clear, which gives 0x50FF40; texel 15 gives 0xF0FFFF. A
    // clear bit 1 gives a blue of 0x40 rather than 0.
    return static_cast<std::uint32_t>(i * 16) << 16 | ((i & 1) ? 0xFFu : 0u) << 8 | ((i & 2) ? 0xFFu : 0x40u);
  };
  std::vector<PixelRow> texture_rows;
  for (int i = 0; i < 16; ++i) {
    int tx = i % 4, ty = i / 4;
    // In the upper left quarter each texel covers 8x8 pixels. Two points per block, one near its
    // corner and one past its middle, show that the whole block has a single colour.
    texture_rows.push_back({8 * tx + 2, 8 * ty + 2, texel(i), 0});
    texture_rows.push_back({8 * tx + 5, 8 * ty + 5, texel(i), 0});
    // The upper right quarter shows the same texels in reverse order, turned by half a circle: its
    // first block, at (35, 4), must hold texel 15.
    texture_rows.push_back({32 + 8 * tx + 3, 8 * ty + 4, texel(15 - i), 0});
  }
  for (auto [x, y, rgb] : {std::tuple{4, 36, 0xFF0000u}, {28, 45, 0xFF0000u}, {4, 50, 0x0000FFu}, {28, 61, 0x0000FFu},
                           {48, 48, 0x000000u}}) {
    // The lower left quarter is red in its upper half and blue in its lower half, and the middle
    // of the lower right quarter stays black.
    texture_rows.push_back({x, y, rgb, 0});
  }
  std::vector<PixelRow> blend_rows;
  // Red and blue mixed about half and half, 128 and 127. Rounding may differ between drivers,
  // hence the tolerance of 2; the other three cells are plain colours and must match exactly.
  cell_rows(blend_rows, 0, 0x80007F, 2);
  cell_rows(blend_rows, 1, 0x0000FF);
  cell_rows(blend_rows, 2, 0xFF0000);
  cell_rows(blend_rows, 3, 0x0000FF);
  std::vector<PixelRow> prims_rows = cells({0xFF0000, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0xFFFFFF});
  // Cell 6 holds a thin horizontal mark: three points along y 48 are red, while the next checks
  // want black 4 pixels above and below it. The middle of cell 7 must be black as well.
  for (int x : {34, 40, 45}) prims_rows.push_back({x, 48, 0xFF0000, 0});
  for (auto [x, y] : {std::pair{40, 44}, {40, 52}, {56, 48}}) prims_rows.push_back({x, y, 0x000000, 0});
  // Culling cells hold a triangle over their upper-left half.
  std::vector<PixelRow> raster_rows = {{8, 16, 0xFF0000, 0}, {2, 2, 0xFF0000, 0}, {24, 16, 0x0000FF, 0},
                                       {18, 29, 0x0000FF, 0}};
  // Cells 0 and 1 have their points above; the six colours below belong to cells 2 to 7.
  int cull_cell = 2;
  for (std::uint32_t rgb : {0xFFFFFFu, 0x000000u, 0x000000u, 0xFFFFFFu, 0xFFFFFFu, 0xFFFFFFu}) {
    int x = 16 * (cull_cell % 4), y = 32 * (cull_cell / 4);
    // Two points inside the triangle are white if it is drawn and black if it is culled.
    raster_rows.push_back({x + 3, y + 3, rgb, 0});
    raster_rows.push_back({x + 5, y + 10, rgb, 0});
    // This point lies in the other half of the cell and is black in every case, so a shape that
    // filled the whole cell would fail.
    raster_rows.push_back({x + 13, y + 29, 0x000000, 0});
    ++cull_cell;
  }
  struct Scene {
    const char* guest;
    std::vector<PixelRow> rows;
  } scenes[] = {
      {"d3d8_draw_triangle", {{32, 32, 0xFF0000, 0}, {10, 54, 0xFF0000, 0}, {1, 1, 0x00FF00, 0}, {10, 10, 0x00FF00, 0}}},
      {"d3d8_draw_model",
       {{35, 27, 0xFF0000, 0}, {36, 30, 0xFF0000, 0}, {35, 33, 0xFF0000, 0}, {42, 26, 0xFF0000, 0},
        {45, 37, 0x00FF00, 0}, {28, 30, 0x00FF00, 0}, {20, 28, 0x00FF00, 0}, {36, 44, 0x00FF00, 0}}},
      {"d3d8_draw_prims", prims_rows},
      {"d3d8_draw_raster", raster_rows},
      {"d3d8_draw_blend", blend_rows},
      {"d3d8_draw_texture", texture_rows},
      {"d3d8_draw_combine", cells({0x804020, 0x4080FF, 0x202020, 0xC0C0FF, 0x20C040, 0x000000})},
      {"d3d8_draw_state",
       {{2, 2, 0xFF0000, 0}, {29, 29, 0xFF0000, 0}, {34, 16, 0xFFFFFF, 0}, {61, 29, 0xFFFFFF, 0},
        {16, 48, 0x0000FF, 0}, {2, 61, 0x0000FF, 0}, {34, 34, 0x00FF00, 0}, {61, 61, 0x00FF00, 0}}},
  };
  const ziz::testing::TempDir dir;
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.guest);
    // The scenes share one directory, so each shot is named after its guest and cannot be mistaken
    // for an earlier one.
    fs::path shot = dir / (std::string(scene.guest) + ".ppm");
    HostRun r = run_host(scene.guest, {"--d3d8"}, {"TARN_SHOT=" + shot.string(), "TARN_SHOT_EVERY=1"});
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_EQ(ppm_expect(shot, 64, 64, scene.rows), "");
  }
}

// The guest provokes each refusal and checks the result itself, so a correct run exits with 0. For
// the range check, 80 bytes at stride 20 hold vertices 0 to 3, and a draw that reaches vertex 4 is
// refused. The last line counts 1 draw: refused draws are left out of that tally.
TEST(D3D8Program, WhatCannotBeDrawnIsRefusedWithItsReason) {
  HostRun r = run_host("d3d8_refuse", {"--d3d8"});
  EXPECT_EQ(r.exit_code, 0) << "the guest's first failed check is its exit code\n" << r.log;
  for (const char* line :
       {"d3d8: primitive type 1 (a strip of lines, or points) is not implemented; the draw is refused. Reported once.\n",
        "d3d8: a draw would fetch vertex 4 from a stream holding 4 (80 bytes at stride 20) -- REFUSED.",
        "d3d8: texture stage 2 is enabled; this host implements stages 0 and 1. Draw refused.\n",
        "d3d8: stage 0 MINFILTER 0 is not POINT, LINEAR, or ANISOTROPIC; draw refused.\n",
        "        vertex range: 4 draw(s) checked, 1 read OUTSIDE their stream and were refused, 0 could not be checked",
        "        2 draw(s) refused for an unimplemented primitive type\n",
        "  d3d8: 1 scene(s) begun, 1 clear(s), 1 draw(s), 1 present(s)\n"}) {
    EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log;
  }
}

TEST(D3D8Program, LitScenesLightTheirDrawsAndCountTheSetLights) {
  std::vector<PixelRow> lit;
  int c = 0;
  for (std::uint32_t rgb : {0xFF0000u, 0x000000u, 0x404040u, 0x00FF00u, 0xCCCCCCu, 0xFF0000u, 0xFF0000u, 0x0000FFu}) {
    // The eight colours fill all the cells. One level of tolerance leaves room for rounding in the
    // lighting sums, such as those behind 0x404040 and 0xCCCCCC.
    cell_rows(lit, c++, rgb, 1);
  }
  // One colour is expected over the whole picture, sampled near two opposite corners and in the
  // middle.
  std::vector<PixelRow> unset = {{2, 2, 0x0000FF, 1}, {32, 32, 0x0000FF, 1}, {61, 61, 0x0000FF, 1}};
  struct Scene {
    const char* guest;
    std::vector<PixelRow> rows;
    // Log lines the run must hold, in any order. They cover the tally of SetLight calls and the
    // limits the host reports when it lights a scene otherwise than asked.
    std::vector<const char*> lines;
  } scenes[] = {
      {"d3d8_lit",
       lit,
       {"  d3d8 SetLight: 12 call(s), 0 of them with a BLACK diffuse, from 1 distinct call site(s)\n",
        "         light[20] 1 call(s), 0 black; LAST was type 2 diffuse 1.000 1.000 1.000\n",
        "  12 call(s), 0 black  -- inside Brum2.exe at guest 0x",
        "d3d8: more than 8 lights are enabled at once; the rest are DROPPED",
        "d3d8: a SPOT light is enabled; this stage has no cone, so it is lit as a point light"}},
      {"d3d8_lit_unset", unset, {"  d3d8 SetLight: 1 call(s), 0 of them with a BLACK diffuse, from 1 distinct"}},
  };
  const ziz::testing::TempDir dir;
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.guest);
    fs::path shot = dir / (std::string(scene.guest) + ".ppm");
    HostRun r = run_host(scene.guest, {"--d3d8"}, {"TARN_SHOT=" + shot.string(), "TARN_SHOT_EVERY=1"});
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_EQ(ppm_expect(shot, 64, 64, scene.rows), "");
    for (const char* line : scene.lines) EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log;
  }
}

// Runs a lit scene with the diagnostics switched on and checks three outputs: the trace of light
// calls in a file of its own, the dump of single draws, and the survey over frames. A second run
// with another guest covers the texture brightness report.
TEST(D3D8Program, TheLightDiagnosticsSayWhyASceneIsDark) {
  const ziz::testing::TempDir dir;
  fs::path light_log = dir / "l.log";
  HostRun r = run_host("d3d8_lit", {"--d3d8"},
                       {"TARN_LIGHTLOG=" + light_log.string(), "TARN_LIGHT_DUMP=3", "TARN_LIGHT_DUMP_MIN=1",
                        "TARN_LIGHT_SURVEY=1"});
  EXPECT_EQ(r.exit_code, 0) << r.log;
  std::ifstream in(light_log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One tag for each kind of call that the trace records for this guest; the values after them are
  // not compared.
  for (const char* tag : {"SETMATERIAL t=", "SETLIGHT t=", "LIGHTENABLE t=", "SETRENDERSTATE t="}) {
    EXPECT_NE(text.find(tag), std::string::npos) << tag << "\n" << text;
  }
  // Six draws qualify, but three were asked for, so exactly three dumps may appear. All belong to
  // frame 0.
  EXPECT_EQ(count(r.log, std::regex("d3d8 light dump [123]/3 at presented frame 0: ")), 3u) << r.log;
  for (const char* line :
       {"    light 0 (D3D index 0) type 3 diffuse 1.000 1.000 1.000",
        "[SURVEY] gameplay reached at presented frame 0 (a frame submitted 1 draws)",
        "        TARN_LIGHT_DUMP: 6 draw(s) qualified (lit, past the scene gate, in a busy frame); 0 skipped by "
        "TARN_LIGHT_DUMP_SKIP; 3 of the 3 asked for were printed.\n",
        "        TARN_LIGHT_SURVEY: 6 draw(s) over 1 gameplay frame(s)"}) {
    EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log;
  }
  HostRun luma = run_host("d3d8_draw_combine", {"--d3d8"}, {"TARN_TEXTURE_LUMA=1"});
  EXPECT_EQ(luma.exit_code, 0) << luma.log;
  EXPECT_NE(luma.log.find("texture brightness: 1 texture(s) measured"), std::string::npos) << luma.log;
}

// Both guests draw the same triangles, one with an extra vertex input that its shader does not
// read. The shots must be equal byte for byte, and the logs must show that different paths drew
// them; without the log checks, two runs on the same path would pass too.
TEST(D3D8Program, AShaderTheGpuCannotFetchDrawsTheSamePictureOnTheCpu) {
  const ziz::testing::TempDir dir;
  std::string shots[2];
  std::string logs[2];
  const char* guests[2] = {"d3d8_vs", "d3d8_vs_short2"};
  for (int i = 0; i < 2; ++i) {
    fs::path shot = dir / (std::string(guests[i]) + ".ppm");
    HostRun r = run_host(guests[i], {"--d3d8"}, {"TARN_SHOT=" + shot.string(), "TARN_SHOT_EVERY=1"});
    EXPECT_EQ(r.exit_code, 0) << r.log;
    std::ifstream in(shot, std::ios::binary);
    shots[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    logs[i] = r.log;
  }
  // Two missing shots would compare equal as empty strings. A whole picture is 64 * 64 * 3 = 12288
  // bytes of pixels plus a header, so the size has to be above that.
  ASSERT_GT(shots[0].size(), 64u * 64u * 3u);
  EXPECT_EQ(shots[0], shots[1]) << "the two pictures differ";
  // The reason is logged once for the shader, although three draws use it.
  EXPECT_EQ(count(logs[1], std::regex("VS 0xf[0-9a-f]{7} input v2 has type 6, which the GPU program cannot fetch, so "
                                      "its draws run on the CPU executor")),
            1u)
      << logs[1];
  // 27 invocations over 3 draws are 9 for each: the executor runs the whole buffer of nine
  // vertices every time, though a single triangle uses three of them.
  EXPECT_NE(logs[1].find("VS 1.1 executor ran 3 draw(s), 27 vertex invocation(s)"), std::string::npos) << logs[1];
  EXPECT_NE(logs[0].find("VS 1.1 executor ran 0 draw(s)"), std::string::npos) << logs[0];
}

// Gives the window test a suite of its own on the fixture that supplies the X server.
class D3D8Window : public ziz::testing::XvfbTest {};

// The middle of the X server's screen as RGB, or -1 when import fails.
long screen_centre() {
  // With rgb:- the tool writes bare 8-bit RGB bytes to its standard output, with no header, so a
  // pixel's place follows from the screen's width alone.
  ziz::testing::ChildResult r =
      ziz::testing::run_program({"import", "-window", "root", "-depth", "8", "rgb:-"});
  // The fixture's screen is 1024x768.
  std::size_t at = (static_cast<std::size_t>(384) * 1024 + 512) * 3;
  // For the centre (512, 384), at is 1181184. The guest's 640x480 window starts at the screen's
  // origin and covers that point. Output too short to hold the pixel counts as a failed capture.
  if (r.exit_code != 0 || r.out.size() < at + 3) return -1;
  auto px = reinterpret_cast<const unsigned char*>(r.out.data() + at);
  return static_cast<long>(px[0]) << 16 | px[1] << 8 | px[2];
}

// Starts the host without waiting for it, since the screen must be looked at while the guest is
// still presenting. The test then polls the centre pixel, waits for the host to end and checks
// both the colour seen and the exit status.
TEST_F(D3D8Window, AGuestWindowShowsTheClearedFrame) {
  ZIZ_USE_LAVAPIPE_OR_SKIP();
  if (ziz::testing::find_in_path("import").empty()) GTEST_SKIP() << "ImageMagick's import is not installed";
  const ziz::testing::TempDir home;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (std::string extra : {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "cfg").string(),
                            std::string("TARN_LAN_PRESENCE=0"), std::string("SDL_AUDIODRIVER=dummy")}) {
    env.push_back(extra);
  }
  std::vector<std::string> argv = {ZIZ_PROGRAM, "--d3d8", std::string(ZIZ_INSTALLATIONS) + "/d3d8_window"};
  std::vector<char*> av, ev;
  // av and ev point into the strings of argv and env, so both vectors must be complete by now and
  // stay unchanged until the spawn.
  for (auto& a : argv) av.push_back(a.data());
  for (auto& e : env) ev.push_back(e.data());
  // posix_spawn finds the end of each list by its null pointer.
  av.push_back(nullptr);
  ev.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, ZIZ_PROGRAM, nullptr, nullptr, av.data(), ev.data()), 0);
  // The green shows for three seconds once the window is up, however long
  // a loaded machine takes to get there; looked for until the run ends.
  long centre = -1;
  int status = 0;
  bool ended = false;
  // Polls until the centre is green, the host has ended or 60 seconds have passed. The guest shows
  // 150 frames with a 20 ms sleep after each, about three seconds, so a poll every 50 ms plus the
  // capture has several chances to see it.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       centre != 0x00FF00 && !ended && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    centre = screen_centre();
    // WNOHANG returns 0 while the host runs. Once it returns the pid, the child is reaped and
    // status holds its result.
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  // Waits here just when the loop has not reaped the child already; a second wait for the same pid
  // would fail and leave no new status.
  if (!ended) waitpid(pid, &status, 0);
  EXPECT_EQ(centre, 0x00FF00);
  // An exit code of 0 also means that every Present the guest checked returned D3D_OK.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Without --d3d8 and with a guest that does not ask for Direct3D, the log must not contain the
// prefix at all.
TEST(D3D8Program, ARunThatNeverArmedTheHostLeavesItOutOfTheLog) {
  HostRun r = run_host("basic", {"--run"});
  EXPECT_EQ(r.exit_code, 0) << r.log;
  EXPECT_EQ(r.log.find("d3d8:"), std::string::npos) << r.log;
}

}  // namespace

namespace {

// Sends SIGUSR1 once to the child of this process, as soon as the child
// catches the signal (the host installs its handler at start-up).
class Usr1Sender {
 public:
  Usr1Sender() : thread_([this] { run(); }) {}
  // Ends the search if no child was found, then joins, because a std::thread destroyed while
  // joinable terminates the process. The wait is short: the loop looks at stop_ between sleeps of
  // 5 ms.
  ~Usr1Sender() {
    stop_ = true;
    thread_.join();
  }
  // True once kill has succeeded. To be asked after the host's run has returned, since the thread
  // may still be searching before that.
  bool sent() const { return sent_; }

 private:
  // The whole of a small /proc file; empty when it cannot be read. A
  // process that exits mid-read fails the read with ESRCH, which a stream
  // iterator would throw from this thread.
  static std::string proc_text(const std::string& path) {
    std::string text;
    // O_CLOEXEC matters because the main thread is starting the host at the same time; the child
    // would otherwise inherit this descriptor.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    // Stops at the end of the file or at the first error and keeps what was read up to then.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
  }
  static bool catches_usr1(pid_t pid) {
    std::istringstream status(proc_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      // SigCgt is a hexadecimal mask in which signal n has bit n - 1. Where SIGUSR1 is 10, a mask
      // of 0x200 means that it is caught. Sent before the handler is in place, the signal would
      // kill the host, as that is its default action.
      if (line.rfind("SigCgt:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (SIGUSR1 - 1)) & 1;
    }
    return false;
  }
  // The processes whose parent is this one.
  static std::vector<pid_t> children() {
    std::vector<pid_t> out;
    std::error_code ec;
    // With the error code given, a /proc that cannot be opened yields an empty list instead of an
    // exception in this thread.
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
      std::string name = e.path().filename();
      // Process directories have purely numeric names; the other entries of /proc are skipped.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string text = proc_text(e.path() / "stat");
      // The line reads pid, name in parentheses, state, parent. The name may itself hold spaces
      // and parentheses, so the fields are read from behind the last one: "812 (a) b) S 400"
      // leaves "S 400".
      std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      char state;
      pid_t ppid = 0;
      // A process that vanished in the meantime gives no text or fails to parse, and is left out.
      if (rest >> state >> ppid && ppid == getpid()) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }
  static pid_t child_of_this_process() {
    for (pid_t child : children()) {
      // A child that does not catch the signal is passed over, which covers both a host still
      // starting up and helpers without a handler. The result is 0 when there is none.
      if (catches_usr1(child)) return child;
    }
    return 0;
  }
  void run() {
    // 6000 rounds with a sleep of 5 ms give the host at least 30 seconds to install its handler.
    for (int i = 0; i < 6000 && !stop_; ++i) {
      if (pid_t child = child_of_this_process()) {
        // Returns after the first attempt, whether kill succeeded or not, so the host gets the
        // signal once at most.
        sent_ = kill(child, SIGUSR1) == 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Declared before thread_, so that both flags are initialised before the constructor starts the
  // thread that uses them.
  std::atomic<bool> stop_{false}, sent_{false};
  std::thread thread_;
};

int lines_starting(const fs::path& path, const std::string& prefix) {
  std::ifstream in(path);
  int n = 0;
  // Searching backwards from position 0 can match just at the start of the line. A missing file
  // has no lines and gives 0.
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

TEST(D3D8Program, ASignalListsOneFrameWithItsObjAndConstantsFiles) {
  const ziz::testing::TempDir dir;
  fs::path obj = dir / "f.obj", constants = dir / "c.txt";
  HostRun r;
  {
    // Must exist before the run and last through it, because run_host returns only after the host
    // has ended.
    Usr1Sender usr1;
    r = run_host("d3d8_frame", {"--d3d8"}, {"TARN_DRAW_OBJ=" + obj.string(), "TARN_VSCONST=" + constants.string()});
    EXPECT_TRUE(usr1.sent());
  }
  ASSERT_EQ(r.exit_code, 0) << r.log;
  EXPECT_NE(r.log.find("[FRAME TABLE] armed (1) -- the NEXT frame that draws anything is listed in full, "),
            std::string::npos)
      << r.log;
  std::smatch frame;
  // The frame's number depends on when the signal arrives, so it is taken from the log and used
  // again for the closing line below.
  ASSERT_TRUE(std::regex_search(r.log, frame, std::regex("\\[FRAME TABLE\\] presented frame ([0-9]+) -- every draw "
                                                         "of THIS frame, ")))
      << r.log;
  // One row for each of the frame's three draws, and no more, although the guest may go on
  // presenting.
  EXPECT_EQ(count(r.log, std::regex("\n[^\n]*\\]   draw [123] ")), 3u) << r.log;
  // The third draw runs a created vertex shader: its handle has the 0xf prefix, where an FVF code
  // would be a small number.
  EXPECT_EQ(count(r.log, std::regex("   draw 3 +1 prim  VS 0xf[0-9a-f]{7} stride 16 ")), 1u) << r.log;
  EXPECT_NE(r.log.find("[FRAME TABLE] end of frame " + frame[1].str() + " -- 3 draw(s) listed.\n"), std::string::npos)
      << r.log;
  std::smatch written;
  ASSERT_TRUE(std::regex_search(r.log, written, std::regex("\\[FRAME TABLE\\] ([0-9]+) vertex\\(es\\) written\\.")));
  EXPECT_EQ(lines_starting(obj, "o draw"), 2);
  // The prefix ends in a space so that other records starting with v, such as normals, are not
  // counted. The log's own figure, the file and the expected 9 must all agree.
  EXPECT_EQ(lines_starting(obj, "v "), std::stoi(written[1].str()));
  EXPECT_EQ(lines_starting(obj, "v "), 9);
  EXPECT_EQ(lines_starting(constants, "c["), 256);
}

// Each case sets the environment and counts the rows in the whole log, so a table printed for a
// second frame would fail too. With a minimum of 2, the first two draws pass unlisted and the
// table starts at the third. A signal is a direct request and lists all three draws although the
// gate stays shut.
TEST(D3D8Program, TheEnvironmentArmsTheTableOnceBehindTheSceneGate) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool signal;
    std::size_t rows;
  } cases[] = {
      {"the third draw of the first frame", {"TARN_FRAME_TABLE=1", "TARN_LIGHT_DUMP_MIN=2"}, false, 1},
      {"zero is off", {"TARN_FRAME_TABLE=0"}, false, 0},
      {"a gate never opened holds it", {"TARN_FRAME_TABLE=1", "TARN_SHOT_AFTER_FILE=never-opened.bin"}, false, 0},
      {"a signal passes the gate", {"TARN_FRAME_TABLE=1", "TARN_SHOT_AFTER_FILE=never-opened.bin"}, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRun r;
    if (c.signal) {
      // Made in this branch alone: in the other cases a signal would arm the table and spoil the
      // count.
      Usr1Sender usr1;
      r = run_host("d3d8_frame", {"--d3d8"}, c.env);
    } else {
      r = run_host("d3d8_frame", {"--d3d8"}, c.env);
    }
    ASSERT_EQ(r.exit_code, 0) << r.log;
    EXPECT_EQ(count(r.log, std::regex("\\]   draw [0-9]+ ")), c.rows) << r.log;
    // The listed draw is the frame's third, yet the table numbers it 1, because it counts from the
    // point where it was armed.
    if (c.rows == 1) {
      EXPECT_NE(r.log.find("[FRAME TABLE] presented frame 0 -- "), std::string::npos) << r.log;
      EXPECT_EQ(count(r.log, std::regex("\\]   draw 1 +1 prim  VS 0x")), 1u) << r.log;
    }
  }
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty list, which the callers' check of the number of
// lines catches.
std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Searches for plain text, so the braces, quotes and dots of a JSON line need no escaping.
bool holds(const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; }

// The guest ran to its ExitProcess(0). The runs that only look for a line
// and a missing file check this rather than the exit code, which the GPU
// driver's teardown at exit sometimes spoils under load.
bool guest_quit(const HostRun& r) {
  // Accepts either sign that the guest finished: a clean exit code or the logged call.
  return r.exit_code == 0 || r.log.find("the guest called ExitProcess(0)") != std::string::npos;
}

// The engine half runs on the stand-in DLLs of d3d8_probe only: passing
// proves the rings, the chain and the lines, not the game's functions.
TEST(D3D8Program, TheSelectorProbeWritesOneClassOfDrawsAndTheirMatrixChain) {
  const ziz::testing::TempDir dir;
  fs::path evidence = dir / "p.jsonl";
  struct Case {
    const char* name;
    const char* target;
    std::vector<std::string> options;
    const char* primitive;  // the chosen draw's
    int order;
  } cases[] = {
      // The native multiply's leaf would answer the calls past the probe.
      {"a 128x32 texture", "128x32", {"--d3d8", "--set", "math.matrix=false"},
       "\"primitive\":5,\"primitive_count\":2", 2},
      {"the same without leaves", "128x32", {"--d3d8", "--set", "jit.leaves=0"}, "\"primitive\":5", 2},
      {"two untextured primitives", "untextured:2", {"--d3d8", "--set", "math.matrix=false"},
       "\"primitive\":4,\"primitive_count\":2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the last case's file, so the lines read below can come from this run alone.
    fs::remove(evidence);
    HostRun r = run_host("d3d8_probe", c.options,
                         {"TARN_SELECTOR_PROBE=" + evidence.string(), std::string("TARN_SELECTOR_TEXTURE=") + c.target});
    ASSERT_EQ(r.exit_code, 0) << r.log;
    std::vector<std::string> lines = file_lines(evidence);
    // One meta line, then a candidate and a result for each of three frames: 1 + 3 * 2 = 7.
    ASSERT_EQ(lines.size(), 7u) << r.log;
    for (const std::string& l : lines) EXPECT_TRUE(ziz::d3d8::one_json_object(l)) << l;
    EXPECT_TRUE(holds(lines[0], "{\"event\":\"meta\",\"version\":13,")) << lines[0];
    for (int frame = 0; frame < 3; ++frame) {
      const std::string& candidate = lines[1 + 2 * frame];
      const std::string& result = lines[2 + 2 * frame];
      std::string at = "\"frame\":" + std::to_string(frame) + ",\"order\":" + std::to_string(c.order);
      EXPECT_TRUE(holds(candidate, "{\"event\":\"candidate\"," + at + ",")) << candidate;
      // Primitive 5 is D3DPT_TRIANGLESTRIP and 4 is D3DPT_TRIANGLELIST, so a probe that picked
      // another draw of the frame is noticed here as well as by its order.
      EXPECT_TRUE(holds(candidate, c.primitive)) << candidate;
      EXPECT_TRUE(holds(candidate, "\"world_matrix_set_found\":true")) << candidate;
      EXPECT_TRUE(holds(candidate, "\"world_matrix_multiply_found\":true")) << candidate;
      EXPECT_TRUE(holds(candidate, "\"left_copy_found\":true")) << candidate;
      EXPECT_TRUE(holds(candidate, "\"left_transform_set_found\":true")) << candidate;
      EXPECT_TRUE(holds(candidate, "\"world_matrix_multiply_chain_truncated\":true")) << candidate;
      EXPECT_TRUE(holds(candidate, "\"bounds_valid\":true,\"min_x\":0,\"min_y\":0,\"min_z\":0.5,\"max_x\":32,")) << candidate;
      // Eight multiplies are listed, and the truncated flag checked above says that the chain went
      // on beyond them.
      EXPECT_EQ(count(candidate, std::regex("\\{\"output\":")), 8u) << candidate;
      EXPECT_EQ(result, "{\"event\":\"result\"," + at + ",\"accepted\":true}");
    }
  }
  // With the native multiply on, its leaf completes the scene's multiplies
  // in translated code, and the probe's ring never sees them.
  {
    SCOPED_TRACE("native multiplies");
    fs::remove(evidence);
    // The same target as in the first case, without the option that turns the native multiply off.
    HostRun r = run_host("d3d8_probe", {"--d3d8"},
                         {"TARN_SELECTOR_PROBE=" + evidence.string(), "TARN_SELECTOR_TEXTURE=128x32"});
    ASSERT_EQ(r.exit_code, 0) << r.log;
    std::vector<std::string> lines = file_lines(evidence);
    ASSERT_EQ(lines.size(), 7u) << r.log;
    for (int frame = 0; frame < 3; ++frame) {
      const std::string& candidate = lines[1 + 2 * frame];
      EXPECT_TRUE(holds(candidate, "\"world_matrix_set_found\":true")) << candidate;
      // The set-matrix call is still seen, but no multiply is, so the chain in the candidate is
      // empty. The seven lines are written all the same.
      EXPECT_TRUE(holds(candidate, "\"world_matrix_multiply_found\":false")) << candidate;
      EXPECT_EQ(count(candidate, std::regex("\\{\"output\":")), 0u) << candidate;
    }
  }
  // A zero count, a capital X, trailing text and a missing width. Each must be refused with one
  // message and without creating the evidence file.
  for (const char* refused : {"untextured:0", "128X32", "128x32px", "x32"}) {
    SCOPED_TRACE(refused);
    fs::remove(evidence);
    HostRun r = run_host("d3d8_probe", {"--d3d8"},
                         {"TARN_SELECTOR_PROBE=" + evidence.string(), std::string("TARN_SELECTOR_TEXTURE=") + refused});
    EXPECT_TRUE(guest_quit(r)) << r.log;
    EXPECT_EQ(count(r.log, std::regex("selector probe: TARN_SELECTOR_PROBE is armed, but TARN_SELECTOR_TEXTURE must "
                                      "be an exact positive WxH dimension")),
              1u)
        << r.log;
    EXPECT_FALSE(fs::exists(evidence));
  }
  fs::remove(evidence);
  // Here the probe's path comes through the host's own --env option, while the texture is set in
  // the process environment.
  HostRun late = run_host("d3d8_probe", {"--d3d8", "--env", "TARN_SELECTOR_PROBE=" + evidence.string()},
                          {"TARN_SELECTOR_TEXTURE=128x32"});
  EXPECT_TRUE(guest_quit(late)) << late.log;
  EXPECT_FALSE(fs::exists(evidence)) << "only the process environment enables the probe";
}

}  // namespace
