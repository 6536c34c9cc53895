// The control pump with the server off: the per-frame polls run, the
// mailbox is not looked at.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
