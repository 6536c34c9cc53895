// The geometry the touch layer, the HUD layout and the touch menus share:
// rectangles and the viewport in window pixels, the placement of the HUD
// groups and the regions the HUD drew, the box of the game's y-up 2D plane,
// and the mapping between that plane and the game's client pixels.
#pragma once

#include <cstdint>

namespace tarn::presentation {

// Window pixels, {left, top, right, bottom}.
struct Rect {
  float left = 0, top = 0, right = 0, bottom = 0;
};

// The window's drawable size, then its safe-area insets, in pixels.
struct LayoutViewport {
  float width = 0, height = 0, left = 0, top = 0, right = 0, bottom = 0;
};

// The vitals group, potion 1, potion 2, portraits 1 to 4, and one the
// touch layout does not read.
struct HudPlacement {
  Rect rects[8];
};

struct HudRegions {
  Rect portraits[4];
  std::uint32_t portrait_mask = 0;
  Rect potions[2];  // health, energy
  std::uint32_t potion_mask = 0;
  Rect menu_buttons[2];  // the game's pause-menu and team-menu buttons
  std::uint32_t menu_mask = 0;
};

// A box of a y-up plane: x from left to left + width, y from top down to
// top - height.
struct HudSpace {
  float left = 0, top = 0, width = 0, height = 0;
};

struct ScenePoint {
  float x = 0, y = 0;
};

// The game's client pixels.
struct ClientPoint {
  std::int32_t x = 0, y = 0;
};

// The game's y-up 2D plane over its client area (y down). Callers keep to
// valid planes.
struct RetailScenePlane {
  float left = 0;    // plane x at the client's left edge
  float width = 0;   // plane units across the client
  float height = 0;  // plane units from the client's bottom edge (y 0) to its top
  std::uint32_t client_width = 0, client_height = 0;
  bool valid = false;

  // Valid for finite factors, a client of non-zero size and a plane at
  // least 1 unit each way and below 2^31 units.
  static RetailScenePlane from_viewport(float a, float b, float c, std::uint32_t client_width,
                                        std::uint32_t client_height);
  // Clamped into the client; a coordinate that is not a number gives 0.
  ClientPoint to_client(ScenePoint p) const;
  ScenePoint to_scene(ClientPoint p) const;
};

// The game's 2D plane for its current plane factors (a and b scale the
// width, c the height); {0, 384, 512, 384} at a * b = 4/3 and c = 1.
HudSpace hud_space(float a, float b, float c);

}  // namespace tarn::presentation
