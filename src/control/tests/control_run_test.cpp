// Whole runs of the host with --control on the stand-in game: discovery
// through live.json and tarnctl.py, the guards and token on a live run,
// abuse the run must survive, a game that stops polling, and the end of a
// frame-limited run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "control_host_run.hpp"
#include "ziz_testing/child.hpp"
#include "ziz_testing/http_client.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

using namespace ziz::testing;
using Clock = std::chrono::steady_clock;
using tarn::control_testing::HostRun;
using tarn::control_testing::read_file;

// Whether frames_presented passes `than` within a deadline only a stuck run
// reaches.
bool frames_pass(HostRun& run, long than, double seconds = 20) {
  // The steady clock keeps the deadline from moving when the system time is changed.
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // The count is tested before the clock, so a count already past the mark succeeds whatever the
    // deadline. The comparison is strict: a caller that passes run.frames() asks for at least one
    // frame more than it has seen.
    if (run.frames() > than) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts from the live directory alone, as a tool would, then compares what the tool prints with
// what the run itself reports, and last looks at the token file and the log.
TEST(ControlRun, ToolsFindTheRunAndItsStatus) {
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  // tarnctl is given no port and no pid, only the directory, so the values it prints must come
  // from what it finds there.
  ChildResult probe = run_program({"python3", ZIZ_TARNCTL, "--live", run.live(), "probe"});
  EXPECT_EQ(probe.exit_code, 0) << probe.out << probe.err;
  EXPECT_NE(probe.out.find("pid " + std::to_string(run.pid()) + " (alive)"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("port " + std::to_string(run.port())), std::string::npos);
  EXPECT_NE(probe.out.find("status 200"), std::string::npos);
  // Sent without a token, since /status is the route that answers without one.
  HttpReply status = http_get(run.port(), "/status");
  EXPECT_NE(status.body.find("\"pid\": " + std::to_string(run.pid())), std::string::npos);
  EXPECT_NE(status.body.find("\"renderer_ready\": true"), std::string::npos);
  // The mark is taken first and must then be passed, which shows that the game is still presenting
  // now and not merely that it once did.
  long first = run.frames();
  EXPECT_TRUE(frames_pass(run, first)) << "the game goes on presenting frames";
  // curl, as a person would use it.
  ChildResult curl = run_program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                  "http://127.0.0.1:" + std::to_string(run.port()) + "/status"});
  // With the body sent to /dev/null and -w set to the code, curl prints nothing but the status, so
  // the whole output can be compared. The request is a POST without a body and is answered as a
  // GET would be.
  EXPECT_EQ(curl.out, "200");
  struct stat st{};
  ASSERT_EQ(stat((run.live() + "/control.token").c_str(), &st), 0);
  // The mask drops the file-type bits that stat also puts into st_mode. What remains must be read
  // and write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = read_file(run.live() + "/control.token");
  // The file is the bare token: a trailing newline would make it 65 characters and would end up
  // inside a header built from it.
  EXPECT_EQ(token.size(), 64u);
  std::string log = run.log();
  EXPECT_NE(log.find("needs the X-Tarn-Token header from " + run.live() + "/control.token"), std::string::npos);
  // The log may say where the token lies but must not contain it. An empty token would be found at
  // position 0 and fail here as well.
  EXPECT_EQ(log.find(token), std::string::npos);
}

