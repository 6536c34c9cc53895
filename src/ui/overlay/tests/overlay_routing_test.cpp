// The overlay frame without drawing: the resource directory, the text
// escaper, the start-up request, the scale table, and the events the frame
// takes or leaves while nothing has been drawn yet.
#include <gtest/gtest.h>

#include <string>

#include "overlay_internal.hpp"
#include "tarn/ui/overlay.h"
#include "tarn/ui/ozb_texture.hpp"
#include "tarn/ui/ui.h"
#include "ziz_testing/env.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

namespace ui = tarn::ui;

// The overlay's state belongs to the process, including whether the start-up request was already
// read. Resetting on both sides keeps these tests independent of the order they run in.
class OverlayRouting : public ::testing::Test {
 protected:
  void SetUp() override { ui::ui_overlay_reset_for_test(); }
  void TearDown() override { ui::ui_overlay_reset_for_test(); }
};

SDL_Event key(SDL_EventType type, SDL_Keycode k, bool repeat = false) {
  SDL_Event e{};
  e.type = type;
  e.key.key = k;
  // The down flag follows from the event type, so a key-up event can never claim to be pressed.
  e.key.down = type == SDL_EVENT_KEY_DOWN;
  e.key.repeat = repeat;
  return e;
}

SDL_Event pad(SDL_EventType type, SDL_GamepadButton button) {
  SDL_Event e{};
  e.type = type;
  e.gbutton.button = static_cast<Uint8>(button);
  e.gbutton.down = type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  return e;
}

TEST(OverlayResources, PathsJoinTheDirectoryAndTheName) {
  ziz::testing::ScopedEnv env;
  // The default directory depends on the build, so it is asked for once with the variable unset
  // and the name "x". The cases below cut off that last character and append their own name. They
  // expect an empty variable to act like an unset one, and a null name to give the directory with
  // its slash.
  const std::string built = [&] {
    env.unset("TARN_UI_RESOURCE_DIR");
    return std::string(ui::ui_resource_path("x"));
  }();
  EXPECT_EQ(built.substr(built.size() - 5), "/ui/x");
  struct Case {
    const char* dir;  // null: unset
    const char* name;
    std::string want;
  } cases[] = {
      {"/res", "settings.rcss", "/res/settings.rcss"},
      {"", "a.svg", built.substr(0, built.size() - 1) + "a.svg"},
      {nullptr, "a.svg", built.substr(0, built.size() - 1) + "a.svg"},
      {"/res", nullptr, "/res/"},
  };
  for (const Case& c : cases) {
    if (c.dir) {
      env.set("TARN_UI_RESOURCE_DIR", c.dir);
    } else {
      env.unset("TARN_UI_RESOURCE_DIR");
    }
    EXPECT_EQ(ui::ui_resource_path(c.name), c.want) << (c.dir ? c.dir : "unset");
  }
  // The directory is 5000 characters long, more than the result can hold. What comes back is its
  // first 4095 characters, with neither the slash nor the file name.
  const std::string long_dir = "/" + std::string(4999, 'd');
  env.set("TARN_UI_RESOURCE_DIR", long_dir);
  EXPECT_EQ(std::string(ui::ui_resource_path("f.ttf")), long_dir.substr(0, 4095)) << "cut to the buffer";
}

TEST(OverlayResources, EscapedTextKeepsEveryOtherByte) {
  // The double quote, ampersand and angle brackets are replaced, while the apostrophe stays. The
  // ampersand of a new entity must not be escaped again, or the quote would come out as
  // &amp;quot;.
  EXPECT_EQ(ui::escape_rml("a \"b\" & <c> 'd'"), "a &quot;b&quot; &amp; &lt;c&gt; 'd'");
  // The two bytes of a UTF-8 letter pass through unchanged.
  EXPECT_EQ(ui::escape_rml("Pad \xc3\xa9"), "Pad \xc3\xa9");
  EXPECT_EQ(ui::escape_rml(""), "");
}

