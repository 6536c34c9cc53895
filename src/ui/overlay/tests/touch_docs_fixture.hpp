// What the touch controls' and notices' tests share: the runtime's zones,
// a finger at window pixels of a 1280x720 window, the HUD drawn now, and a
// steady clock the test moves.
#pragma once

#include <chrono>
#include <vector>

#include "tarn/native/guest_clock.h"
#include "tarn/native/touch_runtime.h"

namespace tarn::ui::testing {

inline constexpr int kTouchW = 1280, kTouchH = 720;

// Keeps the gameplay controls up: the gate sees the HUD drawn a minute from
// now. A first frame on a loaded machine can outlast the gate's quarter of a
// second, and the test reads the zones after it; the fixtures' reset closes
// the gate again.
inline void gameplay_on() { tarn_gameplay_control_hud_drawn(native::guest_clock_now_s() + 60); }

inline std::vector<input::TouchVisual> visuals() {
  std::vector<input::TouchVisual> v(input::touch_runtime_visuals(nullptr, 0));
  input::touch_runtime_visuals(v.data(), v.size());
  return v;
}

// The runtime's zone of that action; a zone of id 0 when there is none.
inline input::TouchVisual visual_of(input::TouchAction action) {
  for (const input::TouchVisual& v : visuals()) {
    if (v.action == static_cast<std::uint32_t>(action)) return v;
  }
  return {};
}

// A finger at window pixels, through the same door the control server uses.
inline int finger(std::int64_t id, float x, float y, input::TouchPhase phase) {
  return input::touch_inject(id, x / kTouchW, y / kTouchH, phase);
}

inline std::chrono::steady_clock::time_point g_test_now =
    std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
inline std::chrono::steady_clock::time_point test_now() { return g_test_now; }
inline void advance(double seconds) {
  g_test_now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace tarn::ui::testing
