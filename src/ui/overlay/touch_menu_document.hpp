// The touch menu's document in the overlay's context. This form loads the
// document hidden and neither wants a frame nor updates; drawing the
// published touch menu comes later.
#pragma once

#include <string>

#include "quire/rml.hpp"

namespace tarn::ui {

struct TouchMenuDocument {
  Rml::ElementDocument* document = nullptr;
  Rml::Element* root = nullptr;  // "tm-root"
  std::string rml;               // the last fragment given to root
  bool permitted = false;        // set by the frame: wanted, and the settings window hidden
  bool shown = false;

  // Hidden after loading; false without the document or its root.
  bool load(Rml::Context* context);
  void shutdown();
  static bool wanted();
  void update();
};

}  // namespace tarn::ui
