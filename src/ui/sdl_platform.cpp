// quire's system interface and input translation on SDL3.
#include "tarn/ui/sdl_platform.hpp"

#include <cstring>

namespace {

// Replaces SDL's density query when set through pixel_density_set_for_test; null means SDL is
// asked.
float (*g_density)(SDL_Window*) = nullptr;

float pixel_density(SDL_Window* window) { return g_density ? g_density(window) : SDL_GetWindowPixelDensity(window); }

struct KeyRow {
  SDL_Keycode key;
  Rml::Input::KeyIdentifier id;
};

using namespace Rml::Input;

// Keycodes that do not follow from a range.
constexpr KeyRow kKeys[] = {
    {SDLK_BACKSPACE, KI_BACK}, {SDLK_TAB, KI_TAB}, {SDLK_RETURN, KI_RETURN}, {SDLK_ESCAPE, KI_ESCAPE},
    {SDLK_SPACE, KI_SPACE}, {SDLK_DELETE, KI_DELETE}, {SDLK_SEMICOLON, KI_OEM_1}, {SDLK_PLUS, KI_OEM_PLUS},
    {SDLK_COMMA, KI_OEM_COMMA}, {SDLK_MINUS, KI_OEM_MINUS}, {SDLK_PERIOD, KI_OEM_PERIOD}, {SDLK_SLASH, KI_OEM_2},
    {SDLK_GRAVE, KI_OEM_3}, {SDLK_LEFTBRACKET, KI_OEM_4}, {SDLK_BACKSLASH, KI_OEM_5}, {SDLK_RIGHTBRACKET, KI_OEM_6},
    {SDLK_DBLAPOSTROPHE, KI_OEM_7}, {SDLK_CAPSLOCK, KI_CAPITAL}, {SDLK_SCROLLLOCK, KI_SCROLL}, {SDLK_PAUSE, KI_PAUSE},
    {SDLK_INSERT, KI_INSERT}, {SDLK_HOME, KI_HOME}, {SDLK_PAGEUP, KI_PRIOR}, {SDLK_END, KI_END},
    {SDLK_PAGEDOWN, KI_NEXT}, {SDLK_RIGHT, KI_RIGHT}, {SDLK_LEFT, KI_LEFT}, {SDLK_DOWN, KI_DOWN}, {SDLK_UP, KI_UP},
    {SDLK_NUMLOCKCLEAR, KI_NUMLOCK}, {SDLK_KP_DIVIDE, KI_DIVIDE}, {SDLK_KP_MULTIPLY, KI_MULTIPLY},
    {SDLK_KP_MINUS, KI_SUBTRACT}, {SDLK_KP_PLUS, KI_ADD}, {SDLK_KP_ENTER, KI_NUMPADENTER}, {SDLK_KP_PERIOD, KI_DECIMAL},
    {SDLK_KP_EQUALS, KI_OEM_NEC_EQUAL}, {SDLK_HELP, KI_HELP}, {SDLK_CLEAR, KI_CLEAR}, {SDLK_LCTRL, KI_LCONTROL},
    {SDLK_LSHIFT, KI_LSHIFT}, {SDLK_LALT, KI_LMENU}, {SDLK_LGUI, KI_LWIN}, {SDLK_RCTRL, KI_RCONTROL},
    {SDLK_RSHIFT, KI_RSHIFT}, {SDLK_RALT, KI_RMENU}, {SDLK_RGUI, KI_RWIN},
};

// Keycode ranges that map onto consecutive identifiers.
struct KeyRange {
  // Both ends are inclusive. The identifiers must run in the same order without gaps, since
  // ConvertKey adds the key's offset to the first one.
  SDL_Keycode first, last;
  Rml::Input::KeyIdentifier id;
};
// Keypad 0 has a row of its own because SDL places it after keypad 9, while the identifiers do not
// follow that order.
constexpr KeyRange kRanges[] = {
    {SDLK_0, SDLK_9, KI_0}, {SDLK_A, SDLK_Z, KI_A}, {SDLK_F1, SDLK_F12, KI_F1}, {SDLK_F13, SDLK_F15, KI_F13},
    {SDLK_KP_1, SDLK_KP_9, KI_NUMPAD1}, {SDLK_KP_0, SDLK_KP_0, KI_NUMPAD0},
};

struct CursorRow {
  const char* name;
  // A pointer to member lets one constant table serve every instance.
  SDL_Cursor* SystemInterface_SDL::*field;
};

// SDL gives finger positions as fractions of the window, so they are scaled by the context's size:
// 0.5 across a width of 800 becomes 400. The result is a list with this single touch.
Rml::TouchList finger_touch(Rml::Context* context, const SDL_TouchFingerEvent& f) {
  Rml::Vector2i size = context->GetDimensions();
  return {{static_cast<Rml::TouchId>(f.fingerID), {f.x * float(size.x), f.y * float(size.y)}}};
}

}  // namespace

