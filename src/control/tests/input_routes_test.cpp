// The input routes over loopback, with a stand-in guest thread that runs the
// control pump and no game window: argument checks, the injector's and the
// pad's refusals, assignments and the host-UI events.
#include <gtest/gtest.h>
#include <SDL3/SDL.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tarn/config.h"
#include "tarn/control/control.h"
#include "ziz_testing/http_client.hpp"

namespace {

using namespace ziz::testing;

// Runs the control server inside the test process on a free loopback port and talks to it in plain
// HTTP. SetUpTestSuite starts the server and the live session once, then leaves a detached thread
// calling control_pump in place of the guest. The tests therefore share the port, the counters and
// SDL's event queue, and compare counters before and after a request. Most of them are tables of
// Case entries that expect_cases sends through get, checking the status and the start of the body.
int g_port = 0;

class InputRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SDL chooses its drivers when a subsystem starts, so both variables must be set before
    // SDL_Init.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS));
    char name[] = "tarn_control_input_test";
    char* argv[] = {name, nullptr};
    tarn::config::runtime_config_init(1, argv);
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ziz_input_routes_XXXXXX";
    std::string dir = std::string(mkdtemp(tmpl)) + "/run";
    // The directory is set before live_session_start, so that the session begins with this run's
    // own path under the new temporary directory.
    tarn::native::live_session_set_directory(dir.c_str());
    g_port = free_loopback_port();
    ASSERT_EQ(tarn::native::control_start(g_port), g_port);
    ASSERT_EQ(tarn::native::live_session_start(g_port, nullptr), 1);
    // The thread never returns and captures nothing, so it can outlive this function and run until
    // the process ends. The time it passes is counted in steps of 0.005 and not read from a clock.
    std::thread([] {
      double now = 0;
      for (;;) {
        tarn::native::control_pump(nullptr, now);
        now += 0.005;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }).detach();
  }

  static HttpReply get(const std::string& target) {
    // The target goes into the request line unchanged, so a case must already be written as a
    // valid URL. The token is fetched at the time of the call, after the server has started.
    return http_raw(g_port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) +
                                "\r\nX-Tarn-Token: " + tarn::native::control_token() + "\r\n\r\n");
  }
  static bool starts(const std::string& body, const std::string& start) { return body.rfind(start, 0) == 0; }
};

struct Case {
  const char* name;
  std::string target;
  int status;
  // A prefix is enough, since many replies go on with a frame number that differs from run to run.
  std::string body_start;
};

// The getter is passed in because get is a protected member of the fixture, which a free function
// cannot name itself.
void expect_cases(const Case* begin, const Case* end, HttpReply (*get)(const std::string&)) {
  for (const Case* c = begin; c != end; ++c) {
    HttpReply r = get(c->target);
    EXPECT_EQ(r.status, c->status) << c->name << ": " << r.body;
    EXPECT_EQ(r.body.rfind(c->body_start, 0), 0u) << c->name << ": " << r.body;
  }
}

TEST_F(InputRoutes, KeyHoldIsFiniteSecondsAndTheReplyShowsTheHoldInEffect) {
  const std::string bad_hold = " is not a number of seconds from 0 to 600\n";
  // A hold of 0 is treated like a missing one and becomes 0.30 seconds. The limit of 600 is
  // included, so 600.5 fails. 1e300 is finite but out of range, and "2s" shows that the whole text
  // must be a number.
  Case cases[] = {
      {"no name", "/key", 400, "no key named. Use /key?name=Return[&hold=0.3]."},
      {"empty name", "/key?name=", 400, "no key named."},
      {"default hold", "/key?name=Return", 200, "pressed \"Return\" for 0.30s at frame "},
      {"hold 0", "/key?name=Return&hold=0", 200, "pressed \"Return\" for 0.30s at frame "},
      {"hold 2", "/key?name=Return&hold=2", 200, "pressed \"Return\" for 2.00s at frame "},
      {"hold 600", "/key?name=A&hold=600", 200, "pressed \"A\" for 600.00s"},
      {"hold inf", "/key?name=Return&hold=inf", 400, "hold=inf" + bad_hold},
      {"hold nan", "/key?name=Return&hold=nan", 400, "hold=nan" + bad_hold},
      {"hold 1e300", "/key?name=Return&hold=1e300", 400, "hold=1e300" + bad_hold},
      {"hold negative", "/key?name=Return&hold=-1", 400, "hold=-1" + bad_hold},
      {"hold with tail", "/key?name=Return&hold=2s", 400, "hold=2s" + bad_hold},
      {"hold 600.5", "/key?name=Return&hold=600.5", 400, "hold=600.5" + bad_hold},
  };
  expect_cases(std::begin(cases), std::end(cases), get);
}

