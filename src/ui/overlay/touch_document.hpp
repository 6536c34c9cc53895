// The touch controls' document in the overlay's context: one absolutely
// placed element per zone the touch runtime draws, an icon inside each
// button, a knob inside the stick that follows the thumb, and "active" on
// held zones. It takes no input: fingers reach the touch runtime first.
#pragma once

#include <cstdint>
#include <string>

#include "quire/rml.hpp"
#include "tarn/native/touch_runtime.h"

class OzbTextureRenderInterface;

namespace tarn::ui {

// The drawn icons of the actions that have one: action, file in the
// overlay's resource directory.
#define TARN_TOUCH_ICONS(X)                                                                                     \
  X(light_attack, "touch_punch.svg") X(heavy_attack, "touch_smash.svg") X(jump, "touch_jump.svg")               \
  X(use, "touch_use.svg") X(port_menu, "touch_menu.svg") X(menu_up, "pad_dpad_up.svg")                          \
  X(menu_down, "pad_dpad_down.svg") X(menu_left, "pad_dpad_left.svg") X(menu_right, "pad_dpad_right.svg")       \
  X(menu_a, "pad_face_a.svg") X(menu_b, "pad_face_b.svg") X(menu_x, "pad_face_x.svg") X(menu_y, "pad_face_y.svg") \
  X(menu_left_shoulder, "pad_lb.svg") X(menu_right_shoulder, "pad_rb.svg")

// False without the document or its root "touch-root".
bool touch_document_load(Rml::Context* context);
// Shows or hides the document when that differs from what it is.
void touch_document_set_visible(bool visible);
// Per drawn frame: rebuilds when the zones or an icon changed, then places
// every zone in percent of the context and the knob in percent of its ring.
void touch_document_update();
void touch_document_shutdown();

// The picture of a zone: its drawn icon, or for a power icon the OZB cell
// of the atlas (none without the interface or an atlas); "" for none.
std::string touch_icon_source(const input::TouchVisual& visual, OzbTextureRenderInterface* ozb, const char* atlas);
// The knob's offset along one axis in percent of the ring's content: centred
// at rest, touching the ring's edge at full deflection.
float touch_knob_percent(float deflection, float ring, float knob);

// Tests: the content rebuilds since start.
std::uint64_t touch_document_rebuilds();
// Tests: where the power icons' sources come from (null: the overlay's
// render interface and the HUD's atlas).
struct TouchIconSeam {
  OzbTextureRenderInterface* (*ozb)();
  const char* (*atlas)();
};
void touch_document_set_icon_seam_for_test(const TouchIconSeam* seam);

}  // namespace tarn::ui