// A cursor that cannot be created stays null; SetMouseCursor and the destructor both skip null
// ones.
SystemInterface_SDL::SystemInterface_SDL(SDL_Window* window_) : window(window_) {
  cursor_default = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_DEFAULT);
  cursor_move = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_MOVE);
  cursor_pointer = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_POINTER);
  cursor_resize = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_NWSE_RESIZE);
  cursor_cross = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_CROSSHAIR);
  cursor_text = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_TEXT);
  cursor_unavailable = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_NOT_ALLOWED);
}

SystemInterface_SDL::~SystemInterface_SDL() {
  for (SDL_Cursor* c : {cursor_default, cursor_move, cursor_pointer, cursor_resize, cursor_cross, cursor_text,
                        cursor_unavailable}) {
    if (c) SDL_DestroyCursor(c);
  }
}

double SystemInterface_SDL::GetElapsedTime() {
  // Set on the first call, which therefore returns a time close to zero. Later calls give the
  // seconds since then.
  static const Uint64 start = SDL_GetPerformanceCounter();
  static const double frequency = double(SDL_GetPerformanceFrequency());
  return double(SDL_GetPerformanceCounter() - start) / frequency;
}

void SystemInterface_SDL::SetMouseCursor(const Rml::String& name) {
  static constexpr CursorRow kCursors[] = {
      {"", &SystemInterface_SDL::cursor_default},       {"arrow", &SystemInterface_SDL::cursor_default},
      {"move", &SystemInterface_SDL::cursor_move},      {"pointer", &SystemInterface_SDL::cursor_pointer},
      {"resize", &SystemInterface_SDL::cursor_resize},  {"cross", &SystemInterface_SDL::cursor_cross},
      {"text", &SystemInterface_SDL::cursor_text},      {"unavailable", &SystemInterface_SDL::cursor_unavailable},
  };
  SDL_Cursor* cursor = nullptr;
  // Matches by prefix, so the names that start this way all show the move cursor. None of them has
  // a row in the table, so the loop leaves the choice alone.
  if (name.rfind("rmlui-scroll", 0) == 0) cursor = cursor_move;
  for (const CursorRow& row : kCursors) {
    if (name == row.name) cursor = this->*row.field;
  }
  // An unknown name leaves the current cursor as it is.
  if (cursor) SDL_SetCursor(cursor);
}

void SystemInterface_SDL::SetClipboardText(const Rml::String& text) { SDL_SetClipboardText(text.c_str()); }

void SystemInterface_SDL::GetClipboardText(Rml::String& text) {
  // SDL hands over memory that the caller must free with SDL_free, which also accepts null. A null
  // result is turned into empty text.
  char* raw = SDL_GetClipboardText();
  text = raw ? raw : "";
  SDL_free(raw);
}

void SystemInterface_SDL::ActivateKeyboard(Rml::Vector2f caret, float line_height) {
  SDL_Rect area{int(caret.x), int(caret.y), 1, int(line_height)};
  // Set before text input starts, so that an input method or on-screen keyboard knows where the
  // caret is as it opens.
  SDL_SetTextInputArea(window, &area, 0);
  SDL_StartTextInput(window);
}

void SystemInterface_SDL::DeactivateKeyboard() { SDL_StopTextInput(window); }

namespace RmlSDL {

// Looks through the ranges first, then the single keys. SDLK_C lies two past SDLK_A and so gives
// KI_A + 2. Keys found in neither table give KI_UNKNOWN.
Rml::Input::KeyIdentifier ConvertKey(int sdl_keycode) {
  SDL_Keycode key = static_cast<SDL_Keycode>(sdl_keycode);
  for (const KeyRange& r : kRanges) {
    if (key >= r.first && key <= r.last) return static_cast<Rml::Input::KeyIdentifier>(r.id + int(key - r.first));
  }
  for (const KeyRow& row : kKeys) {
    if (row.key == key) return row.id;
  }
  return KI_UNKNOWN;
}

// The orders differ: SDL numbers left, middle, right, while here right is 1 and middle is 2.
// Further buttons all share 3.
int ConvertMouseButton(int sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return 3;
  }
}

