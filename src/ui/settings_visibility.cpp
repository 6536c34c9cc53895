// The settings overlay's visibility flag: the one fact the keyboard read,
// the event pump and the frame share about whether the overlay holds input.
#include <SDL3/SDL_keycode.h>

#include "tarn/ui/ui.h"

namespace tarn::ui {

namespace {
int g_visible = 0;
int g_capture_answer = -1;
}  // namespace

void settings_overlay_show() { g_visible = 1; }
void settings_overlay_hide() { g_visible = 0; }
int settings_overlay_visible() { return g_visible; }

int settings_overlay_toggle_key(int key, int is_key_down, int repeat) {
  if (key != static_cast<int>(SDLK_F2) || !is_key_down || repeat) return 0;
  g_visible = !g_visible;
  return 1;
}

int ui_captures_input() { return g_capture_answer >= 0 ? (g_capture_answer > 0 ? 1 : 0) : settings_overlay_visible(); }

void ui_captures_input_set_for_test(int answer) { g_capture_answer = answer; }

}  // namespace tarn::ui