// Sends one request after another to the same run and asks after each that frames still advance,
// so a refusal that stalled the game shows up under the name of the case that caused it.
TEST(ControlRun, GuardsTokenAndAbuseOnALiveRun) {
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  const std::string p = std::to_string(run.port());
  // raw goes out byte for byte, which lets a case leave out Host, repeat a header or exceed a
  // limit. A null body means that only the status is compared.
  struct Case {
    const char* name;
    std::string raw;
    int status;
    const char* body;  // checked when set
  } cases[] = {
      {"reset with the token",
       "GET /performance/reset HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + run.token_header() + "\r\n", 200,
       "frame-time qualification window reset at the guest input boundary\n"},
      {"reset without", "GET /performance/reset HTTP/1.1\r\n\r\n", 403, nullptr},
      {"reset with a wrong token", "GET /performance/reset HTTP/1.1\r\nX-Tarn-Token: 00\r\n\r\n", 403, nullptr},
      {"probe n=4096", "GET /performance/probe?n=4096 HTTP/1.1\r\n" + run.token_header() + "\r\n", 200,
       "hot-entry-point probe armed for 4096 entry point(s); the next heartbeat prints the wall-time split.\n"},
      {"probe n=0", "GET /performance/probe?n=0 HTTP/1.1\r\n" + run.token_header() + "\r\n", 200,
       "hot-entry-point probe disarmed (0).\n"},
      {"rebinding host", "GET /status HTTP/1.1\r\nHost: rebind.example:" + p + "\r\n\r\n", 403, nullptr},
      {"site origin", "GET /status HTTP/1.1\r\nOrigin: http://site.example\r\n\r\n", 403, nullptr},
      {"own origin", "GET /status HTTP/1.1\r\nOrigin: http://localhost:" + p + "\r\n\r\n", 200, nullptr},
      {"1,500-byte line", "GET /" + std::string(1500, 'a') + " HTTP/1.1\r\n\r\n", 414, nullptr},
      {"9 KiB head", "GET /status HTTP/1.1\r\nX: " + std::string(9216, 'b') + "\r\n\r\n", 431, nullptr},
      {"Content-Length 10^6", "POST /status HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", 413, nullptr},
  };
  // The order matters for the probe: n=4096 arms it and the n=0 case after it disarms it, so the
  // later cases run without it.
  for (const Case& c : cases) {
    long before = run.frames();
    // Fifteen seconds is longer than the ten the game gets to reach an input poll, so a command
    // nobody served would come back as a 504 and not as a missing reply.
    HttpReply r = http_raw(run.port(), c.raw, 15.0);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    // The mark was read before the request was sent, so frames presented while the server was
    // handling it count too.
    EXPECT_TRUE(frames_pass(run, before)) << c.name;
  }
}

// Reads the state routes from a game that has little to tell. An absent menu, entity or party must
// give a well-formed 200 and not an error.
TEST(ControlRun, StateRoutesOnTheStandIn) {
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  // The stand-in has no menu manager; only items=all would list items.
  for (const char* path : {"/menu", "/menu?items=ALL", "/menu?items=al"}) {
    HttpReply menu = http_get(run.port(), path, run.token_header());
    EXPECT_EQ(menu.status, 200) << path;
    EXPECT_NE(menu.head.find("Content-Type: application/json\r\n"), std::string::npos) << path;
    // The body is compared whole, so the reason text, the field order and the final newline are
    // all part of what clients may rely on.
    EXPECT_EQ(menu.body,
              "{\"active\":false,\"popup\":false,\"reason\":\"no menu manager yet\","
              "\"touch_menu\":{\"visible\":false}}\n")
        << path;
  }
  HttpReply entities = http_get(run.port(), "/entities?match=Wolf", run.token_header());
  EXPECT_EQ(entities.status, 200);
  // A match that finds nothing is an empty list with status 200, not a 404.
  EXPECT_EQ(entities.body, "{\"entities\":[]}\n");
  HttpReply party = http_get(run.port(), "/party", run.token_header());
  EXPECT_EQ(party.status, 200);
  // Declared at test scope so that the directory is still there when python opens the file below.
  ziz::testing::TempDir dir;
  const std::string body = (dir / "party.json").string();
  {
    std::FILE* f = std::fopen(body.c_str(), "w");
    // An ASSERT, because fputs on a null stream would crash the test program instead of failing
    // the test.
    ASSERT_TRUE(f);
    std::fputs(party.body.c_str(), f);
    // Closing flushes the text, so python, a separate process, reads the complete body.
    std::fclose(f);
  }
  ChildResult parsed = run_program(
      {"python3", "-c", "import json,sys; p=json.load(open(sys.argv[1])); sys.exit(0 if p['heroes']==[] else 1)", body});
  // Exit code 0 covers two checks: json.load raises on malformed text, which also ends python with
  // a nonzero code, and the heroes list must be empty.
  EXPECT_EQ(parsed.exit_code, 0) << party.body << parsed.err;
  ChildResult save = run_program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{content_type}", "-H",
                                  "X-Tarn-Token: " + read_file(run.live() + "/control.token"),
                                  "http://127.0.0.1:" + std::to_string(run.port()) + "/save"});
  // Here curl prints the code and the content type, so one comparison covers both.
  EXPECT_EQ(save.out, "200 text/plain; charset=utf-8");
  std::string report = http_get(run.port(), "/save", run.token_header()).body;
  // rfind with position 0 can match only at the very start, which makes this a prefix test that
  // does not search the rest of a long report.
  EXPECT_EQ(report.rfind("save-trace enabled=1 ", 0), 0u);
  // The stand-in's open of the main menu's file reached the trace.
  EXPECT_NE(report.find("\npoint main_engb_open observed=1/1 refused=0 yes=0 no=1 "), std::string::npos) << report;
  EXPECT_NE(run.log().find("DISPLAY SEED: "), std::string::npos) << run.log();
  EXPECT_GT(run.frames(), 0);
}

