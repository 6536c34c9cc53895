// A live resolution change through seams for its steps: each step failing
// in turn, each rollback failing, and the messages of every outcome.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tarn/config/settings.h"
#include "tarn/ui/guest_ui.h"

namespace {

using tarn::config::Settings;
using namespace tarn::presentation;

// Which call of which step fails, and with what text ("" leaves none).
struct Failure {
  std::string step;
  // Counted for each step on its own, so a title failure with call 2 is the title's second run,
  // however many other steps ran between.
  int call;  // 1 the change, 2 the rollback
  std::string text;
};

// The seams are plain function pointers and cannot carry state, so the fakes share these globals;
// SetUp clears them.
std::vector<std::string> g_calls;
std::vector<Failure> g_failures;
std::map<std::string, int> g_seen;

// Plays one step: records the call before deciding its result, so a failing step still appears in
// the list. It returns 0 with the failure's text when a planned failure matches this step and run,
// otherwise 1.
int answer(const std::string& step, const std::string& call, char* msg, int size) {
  g_calls.push_back(call);
  int n = ++g_seen[step];
  for (const Failure& f : g_failures) {
    if (f.step == step && f.call == n) {
      std::snprintf(msg, static_cast<std::size_t>(size), "%s", f.text.c_str());
      return 0;
    }
  }
  // Success leaves text behind as well, so a step's own message leaking into the final one would
  // break the exact comparisons.
  std::snprintf(msg, static_cast<std::size_t>(size), "%s done", step.c_str());
  return 1;
}

std::string size_text(const char* step, std::uint32_t w, std::uint32_t h) {
  return std::string(step) + " " + std::to_string(w) + "x" + std::to_string(h);
}

// The fakes are given by position, so their order must match the members of LiveResolutionSteps.
// The lambdas capture nothing, which lets them convert to function pointers. The text scale step
// returns nothing and so has no way to fail.
const LiveResolutionSteps kFakes = {
    [](std::uint32_t w, std::uint32_t h, char* msg, int size) {
      return answer("resize", size_text("resize", w, h), msg, size);
    },
    [](std::uint32_t w, std::uint32_t h, char* msg, int size) {
      return answer("title", size_text("title", w, h), msg, size);
    },
    [](SDL_Window*, const Settings* s, char* msg, int size) {
      return answer("window", size_text("window", s->width, s->height), msg, size);
    },
    [](char* msg, int size) { return answer("save", "save", msg, size); },
    [] { g_calls.push_back("text scale"); },
};

class LiveResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    live_resolution_set_steps_for_test(&kFakes);
    g_calls.clear();
    g_failures.clear();
    g_seen.clear();
    // Both records start from the defaults and differ only in width and height. The default size
    // is the 1280x720 that the rollback calls expect.
    tarn::config::settings_defaults(&previous_);
    next_ = previous_;
    next_.width = 1920;
    next_.height = 1080;
  }
  void TearDown() override { live_resolution_set_steps_for_test(nullptr); }

  int apply() {
    // Cleared first, so that a test sees only what this call wrote.
    message_[0] = '\0';
    return live_resolution_apply(window(), &next_, &previous_, message_, sizeof message_);
  }
  // Not a real window, only a value that is not null. The window fake ignores the pointer, so it
  // is never followed.
  static SDL_Window* window() { return reinterpret_cast<SDL_Window*>(0x1000); }

  Settings previous_, next_;
  char message_[512];
};

TEST_F(LiveResolution, MovesEveryPartAndSaves) {
  EXPECT_EQ(apply(), 1);
  EXPECT_STREQ(message_, "Saved; game renders at 1920x1080 now");
  // The order matters: saving comes after the three steps that can still be refused, and the text
  // scale follows only once the save has succeeded.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"resize 1920x1080", "title 1920x1080", "window 1920x1080", "save",
                                               "text scale"}));
  EXPECT_EQ(next_.width, 1920u);
}

