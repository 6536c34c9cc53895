// The overlay's GPU tests with touch controls always on: the touch runtime
// fresh on the recording pad and on the test's window, and reset after.
#pragma once

#include "overlay_target.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/touch_runtime.h"
#include "touch_fixture.hpp"

namespace tarn::ui::testing {

class TouchOverlayGpuTest : public OverlayGpuTest {
 protected:
  void SetUp() override {
    OverlayGpuTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ziz::touch::reset_touch(&ziz::touch::kRecorder);
    input::touch_runtime_window(target().window);
    config::settings_store()->touch_controls = 2;
  }
  void TearDown() override {
    ziz::touch::reset_touch(nullptr);
    OverlayGpuTest::TearDown();
  }
};

}  // namespace tarn::ui::testing
