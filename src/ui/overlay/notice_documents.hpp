// The Skip button, the revive prompt's banner and the autosave notice in
// the overlay's context: each shows state another part of the host owns,
// loaded hidden, shown while its owner has something to say. None takes
// input; the touch runtime recognises taps on the same rectangles.
#pragma once

#include <cstdint>
#include <string>

#include "quire/rml.hpp"

namespace tarn::save {
class AutosaveNotice;
}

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
  // What was last set as the label's and the hint's markup.
  std::string label_rml, hint_rml;

  bool load(Rml::Context* context);
  static bool wanted();
  void update();
  void shutdown();
};

struct AutosaveNoticeDocument {
  Rml::ElementDocument* document = nullptr;
  Rml::Element* autosave = nullptr;
  bool shown = false;
  std::string text_rml;  // what was last set as the notice's markup

  bool load(Rml::Context* context);
  static bool wanted();
  void update();
  void shutdown();
};

// Tests: the markup the notices have set since start.
std::uint64_t notice_documents_rml_sets();
// Tests: the notice the autosave document reads (null: the process's).
void autosave_document_set_notice_for_test(const save::AutosaveNotice* notice);

}  // namespace tarn::ui
