// The settings window's document on quire: the panes as written for the
// default settings, the listener's dispatch by id, Return, tabs, profiles,
// the change-and-save flow with its failures, the key capture, and the
// rebuild when pads or the game's bindings change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "settings_fixture.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/ui/overlay.h"
#include "tarn/ui/ui.h"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

using tarn::config::settings_store;
using tarn::ui::testing::fake_host;
using tarn::ui::testing::FakePad;
using tarn::ui::testing::SettingsWindow;
namespace ui = tarn::ui;

// A directory where the save's temporary file goes makes every save fail,
// whoever runs the test.
struct FailingSaves {
  // Tied to scope: saves fail from the declaration to the end of the enclosing block, where the
  // destructor removes the directory and they can work again.
  FailingSaves() { std::filesystem::create_directory(blocker()); }
  ~FailingSaves() { std::filesystem::remove(blocker()); }
  static std::string blocker() { return std::string(tarn::config::settings_store_path()) + ".new"; }
  // Compared whole with the status line, so the path and the system's text for opening a directory
  // as a file both have to match.
  static std::string message() { return "cannot write " + blocker() + ": Is a directory"; }
};

// Three panes in the order the test joins them: startup, boot behavior, gameplay. Just the first
// holds the status paragraph. The comparison is exact, so a changed word, attribute or default
// value in the document needs the same change here.
const char* const kGeneralGolden =
    "<pane><div class='section-heading'>Startup</div><select-button id='boot-mode'><key>Boot</key><value>Boot "
    "normally</value></select-button><p id='status' class='status'></p><spacer></spacer></pane><pane><div "
    "class='section-heading'>Boot behavior</div><div class='help'>Normal plays the retail introduction. Menu skips the "
    "introduction and opens the retail main menu. Continue loads the newest save; if none exists it opens the main "
    "menu instead.</div><spacer></spacer></pane><pane><div class='section-heading'>Gameplay</div><select-button "
    "id='gameplay-extraction-revive'><key>Extraction point revive</key><value>Free full restore</value></select-button>"
    "<div class='help'>Off keeps the original rule: a fallen hero stays down. Free, the default, revives every fallen "
    "character and refills the party's health and energy when a hero steps on an extraction point. Paid offers to "
    "revive the fallen party on an extraction point for the original revive cost: press F3, the controller's left "
    "shoulder (LB), or tap the prompt.</div><spacer></spacer></pane>";

// Both panes come from one call, display_settings_document_rml, unlike the general tab's three.
// The values shown are the defaults that later tests step away from: 2048 for shadows, 100% for
// the HUD sizes and 2% for the edge spacing.
const char* const kVideoGolden =
    "<pane><div class='section-heading'>Display</div><select-button id='resolution'><key>Resolution</key><value>720p "
    "(1280x720)</value></select-button><select-button id='window-mode'><key>Window mode</key><value>windowed</value>"
    "</select-button><select-button id='dynamic-shadows'><key>Dynamic shadows</key><value>On</value></select-button>"
    "<select-button id='shadow-resolution'><key>Shadow quality</key><value>2048</value></select-button><div "
    "class='help'>The resolution setting is a height; the width follows your display's shape. Windowed uses the "
    "selected client size. Borderless uses the desktop mode. Exclusive fullscreen switches the display to the "
    "selected resolution.</div><p id='status' class='status'></p><spacer></spacer></pane><pane><div "
    "class='section-heading'>HUD</div><select-button id='hud-layout'><key>Layout</key><value>Automatic</value>"
    "</select-button><select-button id='hud-vitals'><key>Health and energy size</key><value>100%</value>"
    "</select-button><select-button id='hud-potions'><key>Potion size</key><value>100%</value></select-button>"
    "<select-button id='hud-portraits'><key>Portrait size</key><value>100%</value></select-button><select-button "
    "id='hud-inset'><key>Screen edge spacing</key><value>2%</value></select-button><div class='help'>Automatic uses "
    "the mobile layout while touch controls are active. Mobile moves the HUD above the controls. Size and edge "
    "spacing apply to the mobile layout.</div><spacer></spacer></pane>";

