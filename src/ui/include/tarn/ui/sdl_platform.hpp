// The overlay's platform on SDL3: time, cursors, clipboard and the
// on-screen keyboard for quire, and SDL events turned into quire's input
// calls.
#pragma once

#include <SDL3/SDL.h>

#include "quire/rml.hpp"

class SystemInterface_SDL : public Rml::SystemInterface {
 public:
  explicit SystemInterface_SDL(SDL_Window* window);
  ~SystemInterface_SDL() override;
  SystemInterface_SDL(const SystemInterface_SDL&) = delete;
  SystemInterface_SDL& operator=(const SystemInterface_SDL&) = delete;

  double GetElapsedTime() override;
  void SetMouseCursor(const Rml::String& cursor_name) override;
  void SetClipboardText(const Rml::String& text) override;
  void GetClipboardText(Rml::String& text) override;
  void ActivateKeyboard(Rml::Vector2f caret_position, float line_height) override;
  void DeactivateKeyboard() override;

 private:
  SDL_Window* window;
  SDL_Cursor* cursor_default = nullptr;
  SDL_Cursor* cursor_move = nullptr;
  SDL_Cursor* cursor_pointer = nullptr;
  SDL_Cursor* cursor_resize = nullptr;
  SDL_Cursor* cursor_cross = nullptr;
  SDL_Cursor* cursor_text = nullptr;
  SDL_Cursor* cursor_unavailable = nullptr;
};

namespace RmlSDL {

// Feeds one event to the context; true while the event was not consumed.
bool InputEventHandler(Rml::Context* context, SDL_Window* window, SDL_Event& event);
Rml::Input::KeyIdentifier ConvertKey(int sdl_keycode);
int ConvertMouseButton(int sdl_button);
int GetKeyModifierState();

// Tests: the window pixel density the handler uses (null: SDL's own).
void pixel_density_set_for_test(float (*density)(SDL_Window*));

}  // namespace RmlSDL