TEST_F(LiveResolution, AFailedStepPutsBackWhatHadChanged) {
  // The rollback runs in the reverse order of the change, the window first and the back buffer
  // last.
  const std::vector<std::string> undo_all = {"window 1280x720", "title 1280x720", "resize 1280x720"};
  // Failures on call 1 choose where the change stops, those on call 2 what goes wrong on the way
  // back. An empty calls list means that only the last three calls are checked. A rollback step
  // that fails with no text gets a stock phrase in the message instead.
  struct Case {
    const char* name;
    std::vector<Failure> failures;
    const char* message;
    std::vector<std::string> calls;
  } cases[] = {
      {"the back buffer refuses",
       {{"resize", 1, "host GPU refused the logical backbuffer size"}},
       "host GPU refused the logical backbuffer size",
       {"resize 1920x1080"}},
      {"the title display refuses",
       {{"title", 1, "title display dimensions disagree"}},
       "title display dimensions disagree",
       {"resize 1920x1080", "title 1920x1080", "resize 1280x720"}},
      {"the title display refuses and the back buffer stays",
       {{"title", 1, "title display dimensions disagree"}, {"resize", 2, "cannot resize during an open D3D8 frame"}},
       "title display dimensions disagree; rollback failed (cannot resize during an open D3D8 frame)",
       {"resize 1920x1080", "title 1920x1080", "resize 1280x720"}},
      {"the back buffer stays without a word",
       {{"title", 1, "title display dimensions disagree"}, {"resize", 2, ""}},
       "title display dimensions disagree; rollback failed (D3D8 rollback failed)",
       {"resize 1920x1080", "title 1920x1080", "resize 1280x720"}},
      {"the window refuses",
       {{"window", 1, "display has no 1920x1080 exclusive mode"}},
       "display has no 1920x1080 exclusive mode; previous resolution restored",
       {"resize 1920x1080", "title 1920x1080", "window 1920x1080", "window 1280x720", "title 1280x720",
        "resize 1280x720"}},
      {"the settings file refuses",
       {{"save", 1, "settings path is unavailable"}},
       "settings path is unavailable; previous resolution restored",
       {"resize 1920x1080", "title 1920x1080", "window 1920x1080", "save", "window 1280x720", "title 1280x720",
        "resize 1280x720"}},
      {"the title display rollback fails",
       {{"save", 1, "disk full"}, {"title", 2, "title display singleton is unavailable"}, {"window", 2, "w"}},
       "disk full; rollback failed (title display singleton is unavailable)",
       {}},
      {"the title display rollback fails without a word",
       {{"save", 1, "disk full"}, {"title", 2, ""}},
       "disk full; rollback failed (title display rollback failed)",
       {}},
      {"the window rollback fails",
       {{"save", 1, "disk full"}, {"window", 2, "leaving fullscreen failed: x"}},
       "disk full; rollback failed (leaving fullscreen failed: x)",
       {}},
      {"the back-buffer rollback fails",
       {{"save", 1, "disk full"}, {"resize", 2, ""}},
       "disk full; rollback failed (D3D8 rollback failed)",
       {}},
      {"both fail",
       {{"save", 1, "disk full"}, {"window", 2, ""}, {"resize", 2, "no active D3D8 backbuffer"}},
       "disk full; rollback failed (window rollback failed; no active D3D8 backbuffer)",
       {}},
  };
  for (const Case& c : cases) {
    // Runs again for each case because the run counts must restart. With counts left from the case
    // before, a failure planned for call 1 would never match.
    SetUp();
    g_failures = c.failures;
    Settings before = previous_;
    EXPECT_EQ(apply(), 0) << c.name;
    EXPECT_STREQ(message_, c.message) << c.name;
    if (!c.calls.empty()) {
      EXPECT_EQ(g_calls, c.calls) << c.name;
    } else {
      // The cases without a list all fail at the save, so four calls come before the three of the
      // rollback and stepping back by 3 stays inside the vector. A rollback step that fails must
      // not keep the later ones from running.
      std::vector<std::string> tail(g_calls.end() - 3, g_calls.end());
      EXPECT_EQ(tail, undo_all) << c.name << ": every rollback step runs";
    }
    // The caller passed the new size in next_. After a failure it must hold the old settings
    // again, or it would disagree with what is on screen.
    EXPECT_EQ(std::memcmp(&next_, &previous_, sizeof next_), 0) << c.name << ": the record is the previous one";
    EXPECT_EQ(std::memcmp(&previous_, &before, sizeof before), 0) << c.name;
  }
}

// The arguments are checked before any step runs, so a missing one leaves nothing to undo; the
// empty call list at the end shows it.
TEST_F(LiveResolution, NeedsAllThreeArguments) {
  EXPECT_EQ(live_resolution_apply(nullptr, &next_, &previous_, message_, sizeof message_), 0);
  EXPECT_STREQ(message_, "window, settings and previous settings are required");
  EXPECT_EQ(live_resolution_apply(window(), nullptr, &previous_, message_, sizeof message_), 0);
  EXPECT_EQ(live_resolution_apply(window(), &next_, nullptr, message_, sizeof message_), 0);
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
