// The control pump with the server off: the per-frame polls run, the
// mailbox is not looked at; and the frame end's screenshot step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "control_internal.h"
#include "tarn/control/control.h"

namespace {

TEST(ControlPump, ServerOffLeavesTheMailboxAlone) {
  ASSERT_EQ(tarn::native::control_port(), 0);
  std::atomic<bool> done{false};
  std::thread guest([&] {
    for (double now = 0; !done; now += 0.005) {
      tarn::native::control_pump(nullptr, now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  static std::atomic<int> runs{0};
  EXPECT_EQ(tarn::native::control_command_guest_read([](void*) { ++runs; }, nullptr), -1);
  done = true;
  guest.join();
  EXPECT_EQ(runs, 0);
}

// Without a frame end the shot is withdrawn at 10 s; a frame end afterwards
// serves nothing, and the next shot reaches the backend, which has no device.
TEST(ControlFramePump, UnservedShotTimesOutAndTheNextStartsClean) {
  char why[192] = "untouched";
  EXPECT_EQ(tarn::native::control_command_shot(why, sizeof why), -1);
  EXPECT_STREQ(why, "untouched");
  tarn::native::control_frame_pump();
  std::atomic<bool> done{false};
  std::thread frames([&] {
    while (!done) {
      tarn::native::control_frame_pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(tarn::native::control_command_shot(why, sizeof why), 0);
  done = true;
  frames.join();
  EXPECT_STRNE(why, "untouched");
  EXPECT_STRNE(why, "");
  EXPECT_EQ(tarn::native::control_screenshot_state()->pending, 0);
  EXPECT_EQ(tarn::native::control_counters().shots, 0u);
}

}  // namespace
