// The session director over a fake game on a fake clock: both scripts
// walked poll by poll, the requests it accepts and the players it waits
// for, the host's start rules, the press cadence, each way a script stops,
// and a poll reached again from guest code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_game.hpp"
#include "session_director.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using tarn::lan::InstallResult;
using tarn::lan::SessionDirector;
using Role = SessionDirector::Role;
using Calls = std::vector<std::string>;

// The game's lobby menus as the scripts walk them.
void lay_out_lobby(ziz::lan::FakeGame& game) {
  // Each menu maps its items to the menu a Return opens. The last items, text_startgame and
  // text_readygame, lead nowhere: what follows them depends on the fake's started, local_ready and
  // menu fields, which the tests set.
  game.menus = {
      {"online", {{"text_ready", "campaign_lobby"}}},
      {"campaign_lobby", {{"text_hostgame", "game_options"}, {"text_joingame", "player_game_options"}}},
      {"game_options", {{"text_inviteslots", "host"}}},
      {"player_game_options", {{"text_mapname", "games_list"}}},
      {"games_list", {{"text_list", "join"}}},
      {"host", {{"text_startgame", ""}}},
      {"join", {{"text_readygame", ""}}},
  };
  // The two console commands the scripts use change the menu inside the call itself, so the new
  // menu is already up at the next poll.
  game.on_command = [](ziz::lan::FakeGame& g, const std::string& command) {
    if (command == "mainmenuexit 1") g.menu = "main";
    if (command == "openmenu online") g.menu = "online";
  };
}

// The director is driven directly here, without a coordinator, on a clock the test owns. Changing
// game between polls is how the outside world acts on a script.
class Director : public ::testing::Test {
 protected:
  void SetUp() override { lay_out_lobby(game); }
  // One keyboard read at t; the game's calls it made.
  Calls poll_at(double at) {
    t = at;
    director.poll(cpu, t);
    // Taking empties the fake's list, so each result holds the calls since the last take.
    // poll_until takes nothing; a test that uses it must drop the leftovers before comparing
    // calls.
    return game.take();
  }
  Calls poll() { return poll_at(t); }
  // Polls every 0.5 s until the status starts with what, at most until t + limit.
  bool poll_until(const std::string& what, double limit = 120) {
    // On success t stays at the poll that reached the status; on failure it ends just past the
    // limit.
    for (double end = t + limit; t <= end; t += 0.5) {
      director.poll(cpu, t);
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      if (director.status().rfind(what, 0) == 0) return true;
    }
    return false;
  }

  ziz::lan::FakeGame game;
  SessionDirector director{game};
  VexmCpu cpu{};
  double t = 100;
};

// One poll of a script walked poll by poll: what the game does first, the
// calls the poll makes and the status it leaves.
struct ScriptStep {
  const char* name;
  void (*before)(ziz::lan::FakeGame&);
  Calls calls;
  // The status is the step's kind, its argument and its position. A step without an argument
  // leaves two spaces, as in "start  (step 11 of 11)".
  const char* status;
};

