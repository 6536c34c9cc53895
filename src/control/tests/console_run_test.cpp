// Whole runs on the stand-in game with its console: /console hands the line
// to the game's queue method at the keyboard poll, /script writes numbered
// scripts under the run's overlay and runs them through "runscript", and
// game keys pressed over the route reach the injector.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "control_host_run.hpp"
#include "ziz_testing/http_client.hpp"

namespace {

using namespace ziz::testing;
using tarn::control_testing::HostRun;
using tarn::control_testing::read_file;

// Drives a real host process over HTTP and checks both the reply and its effect outside the reply:
// lines in the game's console file, scripts on disk, or lines in the host log. Each test starts
// its own HostRun and waits for ready() before sending anything, since the port and the token are
// of use only once the host is up. The console file belongs to the installation and not to the
// run, so text looked for there carries a random marker. Effects can follow a reply by some
// frames, so they are polled for with a deadline.
const std::string kConsoleFile = std::string(ZIZ_INSTALLATION) + "/console.txt";

// A marker no other run writes into the shared console file.
std::string marker() {
  // The marker is one letter and decimal digits, so it can stand in a query unescaped and comes
  // back from the console file unchanged.
  std::random_device random;
  return "m" + std::to_string(random()) + std::to_string(random());
}

// The console file holds want a few frames after a 200, however slow the
// frames of a loaded machine; the deadline only ends a stuck run.
bool console_holds(const std::string& want) {
  // The file is read before the deadline is checked, so there is at least one look even if the
  // thread was held up for long. The loop ends only through its two returns.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    if (read_file(kConsoleFile).find(want) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(ConsoleRun, CommandsReachTheGamesConsoleAsOneLine) {
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  // Every request made through get carries the token; the last check of this test leaves it out on
  // purpose.
  auto get = [&](const std::string& target) { return http_get(run.port(), target, run.token_header()); };
  std::string m = marker();
  HttpReply r = get("/console?command=openmenu+online+" + m);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "queued \"openmenu online " + m +
                        "\"; the console runs it at its next safe point and ignores a command it does not know\n");
  EXPECT_TRUE(console_holds("openmenu online " + m + "\n"));
  // Pads the marker to exactly 127 characters, the longest command that is accepted. The same text
  // plus "y" makes 128 and must give 413, so both sides of the limit are tested.
  std::string longest = m + std::string(127 - m.size(), 'x');
  EXPECT_EQ(get("/console?command=" + longest).status, 200);
  EXPECT_TRUE(console_holds(longest + "\n"));
  // The order of the checks matters in the NUL case: "a", the NUL and 200 times "b" decode to 202
  // characters, which is over the limit too, yet the answer must be 400 for the control byte and
  // not 413.
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"128 characters", "/console?command=" + longest + "y", 413,
       "\"" + longest + "y\" is 128 characters; the console queue holds 127\n"},
      {"no command", "/console", 400, "no command. Use /console?command=openmenu+online\n"},
      {"line feed", "/console?command=a%0Ab", 400, "the command holds a control byte; the console takes one line\n"},
      {"NUL before the limit", "/console?command=a%00" + std::string(200, 'b'), 400,
       "the command holds a control byte; the console takes one line\n"},
      {"DEL", "/console?command=a%7F", 400, "the command holds a control byte; the console takes one line\n"},
      {"refused", "/console?command=refuse", 409, "the console refused \"refuse\": it is shutting down\n"},
  };
  for (const Case& c : cases) {
    HttpReply got = get(c.target);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
  // A refused command must leave no trace: had the line feed case been queued, its two lines would
  // stand in the console file.
  EXPECT_EQ(read_file(kConsoleFile).find("a\nb"), std::string::npos);
  // The command itself is valid here, so the 403 can only come from the absent token header.
  EXPECT_EQ(http_get(run.port(), "/console?command=openmenu").status, 403);
}

