// The touch-menu source on a fake clock, with the touch state, the menu
// read and the publication replaced; the scene plane read from a view of
// its own, and the plane's clamping and validity.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "synthetic_guest.hpp"
#include "tarn/native/touch_menu_source.h"

namespace {

using tarn::menu::MenuSnapshot;
using tarn::menu::ReadStatus;
using tarn::native::TouchMenuSource;
using tarn::native::TouchMenuSourceCalls;
using tarn::presentation::RetailScenePlane;

// The lambdas in kFake capture nothing and reach these globals by name, so a test steers the
// source by setting them between refreshes.
int g_active = 1;
ReadStatus g_status = ReadStatus::ok;
bool g_plane_valid = true;
int g_reads = 0;
std::vector<std::string> g_published;  // "none", or the view's class

// The menu read fills the snapshot even when it returns a failure, so a source that ignored the
// status would publish CMenuMain and be caught. A default-constructed plane stands for one that is
// not valid.
const TouchMenuSourceCalls kFake = {
    [] { return g_active; },
    [](MenuSnapshot* out) {
      ++g_reads;
      out->class_name = "CMenuMain";
      out->items.emplace_back().flags = 0x08;
      out->items.back().label = "Play";
      out->rows = {0};
      return g_status;
    },
    [] { return g_plane_valid ? RetailScenePlane::from_viewport(4.0f / 3, 1, 1, 640, 480) : RetailScenePlane{}; },
    [](std::optional<tarn::input::TouchMenuView> view) { g_published.push_back(view ? view->class_name : "none"); },
};

// Empties the list as it returns it, so each expectation covers what was published since the
// previous take().
std::vector<std::string> take() { return std::exchange(g_published, {}); }

class TouchMenuSourceTest : public ::testing::Test {
 protected:
  // The globals outlive a test, so they are put back here; the source is a member and is new for
  // each test.
  void SetUp() override {
    g_active = 1;
    g_status = ReadStatus::ok;
    g_plane_valid = true;
    g_reads = 0;
    g_published.clear();
  }
  TouchMenuSource source{kFake};
};

using Published = std::vector<std::string>;

// The gap must exceed 32 ms: 5032 is skipped and 5033 is not. Skipped calls do not restart the
// interval, since 5033 is only 23 ms after the call at 5010.
TEST_F(TouchMenuSourceTest, ReadsAtMostOnceIn32Ms) {
  source.refresh(5000);
  EXPECT_EQ(take(), Published{"CMenuMain"}) << "the first pump refreshes at once";
  source.refresh(5010);
  source.refresh(5032);
  EXPECT_EQ(take(), Published{});
  EXPECT_EQ(g_reads, 1);
  source.refresh(5033);
  EXPECT_EQ(take(), Published{"CMenuMain"}) << "33 ms after the last refresh";
  // 10 - 5033 wraps round to a huge unsigned gap, so a clock that steps back causes a refresh
  // rather than a long silence.
  source.refresh(10);
  EXPECT_EQ(take(), Published{"CMenuMain"}) << "an earlier tick is far from the last, unsigned";
}

TEST_F(TouchMenuSourceTest, TouchLeavingForceClearsTheMenuOnce) {
  source.refresh(100);
  take();
  g_active = 0;
  // Only 10 ms after the last refresh: clearing the menu does not wait for the interval.
  source.refresh(110);
  EXPECT_EQ(take(), Published{"none"});
  source.refresh(200);
  source.refresh(300);
  EXPECT_EQ(take(), Published{}) << "then nothing until touch returns";
  EXPECT_EQ(g_reads, 1);
  g_active = 1;
  source.refresh(301);
  EXPECT_EQ(take(), Published{"CMenuMain"}) << "back in force: at once, whatever the tick";
  // A second source has its own memory of what it published, so the view published by the first
  // does not make this one clear anything.
  TouchMenuSource quiet(kFake);
  g_active = 0;
  quiet.refresh(0);
  EXPECT_EQ(take(), Published{}) << "never published, nothing to clear";
}

// The steps of 100 ms are past the interval, so every case really refreshes. Unlike touch leaving
// force, a failure publishes "none" again each time.
TEST_F(TouchMenuSourceTest, AnythingUnreadablePublishesNoView) {
  struct Case {
    const char* name;
    ReadStatus status;
    bool plane;
  } cases[] = {{"the menu read fails", ReadStatus::unreadable, true},
               {"no menu", ReadStatus::no_menu, true},
               {"no manager", ReadStatus::no_manager, true},
               {"the plane is not valid", ReadStatus::ok, false}};
  std::uint64_t now = 0;
  for (const Case& c : cases) {
    g_status = c.status;
    g_plane_valid = c.plane;
    source.refresh(now += 100);
    EXPECT_EQ(take(), Published{"none"}) << c.name;
  }
}

// A view that fails one address and reads the rest from a synthetic guest.
class FailingAt final : public tarn::native::GuestMemoryView {
 public:
  // Keeps a reference, so the inner view must outlive this one. A read fails when it starts at the
  // bad address; one that merely spans it succeeds, so the test below needs each value read at its
  // own address.
  FailingAt(const GuestMemoryView& inner, std::uint32_t bad) : inner_(inner), bad_(bad) {}
  bool read(std::uint32_t address, void* destination, std::size_t length) const override {
    return address != bad_ && inner_.read(address, destination, length);
  }

