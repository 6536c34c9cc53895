// SDL events as quire input calls, on a context that records them; the
// system cursors on a private X server.
#include <SDL3/SDL.h>

#include <string>
#include <vector>

#include "tarn/ui/sdl_platform.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

// Turns calls into short strings that a test can compare as a list. The input overrides do not
// pass the call on to the base class, so no document is needed.
struct RecordingContext : Rml::Context {
  // The body runs after calls is constructed and reaches the override of SetDimensions below,
  // which does not note 800 x 600. The list is therefore empty when a test starts.
  RecordingContext() : Rml::Context("recording") { SetDimensions({800, 600}); }
  std::vector<std::string> calls;
  void note(const std::string& s) { calls.push_back(s); }
  bool ProcessMouseMove(int x, int y, int) override { note("move " + std::to_string(x) + "," + std::to_string(y)); return true; }
  bool ProcessMouseButtonDown(int b, int) override { note("down " + std::to_string(b)); return true; }
  bool ProcessMouseButtonUp(int b, int) override { note("up " + std::to_string(b)); return true; }
  // The cast drops any fraction, so wheel steps in the cases should be whole numbers.
  bool ProcessMouseWheel(float d, int) override { note("wheel " + std::to_string(int(d))); return true; }
  bool ProcessMouseLeave() override { note("leave"); return true; }
  bool ProcessKeyDown(Rml::Input::KeyIdentifier k, int) override { note("keydown " + std::to_string(k)); return true; }
  bool ProcessKeyUp(Rml::Input::KeyIdentifier k, int) override { note("keyup " + std::to_string(k)); return true; }
  bool ProcessTextInput(char32_t c) override { note("text " + std::to_string(int(c))); return true; }
  bool ProcessTouchStart(const Rml::TouchList& t, int) override { return touch("touchstart", t); }
  bool ProcessTouchEnd(const Rml::TouchList& t, int) override { return touch("touchend", t); }
  // Notes the first touch of the list, in whole pixels; the list must not be empty.
  bool touch(const char* what, const Rml::TouchList& t) {
    note(std::string(what) + " " + std::to_string(int(t[0].position.x)) + "," + std::to_string(int(t[0].position.y)));
    return true;
  }
  void SetDimensions(Rml::Vector2i d) override {
    // The size still goes to the base class, since finger positions are expected in pixels of this
    // context.
    Rml::Context::SetDimensions(d);
    if (d.x != 800 || d.y != 600) note("size " + std::to_string(d.x) + "x" + std::to_string(d.y));
  }
  // Noted but not passed on. No case expects such an entry, so a call during an event would fail
  // the comparison.
  void SetDensityIndependentPixelRatio(float r) override { note("ratio " + std::to_string(int(r))); }
};

// A fixed density that ignores its window, which lets the test pass a null one.
float twice(SDL_Window*) { return 2.0f; }

// The other fields stay zero, so no modifier key is held.
SDL_Event key(SDL_EventType type, SDL_Keycode k) {
  SDL_Event e{};
  e.type = type;
  e.key.key = k;
  return e;
}

