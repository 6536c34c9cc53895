// The control server over loopback: routing, the Host, Origin and
// Sec-Fetch-Site guards, the token, the framing and read limits and abuse, the mailbox through a stand-in guest
// thread that runs the control pump.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn/config.h"
#include "tarn/control/control.h"
#include "tarn/native/probes.h"
#include "control_host_run.hpp"
#include "game_json.h"
#include "synthetic_guest.hpp"
#include "ziz_testing/http_client.hpp"

namespace {

using namespace ziz::testing;
using Clock = std::chrono::steady_clock;

// While this is false the guest thread keeps looping but serves nothing, which is how a test plays
// a game that has stopped polling. A test that clears it must set it again for the tests after it.
std::atomic<bool> g_pumping{true};
// Counts loops whether or not they pumped, so that pause_pump can tell when a loop has ended.
std::atomic<unsigned> g_pump_loops{0};
std::atomic<bool> g_stop{false};
// Set once by the suite's setup, as is g_dir, and only read afterwards.
int g_port = 0;
std::string g_dir;

using tarn::control_testing::read_file;

// One server and one guest thread in this very process serve the whole suite. Counters and pending
// requests therefore carry over from test to test, which is why the tests compare counters before
// and after instead of expecting fixed values.
class ControlServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char name[] = "tarn_control_server_test";
    char* argv[] = {name, nullptr};
    tarn::config::runtime_config_init(1, argv);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ziz_control_XXXXXX";
    // Only the parent directory is made here. The run directory below it is left for the session
    // to create, and a later test checks the mode it gets.
    g_dir = std::string(mkdtemp(tmpl)) + "/run";
    // The directory has to be set before the session starts, because that is where the token and
    // live.json go.
    tarn::native::live_session_set_directory(g_dir.c_str());
    g_port = free_loopback_port();
    // control_start returns the port it listens on, so any other value means that the server is
    // not up where the tests will look for it.
    ASSERT_EQ(tarn::native::control_start(g_port), g_port);
    ASSERT_EQ(tarn::native::live_session_start(g_port, nullptr), 1);
    // The guest thread: reads its keyboard about every 5 ms.
    std::thread([] {
      // A made-up clock for the pump: it advances by 5 ms a loop whatever the real time, and goes
      // on advancing while the pump is paused.
      double now = 0;
      while (!g_stop) {
        if (g_pumping) tarn::native::control_pump(nullptr, now);
        now += 0.005;
        // Counted after the pump call, so a new value means that the call of that loop has
        // returned.
        ++g_pump_loops;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }).detach();
  }