// In this mode the game comes up but does not reach the input poll where commands are served, so
// the reply has to come from the server's own timeout.
TEST(ControlRun, AGameThatStopsPollingTimesOut) {
  HostRun run("nopoll");
  // Readiness does not depend on polling, so this must hold in this mode too.
  ASSERT_TRUE(run.ready()) << run.log();
  auto start = Clock::now();
  // The client waits up to 60 seconds, well past the server's ten, so that it is the server that
  // gives up first.
  HttpReply r = http_raw(run.port(),
                         "GET /performance/reset HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port()) + "\r\n" +
                             run.token_header() + "\r\n",
                         60.0);
  EXPECT_EQ(r.status, 504);
  // Not before the game's ten seconds; the upper bound only catches an
  // answer that never came from the timeout.
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  // The time includes connecting and sending, because start was taken before the request. The half
  // second below ten is slack.
  EXPECT_GE(waited, 9.5);
  EXPECT_LT(waited, 60.0);
}

// Checks what a run leaves behind when it ends by itself: live.json stays but says the run is
// over, and the token file is gone.
TEST(ControlRun, AFrameLimitedRunLeavesRunningFalse) {
  HostRun run("frames=120");
  // There is no ready() check first, since a run this short may be over by then. At 60 frames a
  // second, 120 frames take about two seconds, so 30 leaves ample room. The files below must be
  // read only after this wait, because the run changes them as it ends.
  EXPECT_EQ(run.wait_exit(30), 0) << run.log();
  std::string live = read_file(run.live() + "/live.json");
  EXPECT_NE(live.find("\"running\": false"), std::string::npos) << live;
  // The port of the ended run stays in the file, so a reader has to look at running before it uses
  // the port.
  EXPECT_NE(live.find("\"control_port\": " + std::to_string(run.port())), std::string::npos);
  // access returns 0 for a file that exists, so a nonzero result means that the token has been
  // removed.
  EXPECT_NE(access((run.live() + "/control.token").c_str(), F_OK), 0);
  ChildResult probe = run_program({"python3", ZIZ_TARNCTL, "--live", run.live(), "probe"});
  // The file is still there and still names a port, yet the tool must report failure on the
  // strength of the file's state.
  EXPECT_EQ(probe.exit_code, 1);
  EXPECT_NE(probe.out.find("names no live run"), std::string::npos) << probe.out;
}

