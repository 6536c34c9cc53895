/*
 * Replaces the settings window's host with callbacks over one global record, so a test can plug
 * pads, seat players and script window results without real devices. The callbacks capture nothing
 * and share that record, which the tests reach through fake_host(). SetUp puts the settings and
 * the record back first, installs the host, and only then loads the document, so the document
 * finds the fake from its first call. TearDown closes the document before the context and the host
 * go.
 */
#include "settings_fixture.hpp"

#include <filesystem>

#include "tarn/config/settings_store.h"
#include "tarn/ui/ui.h"
#include "ziz_testing/temp_dir.hpp"

namespace tarn::ui::testing {

namespace {

FakeHost g_fake;

// The pointer leads into the string held by g_fake, so it is good only until that pad is replaced
// or the record is reset.
const char* pad_text(int slot, std::string FakePad::*field) {
  if (slot < 0 || slot >= 8 || !g_fake.pads[slot]) return nullptr;
  return ((*g_fake.pads[slot]).*field).c_str();
}

// The slot >= 0 test keeps slot -1 from matching a player without a pad, whose entry is also -1.
int session_player_for_pad(int slot) {
  for (int p = 0; p < 4; ++p) {
    if (g_fake.session[p] == slot && slot >= 0) return p;
  }
  return -1;
}

// The entries are positional and must keep the order of SettingsHost's members.
const SettingsHost kFake = {
    [] { ++g_fake.refreshes; },
    [] { return g_fake.generation; },
    [](int slot) { return pad_text(slot, &FakePad::name); },
    [](int slot) { return pad_text(slot, &FakePad::id); },
    [](int slot) { return slot >= 0 && slot < 8 && g_fake.pads[slot] && g_fake.pads[slot]->stable ? 1 : 0; },
    [](unsigned player) -> const char* {
      if (player >= 4 || g_fake.session[player] < 0) return nullptr;
      const char* id = pad_text(g_fake.session[player], &FakePad::id);
      // A player whose pad was unplugged still holds the session, so a fixed text stands in for
      // the missing pad.
      return id ? id : "session-controller";
    },
    [](unsigned player) {
      int slot = player < 4 ? g_fake.session[player] : -1;
      return slot >= 0 && g_fake.pads[slot] ? slot : -1;
    },
    [](unsigned player) { return player < 4 && g_fake.session[player] >= 0 ? 1 : 0; },
    session_player_for_pad,
    [](int slot, unsigned player) {
      if (player >= 4 || slot < 0 || slot >= 8 || !g_fake.pads[slot]) return 0;
      int holder = session_player_for_pad(slot);
      // Frees the pad's former player first, so one slot is not held by two.
      if (holder >= 0) g_fake.session[holder] = -1;
      g_fake.session[player] = slot;
      return 1;
    },
    [](unsigned from, unsigned to) {
      // The target must be empty, which also refuses a move from a player to itself.
      if (from >= 4 || to >= 4 || g_fake.session[from] < 0 || g_fake.session[to] >= 0) return 0;
      g_fake.session[to] = g_fake.session[from];
      g_fake.session[from] = -1;
      return 1;
    },
    [](unsigned player) {
      if (player < 4) g_fake.session[player] = -1;
    },
    [](unsigned row, std::uint32_t* type, std::uint32_t* code) {
      if (!g_fake.bindings_known || row >= 42) return 0;
      *type = 1;
      *code = 0x10 + row;
      return 1;
    },
    [](int enabled, unsigned resolution) { g_fake.shadows.emplace_back(enabled, resolution); },
    [](SDL_Window*, const config::Settings* s, char* err, int size) {
      g_fake.window_calls.push_back(s->window_mode);
      std::size_t n = g_fake.window_calls.size();
      // Call n takes result n - 1: with {false}, the first call is refused and the second applied.
      bool ok = n > g_fake.window_results.size() || g_fake.window_results[n - 1];
      std::snprintf(err, std::size_t(size), ok ? "%s applied" : "%s refused", config::window_mode_name(s->window_mode));
      return ok ? 1 : 0;
    },
};

}  // namespace

FakeHost& fake_host() { return g_fake; }

void FakeHost::install() { settings_host_set_for_test(&kFake); }

void FakeHost::restore() { settings_host_set_for_test(nullptr); }

void SettingsWindow::SetUp() {
  reset_settings();
  g_fake = FakeHost{};
  g_fake.install();
  session.emplace(&render);
  ASSERT_TRUE(settings_document_load(session->context, nullptr));
  session->context->Update();
}

void SettingsWindow::TearDown() {
  settings_overlay_hide();
  settings_document_shutdown();
  session.reset();
  FakeHost::restore();
  reset_settings();
}

void SettingsWindow::click(const std::string& id) {
  Rml::Element* e = element(id);
  ASSERT_NE(e, nullptr) << id;
  e->Click();
}

void SettingsWindow::press_return(const std::string& id) {
  Rml::Element* e = element(id);
  ASSERT_NE(e, nullptr) << id;
  // Brings styles up to date before Focus() depends on them.
  session->context->Update();
  ASSERT_TRUE(e->Focus()) << id;
  session->context->ProcessKeyDown(Rml::Input::KI_RETURN, 0);
  session->context->ProcessKeyUp(Rml::Input::KI_RETURN, 0);
}

std::string SettingsWindow::value(const std::string& id) const {
  Rml::Element* e = element(id);
  if (!e) return "<no " + id + ">";
  std::vector<Rml::Element*> values;
  e->GetElementsByTagName(values, "value");
  return values.empty() ? "<no value>" : values[0]->GetInnerRML();
}

std::string SettingsWindow::status() const {
  Rml::Element* e = element("status");
  return e ? e->GetInnerRML() : "<no status>";
}

std::string SettingsWindow::conf() const { return ziz::testing::read_file(config::settings_store_path()); }

void SettingsWindow::reset_settings() {
  config::settings_defaults(config::settings_store());
  // A missing file is no failure here, so both results are dropped.
  std::error_code ignored;
  std::filesystem::remove_all(std::string(config::settings_store_path()) + ".new", ignored);
  std::filesystem::remove(config::settings_store_path(), ignored);
}

}  // namespace tarn::ui::testing
