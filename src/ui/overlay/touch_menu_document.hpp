// The touch menu's document in the overlay's context: every frame it reads
// the published touch menu, writes a fragment that puts each element at
// the rectangle the menu's layout computed, and hands it to the root only
// when it differs from the last one; tab and footer labels that overflow
// their buttons are then shrunk. It takes no input: fingers reach the menu
// through the touch runtime.
#pragma once

#include <string>
#include <vector>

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
  // The published touch menu is visible.
  static bool wanted();
  // Once per overlay frame, after permitted was set.
  void update();
};

// Shrinks the labels of the elements of class_name (each label span the
// element's first child) by one factor, so that the widest, in upper case,
// fits its button.
void fit_button_labels(Rml::ElementDocument* document, const std::string& class_name,
                       const std::vector<std::string>& labels);

}  // namespace tarn::ui
