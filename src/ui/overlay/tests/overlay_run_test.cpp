// Whole runs of the host in a window on a private X server with the control
// stand-in's 1280x720 game: the settings window opened at start, driven by
// /ui/key, read through /screenshot and the settings file, and a window
// mode the screen cannot take refused with the borderless window kept.
// Where a control lies comes from the same document laid out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "control_host_run.hpp"
#include "overlay_target.hpp"
#include "png_reader.hpp"
#include "quire_test_support.hpp"
#include "settings_document.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/ui/presentation.h"
#include "ziz_testing/http_client.hpp"
#include "ziz_testing/lavapipe.hpp"
#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

namespace ui = tarn::ui;
using tarn::control_testing::Decoded;
using tarn::control_testing::HostRun;
using ziz::testing::http_get;

using ui::testing::near;
using ui::testing::panel_on_game;
constexpr std::uint32_t kGame = ui::testing::kGameColour;

int luma(std::uint32_t c) { return int((c >> 16 & 255) * 3 + (c >> 8 & 255) * 6 + (c & 255)) / 10; }

struct Box {
  int x, y, w, h;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// A touch zone as /controls lists it: "<zone> <kind> <x>,<y> <w>x<h> <action>".
struct Zone {
  Box box;
  std::string action;
};
std::vector<Zone> parse_zones(const std::string& text) {
  std::vector<Zone> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    unsigned id = 0;
    char kind[16] = {}, action[48] = {};
    float x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(line.c_str(), "%u %15s %f,%f %fx%f %47s", &id, kind, &x, &y, &w, &h, action) != 7) continue;
    out.push_back({{int(x + 0.5f), int(y + 0.5f), int(w + 0.5f), int(h + 0.5f)}, action});
  }
  return out;
}

// Boxes of the settings window's elements at the run's size, laid out here
// from the same skeleton, panes and style sheet.
class Layout {
 public:
  Layout(int tab, int width, int height) : session_(&render_, {width, height}, 1) {
    tarn::config::settings_defaults(tarn::config::settings_store());
    ui::settings_document_load(session_.context, nullptr);
    const char* tabs[] = {"tab-general", "tab-video", "tab-input"};
    ui::settings_state().document->GetElementById(tabs[tab])->Click();
    session_.context->Update();
  }
  ~Layout() { ui::settings_document_shutdown(); }
  Box box(const std::string& id) const {
    quire::testing::BoxF b = quire::testing::border_box(ui::settings_state().document->GetElementById(id));
    return {int(b.x), int(b.y), int(b.w + 0.99f), int(b.h + 0.99f)};
  }

 private:
  quire::testing::RecordingRender render_;
  quire::testing::Session session_;
};

struct Shot {
  Decoded d;
  std::uint32_t rgb(int x, int y) const { return tarn::control_testing::rgb_at(d, std::uint32_t(x), std::uint32_t(y)); }
  // The most frequent colour of a box.
  std::uint32_t modal(Box b) const {
    std::map<std::uint32_t, int> counts;
    for (int y = b.y; y < b.y + b.h; ++y) {
      for (int x = b.x; x < b.x + b.w; ++x) ++counts[rgb(x, y)];
    }
    return std::max_element(counts.begin(), counts.end(), [](auto& l, auto& r) { return l.second < r.second; })->first;
  }
  // Pixels of a box brighter than its background by a text's margin.
  int text_pixels(Box b) const {
    int background = luma(modal(b)), n = 0;
    for (int y = b.y; y < b.y + b.h; ++y) {
      for (int x = b.x; x < b.x + b.w; ++x) n += luma(rgb(x, y)) > background + 60;
    }
    return n;
  }
};

