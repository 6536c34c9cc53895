// The host's window icon: app_icon.svg of the UI resource directory.
#pragma once

#include <SDL3/SDL_video.h>

namespace tarn::ui {

class WindowIcon {
 public:
  // Loads the icon; on failure one error line, and no surface.
  WindowIcon();
  ~WindowIcon();
  WindowIcon(const WindowIcon&) = delete;
  WindowIcon& operator=(const WindowIcon&) = delete;

  // Sets the icon on window when there is one; a refusal is logged.
  void apply(SDL_Window* window) const;
  // Null when the icon could not be loaded; owned by this object.
  SDL_Surface* surface() const { return surface_; }

 private:
  SDL_Surface* surface_ = nullptr;
};

}  // namespace tarn::ui
