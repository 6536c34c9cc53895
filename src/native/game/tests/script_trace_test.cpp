// The script trace on the stand-in game: each wrapper's live line under
// TARN_SCRIPTS and its silence without, the name table with its overflow
// and cut names, the conversation around startConversation and the
// conversation's start, the spawn probe, and the end-of-run report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cutscene_world.hpp"
#include "log_text.hpp"
#include "tarn/native/conversation.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::cutscene;
using tarn::native::script_trace_report;

constexpr std::uint32_t kLaunch = 0x004A1320, kStartConversation = 0x004A5660, kLockControls = 0x0049F8C0;
constexpr std::uint32_t kSpawner = 0x0048A7D0, kReset = 0x00455AF0, kConversationStart = 0x0045C950;
constexpr std::uint32_t kSpawn = 0x004A4420;

// Keeps the low byte of the result, so whatever the body leaves in the upper bits cannot upset a
// comparison with 0 or 1.
std::uint32_t launch(std::uint32_t name) { return call(kLaunch, 0, {name}, 0) & 0xFF; }

// Captures the report in a log of its own, apart from the live lines a test has gathered.
std::string report() {
  ziz::testing::CaptureLog log;
  script_trace_report();
  return ziz::host::untagged(log);
}

// The world with TARN_SCRIPTS as given (null: unset).
void world(const char* scripts) {
  // The trace reads the variable at its first use and then keeps the answer, so it must be in
  // place before the test makes its first call. Going through reset() lets the next world choose
  // again.
  if (scripts) {
    setenv("TARN_SCRIPTS", scripts, 1);
  } else {
    unsetenv("TARN_SCRIPTS");
  }
  reset();
  conversation_world();
}

// Walks through the wrappers once or twice each, then checks three things: the live lines, the
// order in which the game's bodies ran, and the totals in the report.
TEST(ScriptTrace, EachWrapperRunsTheGamesBodyAndSaysSoLiveWhenAsked) {
  world("1");
  Scripts s;
  // Starting from 0 makes the first startConversation a change, 0x00 to 0x12, and the second one
  // no change, 0x12 to 0x12. The report therefore counts 2 calls and 1 change.
  conversation().flags = 0;
  ziz::testing::CaptureLog log;
  EXPECT_EQ(launch(s.text("intro")), 1u);
  EXPECT_EQ(launch(s.text("!missing")), 0u);
  call(kLockControls, 0, {}, 0);
  call(kSpawner, CS_PLAYER, {0x11, 0x22}, 8);
  call(kStartConversation, 0, {0}, 0);
  call(kStartConversation, 0, {0}, 0);
  // The reset is called through the second slot of the object's own vtable, as a virtual call
  // would reach it, so the test also covers finding the body there.
  call(guest_read32(conversation().vtable + 4), CS_CONVERSATION, {}, 0);
  EXPECT_EQ(call(kConversationStart, CS_CONVERSATION, {s.text("farewell")}, 4) & 0xFF, 1u);
  // The refused start must leave the line at 0x52 and the bitmap at 00000002, the values the
  // accepted one produced.
  EXPECT_EQ(call(kConversationStart, CS_CONVERSATION, {s.text("nobody")}, 4) & 0xFF, 0u);
  std::uint32_t entity = call(kSpawn, 0, {0}, 0);
  char spawn[96];
  // The entity's address is known only after the call, so this line of the expected text is built
  // at run time.
  std::snprintf(spawn, sizeof spawn, "spawn: Plotwyn spawn #1, entity 0x%08x handle 257\n", entity);
  EXPECT_EQ(ziz::host::untagged(log),
            "SCRIPT: launch \"intro\" at frame 0, caller 0xdeadbeef\n"
            "SCRIPT: FAILED \"!missing\" at frame 0, caller 0xdeadbeef\n"
            "SCRIPT: lockControls at frame 0 (call #1)\n"
            "SCRIPT: spawner callback 0048a7d0 caller 0xdeadbeef, self 0x0073c000, args 0x00000011/0x00000022 at "
            "frame 0\n"
            "SCRIPT: startConversation at frame 0 -- conversation flags 0x00 -> 0x12\n"
            "SCRIPT: startConversation at frame 0 -- conversation flags 0x12 -> 0x12  (NO CHANGE: the command ran "
            "and the conversation did not start)\n"
            "SCRIPT: conversation reset (vt+0x04) #1 at frame 0\n"
            "SCRIPT: conversation start \"farewell\" -> STARTED at frame 0 (flags 0x12 -> 0x12, line 0x00000051 -> "
            "0x00000052)\n"
            "        seen bitmap 00000000 00000000 00000000 00000000 00000000 -> 00000002 00000000 00000000 00000000 "
            "00000000\n"
            "SCRIPT: conversation start \"nobody\" -> REFUSED at frame 0 (flags 0x12 -> 0x12, line 0x00000052 -> "
            "0x00000052)\n"
            "        seen bitmap 00000002 00000000 00000000 00000000 00000000 -> 00000002 00000000 00000000 00000000 "
            "00000000\n" +
                std::string(spawn));
  // Entity follows Spawn because the spawn body creates its entity while it runs; the test makes
  // no separate call for it.
  EXPECT_EQ(calls(), "Launch Launch Lock Spawner StartConv StartConv Reset ConvStart ConvStart Spawn Entity")
      << "every body ran once per call";
  // A failed launch still counts as a launch and takes a row of its own, which is why 2 launches
  // give 2 names and 1 failure.
  EXPECT_EQ(report(),
            "  scripts: 2 launch(es) over 2 distinct name(s), 1 of which failed to launch; last was \"!missing\" from "
            "0xdeadbeef\n"
            "           intro                                                1 launch(es), first at frame 0\n"
            "           !missing                                             1 launch(es) WITH FAILURES, first at "
            "frame 0\n"
            "           startConversation: 2 call(s), 1 of which changed the conversation manager's flags\n"
            "           conversation start: 2 request(s), 1 started, 1 refused; the seen-line bitmap was reset 1 "
            "time(s)\n"
            "           lockControls: 1 call(s) -- this is the CONTROL: the level locks controls at entry, so 0 here "
            "means the command addresses are wrong, not that the game never asked\n");
  unsetenv("TARN_SCRIPTS");
}

