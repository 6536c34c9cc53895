// The capture of a finished frame, the luma statistics, and the TARN_SHOT
// files of headless runs of the frames driver.
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "gpu_selftest.hpp"
#include "gpu_test_support.hpp"
#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace tarn::gpu::testing {
namespace {

using Capture = GpuTest;

// The error text is copied but the pixels are only pointed at, so read them before discarding the
// capture or starting another one.
struct Result {
  int rc = 0;
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0, height = 0;
  std::string error;
};

// The fields start out empty, so whatever the call leaves unwritten reads as null or zero. An rc
// of 1 means done, 0 pending, and -1 that there is no request or that the capture failed, with the
// reason in the error.
Result result() {
  Result r;
  char error[192] = "";
  r.rc = gpu_capture_result(&r.pixels, &r.width, &r.height, error, sizeof error);
  r.error = error;
  return r;
}

// The bytes lie as B, G, R, A with no padding between rows, and come back as 0xAARRGGBB. In a
// 64-wide image, (5, 58) starts at byte (58 * 64 + 5) * 4 = 14868. Nothing is bounds-checked, so
// callers test rc and the size first.
std::uint32_t pixel_at(const Result& r, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = r.pixels + (std::size_t{y} * r.width + x) * 4;
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// The steps run in a child process, so the headless mode, the request and the kept buffers do not
// reach other tests. Each failing step returns its own code, which the parent sees as the exit
// code.
TEST_F(Capture, StatesFromRequestToDoneAndBackToIdle) {
  ziz::testing::ChildResult child = ziz::testing::run_child([] {
    gpu_device_headless(1, 64, 64);
    gpu_scene::Triangle red = gpu_scene::usual(0, kRed);
    std::uint32_t vb = gpu_scene::vertex_buffer(&red, sizeof red);
    if (!vb) return 10;
    Result r = result();
    if (r.rc != -1 || r.error != "no screenshot has been requested") return 11;
    char error[192] = "";
    if (gpu_capture_request(error, sizeof error) != 1) return 12;
    if (result().rc != 0) return 13;  // pending until the frame end
    if (!gpu_frame_begin()) return 14;
    // Opening the frame must not complete the request; the picture is taken when the frame ends.
    if (result().rc != 0) return 15;
    gpu_frame_clear(GPU_CLEAR_COLOR | GPU_CLEAR_DEPTH, 0, 0, 1, 1, 1, 0);
    GpuDraw draw = gpu_scene::triangles(vb, 0, 1);
    if (!gpu_draw(&draw)) return 16;
    gpu_frame_end();
    gpu_frame_begin();  // an open frame does not disturb a finished capture
    r = result();
    if (r.rc != 1 || r.width != 64 || r.height != 64 || !r.pixels) return 17;
    // The triangle is wide at the bottom and narrow at the top, so the lower left pixel is red
    // while the upper left one keeps the blue clear colour. A capture with its rows reversed would
    // swap the two.
    if (pixel_at(r, 32, 32) != kRed || pixel_at(r, 5, 58) != kRed) return 18;  // row 0 is the top
    if (pixel_at(r, 5, 5) != kBlue) return 19;
    gpu_frame_end();
    // Discarding goes all the way back to the state before any request: the same message, a null
    // pixel pointer and a zero width.
    gpu_capture_discard();
    r = result();
    if (r.rc != -1 || r.error != "no screenshot has been requested" || r.pixels || r.width) return 21;

    // A smaller capture keeps the larger buffers, the readback too: one
    // released after each shot would reach the allocator frames later. The
    // kept readback holds the new frame, cleared green.
    detail::CaptureBuffers kept = detail::capture_buffers();
    // The smaller target needs 32 * 32 * 4 = 4096 bytes, which fit well inside the 16384 kept from
    // the first shot.
    gpu_device_headless(1, 32, 32);
    gpu_capture_request(nullptr, 0);
    if (!gpu_frame_begin()) return 22;
    gpu_frame_clear(GPU_CLEAR_COLOR | GPU_CLEAR_DEPTH, 0, 1, 0, 1, 1, 0);
    gpu_frame_end();
    Result small = result();
    if (small.rc != 1 || small.width != 32 || small.height != 32) return 23;
    // The first and last pixels of the small image are checked. Bytes left over from the 64 x 64
    // picture would show red or blue instead of green.
    if (pixel_at(small, 0, 0) != kGreen || pixel_at(small, 31, 31) != kGreen) return 24;
    detail::CaptureBuffers now = detail::capture_buffers();
    // Both capacities must equal the larger frame's 16384 bytes exactly, before and after, so
    // neither shrinking nor needless growth passes.
    if (now.pixel_capacity != kept.pixel_capacity || kept.pixel_capacity != 64 * 64 * 4) return 25;
    if (now.readback_bytes != kept.readback_bytes || kept.readback_bytes != 64 * 64 * 4) return 26;
    gpu_buffer_destroy(vb);
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

TEST_F(Capture, AFrameAboveTheBoundFailsTheCaptureAndIsStillCounted) {
  ziz::testing::ChildResult child = ziz::testing::run_child([] {
    // A frame of 5000 * 4000 * 4 = 80000000 bytes exceeds the bound of 67108864, so the capture
    // has to fail although the frame itself is valid.
    gpu_device_headless(1, 5000, 4000);
    if (!gpu_capture_request(nullptr, 0) || !gpu_frame_begin()) return 10;
    // The count is read with the frame already open, so the one step checked below comes from
    // ending it.
    std::uint64_t presented = gpu_frames_presented();
    gpu_frame_end();
    if (gpu_frames_presented() != presented + 1) return 11;
    Result r = result();
    if (r.rc != -1) return 12;
    // An exit code cannot carry text, so the message goes through stderr, where the parent
    // compares it.
    std::fprintf(stderr, "capture error: %s\n", r.error.c_str());
    gpu_capture_discard();
    // A capacity of zero shows that the size was refused before a pixel buffer was allocated for
    // it.
    return detail::capture_buffers().pixel_capacity == 0 ? 0 : 13;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_NE(child.err.find("capture error: the 5000x4000 frame needs 80000000 bytes; the screenshot bound is "
                           "67108864 bytes\n"),
            std::string::npos)
      << child.err;
}

// This needs a process in which no device has been created, so it uses a plain test instead of the
// GPU fixture.
TEST(CaptureWithoutDevice, ARequestIsRefusedWithItsReason) {
  char error[192] = "";
  EXPECT_EQ(gpu_capture_request(error, sizeof error), 0);
  EXPECT_STREQ(error, "the GPU device does not exist yet, so there is no frame to capture");
  EXPECT_EQ(gpu_capture_request(nullptr, 0), 0) << "no buffer to write the reason into";
  // A refused request leaves no trace: the state is still "never requested", and the refusal's
  // reason does not become the result's error.
  Result r = result();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "no screenshot has been requested");
}

// BGRA pixels from 0xAARRGGBB values.
std::vector<std::uint8_t> bgra(std::initializer_list<std::uint32_t> pixels, std::size_t repeat = 1) {
  // Each value is written low byte first, so 0xFF000019 becomes 19 00 00 FF. The whole list is
  // repeated, not each pixel, which keeps alternating patterns alternating.
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < repeat; ++i) {
    for (std::uint32_t p : pixels) {
      out.insert(out.end(), {std::uint8_t(p), std::uint8_t(p >> 8), std::uint8_t(p >> 16), std::uint8_t(p >> 24)});
    }
  }
  return out;
}

TEST(PresentLumaStats, SamplesAndThresholds) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pixels;
    std::uint32_t width, height;
    // The expected values are mean luma, largest channel, samples and non-black samples. Blackness
    // goes by the largest channel and not by luma: 0xFF181818 has luma 23 but a peak of 24 and
    // counts as black, while 0xFF000019 has luma 2 but a peak of 25 and does not. The sampling
    // step is the pixel count divided by 4096, rounded down: 8192 gives step 2 and 4096 samples,
    // 4097 gives step 1 and 4097 samples.
    PresentLumaStats want;
  } cases[] = {
      {"no image", {}, 4, 4, {0, 0, 0, 0}},
      {"zero width", bgra({kWhite}), 0, 1, {0, 0, 0, 0}},
      // Integer luma: red 76, green 149, blue 27, white 254.
      {"one of each primary", bgra({kRed, kGreen, kBlue, kWhite}), 2, 2, {(76 + 149 + 27 + 254) / 4.0, 255, 4, 4}},
      {"24 is black, 25 is not", bgra({0xFF181818, 0xFF000019}), 2, 1, {(23 + 2) / 2.0, 25, 2, 1}},
      // 8192 pixels: every second one is sampled, and those are all white.
      {"above 4096 pixels", bgra({kWhite, kBlack}, 4096), 128, 64, {254, 255, 4096, 4096}},
      // 4097 pixels: step 1, every pixel.
      {"4097 pixels", bgra({kBlack}, 4097), 4097, 1, {0, 0, 4097, 0}},
  };
  for (const Case& c : cases) {
    // Starting from ones shows that the empty images are really written as zeros and not just left
    // alone.
    PresentLumaStats got{1, 1, 1, 1};
    present_luma_stats(c.pixels.empty() ? nullptr : c.pixels.data(), c.width, c.height, &got);
    EXPECT_DOUBLE_EQ(got.mean_luma, c.want.mean_luma) << c.name;
    EXPECT_EQ(got.max_channel, c.want.max_channel) << c.name;
    EXPECT_EQ(got.samples, c.want.samples) << c.name;
    EXPECT_EQ(got.nonblack, c.want.nonblack) << c.name;
  }
}

// ---------------------------------------------------------------------------
// TARN_SHOT, through the frames driver.

using ziz::testing::read_file;

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// a fixed list.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class Screenshots : public ::testing::Test {
 protected:
  // The driver does not create the directory it writes into, so it has to exist before a run.
  // Without a temporary directory the assertion ends the setup before anything is created.
  void SetUp() override {
    ZIZ_USE_LAVAPIPE_OR_SKIP();
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directory(dir_ / "shots");
  }

  // The arguments are taken by value because the driver's own path is put in front of them.
  ziz::testing::ChildResult drive(std::vector<std::string> args, const std::vector<std::string>& env) {
    args.insert(args.begin(), ZIZ_FRAMES_DRIVER);
    return ziz::testing::run_program_in(args, program_env(dir_.string(), env), dir_.string());
  }
  std::string shot() const { return (dir_ / "shots" / "s.ppm").string(); }

  // The fixture is built anew for each test, so no test sees another's pictures.
  ziz::testing::TempDir dir_;
};

TEST_F(Screenshots, KeptFramesAreNumberedAndHoldTheTriangle) {
  // With 250 frames and a period of 60, frames 60, 120, 180 and 240 qualify. Keeping 3 means that
  // 240 leaves no file.
  ziz::testing::ChildResult r =
      drive({"--headless", "--frames", "250"}, {"TARN_SHOT=" + shot(), "TARN_SHOT_EVERY=60", "TARN_SHOT_KEEP=3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string s = shot();
  for (const std::string& line :
       {"gpu: TARN_SHOT -- the headless target is written to " + s + " every 60 frame(s), overwriting.",
        "gpu: TARN_SHOT_KEEP=3 -- keeping the first 3 qualifying frame(s) as " + s +
            ".000 onward rather than overwriting one file.",
        "gpu: TARN_SHOT_KEEP -- " + s + ".000 is presented frame 60 (1 draws).",
        "gpu: TARN_SHOT_KEEP -- " + s + ".001 is presented frame 120 (1 draws).",
        "gpu: TARN_SHOT_KEEP -- " + s + ".002 is presented frame 180 (1 draws).",
        "gpu: TARN_SHOT_KEEP -- 3 frame(s) kept as " + s + ".000.." + s +
            ".002; everything after this point is NOT photographed."}) {
    std::size_t at = r.err.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << r.err;
    // The second search starts one past the first hit, so a repeated line fails. If the line was
    // missing altogether, npos + 1 wraps to 0 and this search finds nothing either, leaving a
    // single failure to read.
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "once: " << line;
  }
  EXPECT_EQ(files_in(dir_ / "shots"), (std::vector<std::string>{"s.ppm.000", "s.ppm.001", "s.ppm.002"}));
  std::string ppm = read_file(s + ".000");
  // The header takes 3 + 8 + 4 = 15 bytes, and three bytes per pixel follow. The size is asserted
  // because the substr calls below would throw on a file too short for their offsets.
  ASSERT_EQ(ppm.size(), 15u + 800 * 600 * 3);
  EXPECT_EQ(ppm.substr(0, 15), "P6\n800 600\n255\n");
  std::size_t centre = 15 + (300 * 800 + 400) * 3;
  // The length is given because the expected colour contains zero bytes, at which a string built
  // from the literal alone would stop.
  EXPECT_EQ(ppm.substr(centre, 3), std::string("\xff\x00\x00", 3)) << "the red triangle, as R, G, B";
  std::size_t corner = 15 + (5 * 800 + 5) * 3;
  EXPECT_EQ(ppm.substr(corner, 3), std::string("\x00\x00\x40", 3)) << "the clear colour";
}

TEST_F(Screenshots, WhatIsWrittenUnderEachSetting) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::vector<std::string> files;  // in shots/, sorted
    const char* line;                // logged once
  } cases[] = {
      {"one file overwritten", {}, {}, {"s.ppm"}, "every 60 frame(s), overwriting."},
      {"KEEP=0 keeps one", {"TARN_SHOT_KEEP=0"}, {}, {"s.ppm.000"}, "gpu: TARN_SHOT_KEEP -- 1 frame(s) kept as "},
      {"every frame below 1 becomes every frame",
       {"TARN_SHOT_EVERY=0", "TARN_SHOT_KEEP=2"},
       {},
       {"s.ppm.000", "s.ppm.001"},
       ".001 is presented frame 2 (1 draws)."},
      {"the scene gate never opens",
       {"TARN_SHOT_AFTER_FILE=level1.dat"},
       {},
       {},
       "gpu: TARN_SHOT_AFTER_FILE=level1.dat -- NOTHING is photographed until the game opens a file whose name "
       "contains that."},
      {"too few draws",
       {"TARN_SHOT_MIN_DRAWS=2"},
       {},
       {},
       "gpu: TARN_SHOT_MIN_DRAWS=2 -- only frames with at least that many draws are photographed."},
      {"enough draws",
       {"TARN_SHOT_MIN_DRAWS=1"},
       {},
       {"s.ppm"},
       "gpu: TARN_SHOT_MIN_DRAWS -- first frame with at least 1 draws photographed (frame 60, 1 draws)."},
      {"no programmable draw",
       {"TARN_SHOT_VS=1"},
       {},
       {},
       "gpu: TARN_SHOT_VS=1 -- only frames that received a programmable draw are photographed."},
      {"a programmable draw", {"TARN_SHOT_VS=1"}, {"--programmable"}, {"s.ppm"}, "TARN_SHOT_VS=1 -- "},
      {"VS=0 is off", {"TARN_SHOT_VS=0"}, {}, {"s.ppm"}, "every 60 frame(s), overwriting."},
  };
  for (const Case& c : cases) {
    // The file list is compared exactly, so pictures left by the previous case would fail the next
    // one.
    std::filesystem::remove_all(dir_ / "shots");
    std::filesystem::create_directory(dir_ / "shots");
    std::vector<std::string> env = c.env;
    env.push_back("TARN_SHOT=" + shot());
    // At the default period of 60, a run of 130 frames offers frames 60 and 120. That is enough to
    // overwrite the single file once, and the gates that never open get two chances to let
    // something through.
    std::vector<std::string> args = {"--headless", "--frames", "130"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ziz::testing::ChildResult r = drive(args, env);
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(files_in(dir_ / "shots"), c.files) << c.name << "\n" << r.err;
    std::size_t at = r.err.find(c.line);
    EXPECT_NE(at, std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find(c.line, at + 1), std::string::npos) << c.name << ": logged once\n" << r.err;
  }
}

TEST_F(Screenshots, AnUnopenablePathEndsScreenshotsAfterOneLine) {
  // The directory is never made, so opening the file fails at the first qualifying frame, 60.
  std::string path = (dir_ / "missing" / "s.ppm").string();
  ziz::testing::ChildResult r = drive({"--headless", "--frames", "250"}, {"TARN_SHOT=" + path, "TARN_SHOT_EVERY=60"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string line = "gpu: TARN_SHOT could not open " + path;
  std::size_t at = r.err.find(line);
  EXPECT_NE(at, std::string::npos) << r.err;
  // The search uses the shorter prefix, so it catches a later failure to open as well as one to
  // write. Frames 120, 180 and 240 would each have produced one if screenshots had gone on.
  EXPECT_EQ(r.err.find("TARN_SHOT could not", at + line.size()), std::string::npos) << "nothing more is tried\n"
                                                                                    << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// A reader polling the path sees the old picture or the new one, never a
// part: the file is renamed into place.
TEST_F(Screenshots, AFileThatCannotBeRenamedIntoPlaceEndsScreenshots) {
  // A file cannot be renamed over a directory, so this fails the last step of a shot and not its
  // opening.
  std::filesystem::create_directory(dir_ / "shots" / "s.ppm");  // a directory where the file would go
  ziz::testing::ChildResult r = drive({"--headless", "--frames", "130"}, {"TARN_SHOT=" + shot(), "TARN_SHOT_EVERY=60"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string line = "gpu: TARN_SHOT could not write " + shot();
  std::size_t at = r.err.find(line);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("TARN_SHOT could not", at + line.size()), std::string::npos) << r.err;
  // The one entry left is the directory made above.
  EXPECT_EQ(files_in(dir_ / "shots"), std::vector<std::string>{"s.ppm"}) << "no temporary file is left";
}

}  // namespace
}  // namespace tarn::gpu::testing
