// The conversation port on the stand-in game: the per-frame update's calls
// on every branch against golden logs and against the stand-in's own
// update, navigation and its step counter, script launches, response
// scripts and the next line, choosing a response, the bitset flip under the
// write watch, the two predicates with their askers, the end-of-run report,
// and the two ways a port stops the run.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cutscene_world.hpp"
#include "guest_world.hpp"
#include "log_text.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/conversation.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::cutscene;

// Guest addresses at which the tests enter the ported routines through call(). The game's own
// update is reached through directory(CS_DIR_UPDATE) instead, which is how one test can run both
// in turn.
constexpr std::uint32_t kLaunch = 0x00455600, kResponseScripts = 0x0045A100, kFlip = 0x004559E0;
constexpr std::uint32_t kNextLine = 0x0045B6D0, kChoose = 0x0045D5D0, kVisible = 0x00458010, kSecond = 0x00458020;
constexpr std::uint32_t kUpdate = 0x0045D1A0;

std::string hex(std::uint32_t v) {
  // Lower case, with no prefix and no padding, because the result is compared character by
  // character with the text of calls(). Eight digits and the terminator fit easily.
  char text[16];
  std::snprintf(text, sizeof text, "%x", v);
  return text;
}

// text with every "{name}" replaced by the hex of the conversation's line
// name pointer.
std::string with_name(std::string text) {
  // The search restarts from the front after each replacement. It ends because the hex digits put
  // in can never form "{name}" again.
  for (std::size_t at; (at = text.find("{name}")) != std::string::npos;) {
    text.replace(at, 6, hex(conversation().line_name));
  }
  return text;
}

std::string report() {
  ziz::testing::CaptureLog log;
  conversation_report();
  return ziz::host::untagged(log);
}

