// The last input source. Written on the guest thread, read by the heartbeat's
// report, so both values are relaxed atomics.
#include <SDL3/SDL.h>

#include <atomic>
#include <cstdlib>

#include "tarn/config/settings_store.h"
#include "tarn/native/touch_runtime.h"
#include "touch_internal.hpp"

namespace tarn::input {
namespace {

// Each noted event is reduced to one flag that says whether the last deciding input came from a
// finger. An event classed as -1 stores nothing, so the previous answer stands. The guest thread
// notes events, and readers on other threads take the flag without a lock. The registered own pad
// is left out of the decision until a reset clears both the flag and the pad id.
constexpr int kAxisRest = 16383;
std::atomic<bool> g_touch{false};
std::atomic<std::uint32_t> g_own_pad{0};
std::atomic<int> g_setting{1};

constexpr auto kRelaxed = std::memory_order_relaxed;

// Zero means no pad is registered; SDL gives no real joystick that id.
bool own(SDL_JoystickID which) {
  std::uint32_t pad = g_own_pad.load(kRelaxed);
  return pad != 0 && which == pad;
}

// -1 leaves the source as it is.
int source_of(const SDL_Event& e) {
  switch (e.type) {
    case SDL_EVENT_KEY_DOWN:
      return 0;
    case SDL_EVENT_MOUSE_MOTION:
      // SDL marks mouse events it made from a finger with this id, so they must not switch the
      // source away from touch.
      return e.motion.which == SDL_TOUCH_MOUSEID ? -1 : 0;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
      return e.button.which == SDL_TOUCH_MOUSEID ? -1 : 0;
    case SDL_EVENT_JOYSTICK_AXIS_MOTION:
      // A stick has to pass about half its travel: 16383 leaves the source alone, 16384 gives 0.
      return own(e.jaxis.which) || std::abs(e.jaxis.value) <= kAxisRest ? -1 : 0;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
      return own(e.gaxis.which) || std::abs(e.gaxis.value) <= kAxisRest ? -1 : 0;
    case SDL_EVENT_JOYSTICK_HAT_MOTION:
      return own(e.jhat.which) ? -1 : 0;
    case SDL_EVENT_JOYSTICK_BUTTON_DOWN:
      return own(e.jbutton.which) ? -1 : 0;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
      return own(e.gbutton.which) ? -1 : 0;
    case SDL_EVENT_FINGER_DOWN:
    case SDL_EVENT_FINGER_MOTION:
    case SDL_EVENT_FINGER_UP:
    case SDL_EVENT_FINGER_CANCELED:
      return 1;
    default:
      return -1;
  }
}

}  // namespace

void touch_source_note(const SDL_Event* e) {
  if (!e) return;
  int s = source_of(*e);
  if (s >= 0) g_touch.store(s == 1, kRelaxed);
}

int touch_source_is_touch() { return g_touch.load(kRelaxed) ? 1 : 0; }
void touch_source_set_own_pad(std::uint32_t joystick_id) { g_own_pad.store(joystick_id, kRelaxed); }

void touch_source_reset() {
  g_touch.store(false, kRelaxed);
  g_own_pad.store(0, kRelaxed);
}

int touch_setting() {
  int s = config::settings_store()->touch_controls;
  g_setting.store(s, kRelaxed);
  return s;
}

// The setting as the guest thread last read it, for the report.
int touch_setting_seen() { return g_setting.load(kRelaxed); }

}  // namespace tarn::input