// The first run stays alive to the end of the test and so keeps its port occupied while the second
// one tries to listen there.
TEST(ControlRun, PortTakenEndsTheRunWithCode2) {
  HostRun first("normal");
  ASSERT_TRUE(first.ready()) << first.log();
  // The second run gets a live directory of its own, so the port is the one thing the two runs
  // compete for.
  ziz::testing::TempDir dir;
  ChildResult second = run_program({ZIZ_PROGRAM, "--no-window", "--control=" + std::to_string(first.port()),
                                    "--set", "live.directory=" + (dir / "run").string(), ZIZ_INSTALLATION});
  EXPECT_EQ(second.exit_code, 2);
  // The two streams are joined because the test does not care which of them carries the message.
  EXPECT_NE((second.out + second.err).find("control: cannot listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos);
}

// A live directory another user could write to: the run ends before the
// game with code 2 and the sentence naming the directory and its mode.
TEST(ControlRun, ASharedLiveDirectoryEndsTheRunWithCode2) {
  const ziz::testing::TempDir scratch;
  const std::string dir = scratch.string() + "/run";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022, while chmod sets exactly
  // what it is given. Without this call the directory might not be writable by others at all.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  // A free port rules out the other cause of exit code 2, a port that is already taken.
  ChildResult run = run_program({ZIZ_PROGRAM, "--no-window", "--control=" + std::to_string(free_loopback_port()),
                                 "--set", "live.directory=" + dir, ZIZ_INSTALLATION});
  EXPECT_EQ(run.exit_code, 2);
  // The text is matched only up to the uid, which differs from one machine to the next.
  EXPECT_NE((run.out + run.err).find("live session: " + dir + " has mode 0777 and owner uid "), std::string::npos)
      << run.out << run.err;
  // The refusal has to come before the token is written, or another user could find it in the
  // shared directory.
  EXPECT_NE(access((dir + "/control.token").c_str(), F_OK), 0);
}

// A page on another site flooding /screenshot is refused before anything
// reaches the game: every reply is a 403, no screenshot is taken, and the
// game goes on presenting frames through the flood. What the flood costs in
// frame time is control_bench's figure.
TEST(ControlRun, ACrossSiteScreenshotFloodIsRefusedWhileFramesGoOn) {
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  // The flags and counters are shared by reference with the four threads below, so the threads
  // must be joined before these go out of scope.
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0}, other{0};
  std::atomic<int> other_status{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 4; ++i) {
    // Between here and the join there must be no ASSERT: it would return early, and destroying a
    // thread that is still joinable calls std::terminate.
    flood.emplace_back([&] {
      while (!stop) {
        // The token is valid, which leaves Sec-Fetch-Site as the only reason for a refusal.
        int status = http_get(run.port(), "/screenshot", run.token_header() + "Sec-Fetch-Site: cross-site\r\n").status;
        if (status == 403) {
          ++refused;
        } else {
          // A request that got no reply at all has status 0 and is counted here as well. Only the
          // latest such status is kept, for the failure message.
          ++other;
          other_status = status;
        }
      }
    });
  }
  // Two seconds' worth of frames at the stand-in's 60 Hz, and enough
  // refusals to call it a flood, on a deadline only a stuck run reaches.
  long first = run.frames();
  // The strict comparison means at least 121 new frames. The result is kept and judged after the
  // join.
  bool presented = frames_pass(run, first + 120, 60);
  auto until = Clock::now() + std::chrono::seconds(60);
  while (refused <= 100 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  long during = run.frames();
  // stop has to be set before the join, since the threads loop until they see it.
  stop = true;
  for (std::thread& t : flood) t.join();
  EXPECT_TRUE(presented) << "frames " << first << " -> " << during << " under the flood";
  EXPECT_GT(refused.load(), 100);
  EXPECT_EQ(other.load(), 0) << "last other status " << other_status.load();
  // The run's own counter confirms that no refused request took a screenshot behind its 403.
  EXPECT_EQ(run.status_number("screenshots"), 0);
  EXPECT_TRUE(frames_pass(run, run.frames())) << "the game goes on after the flood";
}

}  // namespace

// The stand-in's menu side: a CMenuMain with names and texts in pool 2, a
// name-slot label in Latin-1, a wrap-around column of rows, a bar paired
// with a row through the getter registry, a list box with TAB cells, a
// visible popup, and one live entity.
TEST(ControlRun, TheMenuStandInsMenuAndEntities) {
  // This test compares whole replies, so the expected JSON is put together from the parts that
  // /menu and /menu?items=all share.
  HostRun run("menu");
  ASSERT_TRUE(run.ready()) << run.log();
  // The rows are slots 1 to 3, the ones that can be navigated. Slot 2 takes its value and fill
  // from slot 4: value_item names volume_bar, and 0.750 is the fill that slot 4 shows under items.
  // Its label is Latin-1 in the game and UTF-8 here.
  const std::string rows =
      R"("rows":[{"slot":1,"name":"start","class":"CMenuItemText","label":"Start","value":null,"value_item":"",)"
      R"("fill":null,"rect":{"left":10,"top":27,"right":89,"bottom":40},"enabled":true,"hidden":false,)"
      R"("never_focus":false,"focused":false,"has_use":true,"has_left_right":false,"use":"start","left":"",)"
      R"("right":""},{"slot":2,"name":"options","class":"CMenuItemText","label":"Opción","value":"Volume",)"
      R"("value_item":"volume_bar","fill":0.750,"rect":{"left":10,"top":47,"right":89,"bottom":60},)"
      R"("enabled":true,"hidden":false,"never_focus":false,"focused":true,"has_use":true,"has_left_right":false,)"
      R"("use":"set volume","left":"","right":""},{"slot":3,"name":"saves","class":"CMenuItemListBox","label":"",)"
      R"("value":null,"value_item":"","fill":null,"rect":{"left":10,"top":67,"right":209,"bottom":140},)"
      R"("enabled":true,"hidden":false,"never_focus":false,"focused":false,"has_use":false,"has_left_right":false,)"
      R"("use":"","left":"","right":""}],)";
  // Slots 0 and 4 cannot be navigated and so appear as texts. Between them, rows and texts cover
  // all five slots.
  const std::string texts =
      R"("texts":[{"slot":0,"name":"title","class":"CMenuItemText","label":"Brum Saga II",)"
      R"("rect":{"left":10,"top":3,"right":109,"bottom":20},"enabled":false},{"slot":4,"name":"volume_bar",)"
      R"("class":"CMenuItemBar","label":"Volume","rect":{"left":100,"top":51,"right":149,"bottom":60},)"
      R"("enabled":false}],)";
  // The links show the wrap-around: slot 1 goes up to 3 and slot 3 goes down to 1. Slot 2 also
  // links right to the bar in slot 4. A link of -1 means that there is no neighbour on that side.
  const std::string items =
      R"("items":[{"slot":0,"name":"title","class":"CMenuItemText","label":"Brum Saga II",)"
      R"("rect":{"left":10,"top":3,"right":109,"bottom":20},"flags":0,"focused":false,"navigable":false,)"
      R"("fill":null,"use":"","left":"","right":"","link_up":-1,"link_down":-1,"link_left":-1,"link_right":-1},)"
      R"({"slot":1,"name":"start","class":"CMenuItemText","label":"Start","rect":{"left":10,"top":27,"right":89,)"
      R"("bottom":40},"flags":10,"focused":false,"navigable":true,"fill":null,"use":"start","left":"","right":"",)"
      R"("link_up":3,"link_down":2,"link_left":-1,"link_right":-1},{"slot":2,"name":"options",)"
      R"("class":"CMenuItemText","label":"Opción","rect":{"left":10,"top":47,"right":89,"bottom":60},"flags":8,)"
      R"("focused":true,"navigable":true,"fill":null,"use":"set volume","left":"","right":"","link_up":1,)"
      R"("link_down":3,"link_left":-1,"link_right":4},{"slot":3,"name":"saves","class":"CMenuItemListBox",)"
      R"("label":"","rect":{"left":10,"top":67,"right":209,"bottom":140},"flags":8,"focused":false,)"
      R"("navigable":true,"fill":null,"use":"","left":"","right":"","link_up":2,"link_down":1,"link_left":-1,)"
      R"("link_right":-1,"list_box":{"top":0,"selected":1,"visible_rows":4,"row_height":18,)"
      R"("entries":["Slot 1","Slot 2"],"values":["Day 3 10:00","Empty"]}},{"slot":4,"name":"volume_bar",)"
      R"("class":"CMenuItemBar","label":"Volume","rect":{"left":100,"top":51,"right":149,"bottom":60},"flags":0,)"
      R"("focused":false,"navigable":false,"fill":0.750,"use":"","left":"","right":"","link_up":-1,)"
      R"("link_down":-1,"link_left":-1,"link_right":-1}],)";
  // focused_row counts within rows, not slots: the focused item is slot 2, which is the second row
  // and therefore index 1.
  const std::string head =
      R"({"active":true,"menu":"main","class":"CMenuMain","address":"0x00900000","popup":true,"item_count":5,)"
      R"("focused_row":1,"desctext":["Main menu","","","",""],)";
  // The newline stands in an ordinary literal, because a raw string would keep the backslash and
  // the n as two characters.
  const std::string tail = R"("touch_menu":{"visible":false}})" "\n";
  ChildResult curl = run_program({"curl", "-s", "-H", "X-Tarn-Token: " + read_file(run.live() + "/control.token"),
                                  "http://127.0.0.1:" + std::to_string(run.port()) + "/menu?items=all"});
  EXPECT_EQ(curl.out, head + rows + texts + items + tail) << run.log();
  // Without items=all the reply differs only by the missing items part.
  EXPECT_EQ(http_get(run.port(), "/menu", run.token_header()).body, head + rows + texts + tail);
  HttpReply entities = http_get(run.port(), "/entities?match=wolf", run.token_header());
  // The lower-case query finds Wolf_Alpha, so matching ignores case.
  EXPECT_EQ(entities.body, R"({"entities":[{"definition":"Wolf_Alpha","handle":65537,"x":1.5,"y":2.0,"z":-3.5}]})"
                           "\n");
}

// The stand-in calls the base Start handler from the focused-item call
// site with Back pressed and builds the world map; it checks the host's
// corrections itself and exits 0 when they held.
TEST(ControlRun, MenuStartAndWorldMapFixesOnTheStandIn) {
  // The three modes differ in what the log must say, not in the exit code: the unreadable world
  // map is reported and still ends with 0.
  struct Case {
    const char* mode;
    bool logged;
  } cases[] = {{"menu-fixes", false}, {"menu-fixes-noback", false}, {"menu-fixes-unreadable", true}};
  for (const Case& c : cases) {
    HostRun run(c.mode);
    // Waiting for the exit first also makes the log complete before it is searched.
    EXPECT_EQ(run.wait_exit(30), 0) << c.mode << "\n" << run.log();
    const std::string line = "[menu:error] world map 0x00950000 unreadable, both Backs stay\n";
    // Comparing two truth values checks both directions: the line must be there in the unreadable
    // mode and absent in the other two.
    EXPECT_EQ(run.log().find(line) != std::string::npos, c.logged) << c.mode << "\n" << run.log();
  }
}
