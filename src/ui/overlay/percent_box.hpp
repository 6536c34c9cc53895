// A window-pixel rectangle as an element's inline box in percent of the
// context, so that it follows the window whatever the dp ratio.
#pragma once

#include <cstdio>

#include "quire/rml.hpp"

namespace tarn::ui {

inline void set_percent(Rml::Element* element, const char* property, float percent) {
  char value[32];
  std::snprintf(value, sizeof value, "%.4f%%", static_cast<double>(percent));
  element->SetProperty(property, value);
}

// The context's size must be positive in both directions.
inline void place_in_percent(Rml::Element* element, float left, float top, float right, float bottom,
                             Rml::Vector2i context) {
  const float w = static_cast<float>(context.x), h = static_cast<float>(context.y);
  set_percent(element, "left", left * 100 / w);
  set_percent(element, "top", top * 100 / h);
  set_percent(element, "width", (right - left) * 100 / w);
  set_percent(element, "height", (bottom - top) * 100 / h);
}

}  // namespace tarn::ui
