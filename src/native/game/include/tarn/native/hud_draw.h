// The game's HUD under the mobile layout: overrides around its four group
// draws move everything a group submits (sprites, text, scene matrices)
// onto the group's rectangle of the placement and put the game's values
// back after each submission; they record where portraits, potions and the
// mouse-overlay menu buttons were drawn for the touch controls, compute the
// portrait anchors natively (with a verify mode), and keep the power
// buttons' icon atlas and icons in step with the leading hero. Guest thread
// only, under the guest lock.
#pragma once

#include <cstdint>

#include "tarn/ui/hud_geometry.h"
#include "vexmill/cpu.h"

namespace tarn::native {

// A portrait object's anchor: its position and its scale.
struct HudPortraitAnchor {
  float x, y, z, scale;
};

// The party group draw; also where the last frame's HUD regions are handed
// to the touch controls.
void hud_party_draw(VexmCpu* cpu);
// parent.xyz + parent.scale * own.scale * own.xyz, rounded as the game's
// x87 code rounds it.
void hud_portrait_position(const HudPortraitAnchor* parent, const HudPortraitAnchor* own, float* out);
// The hook that sees every portrait position once it is computed (null
// removes it).
void hud_portrait_position_mapper(void (*mapper)(void* context, std::uint32_t portrait, float* position),
                                  void* context);
// The power buttons' icon atlas as a host path; empty when none.
const char* power_slots_atlas();

// Log lines on channel "hud": the party draws and the control gate, then
// the draw report; the relaid and transformed counts; the portrait anchors.
void touch_hud_report();
void hud_draw_report();
void hud_portrait_position_report();

// What the HUD overrides ask of and hand to the touch controls.
struct HudTouch {
  int (*viewport)(presentation::LayoutViewport* out);
  int (*active)();
  void (*placement)(const presentation::HudPlacement* placement);
  void (*regions)(const presentation::HudRegions* regions);
  void (*power_slots)(const int icons[4]);
};
// Tests: another touch side (null: the touch runtime's), and every count,
// scope, placement, region, row top, trace and power slot back to its start.
void hud_touch_set_for_test(const HudTouch* touch);
void hud_draw_reset_for_test();

}  // namespace tarn::native