// The five cells of one device row: column 0 is Off, columns 1 to 4 are the players. lit is the
// column drawn as assigned, so cells("kb", 0, 1) marks assign-kb-0-1. Both branches of the
// conditional supply the bracket that closes the button's opening tag.
std::string cells(const char* kind, int row, int lit) {
  std::string r;
  for (int c = 0; c < 5; ++c) {
    r += "<button id='assign-" + std::string(kind) + "-" + std::to_string(row) + "-" + std::to_string(c) + "'" +
         (c == lit ? " class='assigned'><img src='assign_on.svg' />" : "><img src='assign_off.svg' />") + "</button>";
  }
  return r;
}

// Compares the panes' markup as strings from the builders, without clicking anything. The device
// pane is put together from its rows, and the long bindings pane is checked at its two ends.
TEST_F(SettingsWindow, DefaultPanesAsWritten) {
  const tarn::config::Settings& s = *settings_store();
  EXPECT_EQ(ui::startup_pane_rml(s) + ui::boot_behavior_pane_rml() + ui::gameplay_settings_document_rml(s),
            kGeneralGolden);
  EXPECT_EQ(ui::display_settings_document_rml(s), kVideoGolden);

  // The name holds an ampersand and angle brackets to show that it is escaped before it enters the
  // markup; the expected row below has the escaped form. The pad is plugged in before the rows are
  // collected, so that it gets one.
  fake_host().plug(0, {"Pad & <Co>", "usb-1", true});
  std::string device =
      "<pane><div class='section-heading'>Device assignments</div><select-button id='touch-controls'><key>Touch "
      "controls</key><value>Automatic</value></select-button><div class='help'>Automatic shows the on-screen pad and "
      "the mobile HUD placement while the player is using touch, and puts both away at the next key, mouse or "
      "controller input. Player 1 may use keyboard and controller together. Players 2\u20134 use one device each and "
      "press Start to join. Session-only rows are not saved and temporarily override the saved device until "
      "cleared.</div><div class='assignment-row assignment-head'><key>Device</key><value>Off</value><value>P1</value>"
      "<value>P2</value><value>P3</value><value>P4</value></div>";
  for (int k = 0; k < 4; ++k) {
    // By default keyboard 1 belongs to player 1, hence column 1, and the other three are Off,
    // column 0.
    device += "<div class='assignment-row'><key>Keyboard " + std::to_string(k + 1) + "</key>" +
              cells("kb", k, k == 0 ? 1 : 0) + "</div>";
  }
  device += "<div class='assignment-row'><key>Pad &amp; &lt;Co&gt;</key>" + cells("pad", 0, 0) +
            "</div><p id='status' class='status'></p><spacer></spacer></pane>";
  std::vector<ui::ControllerAssignmentRow> rows = ui::controller_assignment_rows(s);
  EXPECT_EQ(ui::device_assignments_pane_rml(s, rows), device);

  std::string bindings = ui::edit_bindings_pane_rml(s.keyboard_profiles[0], 0);
  // rfind with position 0 can match at the start alone, so a result of 0 means the pane begins
  // with this text. The names of the binding rows are left out of the comparison.
  EXPECT_EQ(bindings.rfind("<pane><select-button id='profile'><key>Edit bindings</key><value>Keyboard 1</value>"
                           "</select-button><div class='hint'>Select a binding and press its replacement key. Delete "
                           "clears it; Escape cancels. Reset returns a binding to the game's own key.</div><button "
                           "id='binding-reset-all'>Restore all defaults</button><div "
                           "class='section-heading'>Actions</div><div class='binding'><key>",
                           0),
            0u)
      << bindings;
  // Row 41 is the last of 42. It is not customised, so its restore-slot stands empty where a
  // customised row has a reset button.
  EXPECT_NE(bindings.find("<button id='kb-41'>Game default</button><restore-slot></restore-slot></div><p id='status' "
                          "class='status'></p><spacer></spacer></pane>"),
            std::string::npos)
      << bindings;
}

