// The touch controls' document in the overlay's context. This form loads
// the document hidden, shows and hides it as the frame says, and draws no
// zones yet.
#pragma once

#include "quire/rml.hpp"

namespace tarn::ui {

// False without the document or its root "touch-root".
bool touch_document_load(Rml::Context* context);
// Shows or hides the document when that differs from what it is.
void touch_document_set_visible(bool visible);
void touch_document_update();
void touch_document_shutdown();

}  // namespace tarn::ui
