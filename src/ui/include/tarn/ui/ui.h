// What the rest of the host asks of the overlay without drawing it: whether
// the settings overlay is shown (and so holds the input), its visibility
// operations, where the overlay's resource files are, and the text escaper
// every document uses. The frame itself is tarn/ui/overlay.h.
#pragma once

#include <cstdint>
#include <string>

#include "tarn/ui/presentation.h"

namespace tarn::ui {

// --- the settings overlay's visibility ----------------------------------------
// Shown from the next presented frame on; works before the overlay exists.
void settings_overlay_show();
void settings_overlay_hide();
int settings_overlay_visible();
// A key-down of F2 that is not a repeat flips the visibility: 1; anything
// else changes nothing: 0.
int settings_overlay_toggle_key(int key, int is_key_down, int repeat);

// 1 while the settings overlay is visible (then every keyboard read is
// neutral, the per-frame hooks wait and the guest's mouse is held back).
int ui_captures_input();
// Tests: what ui_captures_input answers (-1: the overlay's own answer).
void ui_captures_input_set_for_test(int answer);

// "<directory>/<name>" in a static buffer that the next call overwrites
// (cut to 4095 bytes); the directory is TARN_UI_RESOURCE_DIR when set and not
// empty, else the one the build filled. A null name is the empty name.
char* ui_resource_path(const char* name);

// The text with '"', '&', '<' and '>' as entities, for element content;
// every other byte, the apostrophe included, unchanged.
std::string escape_rml(const std::string& text);

}  // namespace tarn::ui