class OverlayRun : public ziz::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    ZIZ_USE_LAVAPIPE_OR_SKIP();
    save_dir_.emplace();
  }
  void TearDown() override {
    run_.reset();
    XvfbTest::TearDown();
  }
  void start(bool open = true) {
    HostRun::Options o;
    o.windowed = true;
    o.env = {{"TARN_SAVE_DIR", save_dir_->path().string()}};
    if (open) o.env.emplace_back("TARN_SETTINGS_OPEN", "1");
    run_.reset();
    run_.emplace("large", o);
    ASSERT_TRUE(run_->ready(60)) << run_->log();
  }
  HostRun& run() { return *run_; }
  std::string conf() const { return ziz::testing::read_file(save_dir_->path() / "zizivorazu.conf"); }
  // The touch zones the run draws now.
  std::vector<Zone> zones() {
    ziz::testing::HttpReply r = http_get(run().port(), "/controls", run().token_header());
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_zones(r.body);
  }
  // The settings file's line of that key, "" when there is none.
  std::string conf_line(const std::string& key) const {
    std::istringstream in(conf());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key + "=", 0) == 0) return line;
    }
    return "";
  }
  // A key at the overlay, then a frame for it to show.
  void key(const std::string& name, int times = 1) {
    for (int i = 0; i < times; ++i) {
      ziz::testing::HttpReply r = http_get(run().port(), "/ui/key?name=" + name, run().token_header());
      ASSERT_EQ(r.status, 200) << r.body;
    }
    settle();
  }
  // Three more frames presented, so every pushed event was pumped and drawn.
  void settle() {
    long from = run().frames();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         run().frames() < from + 3 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Shot shot() {
    ziz::testing::HttpReply r = http_get(run().port(), "/screenshot", run().token_header());
    EXPECT_EQ(r.status, 200) << r.body;
    if (const char* keep = std::getenv("ZIZ_KEEP_SHOTS")) {
      static int n = 0;
      std::ofstream(std::string(keep) + "/shot" + std::to_string(n++) + ".png") << r.body;
    }
    Shot s;
    s.d = tarn::control_testing::decode(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size());
    EXPECT_EQ(s.d.error, "");
    return s;
  }
  std::optional<ziz::testing::TempDir> save_dir_;
  std::optional<HostRun> run_;
};

// The window opens at start over the game's picture: the General tab
// selected, text in each tab, the game's colour around the panel. Return on
// the boot mode changes that row and the status line only and saves it; a
// second run on the same save directory shows the row as the first left it.
TEST_F(OverlayRun, OpenedAtStartAndTheBootModeSaved) {
  start();
  settle();
  std::string log = run().log();
  EXPECT_NE(log.find("RMLUI: TARN_SETTINGS_OPEN requested the settings overlay at startup."), std::string::npos) << log;
  EXPECT_NE(log.find("RMLUI: Port Settings overlay initialized."), std::string::npos) << log;
  Shot first = shot();
  // The game's window is 720 high and as wide as the screen's shape says.
  const int w = int(first.d.width), h = int(first.d.height);
  ASSERT_EQ(h, 720);
  Layout layout(0, w, h);
  const Box centre{w / 2 - 20, h / 2 - 20, 40, 40};
  EXPECT_TRUE(near(first.modal(centre), panel_on_game())) << std::hex << first.modal(centre);
  // The game's 16:9 picture, fitted into the window, shows at its edges.
  tarn::presentation::AspectRect scene{};
  ASSERT_TRUE(tarn::presentation::aspect_fit(std::uint32_t(w), std::uint32_t(h), 1280, 720, &scene));
  const int left = int(scene.x), top = int(scene.y), right = left + int(scene.width) - 1,
            bottom = top + int(scene.height) - 1;
  for (auto [x, y] : {std::pair{left + 1, top + 1},
                      {right - 1, top + 1},
                      {left + 1, bottom - 1},
                      {right - 1, bottom - 1},
                      {left + 1, (top + bottom) / 2}}) {
    EXPECT_EQ(first.rgb(x, y), kGame) << x << "," << y;
  }
  Box general = layout.box("tab-general"), video = layout.box("tab-video"), input = layout.box("tab-input");
  EXPECT_NE(first.modal(general), first.modal(video)) << "General is selected";
  EXPECT_EQ(first.modal(video), first.modal(input));
  for (Box b : {general, video, input}) EXPECT_GT(first.text_pixels(b), 40) << b.x;

  key("Tab", 5);
  Shot before = shot();
  key("Return");
  Shot after = shot();
  EXPECT_EQ(conf_line("boot.mode"), "boot.mode=menu") << conf();
  Box row = layout.box("boot-mode"), status = layout.box("status");
  int changed = 0, stray = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (before.rgb(x, y) == after.rgb(x, y)) continue;
      ++changed;
      if (!row.contains(x, y) && !status.contains(x, y)) ++stray;
    }
  }
  EXPECT_GT(changed, 0);
  EXPECT_EQ(stray, 0) << "only the row and the status line change";

  start();
  key("Tab", 5);
  Shot again = shot();
  int differ = 0;
  for (int y = row.y; y < row.y + row.h; ++y) {
    for (int x = row.x; x < row.x + row.w; ++x) differ += again.rgb(x, y) != after.rgb(x, y);
  }
  EXPECT_EQ(differ, 0) << "the second run shows the saved mode";
}