TEST(ConsoleRun, ScriptsAreNumberedUnderTheOverlayAndRunByName) {
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  auto get = [&](const std::string& target) { return http_get(run.port(), target, run.token_header()); };
  const std::string dir = run.live() + "/overlay/scripts/tarn/control";
  std::string m = marker();
  HttpReply first = get("/script?text=x%3D1%0A" + m);
  EXPECT_EQ(first.status, 200) << first.body;
  // rfind with position 0 matches only at the start of the body, so this is a prefix test that
  // leaves the rest of the reply open.
  EXPECT_EQ(first.body.rfind("queued \"runscript tarn/control/1\"", 0), 0u) << first.body;
  // The query decodes to "x=1", a line feed and the marker. The file must end with one more line
  // feed, which the request did not send.
  EXPECT_EQ(read_file(dir + "/1.py"), "x=1\n" + m + "\n");
  // The console file shows the queued command followed directly by the script's text, so this
  // checks that the script was found by its name and run, not merely written.
  EXPECT_TRUE(console_holds("runscript tarn/control/1\nx=1\n" + m + "\n"));
  HttpReply second = get("/script?text=y%3D2+" + m);
  EXPECT_EQ(second.body.rfind("queued \"runscript tarn/control/2\"", 0), 0u) << second.body;
  EXPECT_EQ(read_file(dir + "/2.py"), "y=2 " + m + "\n");
  EXPECT_TRUE(console_holds("runscript tarn/control/2\ny=2 " + m + "\n"));
  struct Case {
    const char* name;
    std::string target;
    int status;
  } cases[] = {
      {"no text", "/script", 400},
      {"NUL", "/script?text=a%00b", 400},
      {"traversal in the text", "/script?text=..%2F..%2Fevil", 200},
      {"traversal in the target", "/script/../../evil?text=x", 404},
      {"encoded traversal in the target", "/script/%2e%2e/evil?text=x", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(c.target).status, c.status) << c.name;
  }
  // The text is content only: every file the run wrote is a numbered script.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run.live() + "/overlay")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(entry.path().parent_path(), dir) << entry.path();
  }
  // The traversal text is stored as plain content. Its number is 3 because scripts 1 and 2 came
  // before it, which also shows that the two requests answered with 400 used up no number.
  EXPECT_EQ(read_file(dir + "/3.py"), "../../evil\n");
}

TEST(ConsoleRun, GameKeysReachTheInjector) {
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  auto get = [&](const std::string& target) { return http_get(run.port(), target, run.token_header()); };
  HttpReply r = get("/key?name=Return");
  EXPECT_EQ(r.status, 200);
  // The request gives no hold, so the reply must name the default of 0.30s. The frame number
  // differs from run to run and is left out of the comparison.
  EXPECT_EQ(r.body.rfind("pressed \"Return\" for 0.30s at frame ", 0), 0u) << r.body;
  // The wait ends on the log line or after 30 seconds, and does not tell which. The check after
  // the loop looks at the log again to decide.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       run.log().find("DINPUT8: INJECTING \"Return\" (DIK 0x1c)") == std::string::npos &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(run.log().find("DINPUT8: INJECTING \"Return\" (DIK 0x1c)"), std::string::npos);
  int refused_slots = 0;
  // Presses nine different keys, A to I, each held for 5 seconds, so the early holds are still
  // active when the last arrives if the requests go through quickly. A refusal must name the limit
  // of 8.
  for (int i = 0; i < 9; ++i) {
    HttpReply held = get("/key?name=" + std::string(1, static_cast<char>('A' + i)) + "&hold=5");
    if (held.status == 409) {
      ++refused_slots;
      EXPECT_NE(held.body.find('8'), std::string::npos) << held.body;
    }
  }
  // At least one refusal is asked for and not exactly one, so another hold that is still active
  // does not fail the test.
  EXPECT_GE(refused_slots, 1);
}

TEST(ConsoleRun, MixedInputRequestsAreAnsweredInTimeAsFramesRise) {
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  const char* targets[] = {"/key?name=Space&hold=0.01", "/key?name=NoSuchKey", "/key?name=A&hold=nan",
                           "/pad?button=a", "/pad?axis=leftx&value=2", "/touch?x=0.5&y=0.5",
                           "/touch?x=0.5&y=0.5&phase=up", "/touch?x=2&y=0", "/assignment?player=2&clear=1",
                           "/assignment?player=9", "/console?command=mixed", "/controls"};
  long last = run.frames();
  // The 12 targets mix valid and invalid input and are taken in turn, so 300 requests send each of
  // them 25 times.
  for (int i = 0; i < 300; ++i) {
    const char* target = targets[i % (sizeof targets / sizeof *targets)];
    auto start = std::chrono::steady_clock::now();
    HttpReply r = http_get(run.port(), target, run.token_header());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Which of the three codes fits depends on the target and on what is held at that moment, so
    // any of them passes. A 504 or a dropped connection does not.
    EXPECT_TRUE(r.status == 200 || r.status == 400 || r.status == 409) << target << ": " << r.status << " " << r.body;
    EXPECT_LT(seconds, 5.0) << target;
    // True at i = 49, 99 and so on up to 299, which makes six checks. The frame count must have
    // grown since the one before, so a host that answers while its game stands still fails.
    if (i % 50 == 49) {
      long now = run.frames();
      EXPECT_GT(now, last) << "after " << i + 1 << " requests";
      last = now;
    }
  }
}

// In this mode ready() still succeeds, so frames are presented while the keyboard is never polled.
// The command has to end in a 504 that names it, instead of waiting for good.
TEST(ConsoleRun, NoKeyboardPollAnswersTimeout) {
  HostRun run("nopoll");
  ASSERT_TRUE(run.ready()) << run.log();
  HttpReply r = http_get(run.port(), "/console?command=openmenu", run.token_header());
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "the guest did not reach an input poll within 10s; \"openmenu\" was not run\n");
}

}  // namespace
