// The settings window on quire's recording render interface, with the input
// layer, the renderer and the window replaced by a host the test sets up:
// pads by slot, session assignments by player, the game's bindings, and the
// calls the window made.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "quire_test_support.hpp"
#include "settings_document.hpp"

namespace tarn::ui::testing {

struct FakePad {
  std::string name, id;
  bool stable = true;
};

struct FakeHost {
  std::array<std::optional<FakePad>, 8> pads;
  std::uint64_t generation = 0;
  std::array<int, 4> session{-1, -1, -1, -1};  // the pad slot each player holds for the session
  bool bindings_known = false;                 // the game's table was read: row r is key 0x10 + r
  std::vector<std::pair<int, unsigned>> shadows;
  std::vector<config::WindowMode> window_calls;
  std::vector<bool> window_results;  // answered in order; true once they run out
  int refreshes = 0;

  // The fake as the settings window's host, until restore().
  void install();
  static void restore();
  void plug(int slot, FakePad pad) {
    pads[slot] = std::move(pad);
    ++generation;
  }
};
FakeHost& fake_host();

class SettingsWindow : public ::testing::Test {
 public:
  // The settings file and the record back at their defaults.
  static void reset_settings();

 protected:
  void SetUp() override;
  void TearDown() override;

  Rml::ElementDocument* document() const { return settings_state().document; }
  Rml::Element* element(const std::string& id) const { return document()->GetElementById(id); }
  // A click on the element, as the pointer gives it.
  void click(const std::string& id);
  // Return with the element focused, as a key or the pad's A gives it.
  void press_return(const std::string& id);
  // The <value> of a select-button, the status line, the settings file.
  std::string value(const std::string& id) const;
  std::string status() const;
  std::string conf() const;

  quire::testing::RecordingRender render;
  std::optional<quire::testing::Session> session;
};

}  // namespace tarn::ui::testing