TEST_F(InputRoutes, UnknownKeyIsRefusedWithTheInjectorsReasonAndCounted) {
  // Other tests use the same server, so the check is on the difference and not on an absolute
  // count.
  std::uint64_t before = tarn::native::control_counters().keys_refused;
  HttpReply r = get("/key?name=NoSuchKey");
  // The request itself is well formed, so the status is 409 from the injector and not the 400 of a
  // bad argument.
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("NoSuchKey"), std::string::npos) << r.body;
  EXPECT_EQ(tarn::native::control_counters().keys_refused, before + 1);
}

TEST_F(InputRoutes, ActingRoutesNeedTheToken) {
  for (const char* target : {"/key?name=Return", "/pad?button=a", "/touch?x=0.5&y=0.5", "/assignment?player=1&clear=1",
                             "/ui/key?name=F2", "/ui/click?x=1&y=1", "/input"}) {
    // http_get is called without a token header here. The targets carry their arguments, so the
    // 403 comes from the missing token.
    EXPECT_EQ(http_get(g_port, target).status, 403) << target;
  }
}

TEST_F(InputRoutes, PadArgumentsAndTheRefusalOfAnAbsentPad) {
  // Bad arguments get 400 with the text as it was sent. NaN and plain words share one message with
  // values that are out of range.
  Case cases[] = {
      {"nothing named", "/pad", 400, "no button or axis named.\n  /pad?button=a[&hold=0.3]"},
      {"value above 1", "/pad?axis=leftx&value=1.5", 400, "value=1.5 is not from -1 to 1\n"},
      {"value nan", "/pad?axis=leftx&value=nan", 400, "value=nan is not from -1 to 1\n"},
      {"value text", "/pad?axis=leftx&value=abc", 400, "value=abc is not from -1 to 1\n"},
      {"hold inf", "/pad?button=a&hold=inf", 400, "hold=inf is not a number of seconds from 0 to 600\n"},
  };
  expect_cases(std::begin(cases), std::end(cases), get);
  // Without TARN_VIRTUAL_PAD the pad refuses, with its reason.
  HttpReply r = get("/pad?button=a&axis=leftx&value=-1");
  // The value -1 is the lower end of the range and is accepted, so this request gets past the
  // argument checks and meets the pad's own refusal.
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_FALSE(r.body.empty());
}

TEST_F(InputRoutes, TouchPositionsAreWholeFractionsOfTheWindow) {
  const std::string outside = " is outside the window; both are fractions of it, 0..1\n";
  // Both ends of 0..1 are inside, while 1.01 and -0.1 are not. Phase names are case-sensitive, so
  // "Down" is refused where "down" passes.
  Case cases[] = {
      {"no y", "/touch?x=0.5", 400, "no contact position.\n"},
      {"x above 1", "/touch?x=1.01&y=0", 400, "x=1.01 y=0" + outside},
      {"x nan", "/touch?x=nan&y=0.5", 400, "x=nan y=0.5" + outside},
      {"y text", "/touch?x=0.5&y=abc", 400, "x=0.5 y=abc" + outside},
      {"y negative", "/touch?x=0.5&y=-0.1", 400, "x=0.5 y=-0.1" + outside},
      {"capital phase", "/touch?x=1&y=0&phase=Down", 400, "no such phase \"Down\"; use down, motion, up or cancel\n"},
      // No window here: the runtime refuses, which shows the edges passed.
      {"edges inside, tap", "/touch?x=1&y=0", 409, "NOTHING routed it"},
      {"edges inside, phase", "/touch?x=0&y=1&phase=down", 409, "NOTHING routed it"},
  };
  expect_cases(std::begin(cases), std::end(cases), get);
}