// Every other control once, by keys alone, each leaving its line in the
// settings file; Escape leaves the game's picture on screen with the touch
// controls now always on (the menu pad, as the stand-in draws no HUD), F2
// brings the window back.
TEST_F(OverlayRun, EachControlByKeysLeavesItsLine) {
  start();
  settle();
  struct Step {
    int tabs;         // Tab presses from where the last step left the focus
    const char* key;  // then this key
    const char* conf_key;
    const char* line;  // the key's line afterwards, "" for none
  } steps[] = {
      {6, "Return", "gameplay.extraction_revive", "gameplay.extraction_revive=paid"},
      {2, "Return", "video.mode", "video.mode=windowed"},  // tab-video
      // The resolution: the stand-in has no title display to move, so the
      // change is refused and the setting stays.
      {3, "Return", "video.height", "video.height=720"},
      {2, "Return", "video.dynamic_shadows", "video.dynamic_shadows=0"},
      {1, "Return", "video.shadow_resolution", "video.shadow_resolution=4096"},
      {1, "Return", "ui.hud.layout", "ui.hud.layout=retail"},
      {1, "Return", "ui.hud.vitals_scale_percent", "ui.hud.vitals_scale_percent=125"},
      {1, "Return", "ui.hud.potions_scale_percent", "ui.hud.potions_scale_percent=125"},
      {1, "Return", "ui.hud.portraits_scale_percent", "ui.hud.portraits_scale_percent=125"},
      {1, "Return", "ui.hud.safe_inset_percent", "ui.hud.safe_inset_percent=4"},
      {3, "Return", "input.touch_controls", "input.touch_controls=1"},  // tab-input
      {2, "Return", "input.touch_controls", "input.touch_controls=2"},
      {8, "Return", "input.keyboard1.player", "input.keyboard1.player=1"},
      {13, "Return", "input.profile1.row0", ""},  // profile: Keyboard 2
      {2, "Return", "input.profile1.row0", ""},   // kb-0: a capture
      {0, "Y", "input.profile1.row0", "input.profile1.row0=21"},
      {1, "Return", "input.profile1.row0", ""},  // its Reset
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line[0] ? step.line : step.conf_key);
    key("Tab", step.tabs);
    key(step.key);
    EXPECT_EQ(conf_line(step.conf_key), step.line) << conf();
  }
  key("Escape");
  // The game's picture and the menu pad: its colour outside the pad's
  // zones, and black where the window is wider than the picture's shape.
  const std::vector<Zone> pad = zones();
  EXPECT_EQ(pad.size(), 10u);
  Shot gone = shot();
  tarn::presentation::AspectRect scene{};
  ASSERT_TRUE(tarn::presentation::aspect_fit(gone.d.width, gone.d.height, 1280, 720, &scene));
  int game = 0, other = 0, covered = 0;
  for (std::uint32_t y = 0; y < gone.d.height; ++y) {
    for (std::uint32_t x = 0; x < gone.d.width; ++x) {
      if (std::any_of(pad.begin(), pad.end(), [&](const Zone& z) { return z.box.contains(int(x), int(y)); })) {
        ++covered;
        continue;
      }
      std::uint32_t c = gone.rgb(int(x), int(y));
      game += c == kGame;
      other += c != kGame && c != 0;
    }
  }
  EXPECT_EQ(other, 0);
  EXPECT_GE(game + covered, int(scene.width * scene.height)) << "the game's colour everywhere else in its picture";
  key("F2");
  EXPECT_NE(run().log().find("RMLUI: F2 showed the Port Settings overlay."), std::string::npos);
  Shot back = shot();
  EXPECT_TRUE(near(back.modal({int(back.d.width) / 2 - 20, 340, 40, 40}), panel_on_game()));
}

