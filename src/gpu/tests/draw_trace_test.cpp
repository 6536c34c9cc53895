// The draw trace over synthetic frames, one child process per environment:
// which frame is dumped, which draws are submitted, and the lines of a
// known draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gpu_internal.hpp"
#include "logged_texts.hpp"
#include "ziz_testing/child.hpp"

namespace tarn::gpu {
namespace {

// One synthetic frame. When textures is not empty it needs at least as many entries as draws,
// since run_frames indexes it by draw without a bounds check. Left empty, both handles of every
// draw stay 0.
struct Frame {
  int draws;
  int programmable_at = 0;                                             // 1-based draw index, 0 none
  std::vector<std::pair<std::uint32_t, std::uint32_t>> textures = {};  // texture0, texture1 per draw
};

// Frames 1.. through the trace; every draw that is submitted is written as
// "kept <frame>.<draw>", then the draw count of the last frame and the
// report.
int run_frames(const std::vector<Frame>& frames) {
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (int d = 1; d <= frames[f].draws; ++d) {
      // A fresh zeroed draw each time, so a programmable flag or texture handle cannot carry over
      // into the next draw.
      GpuDraw draw{};
      draw.programmable = d == frames[f].programmable_at;
      if (!frames[f].textures.empty()) {
        draw.texture0 = frames[f].textures[d - 1].first;
        draw.texture1 = frames[f].textures[d - 1].second;
      }
      if (gpu_draw_trace_consider(&draw, f + 1)) std::fprintf(stderr, "kept %zu.%d\n", f + 1, d);
    }
  }
  // Read after the last draw, with no later frame begun, so the number belongs to the last frame
  // alone. Frames of 7 and 7 draws give "so far 7", not 14.
  std::fprintf(stderr, "so far %lu\n", gpu_draw_trace_draws_so_far());
  gpu_draw_trace_report();
  return 0;
}

// What one child wrote to stderr, split in two: the submitted draws are joined into kept, and
// everything else stays in lines in its original order.
struct Outcome {
  std::vector<std::string> lines;
  int draw_lines = 0;
  std::string kept;  // "1.1 1.2 ..."
  // True only for exactly one match, so a line logged twice fails just like a line that is absent.
  bool has(const std::string& text) const { return std::count(lines.begin(), lines.end(), text) == 1; }
};

// Runs the frames in a child process, which gets the environment entries and starts with its own
// trace state, so one case cannot influence the next. A bad exit code is recorded together with
// the child's stderr, and parsing still goes on.
Outcome trace(const std::vector<std::string>& env, const std::vector<Frame>& frames) {
  ziz::testing::ChildResult r = ziz::testing::run_child([&frames] { return run_frames(frames); }, env);
  Outcome out;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& line : testing::logged_texts(r.err)) {
    if (line.rfind("kept ", 0) == 0) {
      out.kept += (out.kept.empty() ? "" : " ") + line.substr(5);
    } else {
      // Adds 1 for a line that starts a draw. The detail lines of a draw are indented further and
      // do not match this prefix, so a draw counts once however many lines it takes.
      out.draw_lines += line.rfind("  draw ", 0) == 0;
      out.lines.push_back(line);
    }
  }
  return out;
}

// The kept string expected when nothing is skipped: frames of 2 and 1 draws give "1.1 1.2 2.1".
std::string all_kept(const std::vector<Frame>& frames) {
  std::string s;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (int d = 1; d <= frames[f].draws; ++d)
      s += (s.empty() ? "" : " ") + std::to_string(f + 1) + "." + std::to_string(d);
  }
  return s;
}