// The first character decides: "0yes" is silent although it is not "0", and an empty value counts
// as unset.
TEST(ScriptTrace, OnlyASettingThatDoesNotStartWithZeroIsLive) {
  struct Case {
    const char* value;
    bool live;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0yes", false}, {"1", true}, {"yes", true}};
  for (const Case& c : cases) {
    world(c.value);
    Scripts s;
    ziz::testing::CaptureLog log;
    launch(s.text("intro"));
    call(kLockControls, 0, {}, 0);
    // One line for the launch and one for lockControls.
    EXPECT_EQ(log.lines().size(), c.live ? 2u : 0u) << (c.value ? c.value : "unset");
    std::string text = report();
    bool suggests = text.find("           set TARN_SCRIPTS=1 to see each launch as it happens\n") != std::string::npos;
    // The hint is for a reader who did not have live lines, so it must be missing when they were
    // on.
    EXPECT_EQ(suggests, !c.live) << (c.value ? c.value : "unset");
    // Decided at the first use: a later change is not seen.
    setenv("TARN_SCRIPTS", c.live ? "0" : "1", 1);
    ziz::testing::CaptureLog later;
    // The same name again: a live trace prints a line for each launch, not just for a name's
    // first.
    launch(s.text("intro"));
    EXPECT_EQ(later.lines().size(), c.live ? 1u : 0u) << (c.value ? c.value : "unset");
  }
  unsetenv("TARN_SCRIPTS");
}

// Fills the table exactly, then goes past it. The long name, null and the empty name take 3
// entries and n003 to n255 take 253, making 256. Two launches of an unlisted name and one more of
// n003 bring the launches to 259.
TEST(ScriptTrace, TheNameTableHoldsTwoHundredFiftySixNamesOfNinetyFiveCharacters) {
  world(nullptr);
  Scripts s;
  std::string long_name(200, 'x');
  // Index 94 is the 95th character, so losing one character too many would drop the E and the
  // search for the kept name would fail.
  long_name[94] = 'E';  // the last one kept
  launch(s.text(long_name.c_str()));
  launch(0);
  launch(s.text(""));
  char name[16];
  for (int i = 3; i < 256; ++i) {
    std::snprintf(name, sizeof name, "n%03d", i);
    launch(s.text(name));
  }
  std::uint32_t past = s.text("the 257th");
  // Launched twice to show that the overflow line counts launches, not names: 2 launches of a
  // single name.
  launch(past);
  launch(past);
  launch(s.text("n003"));  // listed: counted on its entry
  std::string text = report();
  // rfind with position 0 matches only at the start of the text, so this also checks that the
  // summary comes first.
  EXPECT_EQ(text.rfind("  scripts: 259 launch(es) over 256 distinct name(s), 2 of which failed to launch; last was "
                       "\"n003\" from 0xdeadbeef\n",
                       0),
            0u)
      << text.substr(0, 200);
  std::string kept = long_name.substr(0, 95);
  EXPECT_NE(text.find("           " + kept + " 1 launch(es), first at frame 0\n"), std::string::npos);
  // The 96-character prefix must be absent, which catches a table that keeps one character too
  // many.
  EXPECT_EQ(text.find(long_name.substr(0, 96)), std::string::npos) << "cut at 95 characters";
  EXPECT_NE(text.find("           (null)                                               1 launch(es) WITH FAILURES"),
            std::string::npos)
      << "the stand-in refuses a null name";
  EXPECT_NE(text.find("           (empty)                                              1 launch(es) WITH FAILURES"),
            std::string::npos);
  EXPECT_NE(text.find("           n003                                                 2 launch(es), first at"),
            std::string::npos);
  // The last name to get an entry; the one after it must not be listed.
  EXPECT_NE(text.find("           n255 "), std::string::npos);
  EXPECT_EQ(text.find("the 257th"), std::string::npos);
  EXPECT_NE(text.find("           ... and 2 launch(es) of names past the 256-name table, NOT listed above\n"),
            std::string::npos);
}

// The guest address stays the same while its text changes, so an entry chosen by address alone
// would count all 4 launches under one name. The expected split is 3 for alpha and 1 for alps.
TEST(ScriptTrace, ANameRewrittenInPlaceCountsOnItsOwnEntry) {
  world(nullptr);
  Scripts s;
  std::uint32_t buffer = s.text("alpha");
  launch(buffer);
  launch(buffer);
  // 5 bytes include the terminator, so the guest string really ends after "alps"; the 6 bytes
  // below restore "alpha" the same way.
  std::memcpy(guest_host_ptr(buffer), "alps", 5);
  launch(buffer);
  std::memcpy(guest_host_ptr(buffer), "alpha", 6);
  launch(buffer);
  std::string text = report();
  EXPECT_NE(text.find("           alpha                                                3 launch(es), first"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("           alps                                                 1 launch(es), first"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("last was \"alpha\""), std::string::npos) << text;
}

// The lockControls call shows that the choice of report rests on launches alone: other traced
// calls do not bring the full report, and its lockControls count is left out.
TEST(ScriptTrace, WithoutALaunchTheReportSaysTheGameNeverAsked) {
  world(nullptr);
  call(kLockControls, 0, {}, 0);
  EXPECT_EQ(report(),
            "  scripts: NO script was launched in this run.\n"
            "           The override is compiled in and registered, so this is the game not asking, not the trace "
            "not looking.\n");
}

// With a null object pointer the trace must not read flags through it. Both readings become 0xff,
// which compare equal, so the line also says NO CHANGE.
TEST(ScriptTrace, WithoutAConversationObjectItsFlagsReadAs0xFF) {
  world("1");
  at<std::uint32_t>(CS_CONVERSATION_GLOBAL) = 0;
  ziz::testing::CaptureLog log;
  call(kStartConversation, 0, {0}, 0);
  EXPECT_EQ(ziz::host::untagged(log),
            "SCRIPT: startConversation at frame 0 -- conversation flags 0xff -> 0xff  (NO CHANGE: the command ran and "
            "the conversation did not start)\n");
  unsetenv("TARN_SCRIPTS");
}

// The spawn lines appear although TARN_SCRIPTS is unset, so this probe does not depend on the live
// setting.
TEST(ScriptTrace, ASpawnNamesOnlyTheEntityItCreated) {
  world(nullptr);
  ziz::testing::CaptureLog log;
  std::uint32_t entity = call(kSpawn, 0, {0}, 0);
  // An entity created outside a spawn is not the next spawn's.
  call(0x004612E0, 0, {}, 0);
  // The failing spawn creates nothing. If the probe kept the entity made just before, spawn #2
  // would report that one instead of entity 0 and handle 0.
  harness().spawn_fails = 1;
  call(kSpawn, 0, {0}, 0);
  char first[96];
  std::snprintf(first, sizeof first, "spawn: Plotwyn spawn #1, entity 0x%08x handle 257\n", entity);
  EXPECT_EQ(ziz::host::untagged(log), std::string(first) + "spawn: Plotwyn spawn #2, entity 0x00000000 handle 0\n");
}

}  // namespace
