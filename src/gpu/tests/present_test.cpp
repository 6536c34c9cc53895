// The logical back buffer and its aspect-fitted composite, read back.
#include <cstring>

#include "gpu_test_support.hpp"

namespace tarn::gpu::testing {
namespace {

using Present = GpuTest;

// Writes 0xAARRGGBB pixels into a BGRA texture.
bool fill_texture(SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t height,
                  const std::vector<std::uint32_t>& pixels) {
  // Uploads through a transfer buffer sized at four bytes a pixel with no padding between rows.
  // The loop runs over pixels.size() while the buffer is sized from width and height, so pixels
  // must hold width times height entries, row by row from the top.
  SDL_GPUDevice* device = detail::device();
  SDL_GPUTransferBufferCreateInfo info{};
  info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
  info.size = width * height * 4;
  SDL_GPUTransferBuffer* transfer = SDL_CreateGPUTransferBuffer(device, &info);
  if (!transfer) return false;
  auto* mapped = static_cast<std::uint8_t*>(SDL_MapGPUTransferBuffer(device, transfer, false));
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    std::uint32_t p = pixels[i];
    // Shifting instead of copying the word fixes the byte order on any host. The value 0xFF302010
    // becomes 10 20 30 FF, which is blue, green, red, alpha as the texture stores them.
    const std::uint8_t bgra[4] = {std::uint8_t(p), std::uint8_t(p >> 8), std::uint8_t(p >> 16), std::uint8_t(p >> 24)};
    std::memcpy(mapped + 4 * i, bgra, 4);
  }
  SDL_UnmapGPUTransferBuffer(device, transfer);
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
  // The zeros after the buffer are the offset, the pixels per row and the rows per layer. SDL
  // takes zero for the last two as tightly packed, which matches how the loop wrote the pixels.
  SDL_GPUTextureTransferInfo from{transfer, 0, 0, 0};
  SDL_GPUTextureRegion to{};
  to.texture = texture;
  to.w = width;
  to.h = height;
  to.d = 1;
  SDL_UploadToGPUTexture(pass, &from, &to, false);
  SDL_EndGPUCopyPass(pass);
  bool ok = SDL_SubmitGPUCommandBuffer(cmd);
  // Releasing straight after the submit is allowed, because SDL keeps the buffer's memory until
  // the commands that use it have finished.
  SDL_ReleaseGPUTransferBuffer(device, transfer);
  return ok;
}

// One output pixel and the 0xAARRGGBB colour expected there.
struct Probe {
  std::uint32_t x, y, want;
};

// A scene whose corners are red, green, blue and white, composited into a
// 12 x 12 output.
TEST_F(Present, TheSceneLandsAspectFittedBetweenBlackBars) {
  // At 12x12 the 4x2 scene scales by 3 to 12x6, so its bars are rows 0 to 2 and 9 to 11. The probe
  // (10, 7) maps to scene column 10.5 / 3 = 3.5 and row (7.5 - 3) / 3 = 1.5, the centre of the
  // white corner texel. The colour probes sit on texel centres, so filtering between texels cannot
  // change them.
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::vector<std::uint32_t> scene;
    std::vector<Probe> probes;
  } cases[] = {
      {"a wide 4x2 scene",
       4,
       2,
       {kRed, kRed, kGreen, kGreen, kBlue, kBlue, kWhite, kWhite},
       {{6, 1, kBlack}, {6, 10, kBlack}, {1, 4, kRed}, {10, 4, kGreen}, {1, 7, kBlue}, {10, 7, kWhite}}},
      {"a tall 2x4 scene",
       2,
       4,
       {kRed, kGreen, kRed, kGreen, kBlue, kWhite, kBlue, kWhite},
       {{1, 6, kBlack}, {10, 6, kBlack}, {4, 1, kRed}, {7, 1, kGreen}, {4, 10, kBlue}, {7, 10, kWhite}}},
  };
  SDL_GPUDevice* device = detail::device();
  constexpr std::uint32_t kOut = 12;
  // One output serves both cases, so the second composite has to overwrite the first. After the
  // wide scene pixel (1, 6) is blue, and the tall scene needs it black.
  SDL_GPUTexture* output = detail::create_texture_2d(device, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM,
                                                     SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET,
                                                     kOut, kOut);
  ASSERT_NE(output, nullptr);
  for (const Case& c : cases) {
    // The targets must be sized before the scene is asked for, since gpu_present_scene hands back
    // the texture made here and its size.
    ASSERT_EQ(gpu_present_resize_targets(device, c.width, c.height, gpu_depth_format()), 1) << c.name;
    EXPECT_EQ(gpu_present_is_configured(), 1);
    std::uint32_t w = 0, h = 0;
    SDL_GPUTexture* scene = gpu_present_scene(device, &w, &h);
    ASSERT_TRUE(scene && w == c.width && h == c.height) << c.name;
    // The fill goes out in its own command buffer, submitted before the composite's, so the
    // composite samples the finished scene.
    ASSERT_TRUE(fill_texture(scene, w, h, c.scene)) << c.name;
    SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
    ASSERT_EQ(gpu_present_composite(cmd, output, kOut, kOut), 1) << c.name;
    ASSERT_TRUE(SDL_SubmitGPUCommandBuffer(cmd));
    Image image = read_texture(output, kOut, kOut);
    ASSERT_FALSE(image.bgra.empty());
    for (const Probe& p : c.probes) {
      EXPECT_EQ(hex(image.at(p.x, p.y)), hex(p.want)) << c.name << " at (" << p.x << "," << p.y << ")";
    }
  }
  SDL_ReleaseGPUTexture(device, output);
}

TEST_F(Present, TheBackBufferIsRemadeOnlyWhenItsSizeChanges) {
  SDL_GPUDevice* device = detail::device();
  // Capturing starts before the first resize, so the count of one below covers both 640x480 calls
  // and shows that the second made nothing new.
  tarn::testing::CaptureLog log;
  ASSERT_EQ(gpu_present_resize_targets(device, 640, 480, gpu_depth_format()), 1);
  SDL_GPUTexture* scene = gpu_present_scene(device, nullptr, nullptr);
  SDL_GPUTexture* depth = gpu_depth_target(640, 480);
  ASSERT_EQ(gpu_present_resize_targets(device, 640, 480, gpu_depth_format()), 1);
  EXPECT_EQ(gpu_present_scene(device, nullptr, nullptr), scene);
  EXPECT_EQ(gpu_depth_target(640, 480), depth) << "the pass's depth is the back buffer's";
  EXPECT_EQ(count(log, "gpu present: logical D3D backbuffer is 640x480; the window is a separate aspect-fitted "
                       "output."),
            1);

  // The refused call leaves the 640x480 back buffer in place, and the composite refusal further
  // down still reports that size.
  EXPECT_EQ(gpu_present_resize_targets(nullptr, 640, 480, gpu_depth_format()), 0);
  EXPECT_EQ(count(log, "gpu present: refusing to resize without a GPU device."), 1);
  // A real command buffer is passed so that the null output is what causes the refusal. Nothing
  // was recorded for submission, so it is cancelled.
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  EXPECT_EQ(gpu_present_composite(cmd, nullptr, 12, 12), 0);
  EXPECT_EQ(count(log, "gpu present: refusing to composite logical 640x480 into output 12x12"), 1);
  SDL_CancelGPUCommandBuffer(cmd);

  // After shutdown the query functions still answer, with 0 and a null scene.
  gpu_present_shutdown(device);
  EXPECT_EQ(gpu_present_is_configured(), 0);
  EXPECT_EQ(gpu_present_scene(device, nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace tarn::gpu::testing