// The busy and vs headers quote the frame's total, which is not known until that frame is over, so
// those cases add a later frame. With busy:5 and frames of 10, 2, 10, 10 and 1, frame 1 qualifies
// but its successor drew only 2 and is discarded; frame 3 qualifies next and frame 4 is dumped. A
// numbered dump quotes no total, and its cap line says only "had more".
TEST(DrawTrace, WhichFrameIsDumped) {
  struct Case {
    const char* name;
    const char* dump;
    std::vector<Frame> frames;
    std::vector<std::string> lines;  // each logged exactly once
    int draw_lines;
  } cases[] = {
      {"busy:0 is busy with 100",
       "TARN_FRAME_DUMP=busy:0",
       {{100}, {100}, {3}},
       {"gpu: TARN_FRAME_DUMP=busy -- frame 2 drew 100 times itself (at least 100 asked for). Every draw of it "
        "follows."},
       100},
      {"a light frame after a busy one is discarded",
       "TARN_FRAME_DUMP=busy:5",
       {{10}, {2}, {10}, {10}, {1}},
       {"gpu: TARN_FRAME_DUMP=busy -- frame 2 is DISCARDED: its predecessor drew 10 times but it drew only 2, under "
        "the 5 asked for. Looking for another (1 discarded so far).",
        "gpu: TARN_FRAME_DUMP=busy -- frame 4 drew 10 times itself (at least 5 asked for). Every draw of it follows."},
       10},
      {"a busy frame is capped at 400 draws",
       "TARN_FRAME_DUMP=busy:1",
       {{1}, {450}, {1}},
       {"gpu: TARN_FRAME_DUMP=busy -- frame 2 drew 450 times itself (at least 1 asked for). Every draw of it follows.",
        "  ... capped at 400 draws; frame 2 had 450."},
       400},
      {"vs waits for a programmable draw",
       "TARN_FRAME_DUMP=vs",
       {{2}, {3, 2}, {1, 1}},
       {"gpu: TARN_FRAME_DUMP=vs -- frame 2 contained a programmable draw and drew 3 times total. Every draw of it "
        "follows."},
       3},
      {"a frame number",
       "TARN_FRAME_DUMP=2",
       {{1}, {2}, {1}},
       {"gpu: TARN_FRAME_DUMP -- every draw of frame 2 follows."},
       2},
      {"a frame number is capped at 400 draws",
       "TARN_FRAME_DUMP=1",
       {{402}},
       {"gpu: TARN_FRAME_DUMP -- every draw of frame 1 follows.", "  ... capped at 400 draws; frame 1 had more."},
       400},
      {"unset dumps nothing", "TARN_FRAME_DUMP", {{3}, {3}}, {}, 0},
  };
  // Lines a case does not list go unchecked, apart from the number of draw lines. The unset case
  // therefore rests on that number being 0.
  for (const Case& c : cases) {
    Outcome out = trace({c.dump}, c.frames);
    for (const std::string& line : c.lines) EXPECT_TRUE(out.has(line)) << c.name << ": " << line;
    EXPECT_EQ(out.draw_lines, c.draw_lines) << c.name;
    EXPECT_TRUE(out.has("so far " + std::to_string(c.frames.back().draws))) << c.name;
    EXPECT_EQ(out.kept, all_kept(c.frames)) << c.name << ": a dump skips nothing";
  }
}

// Draw 2 of frame 2 is the programmable one. The draw before it must appear in the dump as well,
// although it came before the frame was known to qualify.
TEST(DrawTrace, TheVsDumpMarksTheProgrammableDraw) {
  Outcome out = trace({"TARN_FRAME_DUMP=vs"}, {{2}, {3, 2}, {1}});
  std::vector<std::string> kinds;
  for (const std::string& line : out.lines) {
    if (line.rfind("  draw ", 0) == 0) kinds.push_back(line.find(" VS ") != std::string::npos ? "VS" : "FVF");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"FVF", "VS", "FVF"}));
}