TEST(SdlPlatform, EventsBecomeInputCalls) {
  SDL_Event motion{};
  motion.type = SDL_EVENT_MOUSE_MOTION;
  motion.motion.x = 100;
  motion.motion.y = 50;
  SDL_Event wheel{};
  wheel.type = SDL_EVENT_MOUSE_WHEEL;
  wheel.wheel.y = 1;
  SDL_Event flipped = wheel;
  flipped.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  SDL_Event finger{};
  finger.type = SDL_EVENT_FINGER_DOWN;
  // SDL gives finger positions as fractions of the window: half of 800 x 600 is 400, 300.
  finger.tfinger.x = 0.5f;
  finger.tfinger.y = 0.5f;
  SDL_Event finger_up = finger;
  finger_up.type = SDL_EVENT_FINGER_UP;
  SDL_Event button{};
  button.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  button.button.button = SDL_BUTTON_RIGHT;
  SDL_Event resized{};
  resized.type = SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED;
  resized.window.data1 = 1024;
  resized.window.data2 = 768;
  SDL_Event leave{};
  leave.type = SDL_EVENT_WINDOW_MOUSE_LEAVE;
  using namespace Rml::Input;
  struct Case {
    const char* what;
    SDL_Event event;
    // The whole list is compared, so an extra call, a missing one or a changed order fails the
    // case.
    std::vector<std::string> want;
  } cases[] = {
      {"motion at density 2 doubles", motion, {"move 200,100"}},
      {"a wheel turned away scrolls up", wheel, {"wheel -1"}},
      {"a flipped wheel is turned back", flipped, {"wheel 1"}},
      {"a finger at the centre", finger, {"touchstart 400,300"}},
      {"its release", finger_up, {"touchend 400,300"}},
      {"the right button", button, {"down 1"}},
      {"Return presses and types a line feed", key(SDL_EVENT_KEY_DOWN, SDLK_RETURN),
       {"keydown " + std::to_string(KI_RETURN), "text 10"}},
      {"keypad Enter does the same", key(SDL_EVENT_KEY_DOWN, SDLK_KP_ENTER),
       {"keydown " + std::to_string(KI_NUMPADENTER), "text 10"}},
      {"a key up", key(SDL_EVENT_KEY_UP, SDLK_F2), {"keyup " + std::to_string(KI_F2)}},
      {"a new pixel size", resized, {"size 1024x768"}},
      {"the mouse leaves", leave, {"leave"}},
  };
  // Replaces the density for the whole process: motion to 100, 50 becomes 200, 100. The loop uses
  // EXPECT, which does not leave the test, so the reset after it is reached and later tests are
  // not affected.
  RmlSDL::pixel_density_set_for_test(twice);
  for (Case& c : cases) {
    // A new context for each case, so that no calls or dimensions carry over from the one before.
    RecordingContext context;
    RmlSDL::InputEventHandler(&context, nullptr, c.event);
    EXPECT_EQ(context.calls, c.want) << c.what;
  }
  RmlSDL::pixel_density_set_for_test(nullptr);
}

TEST(SdlPlatform, KeysAndButtons) {
  using namespace Rml::Input;
  // Takes both ends of the letter, digit and function key ranges, where an offset error would
  // show. F16 lies one past the last function key mapped and must give KI_UNKNOWN, not the next
  // identifier.
  struct Case {
    SDL_Keycode key;
    KeyIdentifier want;
  } cases[] = {
      {SDLK_A, KI_A}, {SDLK_Z, KI_Z}, {SDLK_0, KI_0}, {SDLK_9, KI_9}, {SDLK_F1, KI_F1}, {SDLK_F15, KI_F15},
      {SDLK_KP_0, KI_NUMPAD0}, {SDLK_KP_7, KI_NUMPAD7}, {SDLK_SEMICOLON, KI_OEM_1}, {SDLK_DBLAPOSTROPHE, KI_OEM_7},
      {SDLK_PAGEUP, KI_PRIOR}, {SDLK_RGUI, KI_RWIN}, {SDLK_KP_EQUALS, KI_OEM_NEC_EQUAL}, {SDLK_F16, KI_UNKNOWN},
      {SDLK_MUTE, KI_UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(RmlSDL::ConvertKey(int(c.key)), c.want) << SDL_GetKeyName(c.key);
  // SDL counts left, middle, right, X1 from 1 to 4, while the context wants left 0, right 1,
  // middle 2. Middle and right thus change places, and subtracting one would not do.
  EXPECT_EQ(RmlSDL::ConvertMouseButton(SDL_BUTTON_LEFT), 0);
  EXPECT_EQ(RmlSDL::ConvertMouseButton(SDL_BUTTON_MIDDLE), 2);
  EXPECT_EQ(RmlSDL::ConvertMouseButton(SDL_BUTTON_X1), 3);
}

class SdlCursors : public ziz::testing::XvfbTest {};

TEST_F(SdlCursors, NamesPickSystemCursors) {
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("cursors", 64, 64, 0);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  {
    SystemInterface_SDL system(window);
    system.SetMouseCursor("pointer");
    // Cursors are compared by handle, so the checks tell whether two names share a cursor but not
    // what it looks like.
    SDL_Cursor* pointer = SDL_GetCursor();
    system.SetMouseCursor("no such cursor");
    EXPECT_EQ(SDL_GetCursor(), pointer) << "an unknown name changes nothing";
    system.SetMouseCursor("rmlui-scroll-up");
    SDL_Cursor* move = SDL_GetCursor();
    EXPECT_NE(move, pointer);
    system.SetMouseCursor("move");
    EXPECT_EQ(SDL_GetCursor(), move) << "scroll names take the move cursor";
    system.SetMouseCursor("");
    EXPECT_NE(SDL_GetCursor(), move);
    // Written and read back through the same interface, which needs the video subsystem started
    // above.
    system.SetClipboardText("quire");
    Rml::String text;
    system.GetClipboardText(text);
    EXPECT_EQ(text, "quire");
    EXPECT_GE(system.GetElapsedTime(), 0.0);
  }
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
