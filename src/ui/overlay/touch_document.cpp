// The touch controls document: its skeleton, loaded hidden.
#include "touch_document.hpp"

#include "tarn/ui/ui.h"

namespace tarn::ui {

namespace {

const char* const kSource =
    "<rml><head><title>Touch Controls</title><link type='text/rcss' href='touch_controls.rcss' /></head><body "
    "id='touch-root'></body></rml>";

Rml::ElementDocument* g_document = nullptr;
Rml::Element* g_root = nullptr;
bool g_document_visible = false;

}  // namespace

bool touch_document_load(Rml::Context* context) {
  g_document = context ? context->LoadDocumentFromMemory(kSource, ui_resource_path("touch_controls.rml")) : nullptr;
  g_root = g_document ? g_document->GetElementById("touch-root") : nullptr;
  if (!g_document || !g_root) return false;
  g_document->Hide();
  g_document_visible = false;
  return true;
}

void touch_document_set_visible(bool visible) {
  if (!g_document || visible == g_document_visible) return;
  g_document_visible = visible;
  if (visible) {
    g_document->Show();
  } else {
    g_document->Hide();
  }
}

void touch_document_update() {}

void touch_document_shutdown() {
  g_document = nullptr;
  g_root = nullptr;
  g_document_visible = false;
}

}  // namespace tarn::ui
