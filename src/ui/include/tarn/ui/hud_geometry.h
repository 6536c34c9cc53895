// The geometry the touch layer, the HUD layout and the touch menus share:
// rectangles and the viewport in window pixels, the placement of the HUD
// groups and the regions the HUD drew, the boxes of the game's y-up 2D plane
// with the uniform fit that maps one into a window rectangle, and the
// mapping between that plane and the game's client pixels. Plain float
// arithmetic in a fixed order (the file is built without contraction), so
// results are exact to the bit.
#pragma once

#include <cstdint>

namespace tarn::presentation {

// {left, top, right, bottom}; valid when finite, left < right and top < bottom.
struct Rect {
  float left = 0, top = 0, right = 0, bottom = 0;
};

// The window's drawable size, then its safe-area insets, in pixels.
struct LayoutViewport {
  float width = 0, height = 0, left = 0, top = 0, right = 0, bottom = 0;
};

// Where the mobile layout puts the HUD groups, in window pixels.
struct HudPlacement {
  Rect vitals;
  Rect potions[2];    // health, energy
  Rect portraits[4];  // party slots 0 to 3
  Rect party;         // parked off screen
};

// What the HUD drew in the last frame, in window pixels; bit i of a mask is
// set while element i is shown.
struct HudRegions {
  Rect portraits[4];
  std::uint32_t portrait_mask = 0;
  Rect potions[2];  // health, energy
  std::uint32_t potion_mask = 0;
  Rect menu_buttons[2];  // the game's pause-menu and team-menu buttons
  std::uint32_t menu_button_mask = 0;
};

// A box of a y-up plane: x from left to left + width, y from top down to
// top - height.
struct HudSpace {
  float left = 0, top = 0, width = 0, height = 0;
};

// (x, y) -> (scale * x + offset_x, scale * y + offset_y).
struct HudTransform {
  float scale = 0, offset_x = 0, offset_y = 0;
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

// The smaller of a and b; a when b is not a number, b when only a is not.
float hud_min(float a, float b);

// r shrunk on every side by 0.16 of its width.
Rect hud_potion_icon(Rect r);
// The square of side 0.36 of r's width in r's lower right corner.
Rect hud_potion_count(Rect r);
// The game's 2D plane for its current plane factors (a and b scale the
// width, c the height); {0, 384, 512, 384} at a * b = 4/3 and c = 1.
HudSpace hud_space(float a, float b, float c);
// The uniform scale and offset, in the units of output (a y-up space over the
// whole pixels_wide by pixels_high window), that put source's top-left corner
// on target's and fit source inside target.
HudTransform hud_fit(HudSpace output, float pixels_wide, float pixels_high, HudSpace source, Rect target);
// p[0] and p[2] (the plane's x and y of a game position) transformed; p[1] kept.
void hud_transform_point(HudTransform t, float* p);
// m (row-major 4x4, row vectors) times the transform of x and z.
void hud_transform_matrix(HudTransform t, float* m);
// The square of half side `half` around the y-up point (x, y) of space, in
// window pixels.
Rect hud_output_rect(HudSpace space, float pixels_wide, float pixels_high, float x, float y, float half);

}  // namespace tarn::presentation