TEST(DrawTrace, WhichDrawsAreSubmitted) {
  const std::string range_note =
      " of each frame are submitted. Every other draw is SKIPPED, not refused. This picture is NOT a whole frame.";
  // The count covers the whole run, not one frame: 5:3 over two frames of 7 draws keeps one in
  // each, so 14 - 2 = 12 are skipped. The same case shows an end below the start being raised to
  // the start, giving 5..5.
  auto report = [](int skipped) {
    return "        TARN_DRAW_RANGE WAS SET: " + std::to_string(skipped) +
           " further draw(s) were SKIPPED (not refused). EVERY PICTURE FROM THIS RUN IS A SLICE OF A FRAME, not the "
           "frame.";
  };
  // 7 items of 32 characters, one of 20, then "0x12345" of which only "0x1"
  // lies within the first 255 characters.
  std::string long_list;
  // With its comma each of these items takes 33 characters, 231 in all. The next item and its
  // comma bring that to 252, which leaves 3 of the 255 for "0x1". That remnant still parses as a
  // number, so 7 + 1 + 1 = 9 handles are reported, while a draw with texture 0x12345 is skipped.
  for (int i = 0; i < 7; ++i) long_list += std::string(31, '0') + "1,";
  long_list += std::string(19, '0') + "5,0x12345";
  // Against the list 0x10, 8, 010 the handles 16 and 8 match through texture0 and the fourth draw
  // matches through texture1. Handle 9 and the untextured draw are the 2 skipped. In C notation
  // 010 is 8 again, yet the reported count is 3, so repeats are counted.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> textures = {{16, 0}, {8, 0}, {9, 0}, {0, 8}, {0, 0}};
  struct Case {
    const char* name;
    std::string env;
    std::vector<Frame> frames;
    std::string kept;
    std::vector<std::string> lines;
  } cases[] = {
      {"5:3 submits only draw 5",
       "TARN_DRAW_RANGE=5:3",
       {{7}, {7}},
       "1.5 2.5",
       {"gpu: TARN_DRAW_RANGE -- ONLY draws 5..5" + range_note, report(12), "so far 7"}},
      {"2:4",
       "TARN_DRAW_RANGE=2:4",
       {{5}},
       "1.2 1.3 1.4",
       {"gpu: TARN_DRAW_RANGE -- ONLY draws 2..4" + range_note, report(2)}},
      {"3 alone", "TARN_DRAW_RANGE=3", {{4}}, "1.3", {report(3)}},
      {"-1 submits everything", "TARN_DRAW_RANGE=-1", {{3}}, "1.1 1.2 1.3", {"so far 3"}},
      {"not a range",
       "TARN_DRAW_RANGE=5-7",
       {{2}},
       "1.1 1.2",
       {"gpu: TARN_DRAW_RANGE=5-7 is neither a number nor two joined by a colon, so every draw is submitted."}},
      {"textures in C notation, non-numbers skipped",
       "TARN_DRAW_TEXTURES=0x10, 8,010,abc,,12x,-3",
       {{5, 0, textures}},
       "1.1 1.2 1.4",
       {"gpu: TARN_DRAW_TEXTURES -- ONLY draws using one of 3 named texture handle(s) are submitted. This picture is "
        "NOT a whole frame.",
        report(2)}},
      {"16 textures at most",
       "TARN_DRAW_TEXTURES=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18",
       {{3, 0, {{16, 0}, {17, 0}, {18, 0}}}},
       "1.1",
       {"gpu: TARN_DRAW_TEXTURES -- ONLY draws using one of 16 named texture handle(s) are submitted. This picture is "
        "NOT a whole frame."}},
      {"255 characters at most",
       "TARN_DRAW_TEXTURES=" + long_list,
       {{3, 0, {{5, 0}, {1, 0}, {0x12345, 0}}}},
       "1.1 1.2",
       {"gpu: TARN_DRAW_TEXTURES -- ONLY draws using one of 9 named texture handle(s) are submitted. This picture is "
        "NOT a whole frame."}},
      {"nothing set", "TARN_DRAW_RANGE", {{2}, {1}}, "1.1 1.2 2.1", {"so far 1"}},
  };
  for (const Case& c : cases) {
    Outcome out = trace({c.env}, c.frames);
    EXPECT_EQ(out.kept, c.kept) << c.name;
    for (const std::string& line : c.lines) EXPECT_TRUE(out.has(line)) << c.name << ": " << line;
    // When every draw is expected to be submitted, the warning about a slice of a frame must not
    // appear at all. This covers the -1, "not a range" and "nothing set" cases.
    if (c.kept == all_kept(c.frames)) {
      for (const std::string& line : out.lines) EXPECT_EQ(line.find("WAS SET"), std::string::npos) << c.name;
    }
  }
}

