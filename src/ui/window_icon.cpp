// The window icon, read with SDL_image's generic loader.
#include "tarn/ui/window_icon.hpp"

#include <SDL3_image/SDL_image.h>

#include "tarn/log.h"
#include "tarn/ui/ui.h"

namespace tarn::ui {

WindowIcon::WindowIcon() {
  const char* path = ui_resource_path("app_icon.svg");
  surface_ = IMG_Load(path);
  // A failed load leaves surface_ null, which the destructor and apply() both check, so the
  // program goes on without an icon and the log tells why.
  if (!surface_) tarn_log_error("window icon: %s: %s\n", path, SDL_GetError());
}

WindowIcon::~WindowIcon() {
  if (surface_) SDL_DestroySurface(surface_);
}

void WindowIcon::apply(SDL_Window* window) const {
  if (surface_ && !SDL_SetWindowIcon(window, surface_)) {
    tarn_log_error("window icon: not applied: %s\n", SDL_GetError());
  }
}

}  // namespace tarn::ui
