// Whole runs asking /input: the plain stand-in, which has no controller, and
// its probe variant with the game's input side at the game's addresses;
// the token, the controller argument, and a hundred reports in a row.
#include <gtest/gtest.h>

#include <string>

#include "control_host_run.hpp"
#include "ziz_testing/http_client.hpp"

namespace {

using namespace ziz::testing;
using tarn::control_testing::HostRun;

// Each test starts its own HostRun, checks ready() before it uses the port, and asks /input with
// the run's token header. Replies are judged as text: has finds a part anywhere in a string, while
// frame_of reads the number behind the fixed prefix of the first line. The plain run gives a
// refusal and the probe installation a full report. A longer run then checks that reports keep
// coming while the frame number moves on.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The frame number of a report's first line, -1 when it has none.
long frame_of(const std::string& report) {
  const std::string head = "input probe -- frame ";
  // The prefix has to sit at position 0, so the same words further down do not count. stol stops
  // at the first character after the digits and throws when no digit follows the prefix, which
  // fails the test.
  if (report.rfind(head, 0) != 0) return -1;
  return std::stol(report.substr(head.size()));
}

TEST(InputProbeRun, ThePlainStandInIsRefusedForWantOfAController) {
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  // The missing token is answered with 403, while the probe's own refusal below is a normal 200
  // reply with its reason in the text.
  EXPECT_EQ(http_get(run.port(), "/input").status, 403);
  HttpReply r = http_get(run.port(), "/input", run.token_header());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.head, "text/plain; charset=utf-8"));
  EXPECT_EQ(r.body.rfind("input probe -- frame ", 0), 0u) << r.body;
  EXPECT_TRUE(has(r.body, "REFUSED:"));
  EXPECT_TRUE(has(r.body, "0 of 42 binding rows and 0 of 52 actions could be read for controller 0."));
}

TEST(InputProbeRun, TheProbeVariantReportsTheGamesSide) {
  HostRun run("normal", HostRun::Installation::kProbe);
  ASSERT_TRUE(run.ready()) << run.log();
  HttpReply r = http_get(run.port(), "/input", run.token_header());
  ASSERT_EQ(r.status, 200) << r.body;
  // The census adds up as 30 keyboard plus 10 pad slots out of 42 x 4 = 168. Row 4 shows key 0x14,
  // which is 0x10 + 4, and pad code 0x19, which is 21 + 4.
  for (const char* part : {"controller 0 binding table 0x",
                           "-- 42 rows x 4 slots  (a MASTER set:",
                           "40 of 168 slots populated: 10 row(s) carry a pad binding, 30 carry a keyboard one.",
                           "42 of 52 actions resolve to a row; 10 resolve to none.",
                           " 0x04    4  LowAttack         kb1:0x14  --        pad3:0x19  --        DOWN\n",
                           "1 of 42 resolved actions read DOWN through input vtable +0x138",
                           "  device 0 block 0x", " buttons down: 0(code 0x15)\n", "  keyboard DIK down: 0x1c\n",
                           "    0x01 X+             +0.500\n", "    0x15 A              +1.000\n",
                           "    2 of 52 codes are non-zero\n",
                           "prompt label at 0x00a68c18: \"Press . A\"  bytes: 50 72 65 73 73 20 80 20 41\n",
                           "current player index 1\n", "3 of 5 hero handle(s) resolve to an actor.\n",
                           "cutscene skip input boundary -- player 1\n",
                           "  boundary: controls released; conversation payload unreadable\n",
                           "12 of 16 controller objects are constructed.\n",
                           "host: no pad is connected"}) {
    EXPECT_TRUE(has(r.body, part)) << part << "\n" << r.body;
  }
  EXPECT_FALSE(has(r.body, "REFUSED"));

  struct Case {
    const char* name;
    const char* target;
    const char* part;
  } cases[] = {
      {"beyond the sixteen", "/input?controller=16", "REFUSED: controller 16 does not exist"},
      {"not a number", "/input?controller=abc", "controller 0 binding table 0x"},
      {"a copy", "/input?controller=5", "controller 5 binding table 0x"},
      {"not constructed", "/input?controller=9", "REFUSED: the game has not constructed controller 9 yet"},
  };
  // An index past 15 is refused, but text that is no number falls back to controller 0. Either way
  // the status stays 200.
  for (const Case& c : cases) {
    HttpReply reply = http_get(run.port(), c.target, run.token_header());
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_TRUE(has(reply.body, c.part)) << c.name << ": " << reply.body;
  }
}

TEST(InputProbeRun, AHundredReportsInARowWhileTheFramesRise) {
  HostRun run("normal", HostRun::Installation::kProbe);
  ASSERT_TRUE(run.ready()) << run.log();
  long first = -1, last = -1;
  for (int i = 0; i < 100; ++i) {
    HttpReply r = http_get(run.port(), "/input", run.token_header());
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
    EXPECT_LE(r.body.size(), 16384u) << i;
    long frame = frame_of(r.body);
    // Equal numbers pass, because two requests may land in one frame. A body without a frame gives
    // -1, which fails here once a real number has been seen.
    ASSERT_GE(frame, last) << i;
    if (first < 0) first = frame;
    last = frame;
  }
  // Strict on purpose: a frame counter that stood still for the whole series passes the check in
  // the loop but not this one.
  EXPECT_GT(last, first);
  EXPECT_GE(run.frames(), last);
}

}  // namespace
