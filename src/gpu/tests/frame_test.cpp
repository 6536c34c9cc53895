// The frame sequence on lavapipe without a window: off-screen and headless
// frames, their clears and viewports, the frame limit and the fence ring.
#include <cstdlib>

#include "gpu_test_support.hpp"
#include "ziz_testing/child.hpp"

namespace tarn::gpu::testing {
namespace {

using Frames = GpuTest;
// The expected log texts below spell this size out: 64 * 64 * 4 is the 16384 bytes the readback
// asks for, and the viewport message names a 64x64 target at (64,0). Changing the value means
// changing those texts too.
constexpr std::uint32_t kSize = 64;

// Every pixel of the image, or the first one that is not `want`.
::testing::AssertionResult all_pixels(const Image& image, std::uint32_t want) {
  // A failed read_headless() empties the bytes but keeps width and height, so without this check
  // the loops would index an empty buffer.
  if (image.bgra.empty()) return ::testing::AssertionFailure() << "nothing was read back";
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (image.at(x, y) != want) {
        return ::testing::AssertionFailure() << "(" << x << "," << y << ") is " << hex(image.at(x, y)) << ", not "
                                             << hex(want);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Sizes the buffer from the current headless target at four bytes a pixel, so 800x600 needs
// 1920000 bytes. A refused read comes back as an image with no bytes, which all_pixels() turns
// into a failure.
Image read_headless() {
  Image image{gpu_headless_width(), gpu_headless_height(), {}};
  image.bgra.resize(std::size_t{image.width} * image.height * 4);
  std::uint32_t w = 0, h = 0;
  if (!gpu_device_headless_read(image.bgra.data(), static_cast<std::uint32_t>(image.bgra.size()), &w, &h)) {
    image.bgra.clear();
  }
  return image;
}

// The counter runs on across frames, so a test takes its value before and after and compares the
// difference.
std::uint64_t late_clears() { return detail::frame_counters().late_clears; }

// Each case only records its frame. The read that follows has to submit it, which is why no frame
// may be in progress afterwards. The last column is how many clears arrived after gpu_pass_begin()
// had opened the pass.
TEST_F(Frames, OffscreenFramesReadBackTheirClears) {
  struct Case {
    const char* name;
    void (*frame)();
    std::uint32_t want;
    std::uint64_t late;
  } cases[] = {
      {"a clear and nothing else", [] { gpu_offscreen_begin(kSize, kSize, 1, 0, 0, 1); }, kRed, 0},
      {"neither clear nor draw",
       [] {
         // The first frame asks for red and the second for no clear at all. Black is expected, so
         // neither the red clear nor the earlier contents may carry over into the second frame.
         gpu_offscreen_begin(kSize, kSize, 1, 0, 0, 1);
         gpu_offscreen_next_no_clear();
       },
       kBlack, 0},
      {"a colour clear once the pass is open",
       [] {
         // The frame starts with a blue clear, and the green one comes when the pass is already
         // open. It must still cover the whole target and count as one late clear.
         gpu_offscreen_begin(kSize, kSize, 0, 0, 1, 1);
         gpu_pass_begin();
         gpu_frame_clear(GPU_CLEAR_COLOR, 0, 1, 0, 1, 1, 0);
       },
       kGreen, 1},
      {"a depth-only clear once the pass is open",
       [] {
         // The colour arguments say red, but only the depth flag is set, so the blue from the
         // start of the frame must survive. The clear still counts as late.
         gpu_offscreen_begin(kSize, kSize, 0, 0, 1, 1);
         gpu_pass_begin();
         gpu_frame_clear(GPU_CLEAR_DEPTH, 1, 0, 0, 1, 0.5f, 0);
       },
       kBlue, 1},
  };
  for (const Case& c : cases) {
    std::uint64_t before = late_clears();
    c.frame();
    EXPECT_TRUE(all_pixels(read_offscreen(kSize, kSize), c.want)) << c.name;
    EXPECT_EQ(late_clears() - before, c.late) << c.name;
    EXPECT_FALSE(gpu_frame_in_progress()) << c.name;
  }
  gpu_offscreen_end();
}

// The first two calls must run before gpu_offscreen_begin(), because they check the refusals given
// when there is no target. The third has a target but offers 4 bytes for a 64x64 image.
TEST_F(Frames, OffscreenRefusals) {
  tarn::testing::CaptureLog log;
  std::uint8_t pixel[4];
  EXPECT_EQ(gpu_offscreen_read(pixel, sizeof pixel), 0);
  EXPECT_EQ(gpu_offscreen_next_no_clear(), 0);
  ASSERT_TRUE(gpu_offscreen_begin(kSize, kSize, 0, 0, 0, 1));
  EXPECT_EQ(gpu_offscreen_read(pixel, sizeof pixel), 0);
  EXPECT_EQ(count(log, "gpu: no off-screen target."), 1);
  EXPECT_EQ(count(log, "gpu: no off-screen target to continue."), 1);
  EXPECT_EQ(count(log, "gpu: the readback needs 16384 bytes, was given 4."), 1);
  gpu_offscreen_end();

  // A real texture is used here so that the next two calls can be refused only for their zero
  // height or width, not for a missing texture.
  SDL_GPUTexture* texture = gpu_headless_target();
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(gpu_readback_texture_rgba(detail::device(), texture, 16, 0, pixel, sizeof pixel), 0)
      << "a zero height is refused like a zero width";
  EXPECT_EQ(gpu_readback_texture_rgba(detail::device(), texture, 0, 16, pixel, sizeof pixel), 0);
  EXPECT_EQ(gpu_readback_texture_rgba(nullptr, texture, 1, 1, pixel, sizeof pixel), 0);
  // Three calls were refused, but only the one with the null device may log this line.
  EXPECT_EQ(count(log, "gpu readback: called without a device, texture, or destination."), 1);
}

// Runs in a child process and returns a different exit code at each step, so the code the parent
// prints tells which check failed.
TEST_F(Frames, HeadlessFramesStartBlackAndFollowTheBackBuffer) {
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    // Zero width and height leave the size to the back buffer: 800x600 at first, then 640x480 once
    // that is set.
    gpu_device_headless(1, 0, 0);
    std::uint32_t w = 0, h = 0;
    if (!gpu_frame_begin()) return 10;
    gpu_device_presentation_size(&w, &h);
    if (w != 800 || h != 600) return 11;
    gpu_frame_end();
    // This frame was ended without any clear, so black is what an untouched headless frame has to
    // show.
    if (!all_pixels(read_headless(), kBlack)) return 12;
    if (!gpu_device_set_backbuffer_size(640, 480) || !gpu_frame_begin()) return 13;
    gpu_device_presentation_size(&w, &h);
    if (w != 640 || h != 480) return 14;
    gpu_frame_clear(GPU_CLEAR_COLOR, 0, 1, 0, 1, 1, 0);
    gpu_frame_end();
    if (!all_pixels(read_headless(), kGreen)) return 15;
    // An explicit headless size takes precedence: after 320x200 is given, the 1024x768 back buffer
    // must not change what the next frame presents.
    gpu_device_headless(1, 320, 200);
    gpu_device_set_backbuffer_size(1024, 768);
    if (!gpu_frame_begin()) return 16;
    gpu_device_presentation_size(&w, &h);
    return w == 320 && h == 200 ? 0 : 17;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Walks through two refusals with different messages: first no target exists at all, then a target
// exists but nothing has been rendered into it. The child process guarantees that no earlier test
// has made a target or a frame.
TEST_F(Frames, AHeadlessReadBeforeAnyFrameSaysSo) {
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    gpu_device_headless(1, 0, 0);
    char error[256] = "";
    // Both start at 1 so that the check below can see that a refused size query sets them to zero.
    std::uint32_t w = 1, h = 1;
    std::uint8_t pixel[4];
    if (gpu_device_headless_size(&w, &h, error, sizeof error) || w || h) return 10;
    if (std::string(error).find("this run is not headless") == std::string::npos) return 11;
    if (gpu_device_headless_read(pixel, sizeof pixel, nullptr, nullptr)) return 12;
    // Asking for the target creates it at 800x600 without rendering a frame, which moves the run
    // from the first refusal to the second.
    gpu_headless_target();
    if (gpu_device_headless_size(&w, &h, error, sizeof error)) return 13;
    if (std::string(error).find("the 800x600 headless target exists but NO frame") == std::string::npos) return 14;
    // Here a successful read is the failure, so it gives 15 and a refused one gives 0.
    return gpu_device_headless_read(pixel, sizeof pixel, nullptr, nullptr) ? 15 : 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("gpu: this run is not headless (or no frame has been rendered), so there is no target to "
                       "read."),
            std::string::npos);
  EXPECT_NE(r.err.find("gpu: the headless target exists but NO frame has been rendered into it"), std::string::npos);
}

TEST_F(Frames, AViewportOutsideTheTargetIsReportedOnceAndLeftAlone) {
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    gpu_offscreen_begin(kSize, kSize, 0, 0, 1, 1);
    // The viewport starts at x = 64, one past the last column of a 64 pixel wide target, so it
    // covers no pixel. It is set before the pass opens, and the clear then has to cope with it a
    // second time.
    gpu_frame_viewport(kSize, 0, 10, 10, 0, 1);
    gpu_pass_begin();
    gpu_frame_clear(GPU_CLEAR_COLOR, 1, 0, 0, 1, 1, 0);  // reopens the pass under the same viewport
    gpu_frame_viewport(0, 0, 10, 10, 0, 1);
    // Across, -5 to 5 still overlaps the target, but y = 65 lies below its last row, so this one
    // misses as well. It has other numbers than the first and comes after a valid viewport, yet
    // must not be logged again.
    gpu_frame_viewport(-5, kSize + 1, 10, 10, 0, 1);
    return all_pixels(read_offscreen(kSize, kSize), kRed) ? 0 : 1;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string line =
      "gpu: the requested viewport 10x10 at (64,0) does not intersect the 64x64 target; leaving the previous one.";
  std::size_t first = r.err.find(line);
  EXPECT_NE(first, std::string::npos) << r.err;
  // Searches for the short phrase and not the whole line, so that a second report with other
  // coordinates would be found too.
  EXPECT_EQ(r.err.find("does not intersect", first + line.size()), std::string::npos) << "logged once per run";
}

// Under validation: a frame begun again before it was ended is ended (and
// presented) first, so no command buffer stays open, and the frame the
// guest does end is the last one shown.
TEST_F(Frames, AFrameBegunAgainIsEndedFirstAndLeavesNoCommandBufferOpen) {
  ziz::testing::ChildResult r = ziz::testing::run_child(
      [] {
        gpu_device_headless(1, kSize, kSize);
        long open = open_command_buffers();
        std::uint64_t presented = gpu_frames_presented();
        // Neither turn ends its frame. The second begin has to end the first red frame, and the
        // begin after the loop ends the second, so with the explicit end three frames are
        // presented.
        for (float red : {1.0f, 0.5f}) {
          if (!gpu_frame_begin()) return 10;
          gpu_frame_clear(GPU_CLEAR_COLOR, red, 0, 0, 1, 1, 0);
        }
        if (!gpu_frame_begin()) return 11;
        gpu_frame_clear(GPU_CLEAR_COLOR, 0, 1, 0, 1, 1, 0);
        gpu_frame_end();
        if (gpu_frames_presented() != presented + 3) return 12;
        if (open_command_buffers() != open) return 14;
        if (!all_pixels(read_headless(), kGreen)) return 15;
        return 0;
      },
      {"TARN_GPU_DEBUG=1"});
  EXPECT_TRUE(passed_under_validation(r));
}

// Each value gets its own child process, which runs 20 frames, four past the limit of 16. The
// limited cases give 16 in hexadecimal and in decimal; the others must leave the run unlimited,
// and of those only the word that is not a number is reported.
TEST_F(Frames, TheFrameLimitStopsTheRunAfterExactlyThatManyFrames) {
  struct Case {
    const char* value;
    bool limited;
    const char* says;
  } cases[] = {
      {"0x10", true, "gpu: TARN_MAX_FRAMES=16 -- the run will stop cleanly after that many presented frames."},
      {"16", true, "gpu: TARN_MAX_FRAMES=16 -- the run will stop cleanly after that many presented frames."},
      {"0", false, nullptr},
      {"-3", false, nullptr},
      {"banana", false, "gpu: TARN_MAX_FRAMES=banana is not a number, so the run has no frame limit."},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    ziz::testing::ChildResult r = ziz::testing::run_child(
        [] {
          gpu_device_headless(1, 16, 16);
          for (int frame = 1; frame <= 20; ++frame) {
            if (!gpu_frame_begin()) return 10;
            gpu_frame_end();
            // The flag must turn on with frame 16 and stay on, and only when LIMITED is present in
            // the environment. A mismatch returns the frame number, which the parent prints as the
            // exit code. Unlimited cases pass the bare name LIMITED, which has to leave the
            // variable unset, since only its presence is tested.
            if (gpu_frame_limit_reached() != (frame >= 16 && std::getenv("LIMITED"))) return frame;
          }
          return 0;
        },
        {std::string("TARN_MAX_FRAMES=") + c.value, c.limited ? "LIMITED=1" : "LIMITED"});
    EXPECT_EQ(r.exit_code, 0) << c.value << ": the flag was wrong after that frame\n" << r.err;
    if (c.says) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << c.value << "\n" << r.err;
    }
    const std::string line = "gpu: TARN_MAX_FRAMES reached (16 presented). Stopping; the reports follow.";
    std::size_t reached = r.err.find(line);
    EXPECT_EQ(reached != std::string::npos, c.limited) << c.value << "\n" << r.err;
    // Frames 17 to 20 are presented with the limit already reached, and none of them may repeat
    // the line.
    if (c.limited) {
      EXPECT_EQ(r.err.find("TARN_MAX_FRAMES reached", reached + line.size()), std::string::npos) << "once";
    }
  }
}

TEST_F(Frames, WindowlessFramesKeepThreeInFlight) {
  gpu_device_headless(1, 16, 16);
  // Waits are counted from here because earlier tests in this process may have added some.
  std::uint64_t waits = detail::frame_submit_waits();
  for (int frame = 1; frame <= 3; ++frame) {
    ASSERT_TRUE(gpu_frame_begin());
    gpu_frame_end();
  }
  EXPECT_EQ(detail::frame_submit_in_flight(), 3u);
  EXPECT_EQ(detail::frame_submit_waits(), waits) << "three frames do not wait";
  ASSERT_TRUE(gpu_frame_begin());
  gpu_frame_end();
  EXPECT_EQ(detail::frame_submit_waits(), waits + 1) << "the fourth waits for the first";
  EXPECT_EQ(detail::frame_submit_in_flight(), 3u);
  // This frame is left open on purpose, so that the read has to submit it itself. Waiting for that
  // submission also retires the earlier ones, which takes the count from three to zero.
  ASSERT_TRUE(gpu_frame_begin());
  EXPECT_FALSE(read_headless().bgra.empty());
  EXPECT_FALSE(gpu_frame_in_progress()) << "the read submits the open frame and waits for it";
  EXPECT_EQ(detail::frame_submit_in_flight(), 0u) << "a waited submission drains the ring";
  // This test changes the headless setting in the test process itself and not in a child, so it
  // must undo it for the tests that follow.
  gpu_device_headless(0, 0, 0);
}

TEST_F(Frames, ResizingTheBackBufferEndsTheOpenFrameFirst) {
  gpu_device_headless(1, 0, 0);
  // Sets a known size first, so that repeating 320x240 below is certain to be no change and
  // 160x120 certain to be one.
  ASSERT_EQ(gpu_device_set_backbuffer_size(320, 240), 1);
  std::uint64_t presented = gpu_frames_presented();
  ASSERT_TRUE(gpu_frame_begin());
  EXPECT_EQ(gpu_device_set_backbuffer_size(320, 240), 1);
  EXPECT_TRUE(gpu_frame_in_progress()) << "the same size changes nothing";
  EXPECT_EQ(gpu_device_set_backbuffer_size(160, 120), 1);
  EXPECT_FALSE(gpu_frame_in_progress());
  EXPECT_EQ(gpu_frames_presented(), presented + 1) << "presented and counted";
  std::uint32_t w = 0, h = 0;
  ASSERT_NE(gpu_present_scene(detail::device(), &w, &h), nullptr);
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);

  // Capturing starts only now, after the accepted resizes, so the count of zero for the size
  // message below speaks only for the refused one.
  tarn::testing::CaptureLog log;
  ASSERT_TRUE(gpu_frame_begin());
  EXPECT_EQ(gpu_device_set_backbuffer_size(0, 480), 0);
  EXPECT_TRUE(gpu_frame_in_progress()) << "a refused size ends nothing";
  EXPECT_EQ(count(log, "gpu present: refusing a zero-sized logical D3D backbuffer (0x480)."), 1);
  gpu_present_scene(detail::device(), &w, &h);
  EXPECT_EQ(w, 160u) << "the old size stays";
  EXPECT_EQ(count(log, "gpu present: logical D3D backbuffer is"), 0);
  gpu_frame_end();
  gpu_device_headless(0, 0, 0);
}

TEST_F(Frames, WithoutAnOpenFrameClearsAndEndsDoNothing) {
  std::uint64_t presented = gpu_frames_presented();
  gpu_frame_clear(GPU_CLEAR_COLOR, 1, 0, 0, 1, 1, 0);
  gpu_frame_end();
  EXPECT_EQ(gpu_frames_presented(), presented);
  EXPECT_FALSE(gpu_frame_in_progress());
  // With no frame open the current epoch and the last closed one are equal. Beginning a frame
  // moves the first ahead by one, and the second catches up only when the frame ends: epoch + 1
  // against epoch, then both epoch + 1.
  std::uint64_t epoch = gpu_frame_epoch();
  EXPECT_EQ(gpu_frame_epoch_closed(), epoch);
  ASSERT_TRUE(gpu_offscreen_begin(kSize, kSize, 0, 0, 0, 1));
  EXPECT_EQ(gpu_frame_epoch(), epoch + 1);
  EXPECT_EQ(gpu_frame_epoch_closed(), epoch);
  gpu_offscreen_end();
  EXPECT_EQ(gpu_frame_epoch_closed(), epoch + 1);
}

TEST_F(Frames, ABoundRenderDestinationIsReportedWhenItChanges) {
  tarn::testing::CaptureLog log;
  // Destination 1 is bound three times, twice in a row and once more after a return to 0, but is
  // expected in the log once. Going back to a destination already reported stays silent.
  for (std::uint32_t index : {0u, 1u, 1u, 0u, 1u, 2u}) gpu_frame_bind_target(index);
  EXPECT_EQ(count(log, "gpu: the engine bound render destination 1, which is an OFF-SCREEN target"), 1);
  EXPECT_EQ(count(log, "gpu: the engine bound render destination 2, which is an OFF-SCREEN target"), 1);
}

// A plain TEST, so the GpuTest fixture does not run. These expectations hold only while the
// process has no device, and they require that beginning a frame does not create one.
TEST(FramesWithoutDevice, DoNotOpen) {
  EXPECT_EQ(gpu_frame_begin(), 0);
  EXPECT_EQ(gpu_device_ready(), 0);
  EXPECT_STREQ(gpu_device_backend(), "unavailable");
  EXPECT_EQ(gpu_offscreen_begin(4, 4, 0, 0, 0, 1), 0);
}

TEST_F(Frames, TheDeviceAnswersWhoItIs) {
  EXPECT_EQ(gpu_device_ready(), 1);
  EXPECT_STREQ(gpu_device_backend(), "vulkan");
  EXPECT_NE(gpu_depth_format(), SDL_GPU_TEXTUREFORMAT_INVALID);
  GpuDepthBinding neutral = gpu_depth_binding_get();
  EXPECT_NE(neutral.texture, nullptr);
  EXPECT_NE(neutral.sampler, nullptr);
  EXPECT_EQ(gpu_device_create(), 1) << "a second creation keeps the device";
}

TEST(ShadowConfiguration, KeepsOnlyTheFourResolutions) {
  struct Case {
    int enabled;
    // 3000 becomes 2048 and is not rounded to the nearer 4096, and 0 becomes 2048 too: a
    // resolution outside the four falls back to that one. Any nonzero enabled value, such as 7,
    // reads back as 1.
    unsigned resolution, want;
  } cases[] = {{1, 512, 512}, {0, 1024, 1024}, {1, 4096, 4096}, {1, 3000, 2048}, {7, 0, 2048}};
  for (const Case& c : cases) {
    gpu_shadow_configure(c.enabled, c.resolution);
    // The starting values match no expected result, so an output that is not written fails the
    // test.
    int enabled = -1;
    unsigned resolution = 0;
    detail::shadow_config(&enabled, &resolution);
    EXPECT_EQ(enabled, c.enabled != 0) << c.resolution;
    EXPECT_EQ(resolution, c.want) << c.resolution;
  }
}

}  // namespace
}  // namespace tarn::gpu::testing