// Every route of the listener, by the id of the element that took a click.
TEST_F(SettingsWindow, EachIdReachesItsHandler) {
  // Each line is one step from the default, for example shadows from 2048 to 4096 or the inset
  // from 2 to 4. For a cell the column becomes an owner counted from zero: assign-kb-1-3 gives the
  // second keyboard to P3, saved as 2.
  struct Case {
    const char* tab;  // clicked first
    const char* id;
    const char* conf_line;  // in the settings file afterwards; null: no file
  } cases[] = {
      {"tab-general", "boot-mode", "boot.mode=menu"},
      {"tab-general", "gameplay-extraction-revive", "gameplay.extraction_revive=paid"},
      {"tab-video", "dynamic-shadows", "video.dynamic_shadows=0"},
      {"tab-video", "shadow-resolution", "video.shadow_resolution=4096"},
      {"tab-video", "hud-layout", "ui.hud.layout=retail"},
      {"tab-video", "hud-vitals", "ui.hud.vitals_scale_percent=125"},
      {"tab-video", "hud-potions", "ui.hud.potions_scale_percent=125"},
      {"tab-video", "hud-portraits", "ui.hud.portraits_scale_percent=125"},
      {"tab-video", "hud-inset", "ui.hud.safe_inset_percent=4"},
      {"tab-video", "window-mode", "video.mode=borderless"},
      {"tab-input", "touch-controls", "input.touch_controls=2"},
      {"tab-input", "assign-kb-1-3", "input.keyboard1.player=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Every case starts from the defaults again, so the expected lines do not depend on the order
    // of the table.
    reset_settings();
    click(c.tab);
    click(c.id);
    // The newline ends the match at the full value: an inset of 4 is not found in a line that says
    // 40.
    EXPECT_NE(conf().find(std::string(c.conf_line) + "\n"), std::string::npos) << conf();
    EXPECT_EQ(status(), "Saved");
  }
  click("tab-input");
  // The profile and the capture are state of the window, so they are checked there and not in the
  // settings file.
  click("profile");
  EXPECT_EQ(value("profile"), "Keyboard 2");
  click("kb-5");
  EXPECT_EQ(ui::settings_state().capture_row, 5);
  EXPECT_EQ(element("kb-5")->GetInnerRML(), "Press a control...");
  ui::settings_document_cancel_capture("the test");
  click("close");
  EXPECT_TRUE(ui::settings_document_take_close_request());
  EXPECT_FALSE(ui::settings_document_take_close_request()) << "taken once";
}

// Ids the listener does not act on, given to a wired element of its own.
TEST_F(SettingsWindow, MalformedIdsDoNothing) {
  click("tab-input");
  // Row 41 is customised beforehand so that a wrong reset of it would show in the comparison
  // below, and so that the valid reset at the end has something to undo.
  settings_store()->keyboard_profiles[0].customised[41] = 1;
  settings_store()->keyboard_profiles[0].binding[41] = 0x1E;
  const tarn::config::Settings before = *settings_store();
  // The numbers fail in different ways: past the last row (42), keyboard (4) or column (5),
  // signed, empty, followed by a letter, or with the column left out. assign-pad-0-1 is well
  // formed but names a pad that this test does not plug in. The last three have no known name
  // after the prefix, or no known prefix.
  for (const char* id : {"kb-42", "kb-x", "kb-", "kb--42", "kb-+1", "binding-reset-4a", "binding-reset-42",
                         "binding-reset--42", "binding-reset-", "assign-kb-4-1", "assign-kb-0-5", "assign-kb-0",
                         "assign-kb--1-1", "assign-pad-0-1", "gameplay-other", "hud-other", "other"}) {
    SCOPED_TRACE(id);
    // The button replaces the whole content, so the id belongs to one element, and wiring it to
    // the real listener sends the click through the same dispatch as a real control.
    element("content")->SetInnerRML(std::string("<button id='") + id + "'>x</button>");
    ui::wire(*document(), id, "click", ui::settings_listener());
    click(id);
    EXPECT_EQ(ui::settings_state().capture_row, -1);
    EXPECT_EQ(std::memcmp(&before, settings_store(), sizeof before), 0);
    EXPECT_EQ(conf(), "") << "nothing saved";
  }
  // The loop overwrote the pane, so it has to be built again before the real reset button of row
  // 41 can be found.
  ui::settings_rebuild();
  ASSERT_NE(element("binding-reset-41"), nullptr);
  click("binding-reset-41");
  EXPECT_EQ(settings_store()->keyboard_profiles[0].customised[41], 0) << "the last row resets";
  EXPECT_EQ(element("binding-reset-41"), nullptr);
}

// Return steps a select-button once (its keydown listener, no click after
// it), presses a tab and the close button once, and clicks a cell or a
// binding button, which listen for clicks only. Space and arrows do nothing.
TEST_F(SettingsWindow, ReturnActsOnceOnTheFocusedControl) {
  // One step from the default gives menu. If the key press and a click both counted, the mode
  // would have moved on past it.
  press_return("boot-mode");
  EXPECT_EQ(settings_store()->boot_mode, tarn::config::BootMode::menu);
  // The change rebuilds the pane and replaces its elements, so the focus is compared with the
  // element that carries the id now.
  EXPECT_EQ(ui::settings_state().document->GetContext()->GetFocusElement(), element("boot-mode"))
      << "the rebuilt control keeps the focus";
  for (Rml::Input::KeyIdentifier key : {Rml::Input::KI_SPACE, Rml::Input::KI_DOWN, Rml::Input::KI_RIGHT}) {
    session->context->ProcessKeyDown(key, 0);
  }
  EXPECT_EQ(settings_store()->boot_mode, tarn::config::BootMode::menu);
  press_return("tab-video");
  EXPECT_EQ(ui::settings_state().active_tab, ui::kTabVideo);
  press_return("hud-vitals");
  // One step from 100; acting twice would give 150.
  EXPECT_EQ(settings_store()->hud.vitals_scale_percent, 125u);
  press_return("tab-input");
  press_return("assign-kb-0-0");
  // Keyboard 1 was turned off in the line before. Column 1 is player 1, stored as owner 0.
  press_return("assign-kb-1-1");
  EXPECT_EQ(settings_store()->keyboard_owner[1], 0) << "a cell answers Return with its click";
  press_return("kb-3");
  EXPECT_EQ(ui::settings_state().capture_row, 3);
  ui::settings_document_cancel_capture("the test");
  press_return("close");
  EXPECT_TRUE(ui::settings_document_take_close_request());
}

// Walks through the state that outlives a tab's content: the status is dropped on a change of tab,
// the chosen keyboard profile is kept, and the selected mark moves from the old tab to the new
// one.
TEST_F(SettingsWindow, TabsClearTheStatusAndKeepTheProfile) {
  click("boot-mode");
  EXPECT_EQ(status(), "Saved");
  click("tab-video");
  EXPECT_EQ(status(), "");
  EXPECT_TRUE(element("tab-video")->IsPseudoClassSet("selected"));
  EXPECT_FALSE(element("tab-general")->IsPseudoClassSet("selected"));
  click("tab-input");
  // Four steps from Keyboard 1 go through all the profiles and wrap back to the first.
  for (const char* want : {"Keyboard 2", "Keyboard 3", "Keyboard 4", "Keyboard 1"}) {
    click("profile");
    EXPECT_EQ(value("profile"), want);
  }
  // Leaves the profile on the second keyboard, so that coming back to the tab could not pass by
  // showing the default.
  click("profile");
  click("tab-general");
  click("tab-input");
  EXPECT_EQ(value("profile"), "Keyboard 2");
  EXPECT_FALSE(element("tab-general")->IsPseudoClassSet("selected"));
  EXPECT_TRUE(element("tab-input")->IsPseudoClassSet("selected"));
}

// A step goes to the next value on the grid that starts at the minimum, and from the maximum back
// to the minimum. 60 in 50 to 150 by 25 becomes 75, not 85; 150 becomes 50; 10, below the range,
// becomes 50.
TEST_F(SettingsWindow, PercentagesStepWithinTheirRange) {
  struct Case {
    std::uint32_t from, minimum, maximum, step, want;
  } cases[] = {
      {10, 0, 10, 2, 0},      {2, 0, 10, 2, 4},      {100, 50, 150, 25, 125}, {125, 50, 150, 25, 150},
      {150, 50, 150, 25, 50}, {60, 50, 150, 25, 75}, {10, 50, 150, 25, 50},   {0, 50, 150, 25, 50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::percent_step(c.from, c.minimum, c.maximum, c.step), c.want) << c.from;
  }
  click("tab-video");
  // The inset starts at 2%, so six clicks show the full cycle through the wrap from 10% to 0% and
  // back to the start.
  for (const char* want : {"4%", "6%", "8%", "10%", "0%", "2%"}) {
    click("hud-inset");
    EXPECT_EQ(value("hud-inset"), want);
  }
  // The change functions return false for an id they do not handle.
  EXPECT_FALSE(ui::hud_settings_document_change(settings_store()->hud, "hud-other"));
  EXPECT_FALSE(ui::gameplay_settings_document_change(*settings_store(), "gameplay-other"));
}

// Puts values outside the enums into the store to pin the text each control falls back to. The
// fallbacks differ: the boot mode, window mode and layout say they are invalid, while the
// extraction revive reads Off.
TEST_F(SettingsWindow, ValuesOfTheDisplayAndHudControls) {
  tarn::config::Settings& s = *settings_store();
  s.width = 2560;
  s.height = 1440;
  s.window_mode = static_cast<tarn::config::WindowMode>(7);
  s.boot_mode = static_cast<tarn::config::BootMode>(9);
  s.extraction_revive = static_cast<tarn::config::ExtractionRevive>(5);
  s.hud.layout = static_cast<TarnHudLayout>(4);
  // Writing to the store does not touch the document; the open general tab shows the new values
  // after a rebuild, and the video tab is built when it is clicked.
  ui::settings_rebuild();
  EXPECT_EQ(value("boot-mode"), "Invalid boot mode");
  EXPECT_EQ(value("gameplay-extraction-revive"), "Off");
  click("tab-video");
  EXPECT_EQ(value("resolution"), "1440p (2560x1440)");
  EXPECT_EQ(value("window-mode"), "invalid");
  EXPECT_EQ(value("hud-layout"), "Invalid");
}

// The renderer follows every step, with the values in force after a failed
// save put the old ones back.
TEST_F(SettingsWindow, ShadowsStepAndReconfigureTheRenderer) {
  click("tab-video");
  click("shadow-resolution");
  EXPECT_EQ(value("shadow-resolution"), "4096");
  // 4096 is the largest size, so the next step wraps to 512.
  click("shadow-resolution");
  EXPECT_EQ(value("shadow-resolution"), "512");
  {
    // The inner block limits the failure to these two clicks.
    FailingSaves failing;
    click("shadow-resolution");
    click("dynamic-shadows");
    EXPECT_EQ(status(), FailingSaves::message());
  }
  EXPECT_EQ(value("shadow-resolution"), "512");
  EXPECT_EQ(value("dynamic-shadows"), "On");
  // One call per click, as the shadows switch and the size. The last two come from the failed
  // saves and repeat 1 and 512, the values put back, and not the ones that were tried.
  EXPECT_EQ(fake_host().shadows, (std::vector<std::pair<int, unsigned>>{{1, 4096}, {1, 512}, {1, 512}, {1, 512}}));
}

// A failed save leaves the old value on screen and the save's message in
// the status line, the file byte for byte as it was.
TEST_F(SettingsWindow, AFailedSavePutsTheOldValueBack) {
  // A save that works comes first, so that there is a file to compare at the end and a boot mode
  // that is not the default.
  click("boot-mode");
  const std::string saved = conf();
  ASSERT_NE(saved.find("boot.mode=menu\n"), std::string::npos);
  FailingSaves failing;
  // shown is the value from before the click: the boot mode stays at menu, as saved above, and the
  // others at their defaults.
  struct Case {
    const char* tab;
    const char* id;
    const char* shown;
  } cases[] = {
      {"tab-general", "boot-mode", "Boot to menu"}, {"tab-general", "gameplay-extraction-revive", "Free full restore"},
      {"tab-video", "hud-potions", "100%"},         {"tab-video", "hud-layout", "Automatic"},
      {"tab-input", "touch-controls", "Automatic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    click(c.tab);
    click(c.id);
    EXPECT_EQ(value(c.id), c.shown);
    EXPECT_EQ(status(), FailingSaves::message());
  }
  // The reference points into the live store, so the check after the click sees the restored
  // values. Row 2 is customised in memory alone and the file knows nothing of it, so the undo has
  // to come from a copy in memory and not from reading the file again.
  tarn::config::KeyboardProfile& p = settings_store()->keyboard_profiles[0];
  p.customised[2] = 1;
  p.binding[2] = 0x1E;
  ui::settings_rebuild();
  click("binding-reset-2");
  EXPECT_EQ(p.customised[2], 1) << "the reset is undone";
  EXPECT_EQ(element("kb-2")->GetInnerRML(), "A");
  // Assignments keep the change in memory when the save fails.
  click("assign-kb-1-3");
  // Column 3 is P3, owner 2. The change stays although the status line reports the failure, unlike
  // the rollbacks above.
  EXPECT_EQ(settings_store()->keyboard_owner[1], 2);
  EXPECT_EQ(status(), FailingSaves::message());
  EXPECT_EQ(conf(), saved);
}

// Changing the window mode can fail at the window itself, before any save. The old mode is then
// applied again, and that can fail too.
TEST_F(SettingsWindow, AFailedWindowModeRollsBack) {
  click("tab-video");
  struct Case {
    // The answers of the fake host in the order of its calls: first the new mode, then the way
    // back. The status keeps the first refusal even when the second call fails as well, and that
    // second failure goes to the log.
    std::vector<bool> results;
    const char* status;
    const char* shown;
    bool logged;
  } cases[] = {
      {{true}, "Saved", "borderless", false},
      {{false, true}, "borderless refused", "windowed", false},
      {{false, false}, "borderless refused", "windowed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The first case saves borderless; without the reset the next ones would start from that mode
    // and find a file where they expect none.
    reset_settings();
    ui::settings_rebuild();
    fake_host().window_calls.clear();
    fake_host().window_results = c.results;
    ziz::testing::CaptureLog log;
    click("window-mode");
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(value("window-mode"), c.shown);
    EXPECT_EQ(log.text().find("RMLUI: display rollback also failed: windowed refused\n") != std::string::npos, c.logged)
        << log.text();
    if (!c.results[0]) {
      // The order matters: the new mode is tried first, then the one that was in force.
      EXPECT_EQ(fake_host().window_calls, (std::vector<tarn::config::WindowMode>{tarn::config::WindowMode::borderless,
                                                                                 tarn::config::WindowMode::windowed}));
      // The setting returns to windowed even when the window refused that as well, and no save is
      // made.
      EXPECT_EQ(settings_store()->window_mode, tarn::config::WindowMode::windowed);
      EXPECT_EQ(conf(), "");
    }
  }
}

// A key capture takes every event until a key with a DirectInput code or
// Delete ends it; the pad's B and back buttons, a tap outside the row, and
// the frame's Escape cancel it with nothing changed.
TEST_F(SettingsWindow, AKeyCaptureTakesTheNextKey) {
  click("tab-input");
  auto capture = [&](int row) {
    click("kb-" + std::to_string(row));
    ASSERT_TRUE(ui::settings_document_capturing());
  };
  // A key press with both its keycode and its scancode; repeat marks the events that a held key
  // sends.
  auto key = [](SDL_Keycode k, SDL_Scancode sc, bool repeat = false) {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = k;
    e.key.scancode = sc;
    e.key.down = true;
    e.key.repeat = repeat;
    return e;
  };
  capture(4);
  // Each of these is taken, so nothing behind the capture sees it, yet the capture stays open: a
  // mouse button, a pad button that does not cancel, a held key's repeat, a key without a code,
  // and a tap inside the row.
  SDL_Event swallowed[5] = {};
  swallowed[0].type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  swallowed[1].type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  swallowed[1].gbutton.button = SDL_GAMEPAD_BUTTON_SOUTH;
  swallowed[2] = key(SDLK_A, SDL_SCANCODE_A, true);
  swallowed[3] = key(SDLK_F20, SDL_SCANCODE_F20);  // no DirectInput code
  swallowed[4].type = SDL_EVENT_FINGER_DOWN;
  // The layout has to be current before the row's position is read.
  session->context->Update();
  // The parent is the whole binding row, so a tap beside the button but within the row does not
  // cancel.
  Rml::Element* row = element("kb-4")->GetParentNode();
  Rml::Vector2f at = row->GetAbsoluteOffset(Rml::BoxArea::Border);
  // SDL gives finger positions as fractions of the window. A row at x 400 is tapped at 405 of 1280
  // pixels, about 0.316.
  swallowed[4].tfinger.x = (at.x + 5) / 1280.0f;
  swallowed[4].tfinger.y = (at.y + 5) / 720.0f;
  for (const SDL_Event& e : swallowed) {
    EXPECT_TRUE(ui::settings_document_handle_event(e));
    EXPECT_TRUE(ui::settings_document_capturing()) << e.type;
  }
  EXPECT_TRUE(ui::settings_document_handle_event(key(SDLK_A, SDL_SCANCODE_A)));
  EXPECT_FALSE(ui::settings_document_capturing());
  tarn::config::KeyboardProfile& p = settings_store()->keyboard_profiles[0];
  // 0x1E is the DirectInput code of A. The same key was passed over as a repeat above, so it takes
  // a fresh press to bind it.
  EXPECT_EQ(p.binding[4], 0x1E);
  EXPECT_EQ(p.customised[4], 1);
  EXPECT_EQ(element("kb-4")->GetInnerRML(), "A");
  EXPECT_EQ(status(), "Saved");
  EXPECT_NE(conf().find("input.profile0.row4="), std::string::npos) << conf();

  capture(7);
  // Delete clears the row and is not bound itself. A cleared row still counts as customised, so it
  // gets a reset button and does not fall back to the game's key.
  ui::settings_document_handle_event(key(SDLK_DELETE, SDL_SCANCODE_DELETE));
  EXPECT_EQ(element("kb-7")->GetInnerRML(), "Unbound");
  EXPECT_NE(element("binding-reset-7"), nullptr);

  SDL_Event cancels[3] = {};
  cancels[0].type = cancels[1].type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  cancels[0].gbutton.button = SDL_GAMEPAD_BUTTON_EAST;
  cancels[1].gbutton.button = SDL_GAMEPAD_BUTTON_BACK;
  cancels[2].type = SDL_EVENT_FINGER_DOWN;
  // About 26 pixels from the left edge at half height, outside the binding row.
  cancels[2].tfinger.x = 0.02f;
  cancels[2].tfinger.y = 0.5f;
  const char* causes[] = {"the pad's B button", "the pad's back button", "a tap outside the row"};
  // Taken after rows 4 and 7 have changed, so that the comparison covers the cancelled captures
  // alone.
  const tarn::config::Settings before = *settings_store();
  for (int i = 0; i < 3; ++i) {
    capture(9);
    // Opened after the capture has begun, so the text must be exactly the line of the cancel.
    ziz::testing::CaptureLog log;
    EXPECT_TRUE(ui::settings_document_handle_event(cancels[i]));
    EXPECT_FALSE(ui::settings_document_capturing());
    EXPECT_EQ(log.text(),
              std::string("[tarn] RMLUI: the key capture of binding row 9 was cancelled by ") + causes[i] + ".\n");
    EXPECT_EQ(element("kb-9")->GetInnerRML(), "Game default");
  }
  EXPECT_EQ(std::memcmp(&before, settings_store(), sizeof before), 0);
  EXPECT_FALSE(ui::settings_document_handle_event(key(SDLK_A, SDL_SCANCODE_A))) << "no capture: not taken";
}

// The frame's keys during a capture: Escape ends the capture and leaves the
// window open, a second Escape closes it; F2 closing the window ends one too.
TEST_F(SettingsWindow, EscapeAndF2EndACapture) {
  // The window has to be shown first, as the test follows its visibility through the general event
  // handler.
  ui::settings_overlay_show();
  click("tab-input");
  SDL_Event escape{}, f2{};
  escape.type = f2.type = SDL_EVENT_KEY_DOWN;
  escape.key.key = SDLK_ESCAPE;
  f2.key.key = SDLK_F2;
  click("kb-2");
  ziz::testing::CaptureLog log;
  EXPECT_EQ(ui::ui_handle_event(&escape), 1);
  EXPECT_FALSE(ui::settings_document_capturing());
  EXPECT_EQ(ui::settings_overlay_visible(), 1);
  EXPECT_EQ(ui::ui_handle_event(&escape), 1);
  EXPECT_EQ(ui::settings_overlay_visible(), 0);
  ui::settings_overlay_show();
  click("kb-2");
  EXPECT_EQ(ui::ui_handle_event(&f2), 1);
  EXPECT_EQ(ui::settings_overlay_visible(), 0);
  EXPECT_FALSE(ui::settings_document_capturing());
  // The exact text also shows the order for F2, which hides the window first and ends the capture
  // after that. The second Escape, which closes the window, adds no line.
  EXPECT_EQ(log.text(),
            "[tarn] RMLUI: the key capture of binding row 2 was cancelled by Escape.\n"
            "[tarn] RMLUI: F2 hid the Port Settings overlay.\n"
            "[tarn] RMLUI: the key capture of binding row 2 was cancelled by F2.\n");
  EXPECT_EQ(element("kb-2")->GetInnerRML(), "Game default");
  EXPECT_EQ(conf(), "");
}

// A pad plugged in or out, or the game's bindings read, rebuilds the Input
// tab (clearing its status) unless a capture is under way; other tabs wait.
TEST_F(SettingsWindow, InventoryChangesRebuildTheInputTab) {
  click("tab-input");
  // A marker: a rebuild of the tab clears the status, so the text survives just as long as no
  // rebuild happens.
  ui::set_status("kept");
  ui::settings_document_update();
  EXPECT_EQ(status(), "kept") << "nothing changed";
  fake_host().plug(0, {"First Pad", "usb-1", true});
  ui::settings_document_update();
  EXPECT_EQ(status(), "");
  EXPECT_NE(element("assign-pad-0-0"), nullptr);
  EXPECT_EQ(element("kb-0")->GetInnerRML(), "Game default");
  // No pad changes here; learning the game's bindings is enough for the next update to rebuild the
  // rows with their key names.
  fake_host().bindings_known = true;
  ui::settings_document_update();
  EXPECT_EQ(element("kb-0")->GetInnerRML(), "Q") << "the game's own key, 0x10";
  click("kb-1");
  // A rebuild now would replace the button that is waiting for a key, so the new pad has to wait.
  fake_host().plug(1, {"Second Pad", "usb-2", true});
  ui::settings_document_update();
  EXPECT_EQ(element("assign-pad-1-0"), nullptr) << "a capture holds the tab";
  ui::settings_document_cancel_capture("the test");
  // Ending the capture makes up for the rebuild that was held back, without another update call.
  EXPECT_NE(element("assign-pad-1-0"), nullptr);
  click("tab-general");
  fake_host().plug(2, {"Third Pad", "usb-3", true});
  ui::set_status("kept");
  ui::settings_document_update();
  EXPECT_EQ(status(), "kept");
}

// The capture's key names and the labels of rows the game binds otherwise.
TEST(BindingLabels, OfCustomisedAndGameRows) {
  // There is no fixture here, so the test resets and installs the shared fake host itself and
  // restores the real one at the end.
  fake_host() = {};
  fake_host().install();
  tarn::config::KeyboardProfile p{};
  p.customised[0] = 1;
  p.binding[0] = 0x1E;
  p.customised[1] = 1;
  // The flag decides, not the code: 0 with the flag set means unbound, while row 3, without the
  // flag, belongs to the game.
  p.binding[1] = 0;
  p.customised[2] = 1;
  p.binding[2] = 0xFF;  // no scancode of this code
  EXPECT_EQ(ui::keyboard_binding_label(p, 0), "A");
  EXPECT_EQ(ui::keyboard_binding_label(p, 1), "Unbound");
  EXPECT_EQ(ui::keyboard_binding_label(p, 2), "Device 1 code 0xff");
  EXPECT_EQ(ui::keyboard_binding_label(p, 3), "Game default");
  fake_host().bindings_known = true;
  // Row 3 is the one row not customised, so its label alone depends on whether the game's bindings
  // are known.
  EXPECT_EQ(ui::keyboard_binding_label(p, 3), "R") << "0x13";
  tarn::ui::testing::FakeHost::restore();
}

}  // namespace