// Icon sources carry a key per OZB path, issued in the order paths are
// asked for; a path that cannot be read or a key never issued gives no
// texture.
TEST(OzbTextures, KeysInTheOrderPathsAreAskedFor) {
  OzbTextureRenderInterface render(nullptr, nullptr);
  // The key before the # belongs to the path and the number after it is the second argument,
  // passed on as it is, even when negative. Asking for a.ozb again after b.ozb gives key 0 again,
  // not a new one.
  EXPECT_EQ(render.source_for("C:/a.ozb", 3), "ozb:0#3");
  EXPECT_EQ(render.source_for("C:/a.ozb", 15), "ozb:0#15");
  EXPECT_EQ(render.source_for("C:/b.ozb", -1), "ozb:1#-1");
  EXPECT_EQ(render.source_for("C:/a.ozb", 0), "ozb:0#0");
  // The size starts non-zero so that the first failed load has to clear it. The sources cover
  // issued keys whose files cannot be read, a source with no key, and key 9, which was never
  // issued.
  Rml::Vector2i size{5, 5};
  for (const char* source : {"ozb:0#3", "ozb:1#-1", "ozb:", "ozb:9#0"}) {
    EXPECT_EQ(render.LoadTexture(size, source), 0u) << source;
    EXPECT_EQ(size, Rml::Vector2i{}) << source;
  }
}

TEST(OverlayScale, TheFitOrTheDisplayScaleWhicheverIsLarger) {
  struct Case {
    std::uint32_t w, h;
    float want;
  } cases[] = {{1280, 720, 1}, {1920, 1080, 1.5f}, {3840, 2160, 3}, {3440, 1440, 2}, {0, 0, 1}, {640, 360, 1}};
  for (const Case& c : cases) {
    // With no window the result is the smaller of width / 1280 and height / 720, but not below 1.
    // 3440x1440 gives 2.69 and 2, so 2, while 640x360 gives 0.5 and is raised to 1.
    EXPECT_FLOAT_EQ(ui::overlay_dp_ratio(c.w, c.h, nullptr), c.want) << c.w << "x" << c.h;
  }
}

TEST_F(OverlayRouting, TheStartUpRequestIsReadOnce) {
  struct Case {
    const char* value;  // null: unset
    bool shown;
  } cases[] = {{"1", true}, {"yes", true}, {"0", false}, {"0x", false}, {"", false}, {nullptr, false}};
  // "0x" counts as off just like "0", so the value is not compared as a whole word, and an empty
  // value is the same as none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // The variable is read once, so without a reset each case after the first would go unread.
    ui::ui_overlay_reset_for_test();
    ziz::testing::ScopedEnv env;
    if (c.value) {
      env.set("TARN_SETTINGS_OPEN", c.value);
    } else {
      env.unset("TARN_SETTINGS_OPEN");
    }
    ziz::testing::CaptureLog log;
    ui::ui_render(nullptr, nullptr, nullptr, 1280, 720, nullptr);
    EXPECT_EQ(ui::settings_overlay_visible(), c.shown ? 1 : 0);
    EXPECT_EQ(log.text(),
              c.shown ? "[tarn] RMLUI: TARN_SETTINGS_OPEN requested the settings overlay at startup.\n" : "");
    EXPECT_FALSE(ui::ui_overlay_initialized()) << "no handles, nothing made";
    ui::settings_overlay_hide();
    // The variable is still set here. A second read would open the window again after it was
    // hidden.
    ui::ui_render(nullptr, nullptr, nullptr, 1280, 720, nullptr);
    EXPECT_EQ(ui::settings_overlay_visible(), 0) << "read once per process";
  }
}

