// The HUD stand-in (src/native/guests/brum2_hud.c) as Brum2.exe of the guest
// world, with the HUD overrides talking to a touch side of the test's own:
// a 1280 x 720 window without insets, touch active, and every placement,
// region record and icon set the overrides hand over recorded.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "hud_stand_in.h"
#include "tarn/ui/hud_geometry.h"

namespace ziz::hud {

struct TouchSide {
  tarn::presentation::LayoutViewport viewport{1280, 720};
  int window = 1, active = 1;
  std::vector<std::optional<tarn::presentation::HudPlacement>> placements;
  std::vector<tarn::presentation::HudRegions> regions;
  std::vector<std::array<int, 4>> icons;
};
TouchSide& touch_side();

// The world once; then a fresh stand-in, the HUD overrides' state cleared,
// a fresh touch side, the mobile layout with a 960 x 720 picture (4:3 in the
// 16:9 window), hud.trace and hud.verify off.
void reset();
HudStandIn& stand_in();

// The game's calls, as its frame makes them.
void root();
void mouse_overlay();
void input_map_update();
// The mouse overlay, then the HUD root.
void frame();

// What the frame's geometry is for the window and picture above: the
// game's plane and the window in its units.
tarn::presentation::HudSpace retail_plane();
tarn::presentation::HudSpace window_plane();
tarn::presentation::LayoutViewport letterboxed_viewport();

}  // namespace ziz::hud
