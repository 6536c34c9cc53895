// The touch layout: thirteen gameplay slots (the game's HUD groups, the
// stick, the action cluster, the power arc, the port-menu button) and the
// menu pad's ten buttons, sized from the shorter side of the safe area and
// scaled down as one when they do not fit.
#include <algorithm>
#include <cmath>

#include "touch_internal.hpp"

namespace tarn::presentation {
namespace {

// Turns a viewport and an optional HUD placement into rectangles for the gameplay slots and the
// menu pad. Both builders derive sizes from the shorter side inside the insets, find one factor k
// of at most 1 that makes the arrangement fit, and place squares around cluster centres.
// layout_scale does the measuring for layout_build, which then only places. On a zero return the
// caller's output has not been touched.
constexpr const char* kSlotNames[kLayoutSlots] = {"vitals", "potions",      "portraits", "stick",   "light-attack",
                                                  "heavy-attack", "use",   "jump",      "power-1", "power-2",
                                                  "power-3", "power-4",   "port-menu"};
constexpr const char* kMenuSlotNames[kMenuSlots] = {"dpad-up", "dpad-down", "dpad-left", "dpad-right",   "a",
                                                    "b",       "x",         "y",         "left-shoulder", "right-shoulder"};

// Unit vectors from the cluster centre to the power buttons (x right, y
// down): 28 degrees below, then 1, 34 and 71 degrees above the leftward
// horizontal.
constexpr float kArc[4][2] = {
    {-0.8829475f, 0.4694717f}, {-0.9998477f, -0.0174524f}, {-0.8290376f, -0.5591928f}, {-0.3255681f, -0.9455186f}};

struct Usable {
  float w, h, L;
};

// Non-finite input is refused before any arithmetic. A 1920x1080 viewport with insets of 60 left
// and right gives w 1800, h 1080 and L 1080.
bool usable(const LayoutViewport& v, Usable* u) {
  for (float f : {v.width, v.height, v.left, v.top, v.right, v.bottom}) {
    if (!std::isfinite(f)) return false;
  }
  u->w = v.width - v.right - v.left;
  u->h = v.height - v.bottom - v.top;
  u->L = std::min(u->w, u->h);
  return u->w > 0 && u->h > 0;
}

// min over 1 and the ratios, a ratio that is not a number skipped.
float scale_of(std::initializer_list<float> ratios) {
  // Starting at 1 means the layout is only ever shrunk. Zero and negative ratios pass through, so
  // the callers must test k.
  float k = 1;
  for (float r : ratios) {
    if (!std::isnan(r)) k = std::min(k, r);
  }
  return k;
}

Rect square(float cx, float cy, float side) {
  return {cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2};
}

Rect bounds(const Rect* r, int n) {
  Rect b = r[0];
  for (int i = 1; i < n; ++i) {
    b.left = std::min(b.left, r[i].left);
    b.top = std::min(b.top, r[i].top);
    b.right = std::max(b.right, r[i].right);
    b.bottom = std::max(b.bottom, r[i].bottom);
  }
  return b;
}

void hud_slots(const HudPlacement* p, Rect out[3]) {
  // Without a placement the HUD rects are empty at the origin, so their bottoms count as 0 when
  // the room is measured.
  if (!p) {
    out[0] = out[1] = out[2] = Rect{};
    return;
  }
  out[0] = p->vitals;
  out[1] = bounds(p->potions, 2);
  out[2] = bounds(p->portraits, 4);
}

struct Cluster {
  float d, R, A;
};
// d runs from the centre to a face button's centre, R to its outer edge, and A to a power button's
// centre one gap G further out. S 165 and G 25 give d 177.5, R 260 and A 367.5.
Cluster cluster(float S, float G) {
  float d = S + G / 2, R = d + S / 2;
  return {d, R, R + G + S / 2};
}

}  // namespace

int layout_scale(LayoutViewport v, const HudPlacement* placement, LayoutScale* out) {
  Usable u;
  if (!usable(v, &u)) return 0;
  float L = u.L, M = 0.06f * L, B = 0.38f * L, S = 0.165f * L, G = 0.025f * L;
  Rect hud[3];
  hud_slots(placement, hud);
  float Pb = hud[1].bottom, Qb = hud[2].bottom;
  Cluster c = cluster(S, G);
  float U = 0;
  // U is how far the highest power button's top edge rises above the cluster centre.
  for (const auto& dir : kArc) U = std::max(U, -dir[1] * c.A + S / 2);
  // The ratios compare available with needed width, then the height under the portraits with the
  // right column, then the height under the potions with the stick. For L 1000 the right column
  // needs 60 + 260 + 430 + 25 = 775, so portraits ending 620 above the usable bottom give k = 0.8.
  float k = scale_of({u.w / (2 * M + B + c.R + c.A + S), (v.height - v.bottom - Qb) / (M + c.R + std::max(c.R, U) + G),
                      (v.height - v.bottom - Pb) / (M + B)});
  // Portraits or potions down at the usable bottom leave no room at any scale.
  if (!(k > 0) || !std::isfinite(k)) return 0;
  *out = {L, M, B, S, G, k};
  return 1;
}

int layout_build(LayoutViewport v, const HudPlacement* placement, Rect out[kLayoutSlots]) {
  LayoutScale s;
  if (!out || !layout_scale(v, placement, &s)) return 0;
  Rect r[kLayoutSlots] = {};
  // Fills the first three entries, so the HUD slots must stay at the front of the slot order; they
  // are never scaled by k.
  hud_slots(placement, r);
  float k = s.k, M = s.M * k, B = s.B * k, S = s.S * k;
  Cluster c = cluster(s.S, s.G);
  float d = c.d * k, R = c.R * k, A = c.A * k;
  float bottom = v.height - v.bottom;
  r[kSlotStick] = {v.left + M, bottom - M - B, v.left + M + B, bottom - M};
  // Standing M + R in from both edges puts the outer edges of the heavy and light attack buttons
  // exactly on the margin.
  float cx = v.width - v.right - M - R, cy = bottom - M - R;
  r[kSlotLightAttack] = square(cx, cy + d, S);
  r[kSlotHeavyAttack] = square(cx + d, cy, S);
  r[kSlotUse] = square(cx, cy - d, S);
  r[kSlotJump] = square(cx - d, cy, S);
  for (int i = 0; i < 4; ++i) r[kSlotPower1 + i] = square(cx + A * kArc[i][0], cy + A * kArc[i][1], S);
  // The port-menu button keeps the unscaled sizes: it sits at the top, away
  // from the thumbs.
  float P = s.L / 12, G = s.G;
  // With usable centre 1000 and L 1000, x0 is 1089.6 and P 83.3. Portraits starting at 1150 leave
  // a size of 54.2, which is kept; starting at 1130 they leave 34.2, under P / 2, so the button
  // moves below the portraits at full size.
  float x0 = (v.left + v.width - v.right) / 2 + P + G / 4;
  float size = placement ? std::min(P, r[kSlotPortraits].left - G / 4 - x0) : P;
  Rect candidate = {x0, v.top + G, x0 + size, v.top + G + size};
  bool fits = size >= P / 2;
  for (int i = kSlotVitals; fits && i <= kSlotPortraits; ++i) fits = !layout_rects_overlap(candidate, r[i]);
  float qb = r[kSlotPortraits].bottom + G / 4;
  r[kSlotPortMenu] = fits ? candidate : Rect{x0, qb, x0 + P, qb + P};
  std::copy(r, r + kLayoutSlots, out);
  return 1;
}

int layout_build_menu(LayoutViewport v, Rect out[kMenuSlots]) {
  Usable u;
  if (!out || !usable(v, &u)) return 0;
  float L = u.L, S = 0.165f * L, G = 0.025f * L, M = 0.06f * L;
  Cluster c = cluster(S, G);
  // Across go two clusters, two margins and a gap of S; down go a shoulder, a gap, one cluster and
  // a margin. L 1000 needs 1325 by 770, so a 1000x1000 area gives k of about 0.755.
  float k = scale_of({u.w / (2 * (2 * c.R + M) + S), u.h / (G + 2 * c.R + M + S)});
  if (!(k > 0) || !std::isfinite(k)) return 0;
  S *= k, G *= k, M *= k;
  float d = c.d * k, R = c.R * k;
  float lx = v.left + M + R, cy = v.height - v.bottom - M - R, rx = v.width - v.right - M - R;
  float shoulders = cy - R - G - S / 2;
  // The order must match kMenuSlotNames here and kSlotActions in the menu controls, since all
  // three are indexed by slot.
  const float centres[kMenuSlots][2] = {{lx, cy - d}, {lx, cy + d}, {lx - d, cy}, {lx + d, cy}, {rx, cy + d},
                                        {rx + d, cy}, {rx - d, cy}, {rx, cy - d}, {lx, shoulders}, {rx, shoulders}};
  for (int i = 0; i < kMenuSlots; ++i) out[i] = square(centres[i][0], centres[i][1], S);
  return 1;
}

// The reach always contains the stick's top and right edges. Otherwise it starts at mid-height or
// under the potions, whichever is lower, and stops at mid-width or the leftmost button, whichever
// comes first.
Rect layout_stick_reach(LayoutViewport v, const Rect slots[kLayoutSlots]) {
  float buttons = v.width;
  for (int i = kSlotLightAttack; i <= kSlotPower4; ++i) buttons = std::min(buttons, slots[i].left);
  const Rect& stick = slots[kSlotStick];
  return {v.left, std::min(stick.top, std::max(slots[kSlotPotions].bottom, v.height / 2)),
          std::max(stick.right, std::min(v.width / 2, buttons)), v.height - v.bottom};
}

const char* layout_slot_name(int slot) { return slot >= 0 && slot < kLayoutSlots ? kSlotNames[slot] : "invalid-slot"; }
const char* menu_slot_name(int slot) { return slot >= 0 && slot < kMenuSlots ? kMenuSlotNames[slot] : "invalid-slot"; }
int layout_slot_is_hud(int slot) { return slot >= kSlotVitals && slot <= kSlotPortraits; }

// The comparisons are strict, so rects that merely share an edge do not overlap.
int layout_rects_overlap(Rect a, Rect b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace tarn::presentation
