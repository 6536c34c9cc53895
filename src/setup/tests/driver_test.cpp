// The install driver in the test process, on SDL's offscreen video driver:
// the remembered installation, the setup screen driven by keys pushed from
// a frame observer, the stand-in dialog's picks, and the bar while a ZIP
// unpacks.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "driver_internal.hpp"
#include "screen_test_support.hpp"
#include "tarn/setup/install.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::setup;
namespace zt = ziz::testing;
using setup_ui::Session;
using setup_ui::Status;
using setup_ui::View;

void push_key(SDL_Keycode key) {
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.key = key;
  SDL_PushEvent(&e);
}

// Presses Return for every pick once the one before was served, then
// Escape once the last pick's verdict is in; counts the frames.
struct Player {
  ScreenWorld& world;
  int picks;
  int pressed = 0;
  int frames = 0;
  bool escaped = false;
  std::string status;  // the status line as last drawn

  // One step per frame. A key is pushed only when the dialogs served equal the Returns pressed, so
  // keys do not pile up while a pick is pending. With two picks: Return at 0 of 0, nothing until
  // dialog_runs() is 1, Return again, nothing until it is 2, then Escape. With no picks, Escape
  // goes out at the first frame that is not ready.
  void operator()(View&, const Session& s) {
    ++frames;
    // Read ahead of the early return, so the text of the very last frame is kept after the screen
    // and its elements are gone.
    if (Rml::Element* e = element("status")) status = e->GetInnerRML();
    // ready is also the status of the frames drawn while a ZIP unpacks; holding back there leaves
    // that pick to finish by itself.
    if (world.dialog_runs() != pressed || s.status() == Status::ready) return;
    if (pressed < picks) {
      push_key(SDLK_RETURN);
      ++pressed;
    } else if (!escaped) {
      push_key(SDLK_ESCAPE);
      escaped = true;
    }
  }
};

// Owns the process-wide observer slot for one run. The slot holds a closure over locals of the
// test, so it must be emptied before they die: declare this after whatever the observer captures.
struct Observed {
  explicit Observed(tarn::native::detail::SetupFrameObserver observer) {
    tarn::native::detail::setup_frame_observer() = std::move(observer);
  }
  // Also puts the progress interval back to 50, because the bar test sets it to 0 and the setting
  // would outlive that test.
  ~Observed() {
    tarn::native::detail::setup_frame_observer() = nullptr;
    tarn::native::detail::setup_progress_interval_ms() = 50;
  }
};

// Each search starts from the front again, so config itself must not contain $CFG or the loop
// would not end. In the game.ZIP case, the tenth, "$CFG/brum2-install/Game" becomes the path
// ending in "cfg-9/brum2/brum2-install/Game".
std::string replaced(std::string text, const std::string& config) {
  for (std::size_t at; (at = text.find("$CFG")) != std::string::npos;) text.replace(at, 4, config);
  return text;
}

