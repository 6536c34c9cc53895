// The touch runtime: the one way fingers reach the game. It decides whether
// touch controls are in force and which consumer gets a finger (the touch
// menu, the Skip button, the gameplay controls, the menu pad or the game's
// mouse), lets go of held input whenever the consumer changes, and re-lays
// the controls out with the window. Also the touch source, the touch pad's
// preparation and claim, the census report and the host's touch devices.
#pragma once

#include <SDL3/SDL_events.h>
#include <SDL3/SDL_video.h>

#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "tarn/native/touch_controls.h"
#include "tarn/ui/touch_menu.h"

namespace tarn::input {

// Why held input is let go: 0 the gameplay overlay is hidden, 1 the window
// was hidden, minimised or lost focus, 2 the source stopped being touch,
// 3 a window or layout change or another host request.
enum class TouchCancelCause : std::uint32_t { overlay_hidden = 0, window = 1, source = 2, host = 3 };
enum class TouchPhase : std::uint32_t { down = 0, motion = 1, up = 2, cancel = 3 };

// One drawable element of the touch controls.
struct TouchVisual {
  std::uint32_t zone = 0;
  float left = 0, top = 0, right = 0, bottom = 0;
  std::uint32_t action = 0;
  std::int32_t pressed = 0;
  std::int32_t stick = 0;
  float deflection_x = 0, deflection_y = 0;
  std::int32_t icon = -1;
};

std::uint64_t overlay_visuals(std::span<const TouchControls::ZoneVisual> zones, const std::set<std::uint32_t>& pressed,
                              ThumbStick::Deflection deflection, Rect ring, TouchVisual* out, std::uint64_t capacity);

void touch_runtime_window(SDL_Window* window);
int touch_runtime_event(const SDL_Event* event);
void touch_runtime_lifecycle_event(const SDL_Event* event);
void touch_runtime_note_source(const SDL_Event* event);
void touch_runtime_cancel();
void touch_runtime_cancel_because(TouchCancelCause cause);
int touch_runtime_take_pointer(TouchPointer* out);
void touch_runtime_set_menu(std::optional<TouchMenuView> view);
TouchMenuState touch_menu_state();
int touch_runtime_viewport(presentation::LayoutViewport* out);
void touch_runtime_hud_regions(const presentation::HudRegions* regions);
void touch_runtime_hud_placement(const presentation::HudPlacement* placement);
void touch_runtime_power_slots(const int icons[4]);
int touch_runtime_take_menu_request();
std::uint64_t touch_runtime_visuals(TouchVisual* out, std::uint64_t capacity);
int touch_runtime_has_visuals();
int touch_runtime_skip_button(Rect* out, int* pressed);
int touch_runtime_active();
int touch_runtime_overlay_visible();
const char* touch_runtime_action_name(int action);
// Safe from the heartbeat thread.
void touch_runtime_report(const char* heading);
// A finger at normalised x, y (0..1) as if SDL had sent it; 0 for a
// position that is not finite or lies outside 0..1.
int touch_inject(std::int64_t finger, float x, float y, TouchPhase phase);

// Tests: a fresh runtime with the given pad calls (null: the virtual pad's),
// and the runtime's touch menu.
void touch_runtime_reset_for_test(const PadCalls* calls);
TouchMenu& touch_runtime_menu_for_test();

// The last input source: whether the player's last input was a finger.
void touch_source_note(const SDL_Event* event);
int touch_source_is_touch();
void touch_source_set_own_pad(std::uint32_t joystick_id);
void touch_source_reset();

// "input.touch_controls": 0 off, 1 automatic, 2 always; read on the guest
// thread, its last value kept for the report.
int touch_setting();

namespace touch_pad {
void prepare_for_host();
int host_devices();
int host_capable();
}  // namespace touch_pad

void touch_census_report(const char* heading, int window_present, int host_devices, int host_capable);

}  // namespace tarn::input

namespace tarn::native {
// Touch devices SDL reports, without its mouse and pen pseudo-devices.
int host_touch_devices();
int host_touch_capable();
}  // namespace tarn::native