 private:
  const GuestMemoryView& inner_;
  std::uint32_t bad_;
};

TEST(TouchMenuScenePlane, ReadFromTheFiveGuestValues) {
  constexpr std::uint32_t kImage = 0x00400000;
  tarn::testing::SyntheticGuest guest;
  guest.f32(kImage + 0x60A148, 16.0f / 9);
  guest.f32(kImage + 0x60A180, 1);
  guest.f32(kImage + 0x60A184, 1);
  guest.u32(kImage + 0x609FFC, 1280);
  guest.u32(kImage + 0x60A000, 720);
  RetailScenePlane p = tarn::native::read_scene_plane(guest, kImage);
  ASSERT_TRUE(p.valid);
  // The plane stays centred on x = 256 as it widens: the left edge is about -85.3 and the width
  // about 682.7, whereas a 4:3 factor would give 0 and 512.
  EXPECT_FLOAT_EQ(p.left, 256 - 192 * 16.0f / 9);
  EXPECT_FLOAT_EQ(p.width, 384 * 16.0f / 9);
  EXPECT_FLOAT_EQ(p.height, 384);
  EXPECT_EQ(p.client_width, 1280u);
  EXPECT_EQ(p.client_height, 720u);
  // Each of the five values is made unreadable in turn, and losing any one must invalidate the
  // whole plane.
  for (std::uint32_t offset : {0x60A148u, 0x60A180u, 0x60A184u, 0x609FFCu, 0x60A000u}) {
    EXPECT_FALSE(tarn::native::read_scene_plane(FailingAt(guest, kImage + offset), kImage).valid) << std::hex << offset;
  }
  EXPECT_FALSE(tarn::native::read_scene_plane(guest, 0).valid) << "no Brum2.exe";
}

// At 4:3 the plane is 512 by 384, so (256, 192) maps to the client's centre, (320, 240). Plane y
// grows upwards and client y downwards, which is why 900 gives row 0 and -50 gives row 479.
// Results stay within 0 to 639 and 0 to 479, and a NaN ends at 0.
TEST(TouchMenuScenePlane, ClampsAndValidity) {
  const RetailScenePlane p = RetailScenePlane::from_viewport(4.0f / 3, 1, 1, 640, 480);
  ASSERT_TRUE(p.valid);
  struct Point {
    const char* name;
    float x, y;
    int cx, cy;
  } points[] = {{"the centre", 256, 192, 320, 240},
                {"left of the plane", -50, 192, 0, 240},
                {"below it", 256, -50, 320, 479},
                {"past the right edge", 900, 192, 639, 240},
                {"above it", 256, 900, 320, 0},
                {"not a number", std::numeric_limits<float>::quiet_NaN(), 192, 0, 240}};
  for (const Point& c : points) {
    tarn::presentation::ClientPoint got = p.to_client({c.x, c.y});
    EXPECT_EQ(got.x, c.cx) << c.name;
    EXPECT_EQ(got.y, c.cy) << c.name;
  }
  const float inf = std::numeric_limits<float>::infinity();
  struct Bad {
    const char* name;
    float a, b, c;
    std::uint32_t w, h;
  } bad[] = {{"c 0: height below 1", 4.0f / 3, 1, 0, 640, 480},
             {"client width 0", 4.0f / 3, 1, 1, 0, 480},
             {"client height 0", 4.0f / 3, 1, 1, 640, 0},
             {"an infinite factor", inf, 1, 1, 640, 480},
             {"not a number", 4.0f / 3, std::nanf(""), 1, 640, 480}};
  // Each row changes one argument of the valid call at the top of the test, so a rejection can be
  // put down to that argument.
  for (const Bad& c : bad) EXPECT_FALSE(RetailScenePlane::from_viewport(c.a, c.b, c.c, c.w, c.h).valid) << c.name;
}

}  // namespace
