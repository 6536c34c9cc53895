// Internals the touch layer's sources share and its tests measure.
#pragma once

#include "tarn/native/touch_layout.h"

namespace tarn::presentation {

// The base sizes of the gameplay layout before and after its one scale.
struct LayoutScale {
  float L, M, B, S, G, k;
};
// 1 and the sizes; 0 when layout_build would refuse.
int layout_scale(LayoutViewport viewport, const HudPlacement* placement, LayoutScale* out);

}  // namespace tarn::presentation

#include <span>
#include <vector>

#include "tarn/native/touch_controls.h"

namespace tarn::input {

// The router's zones for a list of zone visuals, in their order.
std::vector<pellum::touch::Zone> router_zones(std::span<const TouchControls::ZoneVisual> visuals);

// The touch setting as the guest thread last read it; any thread.
int touch_setting_seen();

}  // namespace tarn::input
