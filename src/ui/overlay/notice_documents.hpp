// The Skip button, the revive prompt's banner and the autosave notice in
// the overlay's context. These forms load their documents hidden and
// neither want a frame nor update; showing the state they stand for comes
// later.
#pragma once

#include "quire/rml.hpp"

namespace tarn::ui {

struct SkipDocument {
  Rml::ElementDocument* document = nullptr;
  Rml::Element* skip = nullptr;
  bool shown = false;

  bool load(Rml::Context* context);
  static bool wanted();
  void update();
  void shutdown();
};

struct ExtractionReviveDocument {
  Rml::ElementDocument* document = nullptr;
  Rml::Element* revive = nullptr;
  Rml::Element* label = nullptr;  // "revive-label"
  Rml::Element* hint = nullptr;   // "revive-hint"
  bool shown = false;

  bool load(Rml::Context* context);
  static bool wanted();
  void update();
  void shutdown();
};

struct AutosaveNoticeDocument {
  Rml::ElementDocument* document = nullptr;
  Rml::Element* autosave = nullptr;
  bool shown = false;

  bool load(Rml::Context* context);
  static bool wanted();
  void update();
  void shutdown();
};

}  // namespace tarn::ui