// The input for TheLinesOfAKnownDraw, whose expected text spells out these values. A change here
// needs the matching change there.
GpuDraw known_draw() {
  GpuDraw d{};
  d.primitive = GPU_TRIANGLE_STRIP;
  d.primitive_count = 12;
  d.texture0 = 7;
  d.texture_op = 1;
  d.color_arg1 = 2;
  d.alpha_arg1 = 2;
  d.alpha_arg2 = 1;
  const float tf[4] = {1, 0.5f, 0.25f, 0};
  std::memcpy(d.tfactor, tf, sizeof tf);
  d.blend = 1;
  d.depth_test = 1;
  d.lighting = 1;
  d.stride = 32;
  d.normal_offset = 12;
  d.diffuse_offset = 24;
  d.uv_offset = -1;
  d.cull = 3;
  d.src_blend = 3;
  d.dst_blend = 4;
  d.depth_func = 4;
  d.depth_bias = 2;
  d.alpha_test = 1;
  d.alpha_ref = 0.5f;
  d.color_vertex = 1;
  d.normalize_normals = 1;
  d.diffuse_source = 1;
  d.stencil_enable = 1;
  d.stencil_fail = 1;
  d.stencil_depth_fail = 2;
  d.stencil_pass = 3;
  d.stencil_func = 8;
  d.stencil_ref = 5;
  d.stencil_mask = 0xff;
  d.stencil_write_mask = 0xf0;
  d.color_write_mask = 0xf;
  d.tex0_described = 1;
  d.tex0_width = 256;
  d.tex0_height = 128;
  d.tex0_format = 4;
  d.tex0_levels = 9;
  d.tex0_faces = 1;
  d.tex0_uploads = 3;
  // Nine low bits set, in agreement with the 9 levels above.
  d.tex0_level_mask = 0x1ff;
  d.tex0_base_present = 1;
  d.tex0_revision = 42;
  // The leading zero digit matters: the expected line shows all 16 digits, so a hash printed
  // without padding would fail.
  d.tex0_hash = 0x0123456789abcdefull;
  d.light_count = 1;
  const float ambient[4] = {0.2f, 0.2f, 0.2f, 1}, white[4] = {1, 1, 1, 1}, half[4] = {0.5f, 0.5f, 0.5f, 1};
  std::memcpy(d.global_ambient, ambient, sizeof ambient);
  std::memcpy(d.mat_diffuse, white, sizeof white);
  std::memcpy(d.mat_ambient, half, sizeof half);
  GpuDrawLight& l = d.lights[0];
  l.type = 3;
  const float warm[4] = {1, 0.9f, 0.8f, 1};
  std::memcpy(l.diffuse, warm, sizeof warm);
  l.position[0] = 1;
  l.position[1] = 2;
  l.position[2] = 3;
  l.range = 100;
  l.attenuation[0] = 1;
  // Small enough to vanish at the five decimals used for the other two terms; the expected line
  // shows this one with eight, as 0.00000100.
  l.attenuation[2] = 0.000001f;
  d.texture1 = 9;
  d.stage1_color_op = 4;
  d.stage1_alpha_op = 2;
  d.stage1_color_arg1 = 2;
  d.stage1_color_arg2 = 1;
  d.stage1_alpha_arg1 = 2;
  d.stage1_alpha_arg2 = 1;
  // Filled by position, so it depends on the member order of the sampler type. In the expected
  // lines the third value appears as mip, the fourth as bias, the fifth as min and the sixth as
  // aniso.
  d.sampler1 = {1, 0, 1, -0.5f, 2, 1};
  d.texture_transform = 2;
  d.sampler0 = {0, 0, 2, 0, 3, 4};
  // Steps of 5 hit elements 0, 5, 10 and 15, the diagonal of a 4x4 matrix, which makes all three
  // identity.
  for (int i = 0; i < 4; ++i) d.texture_matrix[i * 5] = d.texture_matrix1[i * 5] = d.mvp[i * 5] = 1;
  // Elements 12 and 13 open the last row, so stage0 prints row3 as 0.5 0.25 0 1, while the
  // untouched second matrix keeps 0 0 0 1 for stage1.
  d.texture_matrix[12] = 0.5f;
  d.texture_matrix[13] = 0.25f;
  d.mvp[14] = -0.125f;
  return d;
}