  // Stops the guest thread's reads and waits until a read that had already
  // begun is over, however late a loaded machine schedules it.
  static void pause_pump() {
    // The flag is cleared before the counter is read, and two further loops are awaited. Say the
    // counter reads 10: the loop that ends as 11 may have tested the flag before it was cleared,
    // but the one that ends as 12 started later and saw it. The unsigned difference stays right
    // when the counter wraps.
    g_pumping = false;
    unsigned seen = g_pump_loops;
    while (g_pump_loops - seen < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Returns a whole header line with its CRLF, as host does, so that cases can be joined by plain
  // concatenation. The blank line that ends the head is added separately.
  static std::string token() { return std::string("X-Tarn-Token: ") + tarn::native::control_token() + "\r\n"; }
  static std::string host(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  // The pid shows that the reply comes from this process and not from some other server on the
  // port.
  static void expect_alive() {
    HttpReply r = http_get(g_port, "/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"pid\": " + std::to_string(getpid())), std::string::npos);
  }
};

// The path is compared exactly, case and trailing slash included, after the query has been cut
// off. In the last case no blank follows the target, so it extends to the end of the head and the
// 404 quotes the line breaks with it.
TEST_F(ControlServer, RoutesByExactPath) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    const char* body_start;
  } cases[] = {
      {"GET /status", "GET /status HTTP/1.1\r\n" + host(g_port) + "\r\n", 200, "{\n  \"frames_presented\": "},
      {"POST is served as GET", "POST /status HTTP/1.1\r\n" + host(g_port) + "\r\n", 200, "{\n"},
      {"query on /status ignored", "GET /status?x=1 HTTP/1.1\r\n" + host(g_port) + "\r\n", 200, "{\n"},
      {"no Host header", "GET /status HTTP/1.1\r\n\r\n", 200, "{\n"},
      {"case matters", "GET /Status HTTP/1.1\r\n" + host(g_port) + "\r\n", 404, "no such endpoint: /Status\n"},
      {"trailing slash", "GET /status/ HTTP/1.1\r\n" + host(g_port) + "\r\n", 404, "no such endpoint: /status/\n"},
      {"no method blank", "GARBAGE\r\n\r\n", 400, "unparseable request\n"},
      {"target runs into the head", "GET /status\r\n\r\n", 404, "no such endpoint: /status\r\n\r\n"},
  };
  for (const Case& c : cases) {
    HttpReply r = http_raw(g_port, c.raw);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Only the start is compared, because the status values change from one request to the next
    // and the 404 goes on with a list of endpoints.
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << c.name << ": " << r.body.substr(0, 80);
    EXPECT_TRUE(r.closed_clean) << c.name;
  }
  HttpReply r = http_get(g_port, "/nowhere");
  EXPECT_NE(r.body.find("  GET /reached      has the game ever entered that function?"), std::string::npos);
  // The length is taken from the body that arrived, so a header that disagreed with the bytes sent
  // would not be found.
  EXPECT_NE(r.head.find("Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                        std::to_string(r.body.size()) + "\r\nConnection: close"),
            std::string::npos);
}

// Two requests in a row with nothing between them let the difference of their counters be
// predicted exactly.
TEST_F(ControlServer, StatusCountsRequestsAndNamesThisProcess) {
  HttpReply a = http_get(g_port, "/status");
  HttpReply b = http_get(g_port, "/status");
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(a.body.find("\"renderer_backend\": \"unavailable\""), std::string::npos);
  EXPECT_NE(a.body.find("\"input_recording\": { \"path\": \"\", \"events\": 0 }"), std::string::npos);
  // 12 is the length of the searched text: ten characters for the quoted name, one for the colon
  // and one for the blank. stoul then stops at the first character that is not a digit.
  auto requests = [](const std::string& body) {
    return std::stoul(body.substr(body.find("\"requests\": ") + 12));
  };
  EXPECT_EQ(requests(b.body), requests(a.body) + 1);
}

TEST_F(ControlServer, HostAndOriginMustNameThisServer) {
  const std::string p = std::to_string(g_port);
  // Any port but the server's will do. 65535 is the highest there is, so from there the choice
  // falls to 1 instead of overflowing to 65536.
  const std::string other = std::to_string(g_port == 65535 ? 1 : g_port + 1);
  const char* kHost = "refused: the Host header does not name this server\n";
  const char* kOrigin = "refused: requests from another origin are not served\n";
  // Host must carry both a loopback name and the port, and Origin must also have the http scheme.
  // The lower-case origin header shows that header names are matched without regard to case.
  struct Case {
    const char* name;
    std::string headers;
    int status;
    const char* body;
  } cases[] = {
      {"rebinding name", "Host: rebind.example:" + p + "\r\n", 403, kHost},
      {"another port", "Host: 127.0.0.1:" + other + "\r\n", 403, kHost},
      {"no port", "Host: localhost\r\n", 403, kHost},
      {"localhost", "Host: localhost:" + p + "\r\n", 200, nullptr},
      {"foreign origin", host(g_port) + "Origin: http://site.example\r\n", 403, kOrigin},
      {"null origin", host(g_port) + "Origin: null\r\n", 403, kOrigin},
      {"https origin", host(g_port) + "Origin: https://localhost:" + p + "\r\n", 403, kOrigin},
      {"own origin", host(g_port) + "Origin: http://localhost:" + p + "\r\n", 200, nullptr},
      {"own origin by address", host(g_port) + "origin: http://127.0.0.1:" + p + "\r\n", 200, nullptr},
  };
  for (const Case& c : cases) {
    // Sent raw so that the case alone decides which Host and Origin headers are in the request.
    HttpReply r = http_raw(g_port, "GET /status HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

TEST_F(ControlServer, EveryRouteButStatusNeedsTheToken) {
  const std::string refused = "refused: this route needs the X-Tarn-Token header from " + g_dir + "/control.token\n";
  // A copy that differs in its first character only. Picking b when the token starts with a, and a
  // otherwise, guarantees the difference whatever token was drawn.
  std::string wrong(tarn::native::control_token());
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // Each refusal must carry the same text, which names the file to read the token from. A token of
  // the right form but wrong, one cut to ten characters, and a right one that follows a wrong one
  // are all refused alike.
  struct Case {
    const char* name;
    std::string path, headers;
    int status;
    std::string body;  // empty: not compared
  } cases[] = {
      {"reset without", "/performance/reset", "", 403, refused},
      {"reset wrong", "/performance/reset", "X-Tarn-Token: " + wrong + "\r\n", 403, refused},
      {"reset short", "/performance/reset", "X-Tarn-Token: " + wrong.substr(0, 10) + "\r\n", 403, refused},
      {"probe without", "/performance/probe?n=16", "", 403, refused},
      {"reset with", "/performance/reset", token(), 200,
       "frame-time qualification window reset at the guest input boundary\n"},
      {"probe arms", "/performance/probe?n=4096", token(), 200,
       "hot-entry-point probe armed for 4096 entry point(s); the next heartbeat prints the wall-time split.\n"},
      {"probe disarms", "/performance/probe?n=0", token(), 200, "hot-entry-point probe disarmed (0).\n"},
      {"probe without n", "/performance/probe", token(), 400,
       "give the number of entry points to track: /performance/probe?n=4096 (n=0 disarms)\n"},
      {"status without", "/status", "", 200, ""},
      // The game-state routes: the player's screen and the game's state
      // are not for every local user.
      {"screenshot without", "/screenshot", "", 403, refused},
      {"save without", "/save", "", 403, refused},
      {"save with", "/save", token(), 200, ""},
      {"menu without", "/menu", "", 403, refused},
      {"menu with", "/menu", token(), 200, ""},
      {"party without", "/party", "", 403, refused},
      {"party with", "/party", token(), 200, ""},
      {"entities without", "/entities", "", 403, refused},
      {"entities with", "/entities", token(), 200, ""},
      {"controls without", "/controls", "", 403, refused},
      {"controls with", "/controls", token(), 200, ""},
      {"token twice, first wrong", "/save", "X-Tarn-Token: " + wrong + "\r\n" + token(), 403, refused},
  };
  for (const Case& c : cases) {
    // The cases run in order, so the probe that one of them arms is disarmed by the next but one
    // request at the latest, before later tests look at it.
    HttpReply r = http_get(g_port, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

// /lan reports to anyone; asked to act (host= or join=, any value) it needs
// the token. The pump here has no guest CPU, so an accepted request stays
// pending and the next one is refused.
TEST_F(ControlServer, TheLanRouteReportsFreelyAndActsOnlyWithTheToken) {
  const std::string refused = "refused: this route needs the X-Tarn-Token header from " + g_dir + "/control.token\n";
  const std::string report = "presence not started\ndirector: idle\n";
  // An argument acts only by its full name followed by an equals sign: hostile=1 merely begins
  // like host, and join without the sign does nothing. An empty value, as in host=, does act and
  // so needs the token.
  struct Case {
    const char* name;
    std::string path, headers;
    int status;
    std::string body;
  } cases[] = {
      {"report", "/lan", "", 200, report},
      {"report with the token", "/lan", token(), 200, report},
      {"an argument that does not act", "/lan?hostile=1&join", "", 200, report},
      {"host without", "/lan?host=", "", 403, refused},
      {"join without", "/lan?x=1&join=yes", "", 403, refused},
      {"both, host wins", "/lan?join=1&host=1", token(), 200, "requested: this game re-forms as a LAN lobby\n"},
      {"another while one is pending", "/lan?join=", token(), 409, "a lobby script is already running: idle\n"},
      {"report afterwards", "/lan", "", 200, report},
  };
  // The order is part of the test: the accepted host request is what makes the following join a
  // 409, and the last report must look like the first.
  for (const Case& c : cases) {
    HttpReply r = http_get(g_port, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

// A page on another site can make the browser send a GET with no Origin;
// the browser's own Sec-Fetch-Site says where it came from.
TEST_F(ControlServer, RequestsFromOtherSitesAreRefusedOnEveryRoute) {
  // Cross-site and same-site are both refused, while none, which browsers send when the user
  // opened the address directly, and same-origin pass.
  const char* kSite = "refused: requests a page from another site makes are not served\n";
  struct Case {
    const char* path;
    const char* site;
    int status;
  } cases[] = {
      {"/screenshot", "cross-site", 403}, {"/screenshot", "same-site", 403}, {"/key?name=Return", "cross-site", 403},
      {"/key?name=Return", "same-site", 403}, {"/status", "cross-site", 403}, {"/key?name=Return", "none", 200},
      {"/key?name=Return", "same-origin", 200},
  };
  for (const Case& c : cases) {
    // Read afresh for each case, because the accepted cases do press the key.
    std::uint64_t pressed = tarn::native::control_counters().keys_pressed;
    // The token is always valid here, so a 403 can only come from the site check.
    HttpReply r = http_get(g_port, c.path, token() + "Sec-Fetch-Site: " + c.site + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.site << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, kSite) << c.path << " " << c.site;
      // A refusal sent after the key had gone down would have the right status and text. The
      // unchanged counter shows that the check comes first.
      EXPECT_EQ(tarn::native::control_counters().keys_pressed, pressed) << c.path << " " << c.site;
    }
  }
}

// The route only leaves a request behind and the pump carries it out, so the reply can come before
// the probe is armed.
TEST_F(ControlServer, ProbeArmWaitsForTheGuestThread) {
  pause_pump();
  // This gets its 200 although the pump is paused, which a route that waited for the guest thread
  // could not do.
  ASSERT_EQ(http_get(g_port, "/performance/probe?n=64", token()).status, 200);
  // Zero here relies on pause_pump having waited out any pump call already under way, as that call
  // could still have taken the request.
  EXPECT_EQ(x86_hotep_armed(), 0);
  g_pumping = true;
  auto until = Clock::now() + std::chrono::seconds(2);
  while (!x86_hotep_armed() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(x86_hotep_armed(), 1);
  // Disarms again so that the probe is not left on for the tests that follow.
  ASSERT_EQ(http_get(g_port, "/performance/probe?n=0", token()).status, 200);
}

// After each case a normal request has to succeed, so damage done by one malformed request is
// pinned to that request.
TEST_F(ControlServer, MalformedRequestsAreAnsweredAndTheServerLives) {
  struct Case {
    const char* name;
    // A std::string holds bytes and not text: the case with a NUL gives its length explicitly, as
    // construction from a plain literal would stop at the NUL.
    std::string raw;
    int status;  // 0: no reply at all
  } cases[] = {
      {"empty connect", "", 0},
      {"no blank", "NOBLANK\r\n\r\n", 400},
      {"LF only never ends the head", "GET /status HTTP/1.1\n\n", 408},
      {"NUL in the head", std::string("GET /sta\0tus HTTP/1.1\r\n\r\n", 26), 400},
      {"1,500-byte line", "GET /" + std::string(1500, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"9 KiB head", "GET /status HTTP/1.1\r\nX-Pad: " + std::string(9 * 1024, 'b') + "\r\n\r\n", 431},
      {"huge body announced", "POST /status HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", 413},
      {"chunked body", "POST /status HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 413},
      {"64 KiB body read and ignored",
       "POST /status HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'c'), 200},
      {"bad length", "POST /status HTTP/1.1\r\nContent-Length: ten\r\n\r\n", 400},
  };
  // The sizes fall on both sides of the body limit: 65,536 bytes are read and ignored, while
  // 1,000,000 are refused on the announced length alone, without the body being sent.
  for (const Case& c : cases) {
    // Five seconds outlasts the two that the server waits for a head, so the LF-only case gets to
    // see its 408.
    HttpReply r = http_raw(g_port, c.raw, 5.0);
    EXPECT_EQ(r.status, c.status) << c.name;
    expect_alive();
  }
}

// Framings that two readers of the same bytes could take apart
// differently, and a body that never arrives whole: answered, and nothing
// pressed.
TEST_F(ControlServer, AmbiguousFramingIsRefusedAndNothingIsPressed) {
  // The request would press a key if it were accepted, so a framing mistake would show in the
  // counters and not only in the status.
  const std::string get = "GET /key?name=Return HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
    const char* body;
  } cases[] = {
      {"a second, foreign Host", get + host(g_port) + "Host: rebind.example\r\n" + token() + "\r\n", 400,
       "unparseable request\n"},
      {"space before the colon", get + "Host : rebind.example\r\n" + token() + "\r\n", 400,
       "unparseable request\n"},
      {"bare CR before a foreign Host", get + host(g_port) + "X-Pad: 1\rHost: rebind.example\r\n" + token() + "\r\n",
       400, "unparseable request\n"},
      {"two Content-Length fields",
       get + host(g_port) + token() + "Content-Length: 0\r\nContent-Length: 5\r\n\r\nhello", 400,
       "unparseable request\n"},
      {"body shorter than announced", get + host(g_port) + token() + "Content-Length: 100\r\n\r\n0123456789", 408,
       "the request body did not arrive whole within 2 s\n"},
  };
  for (const Case& c : cases) {
    // Both counters are kept, since a press that was tried and refused would also mean that the
    // request had got as far as the key command.
    tarn::native::ControlCounters before = tarn::native::control_counters();
    Clock::time_point start = Clock::now();
    HttpReply r = http_raw(g_port, c.raw, 5.0);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    if (c.status == 408) {
      // The 408 must come from the two-second wait for the body, not from an early guess that it
      // is too short. The tenth of a second is slack.
      EXPECT_GE(took, 1.9) << c.name;
    }
    tarn::native::ControlCounters after = tarn::native::control_counters();
    EXPECT_EQ(after.keys_pressed, before.keys_pressed) << c.name;
    EXPECT_EQ(after.keys_refused, before.keys_refused) << c.name;
  }
  // The counterpart to the last case: the same request with all ten announced bytes is accepted,
  // so it was the missing bytes that caused the refusal and not the presence of a body.
  HttpReply whole = http_raw(g_port, get + host(g_port) + token() + "Content-Length: 10\r\n\r\n0123456789", 5.0);
  EXPECT_EQ(whole.status, 200) << whole.body;
}

// Four clients send half a request line and then stop. A server that dealt with connections one
// after the other would have to wait for them first.
TEST_F(ControlServer, SlowClientsDoNotHoldTheServer) {
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    int s = connect_loopback(g_port);
    ASSERT_GE(s, 0);
    // MSG_NOSIGNAL turns a send on a connection the server has closed into an error, where SIGPIPE
    // would end the whole test program.
    send(s, "GET /sta", 8, MSG_NOSIGNAL);
    slow.push_back(s);
  }
  HttpReply r = http_get(g_port, "/status");
  EXPECT_EQ(r.status, 200);
  // Answered while every slow client still waits out its head time: a
  // server held by them would have sent their 408s first.
  for (int s : slow) {
    pollfd ready{s, POLLIN, 0};
    // With a timeout of 0 poll only looks. A result of 0 means that there is neither data nor a
    // close to read, so the server is still waiting for this client.
    EXPECT_EQ(poll(&ready, 1, 0), 0) << "a slow client was answered before /status";
  }
  for (int s : slow) {
    // Three seconds covers what is left of the two-second head time. Unlike a silent client, one
    // that has begun a request is told why it is being closed.
    EXPECT_EQ(http_read(s, 3.0).status, 408);
    close(s);
  }
}

// 64 connections at most: a 65th closes the one that has waited on its
// client longest; and one that sends nothing is closed at 500 ms, unanswered.
TEST_F(ControlServer, AtMost64ConnectionsAndSilentOnesCloseAt500ms) {
  // No status and an empty head mean that the server sent nothing at all before the connection
  // ended.
  auto closed_within = [](int s, double seconds) {
    HttpReply r = http_read(s, seconds);
    return r.status == 0 && r.head.empty();
  };
  int silent = connect_loopback(g_port);
  ASSERT_GE(silent, 0);
  Clock::time_point opened = Clock::now();
  // The read may take up to 3 seconds, so the upper bound of 1.5 below tells a close by the server
  // from a read that simply ran out of time.
  EXPECT_TRUE(closed_within(silent, 3.0));
  double took = std::chrono::duration<double>(Clock::now() - opened).count();
  EXPECT_GT(took, 0.4);
  EXPECT_LT(took, 1.5);
  close(silent);

  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) {
    int s = connect_loopback(g_port);
    ASSERT_GE(s, 0);
    send(s, "G", 1, MSG_NOSIGNAL);  // begun, so only the 2 s head deadline ends it
    waiting.push_back(s);
    // The short pause gives the connections a clear order of age. All 64 take about 130 ms, far
    // less than the two seconds after which the server would end them anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  expect_alive();  // the 65th: the first of them is closed for it
  EXPECT_TRUE(closed_within(waiting[0], 0.5));
  char byte;
  // On an open connection without data a non-blocking recv returns -1, while one the server has
  // closed gives 0. So exactly one client made way for the newcomer.
  EXPECT_EQ(recv(waiting[1], &byte, 1, MSG_DONTWAIT), -1) << "the second was still open";
  for (int s : waiting) close(s);
}

// First clients that vanish with a reply on its way to them, then up to 100 at once, more than the
// 64 connections the server holds at a time.
TEST_F(ControlServer, ClientsThatResetOrCrowdAreSurvived) {
  for (int i = 0; i < 100; ++i) {
    int s = connect_loopback(g_port);
    ASSERT_GE(s, 0);
    std::string raw = "GET /status HTTP/1.1\r\n\r\n";
    send(s, raw.data(), raw.size(), MSG_NOSIGNAL);
    // Lingering switched on with a time of zero makes close send a reset instead of the usual
    // orderly end, so the server meets an error while reading or writing.
    linger hard{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(s);
  }
  expect_alive();
  std::vector<std::thread> crowd;
  std::atomic<int> ok{0};
  auto start = Clock::now();
  for (int i = 0; i < 100; ++i) {
    crowd.emplace_back([&] {
      // The threads share only the atomic count. Failures are not reported here but show as a
      // total below 100.
      if (http_get(g_port, "/status").status == 200) ++ok;
    });
  }
  // The total is final only after all threads have been joined.
  for (std::thread& t : crowd) t.join();
  EXPECT_EQ(ok, 100);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 15.0);
}

// Calls the command directly, without HTTP, and checks that a call moves exactly one of the two
// counters by one.
TEST_F(ControlServer, KeyCommandsCountPressesAndRefusals) {
  struct Case {
    const char* name;
    const char* key;
    int result;
    bool empty_reason;
  } cases[] = {
      {"known key", "Return", 1, true},
      {"unknown name", "NoSuchKey", 0, false},
  };
  for (const Case& c : cases) {
    tarn::native::ControlCounters before = tarn::native::control_counters();
    // Filled beforehand so that an empty reason after a success proves that the function cleared
    // the buffer and did not just leave it alone.
    char why[192] = "junk";
    EXPECT_EQ(tarn::native::control_command_key(c.key, 0.1, why, sizeof why), c.result) << c.name;
    EXPECT_EQ(why[0] == 0, c.empty_reason) << c.name << ": " << why;
    // Only differences are compared, since earlier tests have pressed keys on the same server.
    tarn::native::ControlCounters after = tarn::native::control_counters();
    EXPECT_EQ(after.keys_pressed - before.keys_pressed, c.result == 1 ? 1u : 0u) << c.name;
    EXPECT_EQ(after.keys_refused - before.keys_refused, c.result == 0 ? 1u : 0u) << c.name;
  }
}

TEST_F(ControlServer, TouchWithoutAWindowIsRefusedWithTheReason) {
  char why[192] = {};
  EXPECT_EQ(tarn::native::control_command_touch(0.5, 0.5, 2, why, sizeof why), 0);
  // Only the opening is fixed. What follows it is the reason and may vary.
  EXPECT_EQ(std::string(why).rfind("NOTHING routed it: ", 0), 0u) << why;
}

// A command that timed out must not be carried out later, after its caller has been told that
// nothing was reset.
TEST_F(ControlServer, UnservedCommandTimesOutAndIsWithdrawn) {
  // This has to return before the request is sent, or a pump call still under way could serve it.
  pause_pump();
  auto start = Clock::now();
  HttpReply r = http_raw(g_port,
                         "GET /performance/reset HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) + "\r\n" +
                             token() + "\r\n",
                         60.0);
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "the guest did not reach an input poll within 10s; the frame-time window was NOT reset.\n");
  // Not before the ten seconds; the upper bound only catches an answer that
  // did not come from the timeout.
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 60.0);
  // Withdrawn: the guest finds an empty mailbox and a later read still works.
  static std::atomic<int> runs{0};
  g_pumping = true;
  // A return value of 1 means that the guest thread has run the work. If the abandoned command
  // still occupied the mailbox, this read could not get through.
  EXPECT_EQ(tarn::native::control_command_guest_read([](void*) { ++runs; }, nullptr), 1);
  EXPECT_EQ(runs, 1);
}

// The work is itself run from control_pump, so the call inside it enters the pump a second time on
// the same thread. If a lock were held across the work, the inner call would wait for itself and
// the test would hang.
TEST_F(ControlServer, PumpReenteredFromServedWorkDoesNotRelock) {
  static std::atomic<int> inner{0};
  EXPECT_EQ(tarn::native::control_command_guest_read(
                [](void*) {
                  tarn::native::control_pump(nullptr, 1.0);
                  ++inner;
                },
                nullptr),
            1);
  // The increment follows the inner call, so a count of 1 shows that the call returned.
  EXPECT_EQ(inner, 1);
}

// Covers the routes twice: first with no game behind them, then with a small made-up guest memory
// whose contents determine the replies.
TEST_F(ControlServer, StateRoutesAreReadOnTheGuestThread) {
  std::uint64_t reports = tarn::native::control_counters().save_probes;
  HttpReply save = http_get(g_port, "/save", token());
  EXPECT_EQ(save.status, 200);
  // One request makes exactly one report, counted on the same counters the other tests read.
  EXPECT_EQ(tarn::native::control_counters().save_probes, reports + 1);
  EXPECT_NE(save.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << save.head;
  EXPECT_EQ(save.body.rfind("save-trace enabled=1 attempts=0 recorded=0 retained=0/64 ", 0), 0u) << save.body;
  EXPECT_NE(save.body.find("\npoint extraction_save_command observed=0/0 "), std::string::npos) << save.body;

  for (const char* path : {"/menu", "/menu?items=all", "/menu?items=ALL"}) {
    HttpReply menu = http_get(g_port, path, token());
    EXPECT_EQ(menu.status, 200) << path;
    EXPECT_EQ(menu.body,
              "{\"active\":false,\"popup\":false,\"reason\":\"no menu manager yet\","
              "\"touch_menu\":{\"visible\":false}}\n")
        << path;
  }

  // The entity tables and party of a synthetic guest in place of the game.
  tarn::testing::SyntheticGuest guest;
  tarn::testing::SyntheticEntities entities{guest};
  // With a mask of 3 the handles 4, 5 and 6 give 0, 1 and 2, the slots the three entities are put
  // in below.
  entities.slot_mask(3);
  // Handles whose low bits name their slots.
  entities.entity(0, 0x05000000, 4, "Wolf_Alpha", 1, 2, 3);
  entities.entity(1, 0x05001000, 5, "bear");
  entities.entity(2, 0x05002000, 6, "DIREWOLF");
  // Both addresses are offsets from 0x400000, the base also handed to GameSource below. The 5 is
  // the bear's handle, which makes the bear the hero that /party reports.
  guest.u32(0x400000 + 0x3298DC, 1);
  guest.u32(0x400000 + 0x3298C8, 5);
  // These fields belong to the bear, whose entity lies at 0x05001000. The 10 comes back as its
  // health of 10.0.
  for (std::uint32_t offset : {0x27C, 0x284, 0x288, 0x314}) guest.f32(0x05001000 + offset, 10);
  tarn::control::GameSource source{&guest, 0x400000, entities.tables};
  // The server is given a pointer to a local object that in turn points to the guest, so it has to
  // be taken back before this function returns.
  tarn::control::game_source_for_test(&source);
  // The match finds the word anywhere in the name and ignores case, so DIREWOLF is listed along
  // with Wolf_Alpha and the bear is not.
  HttpReply wolves = http_get(g_port, "/entities?match=Wolf", token());
  HttpReply all = http_get(g_port, "/entities", token());
  HttpReply party = http_get(g_port, "/party", token());
  // All three replies are fetched before the source is withdrawn, and they are checked afterwards
  // from their copies.
  tarn::control::game_source_for_test(nullptr);
  EXPECT_EQ(wolves.status, 200);
  EXPECT_EQ(wolves.body,
            "{\"entities\":[{\"definition\":\"Wolf_Alpha\",\"handle\":4,\"x\":1.0,\"y\":2.0,\"z\":3.0},"
            "{\"definition\":\"DIREWOLF\",\"handle\":6,\"x\":0.0,\"y\":0.0,\"z\":0.0}]}\n");
  EXPECT_NE(all.body.find("\"bear\""), std::string::npos) << all.body;
  EXPECT_EQ(party.status, 200);
  EXPECT_EQ(party.body.rfind("{\"money\":null,\"heroes\":[{\"definition\":\"bear\",\"handle\":5,\"health\":10.0,",
                             0),
            0u)
      << party.body;
  // With the source gone the route is back to an empty list, so nothing of the made-up guest is
  // left for later tests.
  EXPECT_EQ(http_get(g_port, "/entities", token()).body, "{\"entities\":[]}\n");
}

// The replies differ by route, since each says what was not read. All of them wait out the full
// ten seconds, so the four cases take about 40 seconds.
TEST_F(ControlServer, StateRoutesNotServedInTimeSaySo) {
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/save",
       "the guest did not reach an input poll within 10s, so the save trace was not read. The run is stuck, still "
       "loading, or has not reached its input loop.\n"},
      {"/menu", "the guest did not reach an input poll within 10s, so the menu was not read\n"},
      {"/party", "the guest did not reach an input poll within 10s, so the party was not read\n"},
      {"/entities?match=wolf", "the guest did not reach an input poll within 10s, so no entity was read\n"},
  };
  // One pause serves all the cases. The pump must be switched on again at the end, as the guest
  // thread is shared with the tests that follow.
  pause_pump();
  for (const Case& c : cases) {
    HttpReply r = http_get(g_port, c.path, token());
    EXPECT_EQ(r.status, 504) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  g_pumping = true;
  expect_alive();
}

// A link planted at a script's name is removed, not written through: the
// file it points at keeps its text and the script is a new private file.
TEST_F(ControlServer, ScriptsAreWrittenToNewFilesOnly) {
  const std::string scripts = g_dir + "/overlay/scripts/tarn/control";
  ASSERT_EQ(system(("mkdir -p " + scripts).c_str()), 0);
  // The file lies outside the scripts directory, so it can change only if the server writes
  // through one of the links.
  const std::string victim = g_dir + "/victim";
  { std::ofstream(victim) << "keep"; }
  // The test does not assume which number the script will get: links stand at 1 to 4, so a script
  // written under any of these names meets one.
  for (int n = 1; n <= 4; ++n) ASSERT_EQ(symlink(victim.c_str(), (scripts + "/" + std::to_string(n) + ".py").c_str()), 0);
  HttpReply r = http_get(g_port, "/script?text=spawn(1)", token());
  // No game takes the command here; the file is written before it is handed on.
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(read_file(victim), "keep");
  int written = 0;
  for (int n = 1; n <= 4; ++n) {
    const std::string path = scripts + "/" + std::to_string(n) + ".py";
    struct stat st{};
    // lstat looks at the link itself. stat would follow it to the victim, a regular file, and all
    // four names would look like written scripts.
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    // A name that is still a link was not used for the script.
    if (!S_ISREG(st.st_mode)) continue;
    ++written;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    // The query said spawn(1), and the file holds it with a newline added.
    EXPECT_EQ(read_file(path), "spawn(1)\n") << path;
  }
  // Exactly one link has been replaced. None would mean that nothing was written under these
  // names, and more than one that other names were touched as well.
  EXPECT_EQ(written, 1);
}

// Checks what starting the session in the suite's setup put on disk, against the values this
// process holds.
TEST_F(ControlServer, TokenFileIsPrivateAndLiveJsonNamesThePort) {
  struct stat st{};
  ASSERT_EQ(stat((g_dir + "/control.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file must match the token in memory byte for byte, as clients copy it into their header
  // unchanged.
  EXPECT_EQ(read_file(g_dir + "/control.token"), tarn::native::control_token());
  EXPECT_EQ(std::string(tarn::native::control_token()).size(), 64u);
  ASSERT_EQ(stat(g_dir.c_str(), &st), 0);
  // The directories are closed to other users as well as the token file, so their contents cannot
  // be listed or replaced.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((g_dir + "/overlay").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The text is compared whole, so a new field, another order or different spacing in live.json
  // has to be changed here too.
  EXPECT_EQ(read_file(g_dir + "/live.json"), "{\n  \"version\": 1,\n  \"running\": true,\n  \"pid\": " +
                                                   std::to_string(getpid()) + ",\n  \"control_port\": " +
                                                   std::to_string(g_port) + ",\n  \"input_recording\": null\n}\n");
}

}  // namespace
