// The one device of a process on a GPU device on lavapipe: scenes, clears
// and presents counted, live resolution refused inside a frame and applied
// outside it, and what the device's release leaves behind.
#include <gtest/gtest.h>

#include "d3d8_log.hpp"
#include "d3d8_world.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"
#include "ziz_testing/lavapipe.hpp"

namespace {

using namespace tarn::d3d8;
using ziz::d3d8::call;
using ziz::d3d8::kData;
using ziz::testing::CaptureLog;

enum : int { kRelease = 2, kPresent = 15, kGetBackBuffer = 16, kBeginScene = 34, kClear = 36, kGetViewport = 41 };
enum : int { kSurfDesc = 8 };

TEST(D3D8DeviceGpu, ScenesResizesAndTheReleaseThatEndsTheDevice) {
  ZIZ_USE_LAVAPIPE_OR_SKIP();
  ziz::d3d8::bring_up();
  d3d8_device_install();
  d3d8_surface_install();
  d3d8_resource_install();
  std::uint64_t c[4];
  EXPECT_EQ(d3d8_device_counts(&c[0], &c[1], &c[2], &c[3]), 0);
  CaptureLog log;
  D3D8Object* device = ziz::d3d8::small_device();
  ASSERT_NE(device, nullptr) << log.all();
  // Neither a window nor a headless target: no image to draw into.
  EXPECT_EQ(call(device, kBeginScene), D3D8_ERR_INVALIDCALL);
  EXPECT_EQ(call(device, kPresent, {0, 0, 0, 0}), D3D8_OK);
  ASSERT_EQ(d3d8_device_counts(&c[0], &c[1], &c[2], &c[3]), 1);
  EXPECT_EQ(c[0], 1u);
  EXPECT_EQ(c[1], 1u);
  // As start-up does without a window.
  gpu_device_headless(1, 0, 0);

  ASSERT_EQ(call(device, kBeginScene), D3D8_OK);
  EXPECT_EQ(call(device, kClear, {1, kData, 1, 0xFF00FF00, 0x3F800000, 0}), D3D8_OK);
  char msg[96];
  EXPECT_EQ(d3d8_live_resolution_apply(128, 96, msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "cannot resize during an open D3D8 frame");
  EXPECT_EQ(call(device, kPresent, {0, 0, 0, 0}), D3D8_OK);
  // Present answers OK with no frame open too.
  EXPECT_EQ(call(device, kPresent, {0, 0, 0, 0}), D3D8_OK);
  ASSERT_EQ(d3d8_device_counts(&c[0], &c[1], &c[2], &c[3]), 1);
  EXPECT_EQ(c[0], 2u);
  EXPECT_EQ(c[1], 3u);
  EXPECT_EQ(c[2], 1u);
  EXPECT_EQ(c[3], 0u);

  EXPECT_EQ(d3d8_live_resolution_apply(128, 96, msg, sizeof msg), 1) << msg;
  ASSERT_EQ(call(device, kGetBackBuffer, {0, 0, kData}), D3D8_OK);
  D3D8Object* bb = d3d8_object_from_guest(guest_read32(kData));
  ASSERT_NE(bb, nullptr);
  ASSERT_EQ(call(bb, kSurfDesc, {kData + 0x40}), D3D8_OK);
  // D3DSURFACE_DESC: Format, Type, Usage, Pool, Size, MultiSampleType, Width, Height.
  EXPECT_EQ(guest_read32(kData + 0x40 + 24), 128u);
  EXPECT_EQ(guest_read32(kData + 0x40 + 28), 96u);
  ASSERT_EQ(call(device, kGetViewport, {kData + 0x80}), D3D8_OK);
  EXPECT_EQ(guest_read32(kData + 0x80 + 8), 128u);
  EXPECT_EQ(guest_read32(kData + 0x80 + 12), 96u);
  call(bb, kRelease);

  for (std::uint32_t i = 0; i < 3; ++i) guest_write32(kData + 0x100 + 4 * i, i == 2 ? 0xFFFFFFFF : 0x20000000);
  std::uint32_t shader = d3d8_vs_create(kData + 0x100, 0, 0);
  ASSERT_NE(shader, 0u);
  EXPECT_EQ(call(device, kRelease), 0u);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: the engine released the device; tearing down the GPU device with it.\n"));
  EXPECT_EQ(d3d8_vs_get(shader, "test"), nullptr);
  std::uint32_t next = d3d8_vs_create(kData + 0x100, 0, 0);
  EXPECT_EQ((next - 1) & 0xFF, 0u);
  EXPECT_NE(next, shader);
  EXPECT_EQ(d3d8_live_resolution_apply(128, 96, msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "no active D3D8 backbuffer");
  D3D8PresentParameters pp = ziz::d3d8::small_present_parameters();
  EXPECT_EQ(d3d8_device_create(0, 1, 0, 0, &pp), nullptr);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: CreateDevice called a second time."));
}

}  // namespace
