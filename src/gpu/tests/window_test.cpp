// Frames in a real window on a private Xvfb server, and the GPU self-tests:
// the whole battery under Xvfb through the program, and each test on its
// own by name, off screen where it needs no window.
#include <SDL3/SDL.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "gpu_selftest.hpp"
#include "gpu_test_support.hpp"
#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/xvfb.hpp"

namespace tarn::gpu::testing {
namespace {

// Fixture for tests that put frames in a real window. It supplies a fresh environment per test,
// while the window itself is opened by each test, either through open_presentation or by hand when
// the test is about attaching and releasing.
class GpuWindow : public ziz::testing::XvfbTest {
 protected:
  // A skip or fatal failure raised in the base SetUp returns only from that function, so it is
  // tested for here before going on. Without the check, the renderer setup would run with no X
  // server behind it.
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZIZ_USE_LAVAPIPE_OR_SKIP();
    register_runtime_variables();
  }

  // A 960 x 540 window on screen, claimed by the device through the
  // provider, and the game's 640 x 480 back buffer; closed again by
  // close_presentation.
  void open_presentation(const char* title);
  // Tears down what open_presentation built; a test calls it as its last step.
  void close_presentation();

  SDL_Window* window_ = nullptr;
  SDL_Rect bounds_{};  // the screen
  int wx_ = 0, wy_ = 0;  // the window's place on it
};

// The provider lambda captures nothing, so it reaches the window through this variable rather than
// through the fixture's member.
SDL_Window* g_window = nullptr;

// An ASSERT here leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
// stop the test as well. The sizes are chosen to give bars: 640 x 480 fits 960 x 540 at min(1.5,
// 1.125) = 1.125, which makes a 720 x 540 scene with (960 - 720) / 2 = 120 black columns on each
// side.
void GpuWindow::open_presentation(const char* title) {
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  g_window = window_ = SDL_CreateWindow(title, 960, 540, 0);
  ASSERT_NE(window_, nullptr) << SDL_GetError();
  // Window requests are asynchronous under X. Waiting for them to settle makes the position read
  // below the one the screenshots will show.
  SDL_SyncWindow(window_);
  // The provider must be in place before the device is created, because the creation is what
  // claims the window.
  gpu_device_set_window_provider([] { return g_window; });
  ASSERT_TRUE(gpu_device_create());
  EXPECT_EQ(detail::claimed_window(), window_) << "the provider's window is claimed at creation";
  ASSERT_EQ(gpu_device_set_backbuffer_size(640, 480), 1);
  ASSERT_TRUE(SDL_GetDisplayBounds(SDL_GetPrimaryDisplay(), &bounds_));
  ASSERT_TRUE(SDL_GetWindowPosition(window_, &wx_, &wy_));
  // The tests read window pixels out of a screenshot of the whole screen, so a window partly
  // outside it would send those reads to wrong or missing pixels.
  ASSERT_TRUE(wx_ >= 0 && wy_ >= 0 && wx_ + 960 <= bounds_.w && wy_ + 540 <= bounds_.h) << "window off the screen";
}

// The device goes first because it holds a claim on the window; the provider is cleared before the
// window is destroyed so that nothing can be handed a dead pointer.
void GpuWindow::close_presentation() {
  gpu_device_destroy();
  gpu_device_set_window_provider(nullptr);
  SDL_DestroyWindow(window_);
}

// A screenshot as tightly packed rows of three bytes per pixel, top row first. The size is set by
// the caller from the display bounds, and at() does no range check, so the length of rgb has to be
// verified against it before reading.
struct Screen {
  int width = 0, height = 0;
  std::string rgb;
  // 0xAARRGGBB with alpha 255.
  std::uint32_t at(int x, int y) const {
    // With a width of 100, pixel (2, 1) starts at byte (1 * 100 + 2) * 3 = 306. The cast on y
    // makes the whole sum size_t arithmetic.
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (std::size_t(y) * width + x) * 3;
    return 0xFF000000u | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
};

// Reads the root window as raw 8-bit RGB from the standard output of import. Raw output has no
// header, so the width and height in screen are left as the caller set them. On failure the pixels
// are left alone and error is filled.
bool screenshot(Screen* screen, std::string* error) {
  ziz::testing::ChildResult r = ziz::testing::run_program({"import", "-window", "root", "-depth", "8", "rgb:-"});
  if (r.exit_code != 0) {
    *error = "import failed: " + r.err;
    return false;
  }
  screen->rgb = std::move(r.out);
  return true;
}

TEST_F(GpuWindow, TheBackBufferIsPresentedAspectFittedWithBlackBars) {
  if (ziz::testing::find_in_path("import").empty()) GTEST_SKIP() << "ImageMagick's import is not installed";
  ASSERT_NO_FATAL_FAILURE(open_presentation("tarn gpu aspect"));
  const int wx = wx_, wy = wy_;
  const SDL_Rect bounds = bounds_;

  // Presentation reaches the X server asynchronously.
  Screen screen{bounds.w, bounds.h, {}};
  std::string error;
  std::uint32_t bar = 0, middle = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each round draws a new frame and takes a new screenshot, until both sample points have the
  // expected colour or ten seconds pass. A round in which no frame could be begun still takes its
  // screenshot, and a timeout is reported by the expectations after the loop.
  do {
    SDL_PumpEvents();
    if (gpu_frame_begin()) {
      gpu_frame_clear(GPU_CLEAR_COLOR, 1, 0, 0, 1, 1, 0);
      gpu_frame_end();
    }
    // This waits for the rendering only; the X server may still show the older picture, which is
    // why the loop repeats.
    SDL_WaitForGPUIdle(detail::device());
    ASSERT_TRUE(screenshot(&screen, &error)) << error;
    // Proves that the screen size and the data agree, which the unchecked reads below depend on.
    ASSERT_EQ(screen.rgb.size(), std::size_t(bounds.w) * bounds.h * 3);
    // Column 60 is the middle of the left bar (0 to 119) and column 480 the middle of the scene,
    // so neither sample is near an edge.
    bar = screen.at(wx + 60, wy + 270);
    middle = screen.at(wx + 480, wy + 270);
  } while ((bar != kBlack || middle != kRed) && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(hex(bar), hex(kBlack)) << "window x 60 lies in the left bar";
  EXPECT_EQ(hex(middle), hex(kRed)) << "window x 480 lies in the scene";
  // Columns 119 and 120 pin the boundary exactly: a scene shifted or scaled by one pixel would
  // pass the samples above but fail here.
  EXPECT_EQ(hex(screen.at(wx + 120, wy + 10)), hex(kRed)) << "the scene starts at x 120";
  EXPECT_EQ(hex(screen.at(wx + 119, wy + 10)), hex(kBlack));
  close_presentation();
}

// The capture is the frame the player sees: the composed scene with its
// bars, equal to what the X server shows in the window.
TEST_F(GpuWindow, TheCaptureOfAConfiguredPresentationIsTheWindow) {
  if (ziz::testing::find_in_path("import").empty()) GTEST_SKIP() << "ImageMagick's import is not installed";
  ASSERT_NO_FATAL_FAILURE(open_presentation("tarn gpu capture"));
  const int wx = wx_, wy = wy_;
  const SDL_Rect bounds = bounds_;

  // Draws one frame in a single colour and returns false when none could be begun, so the caller
  // can try again.
  auto frame = [] {
    SDL_PumpEvents();
    if (!gpu_frame_begin()) return false;
    gpu_frame_clear(GPU_CLEAR_COLOR, 0, 0.5f, 1, 1, 1, 0);
    gpu_frame_end();
    return true;
  };
  ASSERT_TRUE(gpu_selftest_begin_frame_soon(nullptr));
  gpu_frame_end();
  // The request is made between frames and is filled by a frame that follows, here the first one
  // the loop below gets through.
  ASSERT_EQ(gpu_capture_request(nullptr, 0), 1);
  // One deadline covers both the wait for the captured frame and the later wait for the server to
  // show it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!frame() && std::chrono::steady_clock::now() < deadline) SDL_Delay(16);
  const std::uint8_t* pixels = nullptr;
  std::uint32_t w = 0, h = 0;
  ASSERT_EQ(gpu_capture_result(&pixels, &w, &h, nullptr, 0), 1);
  // The capture has the size of the window, not of the 640 x 480 back buffer, so it includes the
  // bars.
  ASSERT_EQ(w, 960u);
  ASSERT_EQ(h, 540u);
  // The pixels are copied before the capture is discarded because the comparisons below still need
  // them.
  std::vector<std::uint8_t> captured(pixels, pixels + std::size_t{w} * h * 4);
  gpu_capture_discard();
  // The captured bytes are in the order blue, green, red, alpha. The bytes 255, 128, 0, 255 become
  // 0xFF0080FF, the same layout that Screen::at returns.
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = captured.data() + (std::size_t{y} * w + x) * 4;
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  };
  EXPECT_EQ(hex(at(60, 270)), hex(kBlack)) << "the left bar";
  EXPECT_EQ(hex(at(900, 270)), hex(kBlack)) << "the right bar";
  std::uint32_t scene = at(480, 270);
  // Only alpha and red are compared, since the green value of 0.5 may round to either neighbouring
  // byte.
  EXPECT_EQ(hex(scene & 0xFFFF0000u), hex(0xFF000000u)) << "the clear colour, no red";

  // The same frames go on being presented until the server shows them.
  Screen screen{bounds.w, bounds.h, {}};
  std::string error;
  std::size_t differing = 0;
  // The body runs at least once even if the deadline has already passed, so differing always comes
  // from a real comparison.
  do {
    frame();
    SDL_WaitForGPUIdle(detail::device());
    ASSERT_TRUE(screenshot(&screen, &error)) << error;
    differing = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      // A screenshot carries no alpha and at() reports 255, so the captured alpha is forced to 255
      // too and only colour can differ.
      for (std::uint32_t x = 0; x < w; ++x) differing += screen.at(wx + int(x), wy + int(y)) != (at(x, y) | 0xFF000000u);
    }
  } while (differing && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(differing, 0u) << "pixels of the window that differ from the capture";
  close_presentation();
}

// A windowed run probes its presents and writes no screenshot file.
TEST_F(GpuWindow, AWindowedRunLogsItsLumaAndWritesNoScreenshot) {
  const ziz::testing::TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string home = scratch.string();
  std::string shot = home + "/s.ppm";
  ziz::testing::ChildResult r = ziz::testing::run_program_in(
      {ZIZ_FRAMES_DRIVER, "--frames", "30"},
      program_env(home, {"TARN_PRESENT_LUMA=5", "TARN_SHOT=" + shot, "TARN_SHOT_EVERY=1"}), home);
  bool written = std::filesystem::exists(shot);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("present_luma: armed -- every 5 windowed present(s) one frame is GPU-downloaded and its luma "
                       "logged."),
            std::string::npos)
      << r.err;
  // Presents 6 and 11 are five apart, matching the interval set above, and 30 frames leave room
  // for both.
  EXPECT_NE(r.err.find("[LUMA] present 6: composed mean "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("| scene read mean "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(frame 800x600, scene 800x600, 1 draw(s) so far)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[LUMA] present 11: "), std::string::npos) << r.err;
  const std::string window_line = "gpu: TARN_SHOT=" + shot + " is set but this run has a REAL WINDOW.";
  std::size_t at = r.err.find(window_line);
  EXPECT_NE(at, std::string::npos) << r.err;
  // The line just found itself contains the words searched for, so the search starts behind its
  // end and can only hit a second report.
  EXPECT_EQ(r.err.find("REAL WINDOW", at + window_line.size()), std::string::npos) << "logged once";
  EXPECT_FALSE(written);
}

// Its swapchain texture must be presented before the swapchain goes.
TEST_F(GpuWindow, AFrameStillOpenWhenItsWindowOrDeviceGoesIsEndedFirst) {
  // No provider is set in this test, so the device gets its window only through the attach calls.
  ASSERT_TRUE(gpu_device_create());
  SDL_Window* window = SDL_CreateWindow("tarn gpu release", 320, 240, 0);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_SyncWindow(window);
  ASSERT_EQ(gpu_device_attach_window(window), 1);
  EXPECT_EQ(gpu_device_attach_window(window), 1) << "the claimed window";
  // The counts below are relative to this value, so frames presented earlier do not matter.
  std::uint64_t presented = gpu_frames_presented();
  ASSERT_TRUE(gpu_frame_begin());
  EXPECT_EQ(gpu_device_attach_window(nullptr), 0);
  EXPECT_FALSE(gpu_frame_in_progress());
  // The count goes up by one, which shows that the open frame was presented and not dropped.
  EXPECT_EQ(gpu_frames_presented(), presented + 1);
  EXPECT_EQ(gpu_frame_begin(), 0) << "no window, and no provider to ask for one";
  EXPECT_EQ(detail::frame_counters().no_window, 1u);

  ASSERT_EQ(gpu_device_attach_window(window), 1);
  ASSERT_TRUE(gpu_frame_begin());
  gpu_device_destroy();
  // The second open frame was presented by the destruction of the device, and the counter can
  // still be read afterwards.
  EXPECT_EQ(gpu_frames_presented(), presented + 2);
  EXPECT_EQ(gpu_device_ready(), 0);
  SDL_DestroyWindow(window);
}

// A windowed frame begun again before it was ended is ended first, said,
// and leaves no command buffer open, under validation.
TEST_F(GpuWindow, AFrameBegunAgainIsEndedFirstAndLeavesNoCommandBufferOpen) {
  // Runs in a child process so that the debug variable applies from its start and its log can be
  // examined. Each exit code names the stage that failed: 10 video or window, 11 device or attach,
  // 12 beginning a frame, 13 the present count, 14 command buffers left open.
  ziz::testing::ChildResult r = ziz::testing::run_child(
      [] {
        if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) return 10;
        SDL_Window* window = SDL_CreateWindow("tarn gpu again", 320, 240, 0);
        if (!window) return 10;
        SDL_SyncWindow(window);
        if (!gpu_device_create() || gpu_device_attach_window(window) != 1) return 11;
        // The count afterwards is compared with this one rather than with zero, so buffers already
        // open at this point do not matter.
        long open = open_command_buffers();
        std::uint64_t presented = gpu_frames_presented();
        if (!gpu_frame_begin() || !gpu_frame_begin()) return 12;
        gpu_frame_end();
        // Two presents are expected: the first frame, ended by the second begin, and the second,
        // ended explicitly.
        if (gpu_frames_presented() != presented + 2) return 13;
        if (open_command_buffers() != open) return 14;
        gpu_device_destroy();
        SDL_DestroyWindow(window);
        return 0;
      },
      {"TARN_GPU_DEBUG=1"});
  EXPECT_TRUE(passed_under_validation(r));
  EXPECT_NE(r.err.find("gpu: beginDraw while a frame is already open -- the previous one was never ended. Ending it."),
            std::string::npos)
      << r.err;
}

TEST_F(GpuWindow, TheProgramsSelfTestsPass) {
  const ziz::testing::TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string home = scratch.string();
  ziz::testing::ChildResult r = ziz::testing::run_program_in({ZIZ_PROGRAM, "--vk-selftest"}, program_env(home), home);
  // Both streams are joined, so a verdict counts whichever of them it was written to.
  std::string all = r.out + r.err;
  EXPECT_EQ(r.exit_code, 0) << all;
  // Mostly the beginnings of verdict lines, looked for in no particular order. The closing total
  // also rules out a skipped test, which the exit code alone might not show.
  for (const char* line :
       {"gpu present selftest: PASSED -- wide and tall scenes used the production compositor and retained capture, "
       "with black bars, preserved corner colours and a bounded allocation.",
       "gpu selftest: PASSED -- 3 frames acquired, cleared and presented.",
        "gpu upload selftest: PASSED -- 128 upload(s) across two frames shared one staging page.",
        "gpu upload-order selftest: PASSED", "gpu index upload-order selftest: PASSED",
        "gpu frame-init selftest: PASSED", "gpu mid-frame clear selftest: PASSED", "gpu cube texgen selftest: PASSED",
        "gpu tfactor selftest: PASSED", "gpu BC1 texture selftest: PASSED", "gpu multistage selftest: PASSED",
        "gpu shadow selftest: PASSED -- ", "prompt GPU selftest: PASS -- ",
        "gpu draw selftest: PASSED", "gpu lit/mvp draw selftest: PASSED", "gpu frame-draw selftest: PASSED",
        "gpu selftests: 16 of 16 passed, 0 skipped, 0 failed."}) {
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
  }
}

struct Row {
  const char* name;
  const char* passed;  // the verdict line
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of its two pointers.
void PrintTo(const Row& row, std::ostream* out) { *out << '"' << row.name << '"'; }

// Runs one test of the battery by its name.
void expect_row_passes(const Row& row) {
  const GpuSelftest* test = nullptr;
  for (const GpuSelftest& t : gpu_selftest_battery()) {
    if (std::string(t.name) == row.name) test = &t;
  }
  ASSERT_NE(test, nullptr) << row.name;
  // Capturing begins right before the run, so the verdict is counted in this test's own messages,
  // where it must appear exactly once.
  tarn::testing::CaptureLog log;
  EXPECT_EQ(test->run(), 0) << log.all();
  EXPECT_EQ(count(log, row.passed), 1) << log.all();
  EXPECT_EQ(gpu_device_ready(), 0) << "the test destroys the device it made";
}

// Kept apart from the off-screen rows because this test goes through the frame path, for which the
// fixture provides an X server.
TEST_F(GpuWindow, FrameDrawRow) {
  expect_row_passes({"frame draw",
                     "gpu frame-draw selftest: PASSED -- a triangle drawn through the production frame path reached "
                     "the scene texture"});
}

// Has no Xvfb fixture behind it, so these rows run without a display; only the software renderer
// is required.
class GpuSelftestRow : public ::testing::TestWithParam<Row> {};

TEST_P(GpuSelftestRow, PassesOffScreen) {
  ZIZ_USE_LAVAPIPE_OR_SKIP();
  register_runtime_variables();
  expect_row_passes(GetParam());
}

// The names must match the battery's exactly. The second string may be just a part of the verdict,
// as for "shadow", where the text starts in mid-line.
const Row kOffScreenRows[] = {
    {"present",
     "gpu present selftest: PASSED -- wide and tall scenes used the production compositor and retained capture, with "
     "black bars, preserved corner colours and a bounded allocation."},
    {"upload reuse", "gpu upload selftest: PASSED -- 128 upload(s) across two frames shared one staging page."},
    {"upload order",
     "gpu upload-order selftest: PASSED -- the first red draw retained its buffer generation and the second used the "
     "green rewrite."},
    {"index upload order", "gpu index upload-order selftest: PASSED -- the second draw used the rewritten indices."},
    {"frame init",
     "gpu frame-init selftest: PASSED -- a sparse frame draws its content and initializes both untouched edges to "
     "black"},
    {"mid-frame clear",
     "gpu mid-frame clear selftest: PASSED -- a depth-only clear leaves the picture alone and a colour clear replaces "
     "it"},
    {"cube texgen",
     "gpu cube texgen selftest: PASSED -- two normals sample two different faces, and a cube with no generator is "
     "refused"},
    {"texture factor",
     "gpu tfactor selftest: PASSED -- the texture factor reaches the combiner, and it differs from the default "
     "arguments"},
    {"BC1 texture", "gpu BC1 texture selftest: PASSED -- uploaded DXT1 sampled as opaque red."},
    {"multistage",
     "gpu multistage selftest: PASSED -- both texture stages use transformed coordinates and minification reaches "
     "the resident mip chain"},
    {"shadow", " control pixels stayed unchanged; a VS 1.1 caster shadowed the same pixels."},
    {"prompt glyphs", "prompt GPU selftest: PASS -- "},
    {"draw", "gpu draw selftest: PASSED -- a triangle was rasterised and read back"},
    {"lit/MVP draw",
     "gpu lit/mvp draw selftest: PASSED -- an MVP-transformed, lit triangle read back its material's emissive "
     "colour"},
};

// GoogleTest accepts only letters, digits and underscores in parameter names, so "mid-frame clear"
// becomes "mid_frame_clear". Two rows must not map to the same result. The cast is needed because
// isalnum is undefined for negative char values.
std::string row_test_name(const ::testing::TestParamInfo<Row>& row) {
  std::string name;
  for (const char* c = row.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Battery, GpuSelftestRow, ::testing::ValuesIn(kOffScreenRows), row_test_name);

}  // namespace
}  // namespace tarn::gpu::testing