// Borderless takes the screen; the exclusive mode after it is one the
// screen does not have, so the refusal shows in the status line and the
// borderless window and setting stay.
TEST_F(OverlayRun, AnExclusiveModeTheScreenLacksIsRefused) {
  std::string error;
  ASSERT_TRUE(server().start_window_manager(&error)) << error;
  start();
  settle();
  key("Tab", 2);
  key("Return");  // Video
  key("Tab", 3);  // tab-input, close, resolution
  key("Tab");     // window-mode
  key("Return");
  EXPECT_EQ(conf_line("video.mode"), "video.mode=borderless") << conf();
  settle();
  Shot borderless = shot();
  EXPECT_EQ(borderless.d.width, 1024u) << "the desktop's size";
  EXPECT_EQ(borderless.d.height, 768u);
  Layout layout(1, int(borderless.d.width), int(borderless.d.height));
  Box status = layout.box("status");
  key("Return");
  settle();
  Shot refused = shot();
  EXPECT_EQ(conf_line("video.mode"), "video.mode=borderless") << conf();
  EXPECT_EQ(refused.d.width, 1024u) << "the window stays borderless";
  EXPECT_EQ(refused.d.height, 768u);
  int yellow = 0;
  for (int y = status.y; y < status.y + status.h; ++y) {
    for (int x = status.x; x < status.x + status.w; ++x) {
      std::uint32_t c = refused.rgb(x, y);
      yellow += (c >> 16 & 255) > 160 && (c >> 8 & 255) > 120 && (c & 255) < 150;
    }
  }
  EXPECT_GT(yellow, 30) << "the refusal in the status line";
  EXPECT_EQ(run().log().find("RMLUI: display rollback also failed"), std::string::npos);
}

// With touch always on and no HUD drawn, the menu pad shows its ten zones
// at the rectangles /controls lists, each with its icon over the zone's
// disc; F2 hides them behind the settings window, Escape brings them back.
TEST_F(OverlayRun, TheMenuPadIsDrawnWhereControlsListsIt) {
  {
    std::ofstream(save_dir_->path() / "zizivorazu.conf") << "input.touch_controls=2\n";
  }
  start(false);
  settle();
  const std::vector<Zone> pad = zones();
  ASSERT_EQ(pad.size(), 10u);
  auto inside = [](Box b, int margin) { return Box{b.x + margin, b.y + margin, b.w - 2 * margin, b.h - 2 * margin}; };
  auto check_pad = [&](const Shot& s, const char* when) {
    for (const Zone& z : pad) {
      SCOPED_TRACE(std::string(when) + " " + z.action);
      const Box b = z.box;
      EXPECT_NE(s.modal(inside(b, 4)), kGame) << "the zone's disc";
      EXPECT_GT(s.text_pixels(inside(b, 4)), 20) << "its icon";
      // Just outside each side's middle lies the game's picture, or the
      // black beside it.
      for (auto [x, y] : {std::pair{b.x - 3, b.y + b.h / 2}, {b.x + b.w + 2, b.y + b.h / 2}, {b.x + b.w / 2, b.y - 3},
                          {b.x + b.w / 2, b.y + b.h + 2}}) {
        if (std::any_of(pad.begin(), pad.end(), [&](const Zone& o) { return o.box.contains(x, y); })) continue;
        const std::uint32_t c = s.rgb(x, y);
        EXPECT_TRUE(c == kGame || c == 0) << std::hex << c << " at " << std::dec << x << "," << y;
      }
    }
  };
  check_pad(shot(), "at start");
  key("F2");
  // Where a zone's border lay beside the settings window: the game's
  // picture or the black beside it.
  Shot settings = shot();
  const Box window = Layout(0, int(settings.d.width), int(settings.d.height)).box("window");
  int beside = 0;
  for (const Zone& z : pad) {
    for (int x : {z.box.x + 1, z.box.x + z.box.w - 2}) {
      const int y = z.box.y + z.box.h / 2;
      if (window.contains(x, y)) continue;
      ++beside;
      const std::uint32_t c = settings.rgb(x, y);
      EXPECT_TRUE(c == kGame || c == 0) << z.action << ": " << std::hex << c;
    }
  }
  EXPECT_GT(beside, 0);
  key("Escape");
  check_pad(shot(), "after Escape");
}

}  // namespace
