// The mobile HUD under the whole host: the HUD stand-in's groups draw into
// the placement, each group is traced once, the draw report comes at the
// 300th root call, the power slots name their atlas, the verify mode passes,
// and /controls lists the portraits' select-hero zones where the placement
// puts them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host_program.hpp"
#include "tarn/config/hud.h"
#include "tarn/native/touch_layout.h"
#include "tarn/ui/hud_geometry.h"

namespace {

using namespace tarn::presentation;

struct Zone {
  float left, top, width, height;
};

// The zones of one action in a /controls answer.
std::vector<Zone> zones_of(const std::string& controls, const std::string& action) {
  std::vector<Zone> out;
  std::istringstream lines(controls);
  for (std::string line; std::getline(lines, line);) {
    unsigned id = 0;
    char kind[16] = {}, name[64] = {};
    Zone z{};
    if (std::sscanf(line.c_str(), "%u %15s %g,%g %gx%g %63s", &id, kind, &z.left, &z.top, &z.width, &z.height, name) ==
            7 &&
        action == name) {
      out.push_back(z);
    }
  }
  return out;
}

class HudProgram : public ziz::host::HostProgram {
 protected:
  void start(const std::string& settings, const std::vector<std::string>& sets) {
    std::ofstream(home_ / "zizivorazu.conf") << settings;
    std::vector<std::string> args;
    for (const std::string& s : sets) {
      args.push_back("--set");
      args.push_back(s);
    }
    args.push_back(installation("hud"));
    host_.emplace(home_.path(), std::move(args));
  }

  // /controls until it lists the portraits' zones or the run ends.
  std::string controls_with(const std::string& action) {
    std::string last;
    host_->get_until("/controls", [&](const std::string& body) { return !zones_of(body, action).empty(); }, 60, &last);
    return last;
  }

  int wait_exit(double seconds) { return host_->wait_exit(seconds); }
  std::string log() { return host_->log(); }

  std::optional<ziz::host::ControlledHost> host_;
};

TEST_F(HudProgram, TheMobileHudDrawsIntoThePlacementAndItsPortraitsSelectHeroes) {
  start("ui.hud.layout=mobile\ninput.touch_controls=2\n", {"hud.trace=1", "hud.verify=1"});
  std::string controls = controls_with("select-hero-1");
  ASSERT_EQ(wait_exit(60), 0) << log();
  std::string text = log();
  for (int g = 0; g < 4; ++g) {
    std::string head = "group " + std::to_string(g) + " source=";
    EXPECT_NE(text.find(head), std::string::npos) << text;
    EXPECT_EQ(text.find(head), text.rfind(head)) << head << " once";
  }
  EXPECT_NE(text.find("mobile groups party 300/300, "), std::string::npos) << text;
  EXPECT_NE(text.find("power slots: atlas \"Data\\UI\\PowerIcons.dds\" -> "), std::string::npos) << text;
  EXPECT_NE(text.find("original comparisons, 0 mismatches"), std::string::npos) << text;
  EXPECT_EQ(text.find("portrait position mismatch"), std::string::npos) << text;

  // The game's picture fills the window (the settings' size) and its plane
  // is 4:3; the row starts at the mouse overlay's buttons.
  float w = 0, h = 0;
  ASSERT_EQ(std::sscanf(controls.c_str(), "viewport %gx%g", &w, &h), 2) << controls;
  HudSpace plane = hud_space(4.0f / 3, 1, 1);
  float top = hud_min(hud_output_rect(plane, w, h, 412, 358, 12).top, hud_output_rect(plane, w, h, 452, 358, 12).top);
  TarnHudSettings hud{TARN_HUD_LAYOUT_MOBILE, 100, 100, 100, 2};
  HudPlacement p;
  ASSERT_EQ(hud_layout_build({w, h}, &hud, top, &p), 1);
  for (int i = 0; i < 4; ++i) {
    std::string action = "select-hero-" + std::to_string(i + 1);
    std::vector<Zone> got = zones_of(controls, action);
    ASSERT_EQ(got.size(), 1u) << action << "\n" << controls;
    EXPECT_NEAR(got[0].left, p.portraits[i].left, 0.01f) << action;
    EXPECT_NEAR(got[0].top, p.portraits[i].top, 0.01f) << action;
    EXPECT_NEAR(got[0].width, p.portraits[i].right - p.portraits[i].left, 0.01f) << action;
    EXPECT_NEAR(got[0].height, p.portraits[i].bottom - p.portraits[i].top, 0.01f) << action;
  }
  EXPECT_EQ(zones_of(controls, "health-pack").size(), 1u) << controls;
  EXPECT_EQ(zones_of(controls, "retail-team-menu").size(), 1u) << controls;
}

}  // namespace
