// The mobile HUD placement: the vitals bar and the two potions in the top
// left corner of the safe area, the four portraits in the top right, each
// sized from the short side and held to 40 % of the row, the party
// indicator parked off screen.
#include <cmath>

#include "tarn/config/hud.h"
#include "tarn/native/touch_layout.h"

namespace tarn::presentation {

int hud_layout_mobile(const TarnHudSettings* settings, int touch_active) {
  if (!settings) return 0;
  return settings->layout == TARN_HUD_LAYOUT_MOBILE || (settings->layout == TARN_HUD_LAYOUT_AUTO && touch_active);
}

int hud_layout_build(LayoutViewport v, const TarnHudSettings* settings, float top, HudPlacement* out) {
  Rect scratch[kLayoutSlots];
  if (!out || !tarn_hud_settings_valid(settings) || !layout_build(v, nullptr, scratch)) return 0;
  float w = v.width - v.left - v.right;
  float h = v.height - v.top - v.bottom;
  float m = hud_min(w, h);
  float e = static_cast<float>(settings->safe_inset_percent) * m / 100;
  float left = v.left + e, right = v.width - v.right - e;
  // Zero of either sign is a wanted top edge.
  float y = std::isfinite(top) && top >= 0 ? top : v.top + e;
  float span = (right - left) * 0.4f, gap = 0.02f * m;

  HudPlacement p;
  float vitals = hud_min(static_cast<float>(settings->vitals_scale_percent) * (0.42f * m) / 100, span);
  p.vitals = {left, y, left + vitals, y + vitals * 24 / 102};
  float below = p.vitals.bottom;
  float potion = hud_min(static_cast<float>(settings->potions_scale_percent) * (0.15f * m) / 100, (span - gap) * 0.5f);
  for (int k = 0; k < 2; ++k) {
    float x = left + static_cast<float>(k) * (gap + potion);
    p.potions[k] = {x, below + gap, x + potion, below + gap + potion};
  }
  float portrait = hud_min(static_cast<float>(settings->portraits_scale_percent) * (0.16f * m) / 100, span * 0.25f);
  for (int i = 0; i < 4; ++i) {
    float x = right - static_cast<float>(4 - i) * portrait;
    p.portraits[i] = {x, y, x + portrait, y + portrait};
  }
  p.party = {-1000, -1000, -1000, -1000};
  *out = p;
  return 1;
}

}  // namespace tarn::presentation