// One poll runs as many steps as can complete and stops at the first that has to wait. The first
// poll therefore captures and leaves the game, steps 1 and 2, and ends waiting in step 3. The
// capture has to come before the exit command, because it serializes the campaign that is still
// running. A press step is over only when a later poll finds the menu it leads to, which is why
// the status still names the press just made.
TEST_F(Director, TheHostScriptWalksTheLobbyPollByPoll) {
  const ScriptStep steps[] = {
      {"capture and the exit command, then the wait", nullptr, {"capture", "command mainmenuexit 1"},
       "await main (step 3 of 11)"},
      {"the main menu: host info and the online menu", nullptr, {"host-info", "command openmenu online"},
       "await online (step 6 of 11)"},
      {"the online menu: Ready pressed", nullptr, {"focus text_ready", "return"}, "press text_ready (step 7 of 11)"},
      {"the campaign lobby: host game", nullptr, {"focus text_hostgame", "return"},
       "press text_hostgame (step 8 of 11)"},
      {"the game options: install, invite slots", nullptr, {"install", "focus text_inviteslots", "return"},
       "press text_inviteslots (step 10 of 11)"},
      {"the host menu alone: no start", [](ziz::lan::FakeGame& g) { g.players = 1, g.everyone_ready = true; }, {},
       "start  (step 11 of 11)"},
      {"a second Ready player: start pressed",
       [](ziz::lan::FakeGame& g) { g.players = 2; }, {"focus text_startgame", "return"}, "start  (step 11 of 11)"},
      {"the game reports its start", [](ziz::lan::FakeGame& g) { g.started = true; }, {}, "started"},
  };
  ziz::testing::CaptureLog log;
  ASSERT_TRUE(director.request(Role::host, 0));
  EXPECT_TRUE(director.hosting());
  for (const ScriptStep& s : steps) {
    if (s.before) s.before(game);
    // The calls are compared before the status, since the poll happens in this line and the status
    // is the one it leaves.
    EXPECT_EQ(poll_at(t + 1.5), s.calls) << s.name;
    EXPECT_EQ(director.status(), s.status) << s.name;
  }
  EXPECT_FALSE(director.running());
  std::string text = log.text();
  // The log follows the same walk; mode 7 is the value the fake's install hands back.
  for (const char* line : {"[tarn] lan: re-forming this game as a LAN lobby (11 steps)\n",
                           "[tarn] lan: front end menu \"\" -> \"main\"\n",
                           "[tarn] lan: pressed \"text_ready\" on menu \"online\"\n",
                           "[tarn] lan: the captured campaign is the hosted save (mode 7)\n",
                           "[tarn] lan: all 2 players are Ready; starting\n", "[tarn] lan: the lobby started the game\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// The join script captures and installs nothing, so it has 10 steps. It waits on the game in three
// places: for a joinable game in the list, for the local player to be Ready, and for the host's
// start, which it recognizes by the menu turning to "loading".
TEST_F(Director, TheJoinScriptWalksToTheBrowserAndWaitsForTheStart) {
  const ScriptStep steps[] = {
      {"the main menu: the online menu", nullptr, {"command openmenu online"}, "await online (step 3 of 10)"},
      {"Ready", nullptr, {"focus text_ready", "return"}, "press text_ready (step 4 of 10)"},
      {"join game", nullptr, {"focus text_joingame", "return"}, "press text_joingame (step 5 of 10)"},
      {"map name", nullptr, {"focus text_mapname", "return"}, "press text_mapname (step 6 of 10)"},
      {"the browser lists nothing yet", nullptr, {}, "browse  (step 7 of 10)"},
      {"one joinable game", [](ziz::lan::FakeGame& g) { g.listed = 1; }, {"focus text_list", "return"},
       "press text_list (step 8 of 10)"},
      {"the join menu: Ready pressed", nullptr, {"focus text_readygame", "return"}, "ready  (step 9 of 10)"},
      {"Ready: waiting for the host", [](ziz::lan::FakeGame& g) { g.local_ready = true; }, {},
       "wait-start  (step 10 of 10)"},
      {"the host starts: loading", [](ziz::lan::FakeGame& g) { g.menu = "loading"; }, {}, "started"},
  };
  ASSERT_TRUE(director.request(Role::join, 0));
  EXPECT_FALSE(director.hosting());
  poll();  // leave: the exit command, the menu still empty
  EXPECT_EQ(director.status(), "leave  (step 1 of 10)");
  // The fake's exit command put "main" up at once. Clearing it again imitates a game that takes
  // longer to leave, and the script has to stay in its first step without repeating the command.
  game.menu = "";
  EXPECT_EQ(poll_at(t + 1), Calls{}) << "the exit command is typed once per script";
  game.menu = "main";
  for (const ScriptStep& s : steps) {
    if (s.before) s.before(game);
    EXPECT_EQ(poll_at(t + 1.5), s.calls) << s.name;
    EXPECT_EQ(director.status(), s.status) << s.name;
  }
}

TEST_F(Director, ALeaveAcceptsTheExitPopupEveryFourSeconds) {
  ziz::testing::CaptureLog log;
  // While a popup offers the exit, the script accepts it instead of typing the command. The fake
  // does not record focusing the option and keeps the popup up, so each attempt shows as a lone
  // "return".
  game.popup_offers_exit = true;
  director.request(Role::join, 0);
  EXPECT_EQ(poll_at(100), Calls{"return"});
  EXPECT_EQ(poll_at(103.9), Calls{});
  // The cadence counts from the last attempt: 100 + 4 = 104, with nothing at 103.9. The
  // undelivered one at 108 is logged as an error and does not stop the script.
  EXPECT_EQ(poll_at(104), Calls{"return"});
  game.return_delivered = false;
  EXPECT_EQ(poll_at(108), Calls{"return"});
  EXPECT_NE(log.text().find("[tarn] lan: chose the popup's mainMenuExit()\n"), std::string::npos);
  EXPECT_NE(log.text().find("[tarn:error] lan: accept on the popup was not delivered: all 8 injection slots are held\n"),
            std::string::npos);
}

TEST_F(Director, RequestsAndTheirExpectedPlayers) {
  struct Case {
    std::uint32_t players, expected;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}};
  // The count asked for is raised to at least two, the host and one other: 0 and 1 both become 2,
  // while 3 and 4 stay.
  for (const Case& c : cases) {
    SessionDirector d(game);
    ASSERT_TRUE(d.request(Role::host, c.players));
    EXPECT_EQ(d.expected_players(), c.expected) << c.players;
    // No poll has run, so an accepted request that has not begun already blocks the next one.
    EXPECT_FALSE(d.request(Role::join, 0)) << "a pending request refuses another";
  }
  director.request(Role::host, 3);
  // The director takes five without limiting it; the lobby's cap of four is kept by the
  // coordinator.
  director.expect_players(5);
  EXPECT_EQ(director.expected_players(), 5u);
  director.expect_players(4);
  EXPECT_EQ(director.expected_players(), 5u) << "never lowered";
}

TEST_F(Director, AHostRequestWhileAJoinRunsIsRefusedUntilItEnds) {
  EXPECT_EQ(director.requests_accepted(), 0u);
  ASSERT_TRUE(director.request(Role::join, 0));
  poll();
  ASSERT_TRUE(director.running());
  // A refused request changes nothing: the running join goes on, and the count of accepted
  // requests at the end is 2, not 3.
  EXPECT_FALSE(director.request(Role::host, 0));
  EXPECT_FALSE(director.hosting());
  game.console_accepts = false;  // the online menu's command is refused: the script ends
  game.menu = "main";
  poll();
  EXPECT_EQ(director.status(), "failed: the console refused \"openmenu online\"");
  // A failed script leaves the director free for the next request at once.
  EXPECT_TRUE(director.request(Role::host, 0));
  EXPECT_TRUE(director.hosting());
  EXPECT_EQ(director.requests_accepted(), 2u);
}

TEST_F(Director, APressWhoseMenuIsAlreadyUpCompletesWithoutPressing) {
  director.request(Role::join, 0);
  ASSERT_TRUE(poll_until("browse"));
  game.take();
  game.menu = "join";  // the browser joined on its own
  game.listed = 1;
  // The press step sees that the menu it would open is up and completes, and the same poll goes on
  // to the next step. Pressing text_list here would send a Return into the join menu instead.
  EXPECT_EQ(poll_at(t + 1), (Calls{"focus text_readygame", "return"})) << "text_list is not pressed";
  EXPECT_EQ(director.status(), "ready  (step 9 of 10)");
}

TEST_F(Director, APressWaitsForItsItemAndRetriesEveryFourSeconds) {
  ziz::testing::CaptureLog log;
  director.request(Role::host, 0);
  // The two polls at the same time bring the script to the online menu: the first captures and
  // exits, the second opens the menu. Steps advance with polls, not with time.
  poll_at(100);
  poll_at(100);
  game.menus.erase("online");  // the menu has no items yet
  // Return is sent only after the focus succeeded; otherwise it would act on whatever item had the
  // focus.
  EXPECT_EQ(poll_at(100), (Calls{"focus text_ready"}));
  EXPECT_EQ(poll_at(101), Calls{});
  EXPECT_EQ(poll_at(103.9), Calls{});
  lay_out_lobby(game);
  game.return_delivered = false;
  // A missing item and an undelivered Return both cost a full wait: the attempts fall at 100, 104
  // and 108, and only the last one opens the next menu.
  EXPECT_EQ(poll_at(104), (Calls{"focus text_ready", "return"}));
  game.return_delivered = true;
  EXPECT_EQ(poll_at(108), (Calls{"focus text_ready", "return"}));
  EXPECT_EQ(game.menu, "campaign_lobby");
  EXPECT_NE(log.text().find("[tarn] lan: menu \"online\" has no item \"text_ready\" yet\n"), std::string::npos);
  EXPECT_NE(log.text().find("[tarn:error] lan: accept on \"text_ready\" was not delivered: all 8 injection slots are "
                            "held\n"),
            std::string::npos);
}

// The start needs at least two players, and those present must be Ready. With all expected players
// it comes at once; with fewer, after 45 s, so one requester who does not show up cannot hold the
// others back.
TEST_F(Director, TheHostStartsWithAllReadyAtOnceOrWithTwoAfterFortyFiveSeconds) {
  struct Case {
    const char* name;
    std::uint32_t expected, players;
    bool ready;
    double pressed_after;  // seconds after the start step began; negative: never within 100 s
  } cases[] = {
      {"only the host in the lobby", 2, 1, true, -1},
      {"two Ready of three expected", 3, 2, true, 45},
      {"three of three Ready", 3, 3, true, 0},
      {"two of two, one not Ready", 2, 2, false, -1},
  };
  for (const Case& c : cases) {
    ziz::lan::FakeGame g;
    lay_out_lobby(g);
    SessionDirector d(g);
    d.request(Role::host, c.expected);
    double at = 0;
    // The session is empty until the start step is reached, so the start cannot be pressed during
    // this walk.
    for (; d.status() != "start  (step 11 of 11)" && at < 30; at += 0.5) d.poll(cpu, at);
    ASSERT_EQ(d.status(), "start  (step 11 of 11)") << c.name;
    g.players = c.players;
    g.everyone_ready = c.ready;
    g.take();
    // The loop adds its half second once more after the poll that entered the step, so the step
    // began at at - 0.5.
    double began = at - 0.5, pressed = -1;
    for (; at < began + 100 && pressed < 0; at += 0.25) {
      d.poll(cpu, at);
      for (const std::string& call : g.take())
        if (call == "focus text_startgame") pressed = at - began;
    }
    if (c.pressed_after < 0) {
      EXPECT_LT(pressed, 0) << c.name;
    } else {
      EXPECT_GE(pressed, c.pressed_after) << c.name;
      // The press may come up to a second after its condition is met, plus a little for rounding.
      EXPECT_LT(pressed, c.pressed_after + 1.01) << c.name;
    }
    // The fake does not report a start, so the step is still open after a press. In the cases
    // without one, 100 s have gone by, well past the 60 s that end other steps.
    EXPECT_EQ(d.status(), "start  (step 11 of 11)") << c.name << ": start waits without limit";
  }
}

// Some cases are arranged to fail from the beginning; the others let the script walk to the status
// in reached and then change the menu under it. Each must end with its own reason in the status,
// the same reason in the log, and the director no longer running.
TEST_F(Director, EachWayAScriptStops) {
  struct Case {
    const char* name;
    Role role;
    void (*arrange)(ziz::lan::FakeGame&);
    const char* reached;  // the status when the game turns against the script
    // Called only when reached is set; both are null in the cases that need no walk.
    void (*then)(ziz::lan::FakeGame&);
    const char* status;
  } cases[] = {
      {"the campaign is not serialized", Role::host, [](ziz::lan::FakeGame& g) { g.capture_succeeds = false; },
       nullptr, nullptr, "failed: the running campaign could not be serialized"},
      {"the console refuses", Role::host, [](ziz::lan::FakeGame& g) { g.console_accepts = false; }, nullptr, nullptr,
       "failed: the console refused \"mainmenuexit 1\""},
      {"the join's exit is refused", Role::join, [](ziz::lan::FakeGame& g) { g.console_accepts = false; }, nullptr,
       nullptr, "failed: the console refused \"mainmenuexit 1\""},
      {"the net manager is offline", Role::host,
       [](ziz::lan::FakeGame& g) { g.install_result = InstallResult::offline; }, nullptr, nullptr,
       "failed: the net manager is not online"},
      {"no guest memory for the text", Role::host,
       [](ziz::lan::FakeGame& g) { g.install_result = InstallResult::no_memory; }, nullptr, nullptr,
       "failed: no guest memory for the hosted game's text"},
      {"the game's hosting calls are missing", Role::host,
       [](ziz::lan::FakeGame& g) { g.install_result = InstallResult::incomplete; }, nullptr, nullptr,
       "failed: the game's hosting calls are not all there"},
      {"the host menu closes", Role::host, nullptr, "start", [](ziz::lan::FakeGame& g) { g.menu = "main"; },
       "failed: the host menu closed before the game started"},
      {"the join menu closes before Ready", Role::join, nullptr, "ready", [](ziz::lan::FakeGame& g) { g.menu = "main"; },
       "failed: the join menu closed before this player was Ready"},
      {"the join menu closes before the start", Role::join,
       [](ziz::lan::FakeGame& g) { g.on_press = [](ziz::lan::FakeGame& h, const std::string&) { h.local_ready = true; }; },
       "wait-start", [](ziz::lan::FakeGame& g) { g.menu = "main"; },
       "failed: the join menu closed to \"main\" before the host started"},
      {"a step without progress for 60 s", Role::host,
       [](ziz::lan::FakeGame& g) { g.on_command = nullptr; }, nullptr, nullptr,
       "failed: await \"main\" did not complete within 60s; the menu is \"\""},
      {"a press without progress for 60 s", Role::join,
       [](ziz::lan::FakeGame& g) { g.menus["online"]["text_ready"] = ""; }, nullptr, nullptr,
       "failed: press \"text_ready\" did not complete within 60s; the menu is \"online\""},
  };
  for (const Case& c : cases) {
    ziz::lan::FakeGame g;
    lay_out_lobby(g);
    // Join scripts need a listed game to get past the browser; host scripts do not look at it.
    g.listed = 1;
    if (c.arrange) c.arrange(g);
    SessionDirector d(g);
    ziz::testing::CaptureLog log;
    ASSERT_TRUE(d.request(c.role, 0));
    double at = 0;
    if (c.reached) {
      for (; d.status().rfind(c.reached, 0) != 0 && at < 60; at += 0.5) d.poll(cpu, at);
      ASSERT_EQ(d.status().rfind(c.reached, 0), 0u) << c.name << ": " << d.status();
      c.then(g);
    }
    // Running alone is not enough to loop on, since a request that no poll has begun is not yet
    // running. The 120 s bound leaves room for the 60 s step limit and keeps a script that does
    // not fail from looping forever.
    for (double end = at + 120; d.running() || d.status().rfind("failed", 0) != 0; at += 0.5) {
      d.poll(cpu, at);
      if (at > end) break;
    }
    EXPECT_EQ(d.status(), c.status) << c.name;
    EXPECT_FALSE(d.running()) << c.name;
    // Skips the 8 characters of "failed: ", because the log line carries the bare reason.
    std::string line = std::string("[tarn:error] lan: the session script stopped: ") + (c.status + 8) + "\n";
    EXPECT_NE(log.text().find(line), std::string::npos) << c.name << "\n" << log.text();
  }
}

TEST_F(Director, TheWaitForTheHostsStartHasNoLimit) {
  // Any press makes the local player Ready, so the script gets through its ready step without help
  // from the test.
  game.on_press = [](ziz::lan::FakeGame& g, const std::string&) { g.local_ready = true; };
  game.listed = 1;
  director.request(Role::join, 0);
  ASSERT_TRUE(poll_until("wait-start"));
  double began = t;
  ASSERT_FALSE(poll_until("failed", 500));
  // Shows that the polls really ran for the whole 500 s, far beyond the limit of other steps, and
  // did not end early.
  EXPECT_GT(t, began + 499);
  EXPECT_EQ(director.status(), "wait-start  (step 10 of 10)");
}

TEST_F(Director, InstallWithoutACaptureHasNoCampaignToHost) {
  ziz::testing::CaptureLog log;
  // Called on its own, without a script. The check for a capture comes before the game is touched,
  // and the reason appears in the status although no script was running.
  EXPECT_FALSE(director.install_campaign(cpu));
  EXPECT_EQ(director.status(), "failed: no captured campaign to host");
  EXPECT_EQ(game.take(), Calls{}) << "nothing was installed";
}

TEST_F(Director, APollReachedAgainFromGuestCodeDoesNothing) {
  int inner = 0;
  game.on_command = [&](ziz::lan::FakeGame& g, const std::string& command) {
    ++inner;
    // Runs inside the outer poll, before the menu changes. The time is 10 s ahead so that the
    // four-second cadence cannot be what keeps the inner poll quiet.
    director.poll(cpu, t + 10);  // the game's console reads the keyboard
    if (command == "mainmenuexit 1") g.menu = "main";
  };
  director.request(Role::host, 0);
  // Had the inner poll done any work, its calls would be in this list too, or the script would
  // stand at another step.
  EXPECT_EQ(poll(), (Calls{"capture", "command mainmenuexit 1"}));
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(director.status(), "await main (step 3 of 11)");
}

}  // namespace
