// Texture formats: names, stored formats and level sizes. No GPU involved.
#include <gtest/gtest.h>

#include <cstring>

#include "tarn/gpu/gpu.h"

namespace {

TEST(TextureFormat, EachFormatHasItsNameStoredFormatAndLevelSize) {
  struct Case {
    // A plain int, so that the table can hold 0 and 7, the values on either side of the real
    // formats.
    int format;
    const char* name;
    SDL_GPUTextureFormat sdl;
    // Plain formats take 4 bytes a pixel, 7 x 5 x 4 = 140. Block formats round each side up to
    // whole 4 x 4 blocks, so 7 x 5 is 2 x 2 blocks and 1 x 1 still takes a full one.
    std::uint32_t width, height, bytes;
  } cases[] = {
      {1, "BGRA8", SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, 7, 5, 140},
      {2, "RGBA8", SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, 7, 5, 140},
      {3, "BGR8", SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, 7, 5, 140},  // the stored size
      {4, "BC1/DXT1", SDL_GPU_TEXTUREFORMAT_BC1_RGBA_UNORM, 7, 5, 2 * 2 * 8},
      {5, "BC2/DXT3", SDL_GPU_TEXTUREFORMAT_BC2_RGBA_UNORM, 7, 5, 2 * 2 * 16},
      {6, "BC3/DXT5", SDL_GPU_TEXTUREFORMAT_BC3_RGBA_UNORM, 1, 1, 16},
      {0, "unknown", SDL_GPU_TEXTUREFORMAT_INVALID, 7, 5, 0},
      {7, "unknown", SDL_GPU_TEXTUREFORMAT_INVALID, 7, 5, 0},
  };
  for (const Case& c : cases) {
    auto f = static_cast<GpuFormat>(c.format);
    EXPECT_STREQ(gpu_texture_format_name(f), c.name) << c.format;
    EXPECT_EQ(gpu_texture_sdl_format(f), c.sdl) << c.format;
    EXPECT_EQ(gpu_texture_level_bytes(f, c.width, c.height), c.bytes) << c.format;
  }
  // The true size is 2^34 bytes, too large for 32 bits; a wrapped result would be 0 and look like
  // an empty level.
  EXPECT_EQ(gpu_texture_level_bytes(GPU_FORMAT_RGBA8, 0x10000, 0x10000), UINT32_MAX) << "saturates";
}

TEST(TextureFormat, BgrPixelsGainAnOpaqueAlpha) {
  const std::uint8_t bgr[] = {1, 2, 3, 4, 5, 6};
  std::uint8_t bgra[8];
  std::memset(bgra, 0, sizeof bgra);
  // The last argument counts pixels, not bytes: 6 bytes are read and 8 written.
  gpu_bgr8_to_bgra8(bgr, bgra, 2);
  const std::uint8_t want[] = {1, 2, 3, 255, 4, 5, 6, 255};
  EXPECT_EQ(std::memcmp(bgra, want, sizeof want), 0);
}

TEST(BlendCodes, OnlyTheTenFactorsAreSupported) {
  // The loop runs one past each end, so 0 and 11 must be refused.
  for (std::uint32_t b = 0; b < 12; ++b) EXPECT_EQ(gpu_blend_supported(b), b >= 1 && b <= 10) << b;
}

}  // namespace
