// The Input tab's device grid: the controller rows from saved slots, session
// assignments and connected pads; saved and session-only assignments by
// cell; the keyboards beside a session controller; once on stand-in SDL
// pads with the input layer's own session calls. And a save directory that
// cannot be one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "pad_fixture.hpp"
#include "settings_fixture.hpp"
#include "tarn/config/input_assign.h"
#include "tarn/config/settings_store.h"
#include "tarn/native/dinput.h"
#include "tarn/native/player_input.h"

namespace {

using tarn::config::settings_store;
using tarn::ui::testing::fake_host;
using tarn::ui::testing::SettingsWindow;
namespace ui = tarn::ui;

class DeviceGrid : public SettingsWindow {
 protected:
  void SetUp() override {
    SettingsWindow::SetUp();
    click("tab-input");
  }
  void save_controller(int slot, const char* id, int player) {
    std::snprintf(settings_store()->controllers[slot].id, sizeof settings_store()->controllers[slot].id, "%s", id);
    settings_store()->controllers[slot].player = static_cast<std::int8_t>(player);
    ui::settings_rebuild();
  }
  // The label of grid row r and the lit column, -1 for none.
  std::string label(int r) const {
    Rml::Element* cell = element("assign-pad-" + std::to_string(r) + "-0");
    if (!cell) return "<no row " + std::to_string(r) + ">";
    std::vector<Rml::Element*> keys;
    cell->GetParentNode()->GetElementsByTagName(keys, "key");
    return keys.empty() ? "" : keys[0]->GetInnerRML();
  }
  int lit(const std::string& kind, int r) const {
    int found = -1;
    for (int c = 0; c < 5; ++c) {
      Rml::Element* cell = element("assign-" + kind + "-" + std::to_string(r) + "-" + std::to_string(c));
      if (cell && cell->IsClassSet("assigned")) found = c;
    }
    return found;
  }
};

TEST_F(DeviceGrid, AnUnstablePadIsAssignedForTheSessionOnly) {
  fake_host().plug(0, {"Wobbly Pad", "name-hash", false});
  ui::settings_rebuild();
  EXPECT_EQ(label(0), "Wobbly Pad (session only; not saved)");
  EXPECT_EQ(lit("pad", 0), 0);
  click("assign-pad-0-2");
  EXPECT_EQ(status(), "Assigned for this session only; not saved");
  EXPECT_EQ(fake_host().session[1], 0);
  EXPECT_EQ(label(0), "Wobbly Pad (session assignment; not saved)") << "now a session row";
  EXPECT_EQ(lit("pad", 0), 2);
  EXPECT_EQ(lit("kb", 0), 1) << "player 1 keeps the keyboard";
  click("assign-pad-0-0");
  EXPECT_EQ(status(), "Cleared session assignment");
  EXPECT_EQ(fake_host().session[1], -1);
  EXPECT_EQ(conf(), "") << "nothing of it is saved";
}

TEST_F(DeviceGrid, ADisconnectedSavedControllerCanBeMovedAndReleased) {
  save_controller(0, "usb-gone", 1);
  EXPECT_EQ(label(0), "Disconnected: usb-gone");
  EXPECT_EQ(lit("pad", 0), 2);
  click("assign-pad-0-3");
  EXPECT_EQ(settings_store()->controllers[0].player, 2);
  EXPECT_EQ(status(), "Saved");
  EXPECT_NE(conf().find("input.controller0.player=2\n"), std::string::npos) << conf();
  click("assign-pad-0-0");
  EXPECT_EQ(tarn::config::settings_controller_player(settings_store(), "usb-gone"), -1);
  EXPECT_EQ(lit("pad", 0), -1) << label(0);
}

// A saved controller given to a player who holds a session controller:
// the session controller moves to whoever lost the saved one, or is
// dropped when nobody did.
TEST_F(DeviceGrid, ASavedControllerDisplacesASessionOne) {
  fake_host().plug(0, {"Saved Pad", "usb-1", true});
  fake_host().plug(1, {"Guest Pad", "usb-2", true});
  save_controller(0, "usb-1", 0);
  fake_host().session[1] = 1;  // player 2 holds the guest pad for the session
  ui::settings_rebuild();
  EXPECT_EQ(label(0), "Guest Pad (session assignment; not saved)");
  EXPECT_EQ(label(1), "Saved Pad");
  click("assign-pad-1-2");
  EXPECT_EQ(settings_store()->controllers[0].player, 1);
  EXPECT_EQ(fake_host().session[1], -1);
  EXPECT_EQ(fake_host().session[0], 1) << "moved to player 1, who lost the saved pad";

  fake_host().session = {-1, 1, -1, -1};
  save_controller(0, "usb-1", -1);
  click("assign-pad-1-2");
  EXPECT_EQ(fake_host().session, (std::array<int, 4>{-1, -1, -1, -1})) << "nobody lost anything: dropped";
}

// Player 1 keeps a session controller beside any keyboard; a keyboard given
// to player 2, 3 or 4 displaces that player's session controller, and while
// one stands in for the player the keyboard's cell is not lit.
TEST_F(DeviceGrid, KeyboardsBesideASessionController) {
  fake_host().plug(0, {"Guest Pad", "usb-2", true});
  fake_host().session[1] = 0;
  ui::settings_rebuild();
  click("assign-kb-1-1");
  EXPECT_EQ(settings_store()->keyboard_owner[1], 0);
  EXPECT_EQ(fake_host().session[1], 0) << "P1 leaves P2's session controller alone";
  fake_host().session = {0, -1, -1, -1};
  click("assign-kb-2-1");
  EXPECT_EQ(settings_store()->keyboard_owner[2], 0);
  EXPECT_EQ(fake_host().session[0], 0) << "P1 keeps its session controller";
  EXPECT_EQ(lit("kb", 2), 1);
  fake_host().session = {-1, -1, 0, -1};
  click("assign-kb-3-3");
  EXPECT_EQ(settings_store()->keyboard_owner[3], 2);
  EXPECT_EQ(fake_host().session[2], -1) << "the keyboard displaces P3's session controller";
  fake_host().session = {-1, -1, 0, -1};
  ui::settings_rebuild();
  EXPECT_EQ(lit("kb", 3), -1) << "no lit cell while a session controller stands in for P3";
}

// The same grid on SDL pads the test attaches, with the input layer's own
// inventory and session calls.
TEST(DeviceGridPads, AStandInPadTakesASessionAssignment) {
  ui::testing::FakeHost::restore();
  ui::testing::SettingsWindow::reset_settings();
  tarn::input::transient_controller_reset();
  quire::testing::RecordingRender render;
  quire::testing::Session session(&render);
  ziz::host::StandInPads pads;
  ASSERT_GE(pads.attach(), 0);
  tarn::native::dinput_pad_refresh();
  ASSERT_TRUE(ui::settings_document_load(session.context, nullptr));
  Rml::ElementDocument* doc = ui::settings_state().document;
  doc->GetElementById("tab-input")->Click();
  const char* id = tarn::native::dinput_pad_persistent_id(0);
  ASSERT_NE(id, nullptr);
  ASSERT_NE(doc->GetElementById("assign-pad-0-3"), nullptr) << doc->GetElementById("content")->GetInnerRML();
  const bool stable = tarn::native::dinput_pad_persistent_id_is_stable(0) != 0;
  doc->GetElementById("assign-pad-0-3")->Click();
  if (stable) {
    EXPECT_STREQ(tarn::config::settings_player_controller(settings_store(), 2), id);
  } else {
    EXPECT_EQ(tarn::input::transient_controller_resolve(2), 0);
    EXPECT_STREQ(tarn::input::transient_controller_id(2), id);
    std::vector<Rml::Element*> keys;
    doc->GetElementById("assign-pad-0-0")->GetParentNode()->GetElementsByTagName(keys, "key");
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys[0]->GetInnerRML(),
              std::string(tarn::native::dinput_pad_name(0)) + " (session assignment; not saved)");
    doc->GetElementById("assign-pad-0-0")->Click();
    EXPECT_EQ(tarn::input::transient_controller_id(2), nullptr);
  }
  ui::settings_document_shutdown();
  tarn::input::transient_controller_reset();
  tarn::native::dinput_pad_reset_for_test();
}

// A save directory under a plain file cannot be made: the store has no
// path, and a change says so in the status line and stays in memory only
// where the flow keeps it.
TEST(SettingsPath, UnderAPlainFileIsUnavailable) {
  // The child starts afresh, so its settings store is not this process's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string file = std::string(std::getenv("TARN_SAVE_DIR")) + "/plain";
        std::ofstream(file) << "x";
        setenv("TARN_SAVE_DIR", (file + "/saves").c_str(), 1);
        quire::testing::RecordingRender render;
        quire::testing::Session session(&render);
        fake_host().install();
        ui::settings_document_load(session.context, nullptr);
        ui::settings_state().document->GetElementById("boot-mode")->Click();
        std::string status = ui::settings_state().document->GetElementById("status")->GetInnerRML();
        bool restored = settings_store()->boot_mode == tarn::config::BootMode::normal;
        std::fprintf(stderr, "status=%s\n", status.c_str());
        ui::settings_document_shutdown();
        std::exit(status == "settings path is unavailable" && restored ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "status=settings path is unavailable");
}

}  // namespace
