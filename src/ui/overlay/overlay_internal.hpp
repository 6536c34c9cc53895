// The overlay frame's state as its tests and benchmark read it.
#pragma once

#include <SDL3/SDL_video.h>

#include <cstdint>

#include "quire/rml.hpp"

namespace tarn::ui {

// Context pixels per dp for a target: the height of the largest 16:9 fit
// over 720, or the window's display scale when that is larger (1 for none).
float overlay_dp_ratio(std::uint32_t width, std::uint32_t height, SDL_Window* window);

struct TouchMenuDocument;

bool ui_overlay_initialized();
// The overlay's touch menu document.
TouchMenuDocument& ui_overlay_touch_menu_document();
// The one context, null while the overlay is not made.
Rml::Context* ui_overlay_context();
// Tests: the initialisation step of that name fails (null or "": none).
void ui_overlay_fail_step_for_test(const char* step);
// Tests: the overlay released, the settings window hidden, and the start-up
// check, the failure report and the font reports armed again.
void ui_overlay_reset_for_test();

}  // namespace tarn::ui