// The report's line that starts with head (after its indent), "" without.
std::string report_line(const std::string& head) {
  // The first match anywhere in the report counts, so head must be distinctive enough not to occur
  // earlier in another line. A last line without a newline still works, since substr clamps the
  // oversized length.
  std::string text = report();
  std::size_t at = text.find(head);
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

// The final argument is the size of the stack arguments in bytes, 4 for each, as the call with
// args.size() further down shows.
void update() { call(kUpdate, CS_CONVERSATION, {0}, 4); }

// The stars are compared literally. with_name() replaces nothing but "{name}", so calls() itself
// has to print a star in these places.
constexpr char kNavigation[] = "Ctl Get Set-1 Nav(*,0) Set7";
// 3f800000 is the bit pattern of 1.0f, so the four colour parts are all 1.0.
constexpr char kIndicator[] =
    "Ind Anchor2 Anchor0 Colour(*,3f800000,3f800000,3f800000,3f800000) Pack* "
    "Draw(74783c,64,216,20,20,3f800000,a,ffffffff,68603c)";
constexpr char kChannels[] = "Chan Ch(0,0) Chan Ch(1,0) Chan Ch(2,0) Chan Ch(3,0)";

// The calls that open the update of a shown conversation. Branches that leave earlier spell out
// their own shorter beginning: a pending response departs after "Begin1 L", before Line51 is asked
// for.
std::string shown(const std::string& after_line) {
  return "Clear Clear Vis Begin1 L Line51 Show-1 " + after_line;
}

// Two passes over the same table. The first runs each case through the port and through the game's
// own update, each from a fresh world, and compares the call logs and the conversation's bytes.
// The second runs the port alone and reads the report. It can't be folded into the first, because
// the reset before the game's side also starts the port's counters again.
TEST(ConversationUpdate, EachBranchMakesTheGamesCallsAsTheGamesOwnUpdateDoes) {
  const std::string tail = std::string(kNavigation) + " " + kIndicator + " " + kChannels;
  struct Case {
    const char* name;
    // Runs after reset() and conversation_world(), so a case states just what differs from the
    // ordinary shown conversation.
    std::function<void()> set;
    std::string calls;
    const char* counted;  // the report's update line after "update: 1 call(s) -- "
    const char* accept;   // its accept gate line after "accept gate: "
  } cases[] = {
      {"disabled", [] { conversation().flags = 2; }, "",
       "1 with the subsystem disabled, 0 not visible, 0 applied a response, 0 ended it, 0 found no current line",
       "0 evaluation(s), 0 with the button down"},
      {"not visible", [] { harness().visible = 0; }, "Clear Clear Vis",
       "0 with the subsystem disabled, 1 not visible, 0 applied", "0 evaluation(s)"},
      {"the line's name is not found",
       [] { conversation().line_name = Scripts().text("nobody"); }, "Clear Clear Vis Begin1 L End",
       "1 ended it, 0 found", "0 evaluation(s)"},
      {"a pending response while its voice plays",
       [] {
         // The values reappear in the log: 0x31 in Apply31, 0x44 in Plays44 and Stop44. A pending
         // response is applied and ends the update, so neither the line nor the accept gate is
         // reached.
         conversation().pending = 0x31;
         conversation().voice = 0x44;
         harness().voice_playing = 1;
       },
       "Clear Clear Vis Begin1 L Snd Plays44 Stop44 Apply31 Refresh", "1 applied a response", "0 evaluation(s)"},
      {"a pending response with its voice silent",
       [] {
         // voice_playing stays as the world sets it. The port still asks with Plays44, but on a
         // "no" it must leave out Stop44.
         conversation().pending = 0x31;
         conversation().voice = 0x44;
       },
       "Clear Clear Vis Begin1 L Snd Plays44 Apply31 Refresh", "1 applied a response", "0 evaluation(s)"},
      {"ending", [] { conversation().flags |= 8; }, "Clear Clear Vis Begin1 L End", "1 ended it",
       "0 evaluation(s)"},
      {"no current line", [] { harness().line = 0; }, "Clear Clear Vis Begin1 L Line51 NoLine0",
       "1 found no current line", "0 evaluation(s)"},
      {"shown", [] {}, shown("Portrait Accept4 " + tail), "0 ended it, 0 found no current line",
       "1 evaluation(s), 0 with the button down, 0 of those inside the debounce, 0 advanced"},
      {"a portrait whose entry shows it",
       [] {
         // A nonzero portrait leads to the Entry lookup, and the byte at +0x109 of that entry
         // decides whether Face follows. The next case leaves the byte alone and expects the
         // lookup without Face.
         harness().portrait = 0x1234;
         at<std::uint8_t>(CS_ENTRY + 0x109) = 1;
       },
       shown("Portrait Entry(*,{name}) Face Accept4 " + tail), "0 found", "1 evaluation(s)"},
      {"a portrait whose entry does not", [] { harness().portrait = 0x1234; },
       shown("Portrait Entry(*,{name}) Accept4 " + tail), "0 found", "1 evaluation(s)"},
      {"accept inside the debounce",
       [] {
         // The button counts as down and the timer is read (Timer, Now), but 0.25 is still inside
         // the debounce, so nothing advances and the update goes on to navigation.
         harness().accept_down = 1;
         harness().timer = 0.25f;
       },
       shown("Portrait Accept4 Timer Now " + tail), "0 found",
       "1 evaluation(s), 1 with the button down, 1 of those inside the debounce, 0 advanced"},
      {"accept past the debounce, its voice stopped",
       [] {
         // Here the voice is stopped without first asking whether it plays, unlike with a pending
         // response. Advancing doesn't end the update either: navigation, indicator and channels
         // follow in the same frame.
         harness().accept_down = 1;
         conversation().voice = 0x44;
         conversation().voice_flags = 3;
         conversation().selected = 1;
       },
       shown("Portrait Accept4 Timer Now Buzz6 Snd Stop44 Advance1 Start1 Present0 " + tail), "0 found",
       "1 evaluation(s), 1 with the button down, 0 of those inside the debounce, 1 advanced"},
      {"up from the first response wraps to the last",
       [] { harness().direction = -1; },
       shown("Portrait Accept4 Ctl Get Set-1 Nav(*,0) Set7 Refresh Buzz0 " + std::string(kIndicator) + " " +
             kChannels),
       "0 found", "1 evaluation(s)"},
      {"a move that lands where it started",
       [] {
         // With one selectable response a move down from 0 wraps straight back to 0. Refresh is
         // still called, but Buzz0, which the wrap to another response above brings, must be
         // missing.
         harness().direction = 1;
         conversation().selectable = 1;
       },
       shown("Portrait Accept4 Ctl Get Set-1 Nav(*,0) Set7 Refresh " + std::string(kIndicator) + " " + kChannels),
       "0 found", "1 evaluation(s)"},
      {"no indicator while the visible bit is clear", [] { conversation().flags = 16; },
       shown("Portrait Accept4 " + std::string(kNavigation) + " " + kChannels), "0 found", "1 evaluation(s)"},
      {"indicator coordinates truncated toward zero",
       [] {
         // The two values catch different mistakes. 36.9 must count as 36, which rounding to
         // nearest would make 37, and -20.5 must count as -20, which rounding down would make -21.
         harness().coordinates[0] = 36.9f;
         harness().coordinates[2] = -20.5f;
       },
       shown("Portrait Accept4 " + std::string(kNavigation) +
             " Ind Anchor2 Anchor0 Colour(*,3f800000,3f800000,3f800000,3f800000) Pack* "
             "Draw(74783c,0,-4,20,20,3f800000,a,ffffffff,68603c) " + kChannels),
       "0 found", "1 evaluation(s)"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> state[2];
    std::string logs[2];
    for (int side = 0; side < 2; ++side) {
      // Both sides start from the same fresh world. Otherwise the second would run on the
      // conversation the first has already changed.
      reset();
      conversation_world();
      c.set();
      if (side == 0) {
        update();
      } else {
        call(directory(CS_DIR_UPDATE), CS_CONVERSATION, {0}, 4);
      }
      // The log and the bytes are copied out now because the next reset() wipes them.
      logs[side] = calls();
      auto* bytes = static_cast<std::uint8_t*>(guest_host_ptr(CS_CONVERSATION));
      // The whole structure is compared byte for byte, so a stray write to a field that no case
      // mentions also fails the test.
      state[side].assign(bytes, bytes + sizeof(CsConversation));
    }
    // "{name}" is filled in from the world of the second side, while logs[0] comes from the first.
    // This relies on conversation_world() putting the line name at the same address after every
    // reset().
    EXPECT_EQ(logs[0], with_name(c.calls)) << c.name;
    EXPECT_EQ(logs[0], logs[1]) << c.name << ": the game's own update";
    EXPECT_TRUE(state[0] == state[1]) << c.name << ": the conversation as the game's own update leaves it";
  }
  // The counters, one case at a time.
  for (const Case& c : cases) {
    reset();
    conversation_world();
    c.set();
    update();
    std::string line = report_line("update: ");
    // rfind with position 0 is a test for "starts with". The exact count of one call also shows
    // that no earlier case leaks into this report.
    EXPECT_EQ(line.rfind("update: 1 call(s) -- ", 0), 0u) << c.name << ": " << line;
    EXPECT_NE(line.find(c.counted), std::string::npos) << c.name << ": " << line;
    std::string accept = report_line("accept gate: ");
    EXPECT_NE(accept.find(c.accept), std::string::npos) << c.name << ": " << accept;
  }
}

TEST(ConversationUpdate, TheVoiceTheAcceptStopsIsSilencedAndNavigationSteps) {
  reset();
  conversation_world();
  // The update has to put this value into voice, so it is one that neither 0 nor the old 0x44
  // could pass for.
  no_voice() = 0xFFFF;
  harness().accept_down = 1;
  conversation().voice = 0x44;
  conversation().voice_flags = 3;
  update();
  EXPECT_EQ(conversation().voice, 0xFFFFu) << "the no-voice value";
  EXPECT_EQ(conversation().voice_flags, 2u) << "bit 0 cleared";
  EXPECT_EQ(conversation().response_count, 0u) << "cleared when the line is presented";

  // The selection among two responses and the step counter, move by move.
  struct Move {
    int direction;
    // The selection wraps while the step is clamped to 0 through 2. Three moves down give
    // selections 1, 0, 1 and steps 1, 2, 2; three moves up then give 0, 1, 0 and steps 1, 0, 0.
    std::int16_t selected, step;
  } moves[] = {{1, 1, 1}, {1, 0, 2}, {1, 1, 2}, {-1, 0, 1}, {-1, 1, 0}, {-1, 0, 0}, {0, 0, 0}};
  reset();
  conversation_world();
  // No reset between the moves: each expected pair builds on the state the previous move left, so
  // the order of the table matters.
  for (const Move& m : moves) {
    harness().direction = m.direction;
    update();
    EXPECT_EQ(conversation().selected, m.selected) << m.direction;
    EXPECT_EQ(conversation().step, m.step) << m.direction;
  }
}

TEST(ConversationUpdate, ALineThatLeavesNoX87ValueStopsTheRun) {
  reset();
  conversation_world();
  // The call made for this line comes back with nothing on the x87 stack, where a floating-point
  // result is returned. The port must stop instead of carrying on with a number nobody supplied.
  harness().line = directory(CS_DIR_SILENT_LINE);
  EXPECT_DEATH(update(), "conversation guest call returned no x87 value");
}

TEST(ConversationPorts, WithoutBrum2MappedEveryPortStopsTheRun) {
  reset();
  conversation_world();
  struct Case {
    const char* name;
    std::uint32_t port, self;
    std::initializer_list<std::uint32_t> args;
  } cases[] = {
      {"update", kUpdate, CS_CONVERSATION, {0}},
      {"visible predicate", kVisible, CS_CONVERSATION, {}},
      {"flip", kFlip, CS_CONVERSATION + 0x239C0, {}},
  };
  for (const Case& c : cases) {
    // The statement runs in a child process, so the module base zeroed there stays intact here for
    // the next case and the later tests.
    EXPECT_DEATH(
        {
          for (X86Module* m = x86_modules(); m; m = m->next) {
            if (std::string(m->name) == "Brum2.exe") *m->base = 0;
          }
          call(c.port, c.self, c.args, static_cast<std::uint32_t>(4 * c.args.size()));
        },
        "conversation: Brum2.exe is not mapped, so no conversation address can be resolved. Refusing to guess.")
        << c.name;
  }
}

TEST(ConversationLaunch, TheScriptManagerIsAskedAsTheGameAsksIt) {
  struct Case {
    const char* name;
    std::function<void(Scripts&)> set;
    const char* calls;  // {name} the launched name
    std::uint32_t al;
  } cases[] = {
      {"no speaker and no listener candidate", [](Scripts&) {}, "Mgr M5(0) Mgr M6(0) Mgr M15({name},1) Mgr M7 Mgr M8",
       1},
      {"a speaker and a listener",
       [](Scripts& s) {
         // 32 bytes are just enough for the field at +28. M5(abc) in the log proves that the port
         // passes on that field and not the speaker's own address, whereas the listener is passed
         // as it is.
         std::uint32_t speaker = s.alloc(32);
         at<std::uint32_t>(speaker + 28) = 0xABC;
         conversation().speaker = speaker;
         conversation().listener = 0xDEF;
       },
       "Mgr M5(abc) Listen Mgr M6(def) Mgr M15({name},1) Mgr M7 Mgr M8", 1},
      {"a listener candidate the game refuses",
       [](Scripts&) {
         // The candidate is still put to the game (Listen), but after the refusal the manager is
         // told 0, just as if there were none.
         conversation().listener = 0xDEF;
         harness().listener_ok = 0;
       },
       "Mgr M5(0) Listen Mgr M6(0) Mgr M15({name},1) Mgr M7 Mgr M8", 1},
      {"the manager refuses the launch", [](Scripts&) { harness().launch_result = 0; },
       "Mgr M5(0) Mgr M6(0) Mgr M15({name},1) Mgr M7 Mgr M8", 0},
  };
  for (const Case& c : cases) {
    reset();
    conversation_world();
    Scripts s;
    c.set(s);
    std::uint32_t name = s.text("act1/intro");
    std::string expected = c.calls;
    expected.replace(expected.find("{name}"), 6, hex(name));
    // Just al carries the yes or no of the launch, so the rest of eax is masked off before
    // comparing.
    EXPECT_EQ(call(kLaunch, CS_CONVERSATION, {name, 1}, 8) & 0xFF, c.al) << c.name;
    EXPECT_EQ(calls(), expected) << c.name;
    EXPECT_EQ(report_line("script launches: "),
              c.al ? "script launches: 1 asked, 0 had an empty name, 1 reached the script manager; last was act1/intro"
                   : "script launches: 1 asked, 0 had an empty name, 0 reached the script manager -- none, so no "
                     "conversation ever ran a script")
        << c.name;
  }
}

TEST(ConversationLaunch, NullFieldsAreEmptyNamesNoticedOnce) {
  reset();
  conversation_world();
  Scripts s;
  ziz::testing::CaptureLog log;
  // A null name still reaches the manager, as an empty text of its own.
  call(kLaunch, CS_CONVERSATION, {0, 1}, 8);
  // Entry 5 is the M15 call, after Mgr, M5, Mgr, M6 and Mgr, and its word 2 is the name. The
  // address isn't known beforehand, so it is read back from the log and used in the expected text.
  std::uint32_t empty = log_entry(5).words[2];
  EXPECT_NE(empty, 0u);
  EXPECT_EQ(calls(), "Mgr M5(0) Mgr M6(0) Mgr M15(" + hex(empty) + ",1) Mgr M7 Mgr M8");
  call(kLaunch, CS_CONVERSATION, {s.text(""), 1}, 8);
  // A line record with null fields: its condition script, then (found) its
  // script command and file.
  std::uint32_t record = s.alloc(sizeof(CsLineRecord));
  at<CsLineRecord>(record).child_count = 1;
  at<CsLineRecord>(record).children[0] = 0xC0;
  // The null condition counts as having no condition script, so every response bit is set, and the
  // first child, 0xC0, is returned.
  EXPECT_EQ(call(kNextLine, record, {}, 0), 0xC0u);
  std::string lines = ziz::host::untagged(log);
  EXPECT_EQ(lines,
            "conversation: a record's script name pointer is NULL, not the empty string -- the parser never filled "
            "this field. Treated as empty. Reported once.\n")
      << "three null fields and a null name, one line";
  // Still 2 asked, the two direct calls above: the record's null command and file were skipped and
  // never became launches.
  EXPECT_EQ(report_line("script launches: "),
            "script launches: 2 asked, 2 had an empty name, 2 reached the script manager; last was");
}

TEST(ConversationNextLine, TheFirstEligibleChild) {
  struct Case {
    const char* name;
    std::uint32_t children;
    bool condition;
    // Bit i stands for child i. 0x6 has bits 1 and 2 set, so the first eligible child is number 1,
    // 0xC1. 0x8 has just bit 3, which lies past the three children 0 to 2, so nothing is found.
    std::uint32_t eligible_after;  // what the condition script leaves; 0xFF: untouched
    std::uint32_t child;
    const char* calls;
    const char* counted;
  } cases[] = {
      {"childless", 0, true, 0xFF, 0, "", "1 call(s) -- 0 found a line, 1 found the record childless, 0 found no"},
      {"no eligible child", 3, true, 0, 0, "Mgr M5(0) Mgr M6(0) Mgr M15(cond,1) Mgr M7 Mgr M8",
       "0 found a line, 0 found the record childless, 1 found no ELIGIBLE child"},
      {"the first eligible one", 3, true, 0x6, 0xC1,
       "Mgr M5(0) Mgr M6(0) Mgr M15(cond,1) Mgr M7 Mgr M8 Mgr M5(0) Mgr M6(0) Mgr M15(cmd,1) Mgr M7 Mgr M8 Mgr M5(0) "
       "Mgr M6(0) Mgr M15(file,1) Mgr M7 Mgr M8",
       "1 found a line"},
      {"without a condition script every one of the six is", 3, false, 0xFF, 0xC0,
       "Mgr M5(0) Mgr M6(0) Mgr M15(cmd,1) Mgr M7 Mgr M8 Mgr M5(0) Mgr M6(0) Mgr M15(file,1) Mgr M7 Mgr M8",
       "1 found a line"},
      {"an eligible bit past the children", 3, true, 0x8, 0, "Mgr M5(0) Mgr M6(0) Mgr M15(cond,1) Mgr M7 Mgr M8",
       "1 found no ELIGIBLE child"},
  };
  for (const Case& c : cases) {
    reset();
    conversation_world();
    Scripts s;
    std::uint32_t cond = s.text("cond"), cmd = s.text("cmd"), file = s.text("file");
    std::uint32_t record = s.alloc(sizeof(CsLineRecord));
    CsLineRecord& r = at<CsLineRecord>(record);
    r.condition = c.condition ? cond : s.text("");
    r.script_command = cmd;
    r.script_file = file;
    r.child_count = c.children;
    // All eight slots are filled, also those past child_count, so a search running too far returns
    // a recognisable wrong child instead of 0.
    for (std::uint32_t i = 0; i < 8; ++i) r.children[i] = 0xC0 + i;
    // Makes the launch itself write the eligible bits, as a condition script would. They can't be
    // set beforehand, because the port overwrites them before it runs the script.
    if (c.eligible_after != 0xFF) {
      harness().launch_eligible = 1;
      harness().eligible = c.eligible_after;
    }
    // Leftover high bits that must be gone afterwards. Without the clearing step they would
    // survive beside the six low ones.
    conversation().eligible = 0xF0F0F0F0;
    EXPECT_EQ(call(kNextLine, record, {}, 0), c.child) << c.name;
    std::string expected = c.calls;
    auto name = [&](const std::string& word, std::uint32_t address) {
      // Matching the bracket and the comma too confines the replacement to whole arguments, and at
      // + 1 keeps the bracket.
      for (std::size_t at; (at = expected.find("(" + word + ",")) != std::string::npos;) {
        expected.replace(at + 1, word.size(), hex(address));
      }
    };
    name("cond", cond);
    name("cmd", cmd);
    name("file", file);
    EXPECT_EQ(calls(), expected) << c.name;
    EXPECT_NE(report_line("nextLine: ").find(c.counted), std::string::npos) << c.name << ": " << report_line("nextLine");
    if (c.children && c.eligible_after == 0xFF) {
      EXPECT_EQ(conversation().eligible, 0x3Fu) << c.name << ": cleared, then all six set";
    }
  }
}

TEST(ConversationNextLine, AResponseRecordWithoutAConversationHasTheGameMakeOne) {
  reset();
  conversation_world();
  Scripts s;
  std::uint32_t record = s.alloc(sizeof(CsLineRecord));
  at<CsLineRecord>(record).script_command = s.text("cmd");
  at<CsLineRecord>(record).script_file = s.text("");
  // With no current conversation the port has to have one made before it can launch anything, so
  // Make must come first in the log.
  at<std::uint32_t>(CS_CONVERSATION_GLOBAL) = 0;
  call(kResponseScripts, record, {}, 0);
  EXPECT_EQ(calls(), "Make Mgr M5(0) Mgr M6(0) Mgr M15(" + hex(at<CsLineRecord>(record).script_command) +
                         ",1) Mgr M7 Mgr M8")
      << "an empty script file is not launched";
  EXPECT_EQ(at<std::uint32_t>(CS_CONVERSATION_GLOBAL), static_cast<std::uint32_t>(CS_CONVERSATION));
  EXPECT_EQ(report_line("responseScripts: "), "responseScripts: 1 record(s) walked for scriptCommand and scriptFile");
}

TEST(ConversationChoose, TheIndexAmongTheAvailableResponses) {
  struct Case {
    const char* name;
    // Signed, because -1 has to stay negative in the port: it matches no response, yet isn't
    // counted as past the offered count.
    std::int32_t index;
    std::function<void()> set;
    const char* calls;
    std::uint32_t selection;  // the line's +132 afterwards (0xEE untouched)
    const char* counted;
  } cases[] = {
      {"index 3 of 2", 3, [] {}, "Refresh", 0xEE, "1 call(s) -- 0 applied, 0 refused by the engine, 1 with the index"},
      {"a negative index matches nothing", -1, [] {}, "Refresh", 0xEE,
       "1 call(s) -- 0 applied, 0 refused by the engine, 0 with the index"},
      {"no responses", 0, [] { conversation().response_count = 0; }, "Refresh", 0xEE, "1 with the index"},
      {"refused by the engine", 0, [] { harness().refuse_response = 1; }, "Present31 Refresh", 0xEE,
       "0 applied, 1 refused by the engine"},
      {"the second", 1, [] {}, "Present32 Line51 Apply32 Refresh", 1, "1 applied, 0 refused"},
      {"ranked past an unavailable one",
       1,
       [] {
         // The index counts available responses, not slots. With slot 0 unavailable, 0x32 has rank
         // 0 and 0x33 has rank 1, so index 1 applies 0x33, and the line is marked with 1 and not
         // with slot number 2.
         conversation().responses[0] = 0xFFFFFFFF;
         conversation().responses[2] = 0x33;
         conversation().response_count = 3;
       },
       "Present33 Line51 Apply33 Refresh", 1, "1 applied"},
      {"the selection past the selectable count wraps to 0", 0, [] { conversation().selected = 1; },
       "Present31 Line51 Apply31 Refresh", 0, "1 applied"},
      {"no line record to mark", 0, [] { harness().line = 0; }, "Present31 Line51 Apply31 Refresh", 0xEE,
       "1 applied"},
  };
  for (const Case& c : cases) {
    reset();
    conversation_world();
    c.set();
    // No case can produce 0xEE as a selection, so finding it afterwards means the line wasn't
    // marked.
    at<CsLine>(directory(CS_DIR_LINE)).selection = 0xEE;
    call(kChoose, CS_CONVERSATION, {static_cast<std::uint32_t>(c.index)}, 4);
    EXPECT_EQ(calls(), c.calls) << c.name;
    EXPECT_EQ(at<CsLine>(directory(CS_DIR_LINE)).selection, c.selection) << c.name;
    EXPECT_NE(report_line("chooseResponse: ").find(c.counted), std::string::npos)
        << c.name << ": " << report_line("chooseResponse: ");
  }
}

TEST(ConversationFlip, SixBitsSetAndEachHigherBitClearedByAWatchedStore) {
  reset();
  std::uint32_t bits = CS_CONVERSATION + 0x239C0;
  struct Case {
    // The result is the complement cut to six bits. 0xFFFFFFC5 becomes 0x3A, and 0 first becomes
    // 0xFFFFFFFF and then 0x3F once bits 6 to 31 are cleared.
    std::uint32_t before, after;
  } cases[] = {{0, 0x3F}, {0xFFFFFFC5, 0x3A}, {0x3F, 0}};
  for (const Case& c : cases) {
    conversation().eligible = c.before;
    call(kFlip, bits, {}, 0);
    EXPECT_EQ(conversation().eligible, c.after) << c.before;
  }
  ziz::testing::CaptureLog quiet;
  // The hit counter keeps running, so just the difference belongs to this flip: one store for the
  // complement and one for each of bits 6 to 31 make 27.
  std::uint64_t hits = x86_write_watch_hits();
  tarn_write_watch_addr = bits;
  call(kFlip, bits, {}, 0);
  // Switched off before the check, so that later stores to this address aren't watched.
  tarn_write_watch_addr = 0;
  EXPECT_EQ(x86_write_watch_hits() - hits, 27u) << "the complement and 26 bit clears";
}

// Guest code at `at` asking the visible predicate: its return address is
// at + 10.
std::uint32_t asker_at(std::uint32_t at) {
  // The mov and the call take 5 bytes each, hence the 10. With the ret the code is 11 bytes long,
  // so askers can be placed 16 bytes apart.
  return ziz::host::Asm(at).mov_ecx(CS_CONVERSATION).call(kVisible).ret().place();
}

TEST(ConversationPredicates, BitsOneAndTwoAndEveryChangeOfTheFlags) {
  reset();
  conversation_world();
  ziz::testing::CaptureLog log;
  struct Case {
    std::uint8_t flags;
    std::uint32_t visible, second;
  } cases[] = {{0x00, 0, 0}, {0x02, 1, 0}, {0x04, 0, 1}, {0x1F, 1, 1}};
  for (const Case& c : cases) {
    conversation().flags = c.flags;
    EXPECT_EQ(call(kVisible, CS_CONVERSATION, {}, 0), c.visible) << int(c.flags);
    // Polls of the second predicate aren't counted: the log below numbers the four visible polls 1
    // to 4 although this call runs between them.
    EXPECT_EQ(call(kSecond, CS_CONVERSATION, {}, 0), c.second) << int(c.flags);
  }
  call(kVisible, CS_CONVERSATION, {}, 0);  // no change
  // The first poll is logged even though the flags haven't changed, which is why the list opens
  // with 0x00 -> 0x00.
  EXPECT_EQ(ziz::host::untagged(log),
            "conversation: flags 0x00 -> 0x00  [speaking=0 visible=0 ending=0 enabled=0]  (poll 1)\n"
            "conversation: flags 0x00 -> 0x02  [speaking=0 visible=1 ending=0 enabled=0]  (poll 2)\n"
            "conversation: flags 0x02 -> 0x04  [speaking=0 visible=0 ending=0 enabled=0]  (poll 3)\n"
            "conversation: flags 0x04 -> 0x1f  [speaking=1 visible=1 ending=1 enabled=1]  (poll 4)\n");
  // Sixty-one more changes: the sixty-fifth is counted, not printed.
  for (int i = 0; i < 61; ++i) {
    // Alternating two values makes each poll a change, beginning with 0x1f to 0x12. With the 4
    // changes and 5 polls before, that gives 65 changes in 66 polls, and the last round (i = 60)
    // leaves 0x12.
    conversation().flags = static_cast<std::uint8_t>(i & 1 ? 0x10 : 0x12);
    call(kVisible, CS_CONVERSATION, {}, 0);
  }
  EXPECT_EQ(log.lines().size(), 64u);
  // The 64th printed change is poll 65 and not 64, because poll 5 found nothing new.
  EXPECT_NE(log.lines().back().find("(poll 65)"), std::string::npos) << log.lines().back();
  EXPECT_EQ(report_line("flags: "),
            "flags: 66 poll(s) of the visible predicate, 65 change(s) (some past the print cap, counted here); last "
            "value 0x12");
}

TEST(ConversationPredicates, TheReportNamesWhoAskedAndWhoStopped) {
  reset();
  conversation_world();
  EXPECT_EQ(report(),
            "  conversation (ported: launchScript, nextLine, chooseResponse, responseScripts, the two flag "
            "predicates):\n"
            "        script launches: 0 asked, 0 had an empty name, 0 reached the script manager -- none, so no "
            "conversation ever ran a script\n"
            "        nextLine: 0 call(s) -- 0 found a line, 0 found the record childless, 0 found no ELIGIBLE child\n"
            "        chooseResponse: 0 call(s) -- 0 applied, 0 refused by the engine, 0 with the index past the "
            "offered count\n"
            "        responseScripts: 0 record(s) walked for scriptCommand and scriptFile\n"
            "        update: 0 call(s) -- 0 with the subsystem disabled, 0 not visible, 0 applied a response, 0 ended "
            "it, 0 found no current line\n"
            "        accept gate: 0 evaluation(s), 0 with the button down, 0 of those inside the debounce, 0 advanced "
            "the conversation\n"
            "        flags: 0 poll(s) of the visible predicate, 0 change(s); last value 0x00 -- the predicate was "
            "NEVER asked, so this port did not run at all\n"
            "        nobody asked whether the conversation is visible in this run.\n");

  // Seven call sites and the host fill the table: the first site asks once,
  // early, the host once, the others five times each, and an eighth site,
  // the ninth asker, is counted past the table.
  ziz::testing::CaptureLog quiet;
  std::uint32_t sites[8];
  for (std::uint32_t k = 0; k < 8; ++k) sites[k] = asker_at(ziz::host::kScratch + 0x1000 + 16 * k);
  // self can be 0 because the placed code loads the conversation into ecx itself. The order fixes
  // the poll numbers: this is poll 1, the direct call poll 2, and five rounds of seven sites make
  // polls 3 to 37.
  call(sites[0], 0, {}, 0);
  call(kVisible, CS_CONVERSATION, {}, 0);
  for (int round = 0; round < 5; ++round) {
    for (std::uint32_t k = 1; k < 8; ++k) call(sites[k], 0, {}, 0);
  }
  std::string text = report();
  char first[200], last[160];
  std::snprintf(first, sizeof first,
                "        asked from 0x%08x: 1 time(s), last at poll 1 of 37 (36 poll(s) before the end)  <- STOPPED, "
                "and the run went on without it\n",
                sites[0] + 10);
  // The last round covers polls 31 to 37 for sites 1 to 7, so site 6 asks last at poll 36. One
  // poll before the end isn't enough to be marked STOPPED.
  std::snprintf(last, sizeof last,
                "        asked from 0x%08x: 5 time(s), last at poll 36 of 37 (1 poll(s) before the end)\n",
                sites[6] + 10);
  EXPECT_NE(text.find(first), std::string::npos) << text;
  // A call made straight from the host has 0xdeadbeef as its return address, and the report
  // explains that value in words instead of presenting it as a place in the game.
  EXPECT_NE(text.find("        asked from 0xdeadbeef -- a native override, through x86_guest_call (this port's own "
                      "update): 1 time(s), last at poll 2 of 37 (35 poll(s) before the end)  <- STOPPED, and the run "
                      "went on without it\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(last), std::string::npos) << text;
  EXPECT_NE(text.find("        ... and 5 poll(s) from call sites past the table.\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("nobody asked"), std::string::npos);
  // The flags stay at 0x12 throughout; the one change is the first poll, which counts as one.
  EXPECT_EQ(report_line("flags: "), "flags: 37 poll(s) of the visible predicate, 1 change(s); last value 0x12");
}

}  // namespace
