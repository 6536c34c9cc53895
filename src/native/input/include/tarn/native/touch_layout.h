// Where the touch controls go and when they show: the thirteen gameplay
// slots, the ten menu-pad buttons and the stick's reach from the safe area
// and the HUD's placement; the gate that says whether the player is in
// control; and (from cutscene.h) the cutscene skip mailbox the Skip button
// asks.
#pragma once

#include <cstdint>

#include "tarn/native/cutscene.h"
#include "tarn/ui/touch_menu.h"

struct TarnHudSettings;

namespace tarn::presentation {

constexpr int kLayoutSlots = 13;
constexpr int kMenuSlots = 10;

enum LayoutSlot : int {
  kSlotVitals = 0,
  kSlotPotions,
  kSlotPortraits,
  kSlotStick,
  kSlotLightAttack,
  kSlotHeavyAttack,
  kSlotUse,
  kSlotJump,
  kSlotPower1,
  kSlotPower2,
  kSlotPower3,
  kSlotPower4,
  kSlotPortMenu,
};

// 1 and the slots; 0 with out untouched for a null output, a value that is
// not finite, an empty usable area or sizes that do not fit at any scale.
int layout_build(LayoutViewport viewport, const HudPlacement* placement, Rect out[kLayoutSlots]);
int layout_build_menu(LayoutViewport viewport, Rect out[kMenuSlots]);
Rect layout_stick_reach(LayoutViewport viewport, const Rect slots[kLayoutSlots]);
const char* layout_slot_name(int slot);
const char* menu_slot_name(int slot);
int layout_slot_is_hud(int slot);
// Touching edges do not overlap.
int layout_rects_overlap(Rect a, Rect b);

// 1 when the HUD takes the mobile layout: chosen, or automatic while touch
// is active.
int hud_layout_mobile(const TarnHudSettings* settings, int touch_active);
// The mobile placement of the HUD groups in the viewport, its row's top
// edge at `top` when that is finite and not negative; 0 with out untouched
// for a null output, invalid settings or a viewport the touch layout refuses.
int hud_layout_build(LayoutViewport viewport, const TarnHudSettings* settings, float top, HudPlacement* out);

}  // namespace tarn::presentation

// The gameplay control gate: 0 never-seen, 1 hud-stale, 2 cutscene-locked,
// 3 active. Every answer is counted; all of it is read from other threads.
void tarn_gameplay_control_hud_drawn(double guest_seconds);
void tarn_gameplay_control_set_cutscene_locked(int locked);
int tarn_gameplay_control_state(double now);
int tarn_gameplay_control_active(double now);
const char* tarn_gameplay_control_name(int state);
std::uint64_t tarn_gameplay_control_answers(int state);
void tarn_gameplay_control_reset();
