// The resource table on lavapipe: handles, refusals and what uploads leave
// in buffers and textures.
#include <cstring>
#include <numeric>

#include "gpu_test_support.hpp"

namespace tarn::gpu::testing {
namespace {

using Resources = GpuTest;

// Builds a rising pattern that wraps after 255. With n = 300 and first = 7, index 248 holds 255
// and index 249 holds 0. Bytes that end up shifted in a buffer would therefore not match.
std::vector<std::uint8_t> bytes_of(std::uint32_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Uses plain TEST and not the GpuTest fixture, so no device is opened for it. Creation must then
// return handle 0 and log a line for each kind.
TEST(ResourcesWithoutDevice, AreRefused) {
  tarn::testing::CaptureLog log;
  EXPECT_EQ(gpu_buffer_create(GPU_BUFFER_VERTEX, 16), 0u);
  EXPECT_EQ(gpu_texture_create(4, 4, GPU_FORMAT_RGBA8, 1), 0u);
  EXPECT_EQ(count(log, "gpu: no device; no buffer."), 1);
  EXPECT_EQ(count(log, "gpu: no device; no texture."), 1);
}

// Buffers and textures share one table with handles counting up from 1, and 0 stands for failure.
// A handle carries no generation, so a stale one reaches whatever now holds its place, and the
// kind check catches it only when the kinds differ.
TEST_F(Resources, HandlesAreReusedAndCheckedAtEveryUse) {
  tarn::testing::CaptureLog log;
  std::uint32_t a = gpu_buffer_create(GPU_BUFFER_VERTEX, 16);
  std::uint32_t b = gpu_texture_create(4, 4, GPU_FORMAT_RGBA8, 1);
  std::uint32_t c = gpu_buffer_create(GPU_BUFFER_INDEX, 16);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  gpu_texture_destroy(b);
  std::uint8_t data[16] = {};
  // 64 bytes is the right size for 4x4 RGBA8, so the handle is the one thing wrong with this
  // upload.
  EXPECT_EQ(gpu_texture_upload(b, 0, data, 64), 0);
  EXPECT_EQ(count(log, "gpu: texture upload given handle 2, which has been destroyed."), 1);
  EXPECT_EQ(gpu_buffer_create(GPU_BUFFER_VERTEX, 16), 2u) << "the dead entry is reused";
  EXPECT_EQ(gpu_texture_upload(b, 0, data, 64), 0);
  EXPECT_EQ(count(log, "gpu: texture upload given handle 2, which is a buffer."), 1);
  EXPECT_EQ(gpu_buffer_upload(b, 0, data, 16), 1) << "the old handle reaches the new buffer";

  // A bad destroy is logged and otherwise ignored. Handle 0 is treated as never created, not as a
  // silent no-op.
  gpu_buffer_destroy(0);
  gpu_buffer_destroy(99);
  EXPECT_EQ(count(log, "gpu: buffer destroy given handle 0, which was never created."), 1);
  EXPECT_EQ(count(log, "gpu: buffer destroy given handle 99, which was never created."), 1);
  // Places 1 to 3 are taken, the second by the reused entry, so the new texture gets handle 4.
  std::uint32_t t = gpu_texture_create(4, 4, GPU_FORMAT_RGBA8, 1);
  gpu_buffer_destroy(t);
  EXPECT_EQ(count(log, "gpu: buffer destroy given handle 4, which is a texture."), 1);
}

TEST_F(Resources, TheTableHoldsFourThousandNinetySixLiveResources) {
  // Filling an empty table gives rising handles with no holes, which is why each one can be
  // compared with the loop counter.
  for (std::uint32_t i = 1; i <= kGpuMaxResources; ++i) ASSERT_EQ(gpu_buffer_create(GPU_BUFFER_VERTEX, 4), i);
  tarn::testing::CaptureLog log;
  EXPECT_EQ(gpu_buffer_create(GPU_BUFFER_VERTEX, 4), 0u);
  EXPECT_EQ(gpu_texture_create(1, 1, GPU_FORMAT_BGRA8, 1), 0u);
  // The limit covers both kinds together, so the refused buffer and the refused texture each log
  // the line.
  EXPECT_EQ(count(log, "gpu: more than 4096 live resources."), 2);
  // Opening a single hole makes the next handle predictable. It must be 1234 again.
  gpu_buffer_destroy(1234);
  EXPECT_EQ(gpu_buffer_create(GPU_BUFFER_VERTEX, 4), 1234u);
}

TEST_F(Resources, BufferUploadsStayInsideTheBufferAndRenewItsSerial) {
  tarn::testing::CaptureLog log;
  EXPECT_EQ(gpu_buffer_create(GPU_BUFFER_VERTEX, 0), 0u);
  EXPECT_EQ(count(log, "gpu: a zero-byte buffer was asked for."), 1);

  std::uint32_t h = gpu_buffer_create(GPU_BUFFER_VERTEX, 512);
  // The serial tells whether a buffer's contents have changed. It is nonzero while the buffer
  // lives, and 0 for handle 0 or a destroyed buffer.
  std::uint64_t s0 = gpu_buffer_serial(h);
  EXPECT_NE(s0, 0u);
  // One byte longer than the buffer, so the case that asks for 513 bytes still has a source that
  // long.
  std::vector<std::uint8_t> data = bytes_of(513, 0);
  // A refused upload and an empty one both leave the serial alone, though the empty one succeeds
  // even at the very end of the buffer. In the wrapping case 0xFFFFFF00 + 512 gives 256 in 32
  // bits, which would look as if it fitted in 512 bytes.
  struct Case {
    const char* name;
    std::uint32_t offset, bytes;
    int result;
    bool renews;
  } cases[] = {
      {"the whole buffer", 0, 512, 1, true},
      {"one byte too many", 0, 513, 0, false},
      {"the last byte", 511, 1, 1, true},
      {"nothing", 512, 0, 1, false},
      {"an end that would wrap", 0xFFFFFF00u, 512, 0, false},
  };
  for (const Case& c : cases) {
    std::uint64_t before = gpu_buffer_serial(h);
    EXPECT_EQ(gpu_buffer_upload(h, c.offset, data.data(), c.bytes), c.result) << c.name;
    EXPECT_EQ(gpu_buffer_serial(h) != before, c.renews) << c.name;
  }
  EXPECT_EQ(count(log, "gpu: upload of 513 bytes at 0 is outside a 512 byte buffer. Refusing."), 1);
  EXPECT_EQ(count(log, "gpu: upload of 512 bytes at 4294967040 is outside a 512 byte buffer. Refusing."), 1);
  gpu_buffer_destroy(h);
  EXPECT_EQ(gpu_buffer_serial(h), 0u);
  EXPECT_EQ(gpu_buffer_serial(0), 0u);
}

// Reads the data back for both buffer kinds. 300 bytes exceed one run of the pattern, and the
// first byte is 7, so a buffer left at zero cannot pass.
TEST_F(Resources, UploadedBytesReachBothKindsOfBuffer) {
  std::vector<std::uint8_t> data = bytes_of(300, 7);
  std::uint32_t vertices = gpu_buffer_create(GPU_BUFFER_VERTEX, 300);
  std::uint32_t indices = gpu_buffer_create(GPU_BUFFER_INDEX, 300);
  ASSERT_EQ(gpu_buffer_upload(vertices, 0, data.data(), 300), 1);
  ASSERT_EQ(gpu_buffer_upload(indices, 0, data.data(), 300), 1);
  EXPECT_EQ(download_handle(vertices), data);
  EXPECT_EQ(download_handle(indices), data);
}

// The byte count must match the level exactly, neither short nor long. BGR8 at 7x5 takes 7 * 5 * 3
// = 105 bytes, and level 1 halves to 3x2 and takes 18. BC1 stores 4x4 blocks of 8 bytes, so 8x8
// takes 4 * 8 = 32.
TEST_F(Resources, TextureUploadsMustCoverTheWholeLevel) {
  tarn::testing::CaptureLog log;
  std::uint32_t bgr = gpu_texture_create(7, 5, GPU_FORMAT_BGR8, 3);
  std::uint32_t rgba = gpu_texture_create(4, 4, GPU_FORMAT_RGBA8, 1);
  std::uint32_t bc1 = gpu_texture_create(8, 8, GPU_FORMAT_BC1, 1);
  // Longer than any size in the table, so even the uploads that are too long have valid bytes
  // behind them.
  std::vector<std::uint8_t> data(256, 0x40);
  struct Case {
    const char* name;
    std::uint32_t handle, level, bytes;
    int result;
  } cases[] = {
      {"BGR8 level 0, 7x5", bgr, 0, 105, 1},   {"BGR8 level 1, 3x2", bgr, 1, 18, 1},
      {"BGR8 level 2, 1x1", bgr, 2, 3, 1},     {"BGR8 level 0 short", bgr, 0, 104, 0},
      {"BGR8 level 1 as BGRA", bgr, 1, 24, 0}, {"RGBA8 whole", rgba, 0, 64, 1},
      {"RGBA8 short", rgba, 0, 63, 0},         {"RGBA8 long", rgba, 0, 65, 0},
      {"BC1 8x8", bc1, 0, 32, 1},              {"BC1 short", bc1, 0, 31, 0},
      {"a level that is not there", bgr, 3, 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gpu_texture_upload(c.handle, c.level, data.data(), c.bytes), c.result) << c.name;
  }
  EXPECT_EQ(count(log, "gpu: BGR8 upload is 104 byte(s), expected 105 for 7x5."), 1);
  EXPECT_EQ(count(log, "gpu: RGBA8 upload is 63 byte(s), expected 64 for 4x4."), 1);
  EXPECT_EQ(count(log, "gpu: BC1/DXT1 upload is 31 byte(s), expected 32 for 8x8."), 1);
  EXPECT_EQ(count(log, "gpu: upload to level 3 of a 3-level texture."), 1);
}

// Three-byte texels are widened to four on the way to the GPU, with alpha set to 255. The bytes 10
// 20 30 are blue, green and red, and read back as 0xFF302010.
TEST_F(Resources, BgrTexelsArriveWithOpaqueAlpha) {
  std::uint32_t h = gpu_texture_create(2, 1, GPU_FORMAT_BGR8, 1);
  const std::uint8_t bgr[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  ASSERT_EQ(gpu_texture_upload(h, 0, bgr, sizeof bgr), 1);
  // Uploads are gathered into a batch, which has to be flushed before the texture is read back.
  gpu_upload_batch_flush(detail::device());
  // The table entry gives the SDL texture behind the handle, which read_texture needs. The lookup
  // also checks that the handle belongs to a texture.
  GpuResource* e = detail::resource_lookup(h, "test", detail::ResourceKind::texture);
  ASSERT_NE(e, nullptr);
  Image image = read_texture(e->texture, 2, 1);
  ASSERT_FALSE(image.bgra.empty());
  EXPECT_EQ(hex(image.at(0, 0)), hex(0xFF302010));
  EXPECT_EQ(hex(image.at(1, 0)), hex(0xFF605040));
}

TEST_F(Resources, CubesAndTheirRefusals) {
  tarn::testing::CaptureLog log;
  // Asking for 0 levels makes one level. The upload to level 1 below is refused for that reason.
  std::uint32_t cube = gpu_texture_create_cube(4, GPU_FORMAT_BGRA8, 0);
  std::uint32_t flat = gpu_texture_create(4, 4, GPU_FORMAT_BGRA8, 0);
  ASSERT_NE(cube, 0u);
  EXPECT_EQ(gpu_texture_is_cube(cube), 1);
  EXPECT_EQ(gpu_texture_is_cube(flat), 0);
  EXPECT_EQ(gpu_texture_is_cube(0), 0);
  std::vector<std::uint8_t> face(64, 0x80);
  // Faces are numbered 0 to 5, and a 4x4 BGRA face takes 64 bytes. Face 6 is the first one out of
  // range.
  EXPECT_EQ(gpu_texture_upload_face(cube, 5, 0, face.data(), 64), 1);
  EXPECT_EQ(gpu_texture_upload_face(cube, 6, 0, face.data(), 64), 0);
  EXPECT_EQ(gpu_texture_upload_face(cube, 0, 1, face.data(), 16), 0) << "0 levels means 1";
  EXPECT_EQ(count(log, "gpu: upload to face 6 of a texture with 6 face(s)."), 1);
  EXPECT_EQ(count(log, "gpu: upload to level 1 of a 1-level texture."), 1);

  // The cast passes a value outside the known formats, which must be refused before any texture is
  // made. A zero width is refused in the same way.
  EXPECT_EQ(gpu_texture_create(4, 4, static_cast<GpuFormat>(9), 1), 0u);
  EXPECT_EQ(gpu_texture_create(0, 4, GPU_FORMAT_BGRA8, 1), 0u);
  EXPECT_EQ(count(log, "gpu: texture format 9 is not one this backend has."), 1);
  EXPECT_EQ(count(log, "gpu: a 0x4 texture was asked for."), 1);
}

}  // namespace
}  // namespace tarn::gpu::testing
