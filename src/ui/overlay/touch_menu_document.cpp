// The touch menu document: its source, loaded hidden.
#include "touch_menu_document.hpp"

#include "tarn/ui/ui.h"

namespace tarn::ui {

namespace {
const char* const kSource =
    "<rml><head><title>Touch Menu</title><link type='text/rcss' href='touch_menu.rcss' /></head><body "
    "id='tm-root'></body></rml>";
}  // namespace

bool TouchMenuDocument::load(Rml::Context* context) {
  document = context ? context->LoadDocumentFromMemory(kSource, ui_resource_path("touch_menu.rml")) : nullptr;
  root = document ? document->GetElementById("tm-root") : nullptr;
  if (!document || !root) return false;
  document->Hide();
  shown = false;
  return true;
}

void TouchMenuDocument::shutdown() {
  document = nullptr;
  root = nullptr;
  rml.clear();
  shown = false;
}

bool TouchMenuDocument::wanted() { return false; }

void TouchMenuDocument::update() {}

}  // namespace tarn::ui