// Reads the modifiers held now, not those stored in an event. The CTRL, SHIFT and ALT masks cover
// both the left and the right key, so either one sets the flag.
int GetKeyModifierState() {
  SDL_Keymod mod = SDL_GetModState();
  int state = 0;
  if (mod & SDL_KMOD_CTRL) state |= KM_CTRL;
  if (mod & SDL_KMOD_SHIFT) state |= KM_SHIFT;
  if (mod & SDL_KMOD_ALT) state |= KM_ALT;
  if (mod & SDL_KMOD_CAPS) state |= KM_CAPSLOCK;
  if (mod & SDL_KMOD_NUM) state |= KM_NUMLOCK;
  return state;
}

// Passes one SDL event to the context and returns the context's answer. Events with no case here,
// and calls without a context, return true.
bool InputEventHandler(Rml::Context* context, SDL_Window* window, SDL_Event& event) {
  if (!context) return true;
  int mods = GetKeyModifierState();
  switch (event.type) {
    case SDL_EVENT_MOUSE_MOTION: {
      // Mouse positions arrive in window coordinates while the context works in pixels: at density
      // 2, x = 100 becomes 200.
      float d = pixel_density(window);
      return context->ProcessMouseMove(int(event.motion.x * d), int(event.motion.y * d), mods);
    }
    case SDL_EVENT_MOUSE_BUTTON_DOWN: {
      bool result = context->ProcessMouseButtonDown(ConvertMouseButton(event.button.button), mods);
      // Capturing keeps mouse events coming while a drag leaves the window, so the button's
      // release is still seen. The button-up case ends it.
      SDL_CaptureMouse(true);
      return result;
    }
    case SDL_EVENT_MOUSE_BUTTON_UP:
      SDL_CaptureMouse(false);
      return context->ProcessMouseButtonUp(ConvertMouseButton(event.button.button), mods);
    case SDL_EVENT_MOUSE_WHEEL: {
      // A flipped wheel reports the other way round; undo that first.
      float y = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.wheel.y : event.wheel.y;
      // The sign is turned because SDL counts scrolling up as positive and the context counts down
      // as positive. A flipped -1 is first restored to 1, then passed as -1.
      return context->ProcessMouseWheel(-y, mods);
    }
    case SDL_EVENT_KEY_DOWN: {
      bool result = context->ProcessKeyDown(ConvertKey(int(event.key.key)), mods);
      // SDL sends no text event for Enter, so the newline is added by hand after the key press.
      // The return value is still that of the key press.
      if (event.key.key == SDLK_RETURN || event.key.key == SDLK_KP_ENTER) context->ProcessTextInput(U'\n');
      return result;
    }
    case SDL_EVENT_KEY_UP:
      return context->ProcessKeyUp(ConvertKey(int(event.key.key)), mods);
    case SDL_EVENT_TEXT_INPUT:
      return context->ProcessTextInput(Rml::String(event.text.text ? event.text.text : ""));
    case SDL_EVENT_FINGER_DOWN:
      return context->ProcessTouchStart(finger_touch(context, event.tfinger), mods);
    case SDL_EVENT_FINGER_MOTION:
      return context->ProcessTouchMove(finger_touch(context, event.tfinger), mods);
    case SDL_EVENT_FINGER_UP:
      return context->ProcessTouchEnd(finger_touch(context, event.tfinger), mods);
    case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED: {
      Rml::Vector2i size{event.window.data1, event.window.data2};
      SDL_Renderer* renderer = window ? SDL_GetRenderer(window) : nullptr;
      int lw = 0, lh = 0;
      SDL_RendererLogicalPresentation mode = SDL_LOGICAL_PRESENTATION_DISABLED;
      // When the window's renderer draws at a logical size, the context is laid out in that size
      // instead of the real pixels. Without a renderer, or with the mode disabled, the size from
      // the event stands.
      if (renderer && SDL_GetRenderLogicalPresentation(renderer, &lw, &lh, &mode) &&
          mode != SDL_LOGICAL_PRESENTATION_DISABLED && lw > 0 && lh > 0) {
        size = {lw, lh};
      }
      context->SetDimensions(size);
      return true;
    }
    case SDL_EVENT_WINDOW_MOUSE_LEAVE:
      return context->ProcessMouseLeave();
    case SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED:
      // Lets lengths in dp follow the scale of the display the window is now on.
      context->SetDensityIndependentPixelRatio(SDL_GetWindowDisplayScale(window));
      return true;
    default:
      return true;
  }
}

// Passing null brings back SDL's own query.
void pixel_density_set_for_test(float (*density)(SDL_Window*)) { g_density = density; }

}  // namespace RmlSDL
