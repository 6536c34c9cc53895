// The mobile HUD under the whole host: the HUD stand-in's groups draw into
// the placement, each group is traced once, the draw report comes at the
// 300th root call, the power slots name their atlas, the verify mode passes,
// and /controls lists the portraits' select-hero zones where the placement
// puts them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn/config/hud.h"
#include "tarn/native/touch_layout.h"
#include "tarn/ui/hud_geometry.h"
#include "ziz_testing/http_client.hpp"

namespace {

using namespace tarn::presentation;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

class HudProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ziz-hud-XXXXXX").string();
    home_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  void start(const std::string& settings, const std::vector<std::string>& sets) {
    std::ofstream(home_ / "zizivorazu.conf") << settings;
    port_ = ziz::testing::free_loopback_port();
    std::vector<std::string> args = {ZIZ_PROGRAM, "--control=" + std::to_string(port_), "--set",
                                     "live.directory=" + (home_ / "run").string()};
    for (const std::string& s : sets) {
      args.push_back("--set");
      args.push_back(s);
    }
    args.push_back(std::string(ZIZ_INSTALLATIONS) + "/hud");
    std::vector<std::string> env = {"HOME=" + home_.string(),         "XDG_CONFIG_HOME=" + home_.string(),
                                    "TARN_SAVE_DIR=" + home_.string(), "TARN_LOG_DIR=" + home_.string(),
                                    "PATH=/usr/bin:/bin",             "TARN_LAN_PRESENCE=0",
                                    "SDL_VIDEODRIVER=offscreen",      "SDL_AUDIODRIVER=dummy"};
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    if (chdir(home_.c_str()) != 0) _exit(120);
    FILE* out = std::freopen((home_ / "host.log").c_str(), "w", stdout);
    if (!out || dup2(fileno(stdout), 2) < 0) _exit(121);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(122);
  }

  // /controls until it lists the portraits' zones or the run ends.
  std::string controls_with(const std::string& action) {
    std::string last;
    auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && !exited()) {
      std::string token = read_file(home_ / "run" / "control.token");
      if (!token.empty()) {
        ziz::testing::HttpReply r = ziz::testing::http_get(port_, "/controls", "X-Tarn-Token: " + token + "\r\n");
        if (r.status == 200) last = r.body;
        if (!zones_of(last, action).empty()) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }

  bool exited() {
    if (code_ != -2) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  int wait_exit(double seconds) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!exited() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return code_;
  }

  std::string log() { return read_file(home_ / "host.log"); }

  std::filesystem::path home_;
  int port_ = 0;
  pid_t pid_ = -1;
  int code_ = -2;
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