TEST(DrawTrace, TheLinesOfAKnownDraw) {
  ziz::testing::ChildResult r = ziz::testing::run_child(
      [] {
        GpuDraw d = known_draw();
        gpu_draw_trace_consider(&d, 1);
        // The same draw in frame 2 must add nothing, since only frame 1 was asked for.
        gpu_draw_trace_consider(&d, 2);
        return 0;
      },
      {"TARN_FRAME_DUMP=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> want = {
      "gpu: TARN_FRAME_DUMP -- every draw of frame 1 follows.",
      "  draw    1 tristrip      x12    tex 7    modulate  args2/0 a2/1 tf[1.000 0.500 0.250 0.000] FVF blend ztest "
      "lit norm stride 32 col+24 uv -1 cull3 blend3/4 zfunc4 zbias2 atest1/ref0.500 cv1 nn1 src1/0/0 "
      "stencil1/1,2,3,8 ref5 maskff writef0 rgbaf",
      "           texture0 256x128 fmt4 levels9 faces1 uploads3 level-mask0x1ff base-present rev42 "
      "hash0123456789abcdef",
      "           lighting n1 cv1 sources1/0/0 ambient [0.200 0.200 0.200] material d[1.000 1.000 1.000] a[0.500 0.500 "
      "0.500] e[0.000 0.000 0.000]",
      "           light0 type3 d[1.000 0.900 0.800] a[0.000 0.000 0.000] pos[1.0 2.0 3.0] range100.0 atten[1.00000 "
      "0.00000 0.00000100]",
      "           stage1 tex 9    op4/2 args 2,1/2,1 texgen0 transform0 clamp1 point0 min2 mip1 aniso1 bias-0.50 "
      "matrix row0 [ 1  0  0  0] row3 [ 0  0  0  1]",
      "           stage0 texgen0 transform0x2 min3 mip2 aniso4 bias0.00 matrix row0 [ 1  0  0  0] row3 [ 0.5  0.25  0  "
      "1]",
      "           mvp [ 1  0  0  0] [ 0  1  0  0] [ 0  0  1  0] [ 0  0 -0.125  1]",
  };
  // Compares the whole list, so an extra, absent or reordered line fails too.
  EXPECT_EQ(testing::logged_texts(r.err), want);
}

TEST(DrawTrace, ArmingByHandAndDisarming) {
  ziz::testing::ChildResult r = ziz::testing::run_child(
      [] {
        GpuDraw d{};
        gpu_draw_trace_arm_busy_frame(0);  // 100
        // 100 draws just reach the threshold, which makes frame 2 the candidate.
        for (int i = 0; i < 100; ++i) gpu_draw_trace_consider(&d, 1);
        gpu_draw_trace_consider(&d, 2);
        // Comes before frame 3 begins, when frame 2 with its single draw would otherwise be
        // reported as discarded. The exact count of three lines below proves that nothing was
        // logged for it.
        gpu_draw_trace_disarm_frame_dump();
        gpu_draw_trace_consider(&d, 3);
        // Frame 3 drew once and meets the new threshold of 1, so frame 4 is the one dumped, and
        // the draw of frame 5 ends it.
        gpu_draw_trace_arm_busy_frame(1);
        gpu_draw_trace_consider(&d, 4);
        gpu_draw_trace_consider(&d, 5);
        return 0;
      },
      {"TARN_FRAME_DUMP=vs"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = testing::logged_texts(r.err);
  // An assertion that stops the test, because the checks below index the lines. A zeroed draw
  // yields just its draw line and its mvp line, which with the header makes three.
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0],
            "gpu: TARN_FRAME_DUMP=busy -- frame 4 drew 1 times itself (at least 1 asked for). Every draw of it "
            "follows.");
  EXPECT_EQ(lines[1].rfind("  draw    1 ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("           mvp ", 0), 0u);
}

}  // namespace
}  // namespace tarn::gpu
