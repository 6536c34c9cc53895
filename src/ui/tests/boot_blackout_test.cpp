/*
 * Drives the boot blackout through its public calls on a hand-set clock and checks when it lifts
 * and what it logs and reports. The blackout keeps its state between calls, so the fixture resets
 * it before and after each test and installs a clock that reads g_now. A test arms it, presents
 * frames or moves g_now, then asks whether it is still active and compares the report text.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarn/ui/presentation.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::presentation;

double g_now = 0;
double clock_now() { return g_now; }

class BootBlackout : public ::testing::Test {
 protected:
  void SetUp() override {
    boot_blackout_reset_for_test();
    boot_blackout_set_clock(clock_now);
    g_now = 100.0;
  }
  void TearDown() override { boot_blackout_reset_for_test(); }

  static std::string report() {
    char line[256];
    boot_blackout_report(line, sizeof line);
    return line;
  }
  // Frames as the renderer presents them: checked, then counted.
  static int present(int frames) {
    int black = 0;
    for (int i = 0; i < frames; ++i) {
      // Asking before counting makes the result the number of black frames: present(6000) returns
      // 5000 once the frame limit ends the blackout.
      if (!boot_blackout_active()) break;
      boot_blackout_frame_presented();
      ++black;
    }
    return black;
  }
};

TEST_F(BootBlackout, IsBlackForExactlyFiveThousandFramesThenLiftsItself) {
  ziz::testing::CaptureLog log;
  boot_blackout_arm("continue");
  EXPECT_EQ(present(6000), 5000);
  EXPECT_EQ(boot_blackout_active(), 0);
  EXPECT_EQ(
      report(),
      "boot blackout: closed (continue boot), 5000 frame(s) presented black; SELF-EXPIRED without a map return -- "
      "the boot load never completed or its return was never observed");
  EXPECT_EQ(log.text(),
            "[tarn] boot blackout: armed for the continue boot -- branding and loading screens present black until the "
            "destination map is up (self expires at 30s or 5000 frames).\n"
            "[tarn] boot blackout: lifted after 5000 frame(s) -- SELF-EXPIRED without a map return -- the boot load "
            "never completed or its return was never observed.\n");
}

TEST_F(BootBlackout, LiftsItselfAfterThirtySecondsOfTheClock) {
  boot_blackout_arm("boot_map");
  EXPECT_EQ(present(10), 10);
  // At 29.999 seconds the screen is still black; the next millisecond reaches 30, so the limit
  // itself already counts as expired.
  g_now += 29.999;
  EXPECT_EQ(boot_blackout_active(), 1);
  g_now += 0.001;
  EXPECT_EQ(boot_blackout_active(), 0);
  EXPECT_NE(report().find("10 frame(s) presented black; SELF-EXPIRED"), std::string::npos) << report();
}

TEST_F(BootBlackout, ASecondArmIsIgnoredAndADisarmNamesItsReason) {
  ziz::testing::CaptureLog log;
  EXPECT_EQ(boot_blackout_active(), 0) << "never armed";
  // Presented before any arm, this frame must stay out of the count of 3 reported below.
  boot_blackout_frame_presented();
  boot_blackout_arm("continue");
  present(3);
  g_now += 20.0;
  boot_blackout_arm("new_game");
  EXPECT_EQ(report(), "boot blackout: ARMED (continue boot), 3 frame(s) presented black");
  g_now += 10.0;  // timed from the first arm
  EXPECT_EQ(boot_blackout_active(), 0);
  // One line for the arming and one for the lift; the ignored arm logs nothing.
  EXPECT_EQ(log.lines().size(), 2u) << log.text();

  boot_blackout_reset_for_test();
  boot_blackout_arm("continue");
  present(7);
  boot_blackout_disarm("the boot's map load returned");
  // The blackout is already closed, so the first reason stays in the report.
  boot_blackout_disarm("again");
  EXPECT_EQ(boot_blackout_active(), 0);
  EXPECT_EQ(report(),
            "boot blackout: closed (continue boot), 7 frame(s) presented black; the boot's map load returned");

  boot_blackout_reset_for_test();
  boot_blackout_arm("continue");
  // A null reason is reported as the plain word "disarmed".
  boot_blackout_disarm(nullptr);
  EXPECT_EQ(report(), "boot blackout: closed (continue boot), 0 frame(s) presented black; disarmed");
}

}  // namespace