TEST(SetupDriver, FindsOrAsksForTheInstallation) {
  ScreenWorld w;
  const fs::path game = kInstallations / "setup-game";
  const fs::path broken = w.copy_installation("setup-game", "broken");
  // Without brum.ini the remembered directory no longer counts as an installation, and the screen
  // has to open.
  fs::remove(broken / "brum.ini");
  w.copy_installation("setup-game", "upper");
  fs::rename(w.dir() / "upper/Brum2.exe", w.dir() / "upper/BRUM2.EXE");
  const fs::path deep = w.copy_installation("setup-game", "deep/one/two");
  w.copy_installation("setup-game", "twice/a");
  w.copy_installation("setup-game", "twice/b");
  fs::copy_file(kZips / "game.zip", w.dir() / "game.ZIP");
  // The same bytes under another ending: the name, not the content, decides whether a pick is
  // unpacked.
  fs::copy_file(kZips / "game.zip", w.dir() / "game.zip.bak");
  fs::create_directories(w.dir() / "no-fonts");
  const std::string no_fonts = (w.dir() / "no-fonts").string();
  const std::string none = "zizivorazu: no PC installation was selected; exiting.";

  struct Case {
    const char* what;
    int ui_allowed, given;
    // An empty optional means the variable is unset, which differs from set but empty: the empty
    // GAME_PC_DIR case expects "" to be still there afterwards.
    std::optional<std::string> game_pc_dir;  // before
    std::optional<std::string> remembered;   // before
    std::vector<std::string> picks;
    bool no_fonts;
    // 0 when a directory is settled or the screen is not allowed, 1 when the user leaves without
    // an accepted pick, 2 when the screen cannot open.
    int result;
    std::optional<std::string> want_dir;         // GAME_PC_DIR after; $CFG the configuration directory
    std::optional<std::string> want_remembered;  // the file after
    // Expected in this order, with other text allowed between; an empty list demands that the log
    // has no "install setup" at all.
    std::vector<std::string> logged;
    bool screen;
    std::string status = "";  // the status line last drawn
  } cases[] = {
      {"a positional directory wins over the remembered one", 1, 1, {}, game.string() + "\n", {}, false, 0, {},
       game.string() + "\n", {}, false},
      {"so does GAME_PC_DIR", 1, 0, "/elsewhere", game.string() + "\n", {}, false, 0, "/elsewhere",
       game.string() + "\n", {}, false},
      {"an empty GAME_PC_DIR counts as unset", 1, 0, "", {}, {}, false, 1, "", {}, {none}, true},
      {"an unpackaged run or a mode option", 0, 0, {}, {}, {}, false, 0, {}, {}, {}, false},
      {"the remembered directory, its CR LF cut", 1, 0, {}, game.string() + "\r\n", {}, false, 0, game.string(),
       game.string() + "\r\n", {}, false},
      {"a remembered directory that lost brum.ini", 1, 0, {}, broken.string() + "\n", {}, false, 1, {},
       broken.string() + "\n", {none}, true},
      {"BRUM2.EXE", 1, 0, {}, {}, {(w.dir() / "upper/BRUM2.EXE").string()}, false, 0, (w.dir() / "upper").string(),
       (w.dir() / "upper").string() + "\n", {}, true, "Installation accepted."},
      {"a folder two levels above", 1, 0, {}, {}, {(w.dir() / "deep").string()}, false, 0, deep.string(),
       deep.string() + "\n", {}, true, "Installation accepted."},
      {"a folder with two copies, then Escape", 1, 0, {}, {}, {(w.dir() / "twice").string()}, false, 1, {}, {},
       {"install setup: That folder must contain exactly one Brum2.exe, including in its subfolders.", none}, true,
       "That folder must contain exactly one Brum2.exe, including in its subfolders."},
      {"game.ZIP unpacks into the configuration directory", 1, 0, {}, {}, {(w.dir() / "game.ZIP").string()}, false,
       0, "$CFG/brum2-install/Game", "$CFG/brum2-install/Game\n", {}, true, "Installation accepted."},
      {"game.zip.bak is checked as an executable", 1, 0, {}, {}, {(w.dir() / "game.zip.bak").string()}, false, 1, {},
       {}, {"install setup: That file is not Brum2.exe.", none}, true, "That file is not Brum2.exe."},
      {"a refusal, then a good pick", 1, 0, {}, {},
       {(kInstallations / "missing-file/Brum2.exe").string(), (game / "Brum2.exe").string()}, false, 0,
       game.string(), game.string() + "\n",
       {"install setup: Install is incomplete: missing libOZGui.dll beside Brum2.exe."}, true,
       "Installation accepted."},
      {"a cancelled dialog", 1, 0, {}, {}, {"CANCEL"}, false, 1, {}, {}, {none}, true},
      {"a failed dialog", 1, 0, {}, {}, {"FAIL"}, false, 1, {}, {},
       {"install setup: the file dialog failed: Could not run zenity: exit code 2", none}, true},
      {"a pick that vanished is shown", 1, 0, {}, {}, {(w.dir() / "vanished").string()}, false, 1, {}, {},
       {"install setup: the selected location could not be read", none}, true,
       "the selected location could not be read"},
      {"no UI font: the screen cannot open", 1, 0, {}, {}, {}, true, 2, {}, {},
       {"install setup: the setup screen could not open: the UI font could not be read: " + no_fonts +
            "/LatoLatin-Regular.ttf",
        none},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh configuration directory per case, or the path remembered by one case would answer
    // for the next.
    const fs::path cfg = w.dir() / ("cfg-" + std::to_string(n++));
    const std::string config = (cfg / "brum2").string();
    w.env().set("XDG_CONFIG_HOME", cfg.string());
    if (c.game_pc_dir) {
      w.env().set("GAME_PC_DIR", *c.game_pc_dir);
    } else {
      // An accepted pick leaves GAME_PC_DIR set in this process, so it has to be cleared for the
      // cases that start without it.
      w.env().unset("GAME_PC_DIR");
    }
    if (c.no_fonts) {
      w.env().set("TARN_UI_RESOURCE_DIR", no_fonts);
    } else {
      w.env().unset("TARN_UI_RESOURCE_DIR");
    }
    if (c.remembered) {
      fs::create_directories(config);
      zt::write_file(config + "/install-path.txt",
                     {reinterpret_cast<const unsigned char*>(c.remembered->data()), c.remembered->size()});
    }
    w.answer(c.picks);
    // player is declared before observed and so outlives it: the observer's reference stays good
    // until the slot is emptied.
    Player player{w, int(c.picks.size())};
    Observed observed([&player](View& v, const Session& s) { player(v, s); });
    zt::CaptureLog log;

    EXPECT_EQ(tarn::native::install_setup_resolve_env(c.ui_allowed, c.given), c.result) << c.what << "\n" << log.all();
    const char* dir = std::getenv("GAME_PC_DIR");
    EXPECT_EQ(dir ? std::optional<std::string>(dir) : std::nullopt,
              c.want_dir ? std::optional<std::string>(replaced(*c.want_dir, config)) : std::nullopt)
        << c.what;
    const fs::path file = config + "/install-path.txt";
    EXPECT_EQ(fs::exists(file) ? std::optional<std::string>(zt::read_file(file)) : std::nullopt,
              c.want_remembered ? std::optional<std::string>(replaced(*c.want_remembered, config)) : std::nullopt)
        << c.what;
    // A line that is not found leaves from where it was, so the lines after it are still looked
    // for and reported on their own.
    std::size_t from = 0;
    for (const std::string& line : c.logged) {
      const std::size_t at = log.all().find(line, from);
      EXPECT_NE(at, std::string::npos) << c.what << ": " << line << "\n" << log.all();
      if (at != std::string::npos) from = at;
    }
    if (c.logged.empty()) {
      EXPECT_EQ(log.all().find("install setup"), std::string::npos) << c.what << log.all();
    }
    EXPECT_EQ(player.frames > 0, c.screen) << c.what;
    EXPECT_EQ(player.status, c.status) << c.what;
    // Equal counts show that every pick was asked for and that no further dialog opened.
    EXPECT_EQ(w.dialog_runs(), int(c.picks.size())) << c.what;
    EXPECT_EQ(Rml::GetContext("setup"), nullptr) << c.what << ": the screen is gone";
  }
}

TEST(SetupDriver, AZipUnpacksUnderAMovingBar) {
  ScreenWorld w;
  w.answer({(kZips / "game.zip").string()});
  struct Frame {
    double progress;
    int fill;  // bar pixels in the fill's colour
  };
  std::vector<Frame> frames;
  Player player{w, 1};
  tarn::native::detail::setup_progress_interval_ms() = 0;
  Observed observed([&](View& v, const Session& s) {
    player(v, s);
    // Only frames with the bar on screen count; the waiting frames before the pick would add
    // values that belong to no unpacking.
    if (s.status() != Status::ready) return;
    if (!element("progress")->IsVisible()) return;
    const Box bar = box("progress");
    // Counts the fill's pixels along the row through the bar's middle, which ties the drawn width
    // to the reported progress.
    frames.push_back({s.progress(), shoot(v).count_row(bar, bar.cy(), 0x5aa2ff)});
  });
  zt::CaptureLog log;
  ASSERT_EQ(tarn::native::install_setup_resolve_env(1, 0), 0) << log.all();
  EXPECT_EQ(std::string(std::getenv("GAME_PC_DIR")), (w.config() / "brum2-install/Game").string());
  ASSERT_GE(frames.size(), 2u) << "frames drawn while the ZIP unpacked";
  // Equal neighbours are allowed, as a small step may not reach the next pixel; a drop would mean
  // the unpacking began again.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GE(frames[i].progress, frames[i - 1].progress) << "one unpacking, never restarted: frame " << i;
    EXPECT_GE(frames[i].fill, frames[i - 1].fill) << "frame " << i;
  }
  EXPECT_GT(frames.back().fill, frames.front().fill) << "the fill grows";
  EXPECT_GT(frames.back().fill, 0);
}

}  // namespace