TEST(OverlayToggle, F2DownAloneFlips) {
  struct Case {
    int key, down, repeat, result;
  } cases[] = {
      {SDLK_F2, 1, 0, 1}, {SDLK_F2, 1, 1, 0}, {SDLK_F2, 0, 0, 0}, {SDLK_F3, 1, 0, 0}, {SDLK_ESCAPE, 1, 0, 0},
  };
  ui::settings_overlay_hide();
  for (const Case& c : cases) {
    // The flag carries over from case to case, so each one is compared with the state just before
    // it. Escape does nothing in this function; closing by Escape is left to ui_handle_event.
    int before = ui::settings_overlay_visible();
    EXPECT_EQ(ui::settings_overlay_toggle_key(c.key, c.down, c.repeat), c.result) << c.key << c.down << c.repeat;
    EXPECT_EQ(ui::settings_overlay_visible(), c.result ? !before : before);
  }
  ui::settings_overlay_hide();
}

// Before anything was drawn the frame still toggles and closes the
// settings window, takes every event while it is shown, and hands nothing
// to a document layer that does not exist.
TEST_F(OverlayRouting, EventsBeforeTheFirstDraw) {
  ziz::testing::CaptureLog log;
  EXPECT_EQ(ui::ui_handle_event(nullptr), 0);
  SDL_Event f2_up = key(SDL_EVENT_KEY_UP, SDLK_F2);
  EXPECT_EQ(ui::ui_handle_event(&f2_up), 0) << "F2 released while hidden";
  SDL_Event motion{};
  motion.type = SDL_EVENT_MOUSE_MOTION;
  EXPECT_EQ(ui::ui_handle_event(&motion), 0);
  SDL_Event f2 = key(SDL_EVENT_KEY_DOWN, SDLK_F2);
  EXPECT_EQ(ui::ui_handle_event(&f2), 1);
  EXPECT_EQ(ui::settings_overlay_visible(), 1);
  SDL_Event held = key(SDL_EVENT_KEY_DOWN, SDLK_F2, true);
  // The toggle function gives 0 for a repeat, yet the event is still taken, because the visible
  // window takes everything.
  EXPECT_EQ(ui::ui_handle_event(&held), 1) << "taken, as everything is while shown";
  EXPECT_EQ(ui::settings_overlay_visible(), 1) << "a repeat does not toggle";
  EXPECT_EQ(ui::ui_handle_event(&motion), 1);
  EXPECT_EQ(ui::ui_captures_input(), 1);
  SDL_Event escape = key(SDL_EVENT_KEY_DOWN, SDLK_ESCAPE);
  EXPECT_EQ(ui::ui_handle_event(&escape), 1);
  EXPECT_EQ(ui::settings_overlay_visible(), 0);
  EXPECT_EQ(ui::ui_handle_event(&f2), 1);
  EXPECT_EQ(ui::ui_handle_event(&f2), 1);
  // Three lines for four changes: F2 shows, Escape hides without a line of its own, then F2 shows
  // and hides again.
  EXPECT_EQ(log.text(),
            "[tarn] RMLUI: F2 showed the Port Settings overlay.\n"
            "[tarn] RMLUI: F2 showed the Port Settings overlay.\n"
            "[tarn] RMLUI: F2 hid the Port Settings overlay.\n");
  EXPECT_FALSE(ui::ui_overlay_initialized());
}

// The pad's buttons reach the settings window only once it is drawn: before
// that they are taken and do nothing.
TEST_F(OverlayRouting, PadButtonsWaitForTheFirstDraw) {
  ui::settings_overlay_show();
  // On a drawn window this button would close it. Here the press is taken, so it does not reach
  // the game, but the window stays open.
  SDL_Event down = pad(SDL_EVENT_GAMEPAD_BUTTON_DOWN, SDL_GAMEPAD_BUTTON_EAST);
  EXPECT_EQ(ui::ui_handle_event(&down), 1);
  EXPECT_EQ(ui::settings_overlay_visible(), 1);
  ui::settings_overlay_hide();
  EXPECT_EQ(ui::ui_handle_event(&down), 0) << "hidden: not taken";
}

}  // namespace