TEST_F(InputRoutes, AssignmentNamesAPlayerAndAPadOrClears) {
  const std::string use = "use /assignment?player=1..4&pad=N or &clear=1\n";
  const std::string pad = "name a live pad with &pad=0..7, or &clear=1\n";
  // The player is checked first, so player 5 gets the usage line although its pad is valid.
  // clear=0 does not clear and leaves the pad missing, while clear=1 wins over a pad given with
  // it.
  Case cases[] = {
      {"player 0", "/assignment?player=0&pad=0", 400, use},
      {"player 5", "/assignment?player=5&pad=0", 400, use},
      {"no player", "/assignment?pad=0", 400, use},
      {"pad 8", "/assignment?player=1&pad=8", 400, pad},
      {"clear 0 alone", "/assignment?player=1&clear=0", 400, pad},
      {"clear 1", "/assignment?player=1&clear=1", 200, "player 1: session assignment cleared\n"},
      {"clear 1 with a pad", "/assignment?player=4&clear=1&pad=3", 200, "player 4: session assignment cleared\n"},
  };
  expect_cases(std::begin(cases), std::end(cases), get);
}

TEST_F(InputRoutes, HostKeysAndClicksArriveAsSdlEvents) {
  // Events left by SDL_Init or an earlier test would otherwise end up in the list of types
  // compared at the end.
  SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
  Case cases[] = {
      {"F2", "/ui/key?name=F2", 200, "pushed host \"F2\" (down and up) at frame "},
      {"no name", "/ui/key", 400, "no key named. Use /ui/key?name=F2."},
      {"unknown", "/ui/key?name=NoSuchKey", 400, "SDL does not know a key named \"NoSuchKey\".\n"},
      {"click", "/ui/click?x=10&y=10", 200, "clicked host (10, 10) at frame "},
      {"click without y", "/ui/click?x=10", 400, "no point given."},
      {"click nan", "/ui/click?x=nan&y=10", 400, "no point given."},
  };
  expect_cases(std::begin(cases), std::end(cases), get);
  SDL_PumpEvents();
  SDL_Event e;
  std::vector<Uint32> types;
  while (SDL_PollEvent(&e)) {
    types.push_back(e.type);
    if (e.type == SDL_EVENT_KEY_DOWN) {
      EXPECT_EQ(e.key.key, SDLK_F2);
    }
    if (e.type == SDL_EVENT_MOUSE_BUTTON_UP) {
      EXPECT_EQ(e.button.x, 10.0f);
      // The position is checked on the release, the last event of the click.
      EXPECT_FALSE(e.button.down);
    }
  }
  // F2 gives two events and the click three, with the motion before the press. The comparison is
  // exact, so it also shows that the four refused requests pushed nothing.
  std::vector<Uint32> want = {SDL_EVENT_KEY_DOWN, SDL_EVENT_KEY_UP, SDL_EVENT_MOUSE_MOTION,
                              SDL_EVENT_MOUSE_BUTTON_DOWN, SDL_EVENT_MOUSE_BUTTON_UP};
  EXPECT_EQ(types, want);
}

// No game is mapped here: the probe says so, and each report is counted.
TEST_F(InputRoutes, InputReadsTheControllerAsANumberAndCountsTheProbe) {
  struct Probe {
    const char* name;
    const char* target;
    // The full stop belongs to the match, so the number has to end there and a longer one cannot
    // pass for it.
    const char* controller;
  } cases[] = {
      {"absent", "/input", "controller 0."},
      {"not a number", "/input?controller=abc", "controller 0."},
      {"a number", "/input?controller=7", "controller 7."},
      {"beyond", "/input?controller=16", "controller 16."},
  };
  for (const Probe& c : cases) {
    // Refused reports count as probes too, so the counter must rise by exactly one for each
    // request, including the one beyond the last controller.
    std::uint64_t before = tarn::native::control_counters().probes;
    HttpReply r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_TRUE(starts(r.body, "input probe -- frame ")) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find("REFUSED: "), std::string::npos) << c.name;
    EXPECT_NE(r.body.find(std::string("actions could be read for ") + c.controller), std::string::npos)
        << c.name << ": " << r.body;
    EXPECT_EQ(tarn::native::control_counters().probes, before + 1) << c.name;
  }
}

TEST_F(InputRoutes, ControlsWithoutAnOverlaySayWhy) {
  HttpReply r = get("/controls");
  // Having nothing to draw is an answer and not an error, so the status is 200 and the body gives
  // the reason.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(starts(r.body, "the overlay is drawing no control at this moment.\n  touch play: ")) << r.body;
  EXPECT_NE(r.body.find("\n  overlay: NOT visible\n"), std::string::npos) << r.body;
}

}  // namespace
