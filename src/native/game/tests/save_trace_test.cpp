// The save trace: recording rules and its report on a trace of the test's
// own, the switch, the main menu file through the guest's own opens, the
// run's report with the autosave and load-menu lines, and the thirteen
// observing overrides in the guest world.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files_fixture.hpp"
#include "guest_world.hpp"
#include "host_rows.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/save_trace.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::save;
using namespace ziz::host;
using P = SaveTracePoint;
using A = SaveTraceAnswer;

// Sizes the text first with a null buffer, then fills a string of exactly that length. The needed
// count includes the terminating NUL, which is popped again so that callers can compare the result
// with plain literals.
std::string report(const SaveTrace& t) {
  std::size_t needed = 0;
  save_trace_report(&t, nullptr, 0, &needed);
  std::string text(needed, '\0');
  EXPECT_EQ(save_trace_report(&t, text.data(), text.size(), nullptr), 0);
  text.pop_back();
  return text;
}

// Builds the per-point part of an expected report. Names come from save_trace_point_name in
// numeric order, so the lines keep the order in which the report prints them. When changed_point
// matches a name, changed replaces the zero counts and must not be null, because it is appended to
// a std::string.
std::string point_lines(const char* changed_point = nullptr, const char* changed = nullptr) {
  std::string s;
  for (unsigned p = 0; p < kSaveTracePoints; ++p) {
    const char* name = save_trace_point_name(static_cast<P>(p));
    s += std::string("point ") + name + " " +
         (changed_point && std::strcmp(name, changed_point) == 0 ? changed
                                                                 : "observed=0/0 refused=0 yes=0 no=0 unknown=0") +
         "\n";
  }
  return s;
}

TEST(SaveTrace, RecordsAndReportsEvents) {
  SaveTrace t;
  save_trace_init(&t, true);
  EXPECT_EQ(save_trace_mark(&t, P::menu_build, A::unknown, "CMenuMain::Build"), 0);
  // After the answer come mode, state, device, selection and buffer. In the report the state 0x1C
  // prints in decimal as 28, while the buffer prints as eight hex digits, 0x0000abcd.
  EXPECT_EQ(save_trace_load_manager(&t, A::yes, 3, 0x1C, 1, 7, 0xABCD), 0);
  // A mode change has no fields of its own: the old mode goes into mode and the new one into
  // state, so 0 to 3 prints as mode=0 state=3, with the answer left unknown.
  EXPECT_EQ(save_trace_mode_cycle(&t, 0, 3), 0);
  EXPECT_EQ(report(t),
            "save-trace enabled=1 attempts=3 recorded=3 retained=3/64 overwritten=0 refused-disabled=0 "
            "refused-invalid=0 truncated-labels=0\n"
            "point menu_build observed=1/1 refused=0 yes=0 no=0 unknown=1\n"
            "point menu_open observed=0/0 refused=0 yes=0 no=0 unknown=0\n"
            "point main_engb_open observed=0/0 refused=0 yes=0 no=0 unknown=0\n"
            "point load_0055fcd0 observed=0/0 refused=0 yes=0 no=0 unknown=0\n"
            "point load_004aed10 observed=1/1 refused=0 yes=1 no=0 unknown=0\n"
            "point load_0046e2b0 observed=0/0 refused=0 yes=0 no=0 unknown=0\n"
            "point load_0049f140 observed=0/0 refused=0 yes=0 no=0 unknown=0\n"
            "point save_004aeb80 observed=0/0 refused=0 yes=0 no=0 unknown=0\n"
            "point save_004b15b0 observed=0/0 refused=0 yes=0 no=0 unknown=0\n"
            "point save_004b1746 observed=0/0 refused=0 yes=0 no=0 unknown=0\n"
            "point save_004b177a observed=0/0 refused=0 yes=0 no=0 unknown=0\n"
            "point save_mode_cycle observed=1/1 refused=0 yes=0 no=0 unknown=1\n"
            "point map_00484ce0 observed=0/0 refused=0 yes=0 no=0 unknown=0\n"
            "point lock_combat observed=0/0 refused=0 yes=0 no=0 unknown=0\n"
            "point extraction_save_command observed=0/0 refused=0 yes=0 no=0 unknown=0\n"
            "event seq=1 point=menu_build answer=unknown mode=0 state=0 device=0 selection=0 buffer=0x00000000 "
            "label=CMenuMain::Build\n"
            "event seq=2 point=load_004aed10 answer=yes mode=3 state=28 device=1 selection=7 buffer=0x0000abcd "
            "label=\n"
            "event seq=3 point=save_mode_cycle answer=unknown mode=0 state=3 device=0 selection=0 buffer=0x00000000 "
            "label=\n");
}

TEST(SaveTrace, RefusalsRingAndLabels) {
  SaveTrace t;
  save_trace_init(&t, true);
  // Refused as invalid: only attempts and refused-invalid move.
  EXPECT_EQ(save_trace_mark(&t, P::menu_build, static_cast<A>(3), "x"), 2);
  // The report lists 15 points, numbered 0 to 14, so 15 is the first value out of range. Likewise
  // 3 is the first bad answer after unknown 0, no 1 and yes 2.
  EXPECT_EQ(save_trace_mark(&t, static_cast<P>(15), A::yes, "x"), 2);
  // With a null trace there is nowhere to count the refusal, which is why attempts and
  // refused_invalid stay at 2 below after three refused calls.
  EXPECT_EQ(save_trace_mark(nullptr, P::menu_build, A::yes, "x"), 2);
  EXPECT_EQ(t.attempts, 2u);
  EXPECT_EQ(t.refused_invalid, 2u);
  EXPECT_EQ(save_trace_point_stats(&t, P::menu_build).observed, 0u);
  // Off: observed and refused, nothing retained.
  save_trace_set_enabled(&t, false);
  // Return codes tell the outcomes apart: 0 is recorded, 1 is refused because the trace is off, 2
  // is invalid input. A refusal while off still raises the point's observed count, so observed and
  // recorded can differ.
  EXPECT_EQ(save_trace_mark(&t, P::lock_combat, A::no, "x"), 1);
  EXPECT_EQ(save_trace_point_stats(&t, P::lock_combat).observed, 1u);
  EXPECT_EQ(save_trace_point_stats(&t, P::lock_combat).recorded, 0u);
  EXPECT_EQ(t.refused_disabled, 1u);
  EXPECT_EQ(save_trace_event_count(&t), 0u);
  save_trace_set_enabled(&t, true);

  // The second row splits its literal after each escape because a hex escape takes in as many hex
  // digits as follow it: the b after \x01 would otherwise become part of the character code.
  struct Label {
    const char* name;
    // An empty string here is handed over as a null pointer, so the last row tests a null label
    // and not an empty one.
    std::string given;
    std::string kept;
    bool truncated;
  } labels[] = {
      {"blanks for TAB, CR and LF", "a\tb\rc\nd", "a b c d", false},
      {"? for other control bytes and DEL", "a\x01" "b\x7F" "c\x1F", "a?b?c?", false},
      {"47 bytes fit", std::string(47, 'q'), std::string(47, 'q'), false},
      {"60 bytes keep 47", std::string(60, 'r'), std::string(47, 'r'), true},
      {"null is empty", "", "", false},
  };
  for (const Label& l : labels) {
    SCOPED_TRACE(l.name);
    ASSERT_EQ(save_trace_mark(&t, P::menu_open, A::unknown, l.given.empty() ? nullptr : l.given.c_str()), 0);
    SaveTraceEvent e{};
    // Index 0 is the oldest retained event, so the newest one is at count - 1.
    ASSERT_TRUE(save_trace_event_at(&t, save_trace_event_count(&t) - 1, &e));
    EXPECT_EQ(std::string(e.label), l.kept);
    EXPECT_EQ(e.truncated, l.truncated ? 1u : 0u);
  }
  // Only the 60-byte label was cut. The 47-byte one fits together with its NUL and must not be
  // counted.
  EXPECT_EQ(t.truncated_labels, 1u);
  EXPECT_NE(report(t).find("label=" + std::string(47, 'r') + " [truncated]\n"), std::string::npos);

  // The 65th event overwrites the oldest.
  SaveTrace ring;
  save_trace_init(&ring, true);
  // i runs from 0 to 64. The 33 even values answer no and the 32 odd ones yes, which gives the
  // yes=32 no=33 checked below. The event left as the oldest is i=1, sequence 2, a yes.
  for (int i = 0; i < 65; ++i) save_trace_mark(&ring, P::lock_combat, i % 2 ? A::yes : A::no, "lockCombat");
  EXPECT_EQ(save_trace_event_count(&ring), 64u);
  SaveTraceEvent first{}, last{};
  ASSERT_TRUE(save_trace_event_at(&ring, 0, &first));
  ASSERT_TRUE(save_trace_event_at(&ring, 63, &last));
  // last is passed again on purpose: the check for sequence 65 below also shows that a failed read
  // leaves the caller's event untouched.
  EXPECT_FALSE(save_trace_event_at(&ring, 64, &last));
  EXPECT_EQ(first.sequence, 2u);
  EXPECT_EQ(last.sequence, 65u);
  std::string text = report(ring);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("save-trace enabled=1 attempts=65 recorded=65 retained=64/64 overwritten=1 ", 0), 0u);
  // Point counts cover the whole life of the trace: the overwritten event is gone from the event
  // lines but still counted among the 65.
  EXPECT_NE(text.find("point lock_combat observed=65/65 refused=0 yes=32 no=33 unknown=0\n"), std::string::npos);
  EXPECT_NE(text.find("\nevent seq=2 point=lock_combat answer=yes "), std::string::npos);
  // The space after the 1 matters, since seq=10 to seq=19 are still in the report.
  EXPECT_EQ(text.find("event seq=1 "), std::string::npos);
}

TEST(SaveTrace, ReportFitsOrSaysWhatItNeeds) {
  SaveTrace t;
  // A trace that is off still produces a full report, with enabled=0 and a zero line for each
  // point.
  save_trace_init(&t, false);
  const std::string expected =
      "save-trace enabled=0 attempts=0 recorded=0 retained=0/64 overwritten=0 refused-disabled=0 refused-invalid=0 "
      "truncated-labels=0\n" +
      point_lines();
  // Filled with x so that the checks see what the call wrote and not zeros that were there before.
  // The extra byte is for the NUL.
  std::vector<char> out(expected.size() + 1, 'x');
  std::size_t needed = 0;
  EXPECT_EQ(save_trace_report(&t, out.data(), out.size(), &needed), 0);
  EXPECT_EQ(needed, expected.size() + 1);
  EXPECT_EQ(std::string(out.data()), expected);
  out.assign(out.size(), 'x');
  // One byte short, with room for the text but not its NUL. The call returns 3, leaves an empty
  // string and no partial text, and still gives the full size so that a caller can retry.
  EXPECT_EQ(save_trace_report(&t, out.data(), expected.size(), &needed), 3);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(needed, expected.size() + 1);
  // The previous call emptied the buffer, so a marker goes back in to show that the null-trace
  // call clears it too.
  out[0] = 'x';
  EXPECT_EQ(save_trace_report(nullptr, out.data(), out.size(), &needed), 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(save_trace_point_name(static_cast<P>(15)), nullptr);
  EXPECT_EQ(save_trace_point_stats(nullptr, P::menu_build).observed, 0u);
}

TEST(SaveTrace, TheSwitchIsReadOnceAtStart) {
  // Only the exact text "0" turns the trace off. Unset, empty and "00" all leave it on, so the
  // value is not parsed as a number.
  struct Case {
    const char* value;  // nullptr: unset
    bool enabled;
  } cases[] = {{nullptr, true}, {"00", true}, {"1", true}, {"", true}, {"0", false}};
  // The count of this run, where the trace is on; a child takes it from
  // its parent.
  const char* inherited = std::getenv("ZIZ_OVERRIDES_WITH_TRACE");
  // In a child started with the trace off, x86_override_count() is already 13 short. The full
  // count therefore has to come from the parent through the environment, or the child would
  // subtract 13 twice.
  const unsigned on = inherited ? static_cast<unsigned>(std::atoi(inherited)) : x86_override_count();
  ASSERT_TRUE(save_trace_enabled() || inherited);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // The switch is fixed at process start, so each value needs a process of its own. An
    // environment entry without an equals sign stands for the unset case.
    ziz::testing::ChildResult r = ziz::testing::run_child(
        [&] {
          save_trace_map_return(0x1234, true);
          const SaveTrace* t = save_trace_runtime();
          // The single map return above must land in exactly one place: recorded when the trace is
          // on, refused_disabled when it is off.
          bool counted = c.enabled ? t->recorded == 1 : t->refused_disabled == 1 && t->recorded == 0;
          // Off, the thirteen observers are not registered at all.
          unsigned expected = c.enabled ? on : on - 13;
          // The exit code is what the parent checks, so the three conditions are folded into it.
          return save_trace_enabled() == c.enabled && counted && x86_override_count() == expected ? 0 : 1;
        },
        {c.value ? std::string("TARN_SAVE_TRACE=") + c.value : std::string("TARN_SAVE_TRACE"),
         "ZIZ_OVERRIDES_WITH_TRACE=" + std::to_string(on)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

// The main menu's file as the guest opens it, through KERNEL32 and the C
// runtime.
TEST(SaveTraceRun, TheMainMenuFileThroughTheGuestsOwnOpens) {
  ziz::host::FileTree tree;
  // The one file in the tree. The cases that expect yes spell its path with other case,
  // backslashes or leading ./ parts, so the lookup and the trace's match both have to ignore these
  // differences.
  tree.file(tree.game + "/UI/Menus/Main.engb", "menu");
  bring_up_heap();
  bring_up_kernel32();
  bring_up_crt();
  // The two strings lie 0x400 bytes apart, so a path may take up to 1024 bytes with its NUL before
  // it runs into the mode.
  constexpr std::uint32_t kName = kScratch + 0x30000, kMode = kScratch + 0x30400;
  // Copies the string with its NUL into guest memory and returns the address, so that the call can
  // stand directly in an argument list.
  auto text = [](std::uint32_t at, const char* s) {
    guest_write_bytes(at, s, static_cast<std::uint32_t>(std::strlen(s) + 1));
    return at;
  };
  struct Case {
    const char* name;
    const char* path;
    bool by_crt;
    const char* answer;  // nullptr: not the main menu's file
  } cases[] = {
      {"upper case with backslashes", "UI\\MENUS\\MAIN.ENGB", false, "yes"},
      {"behind ./", "./ui/menus/main.engb", true, "yes"},
      {"behind .\\.\\", ".\\.\\ui\\menus\\main.engb", false, "yes"},
      {"with a further suffix", "ui/menus/main.engb.bak", false, nullptr},
      {"under another folder", "data/ui/menus/main.engb", true, nullptr},
      {"a drive letter", "C:\\ui\\menus\\main.engb", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = save_trace_event_count(save_trace_runtime());
    // The C runtime's rows leave their arguments to the caller.
    std::uint32_t h = c.by_crt ? run_row("MSVCR71.dll", "fopen", {text(kName, c.path), text(kMode, "rb")})
                               : call_row("KERNEL32.dll", "CreateFileA",
                                          {text(kName, c.path), 0x80000000u, 0, 0, 3, 0, 0});
    // The two APIs signal failure differently, fopen with 0 and CreateFileA with 0xFFFFFFFF, so
    // each handle is tested against its own value before it is closed.
    if (c.by_crt && h) run_row("MSVCR71.dll", "fclose", {h});
    if (!c.by_crt && h != 0xFFFFFFFFu) call_row("KERNEL32.dll", "CloseHandle", {h});
    if (!c.answer) {
      // A near miss must add no event at all, whether or not the open itself succeeds.
      EXPECT_EQ(save_trace_event_count(save_trace_runtime()), before);
      continue;
    }
    // The old count serves as the index of the new event. This works only while the ring holds
    // fewer than 64 events; after that the count stops growing.
    ASSERT_EQ(save_trace_event_count(save_trace_runtime()), before + 1);
    SaveTraceEvent e{};
    save_trace_event_at(save_trace_runtime(), before, &e);
    EXPECT_EQ(e.point, static_cast<std::uint32_t>(P::main_engb_open));
    // The label keeps the path as the guest wrote it, not the form used for matching.
    EXPECT_STREQ(e.label, c.path);
    EXPECT_EQ(std::string(e.answer == 2 ? "yes" : "no"), c.answer);
  }
  // A failed open answers no.
  std::filesystem::remove(tree.game + "/UI/Menus/Main.engb");
  std::size_t before = save_trace_event_count(save_trace_runtime());
  call_row("KERNEL32.dll", "CreateFileA", {text(kName, "ui/menus/main.engb"), 0x80000000u, 0, 0, 3, 0, 0});
  SaveTraceEvent e{};
  ASSERT_TRUE(save_trace_event_at(save_trace_runtime(), before, &e));
  EXPECT_EQ(e.answer, static_cast<std::uint32_t>(A::no));
  // The runtime trace is shared by the whole process, so this exact count relies on no earlier
  // open of the menu file having failed.
  EXPECT_EQ(save_trace_point_stats(save_trace_runtime(), P::main_engb_open).no, 1u);
}

TEST(SaveTraceRun, TheRunsReportCarriesTheAutosaveAndLoadMenuLines) {
  // The exact 1/1 count below needs this to be the first menu open of the process. It must also be
  // the latest event, because the expected text runs straight from its label into the autosave
  // line.
  save_trace_menu_open();
  char buffer[16384];
  std::size_t n = save_trace_runtime_report(buffer, sizeof buffer);
  ASSERT_GT(n, 0u);
  std::string text(buffer, n);
  // The returned length excludes the NUL, and equality with strlen shows that no NUL sits inside
  // the text.
  EXPECT_EQ(text.size(), std::strlen(buffer));
  EXPECT_NE(text.find("\npoint menu_open observed=1/1 refused=0 yes=0 no=0 unknown=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" point=menu_open answer=unknown mode=0 state=0 device=0 selection=0 buffer=0x00000000 "
                      "label=CMenuMain::Show\nautosave map-success=0/0 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nload-menu logical=0 resident=0 first=0 selected=-1 leaf=none manager-selected=0 refresh=0 "
                      "manual=0 autosave=0\n"),
            std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // The whole text and its NUL, or nothing.
  EXPECT_EQ(save_trace_runtime_report(buffer, n + 1), n);
  EXPECT_EQ(save_trace_runtime_report(buffer, n), 0u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(save_trace_runtime_report(nullptr, 0), 0u);

  // Printed, the trace's report is one error-level text.
  ziz::testing::CaptureLog log;
  save_trace_runtime_print();
  // The text spans many lines but has to reach the log as one entry, not one per line.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("[tarn:error] save-trace enabled=1 "), std::string::npos) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find("label=CMenuMain::Show"), std::string::npos);
}

// --- the observing overrides in the guest world ----------------------------

constexpr std::uint32_t kCounters = kScratch + 0x20000;
// Guest address of the manager object that SetUp fills in. The run counters start 0x1000 below and
// take four bytes per slot, so the slots used here, up to 30, stay well clear of it.
constexpr std::uint32_t kManager = kScratch + 0x21000;
constexpr std::uint32_t kFileName = kScratch + 0x22000;

// One guest function to call, with its inputs and the events it should leave.
struct Observed {
  const char* name;
  std::uint32_t va;
  std::uint32_t ecx;
  std::vector<std::uint32_t> args;  // first first
  // Bytes of arguments the body removes on return, four for each entry in args.
  std::uint16_t popped;
  std::uint32_t writes_mode;        // the body stores it as the manager's mode; 0: none
  std::vector<std::string> events;  // as the report prints them, from "point="
};

class SaveTraceOverrides : public ::testing::Test {
 protected:
  void SetUp() override {
    bring_up();
    for (std::uint32_t page : {0x0046B000u, 0x0046E000u, 0x0049F000u, 0x004A6000u, 0x004AE000u, 0x004B1000u,
                               0x0055F000u, 0x00560000u, 0x005C9000u, 0x0075C000u, 0x00A3B000u}) {
      // Mapped pages can outlast a test, so only those that cannot be read are mapped. This also
      // brings back the page that UnreadableFieldsReadZero releases.
      if (!guest_memory_is_readable(page, 0x1000)) {
        ASSERT_EQ(guest_memory_map_fixed(page, 0x1000, 3), 0) << page;
      }
    }
    // The manager fields that the trace reads: mode at 212, state at 216, device and selection as
    // single bytes at 220 and 221, buffer at 224. The load manager case expects them back as
    // mode=3 state=27 device=2 selection=5 buffer=0x00c0ffee.
    guest_write32(kManager + 212, 3);
    guest_write32(kManager + 216, 27);
    guest_write_bytes(kManager + 220, "\x02\x05", 2);
    guest_write32(kManager + 224, 0x00C0FFEE);
    // 20 characters and the NUL.
    guest_write_bytes(kFileName, "saves\\saveslot3.save", 21);
    // The boot state case reports this word as state=0x00000011.
    guest_write32(0x0075CC98, 0x11);
    // The load flag: while it is set, the load manager event answers yes.
    guest_write_bytes(0x00A3BC40, "\x01", 1);
  }

  // A body at va that counts its runs in slot, may store the manager's
  // mode, and returns popping `popped`.
  static void body(std::uint32_t va, unsigned slot, std::uint16_t popped, std::uint32_t writes_mode) {
    Asm a(va);
    a.inc_mem(kCounters + 4 * slot);
    // Stores writes_mode at ecx + 212, so a case that sets it must also pass a mapped object in
    // ecx.
    if (writes_mode) a.bytes({0xC7, 0x81}).imm32(212).imm32(writes_mode);
    a.ret_n(popped).place();
  }

  // Formats the events from index first onward. A full ring would hide new events, since the count
  // stays at 64 while older ones are overwritten.
  static std::vector<std::string> events_since(std::size_t first) {
    std::vector<std::string> out;
    const SaveTrace* t = save_trace_runtime();
    for (std::size_t i = first; i < save_trace_event_count(t); ++i) {
      SaveTraceEvent e{};
      save_trace_event_at(t, i, &e);
      char line[160];
      // Answers appear as numbers here, not as the report's words: 0 unknown, 1 no, 2 yes. Text
      // beyond 159 bytes would be cut.
      std::snprintf(line, sizeof line,
                    "point=%s answer=%u mode=%u state=%u device=%u selection=%u buffer=0x%08x label=%s",
                    save_trace_point_name(static_cast<P>(e.point)), e.answer, e.mode, e.state, e.device, e.selection,
                    e.buffer, e.label);
      out.emplace_back(line);
    }
    return out;
  }
};

TEST_F(SaveTraceOverrides, EachRecordsThenRunsTheGamesBodyOnce) {
  // The order of the rows matters because they share one manager. Its mode starts at 3, the set
  // mode body stores 4, and the mode step body then stores 9, so the step expects mode=4 state=9.
  // The load manager row must come before both to see mode 3.
  const Observed cases[] = {
      {"main menu build", 0x005C9970, 0, {}, 0, 0,
       {"point=menu_build answer=0 mode=0 state=0 device=0 selection=0 buffer=0x00000000 label=CMenuMain::Build"}},
      {"lower loader", 0x0055FCD0, 0, {7, kFileName}, 8, 0,
       {"point=load_0055fcd0 answer=0 mode=0 state=0 device=0 selection=0 buffer=0x00000000 "
        "label=saves\\saveslot3.save"}},
      {"load manager", 0x004AED10, kManager, {}, 0, 0,
       {"point=load_004aed10 answer=2 mode=3 state=27 device=2 selection=5 buffer=0x00c0ffee label="}},
      {"buffer load", 0x0046E2B0, 0, {0x1000, 4}, 8, 0,
       {"point=load_0046e2b0 answer=0 mode=0 state=0 device=0 selection=0 buffer=0x00000000 "
        "label=buffer=0x00001000 kind=4"}},
      {"boot state", 0x0049F140, 0, {}, 0, 0,
       {"point=load_0049f140 answer=0 mode=0 state=0 device=0 selection=0 buffer=0x00000000 label=state=0x00000011"}},
      {"set mode", 0x004AEB80, kManager, {4}, 4, 4,
       {"point=save_004aeb80 answer=0 mode=0 state=0 device=0 selection=0 buffer=0x00000000 "
        "label=requested-mode=0x00000004",
        "point=save_mode_cycle answer=0 mode=3 state=4 device=0 selection=0 buffer=0x00000000 label="}},
      {"set mode without a manager", 0x004AEB80, 0, {2}, 4, 0,
       {"point=save_004aeb80 answer=0 mode=0 state=0 device=0 selection=0 buffer=0x00000000 "
        "label=requested-mode=0x00000002",
        "point=save_mode_cycle answer=0 mode=0 state=0 device=0 selection=0 buffer=0x00000000 label="}},
      {"mode step", 0x004AE990, kManager, {}, 0, 9,
       {"point=save_mode_cycle answer=0 mode=4 state=9 device=0 selection=0 buffer=0x00000000 label="}},
      {"save state 27", 0x004B15B0, kManager, {}, 0, 0,
       {"point=save_004b15b0 answer=2 mode=0 state=0 device=0 selection=0 buffer=0x00000000 label=state=0x0000001b"}},
      {"lock combat", 0x0049F860, 0, {}, 0, 0,
       {"point=lock_combat answer=0 mode=0 state=0 device=0 selection=0 buffer=0x00000000 label=lockCombat"}},
      {"extraction entry", 0x004A6B50, 0, {}, 0, 0,
       {"point=extraction_save_command answer=0 mode=0 state=0 device=0 selection=0 buffer=0x00000000 "
        "label=extractionPoint entry"}},
      {"a command queued from elsewhere", 0x005604F0, 0, {1}, 4, 0, {}},
      {"a write from elsewhere", 0x0046BAF0, 0, {}, 0, 0,
       {"point=save_004b1746 answer=1 mode=0 state=0 device=0 selection=0 buffer=0x00000000 label=return=0xdeadbeef"}},
      {"a close from elsewhere", 0x0055FE70, 0, {}, 0, 0,
       {"point=save_004b177a answer=1 mode=0 state=0 device=0 selection=0 buffer=0x00000000 label=return=0xdeadbeef"}},
  };
  unsigned slot = 0;
  for (const Observed& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts in its own slot. The other tests use 21 to 23 and 30, so their runs cannot
    // add to these counts.
    ++slot;
    body(c.va, slot, c.popped, c.writes_mode);
    std::size_t before = save_trace_event_count(save_trace_runtime());
    VexmCpu cpu = fresh_cpu();
    // Arguments are pushed last to first, so the first one ends up on top of the stack, where the
    // callee expects it.
    for (auto it = c.args.rbegin(); it != c.args.rend(); ++it) push(cpu, *it);
    cpu.gpr[VEXM_ECX] = c.ecx;
    // Called directly from the host, the function sees 0xdeadbeef as its return address. The write
    // and close observers do not know that address and answer no, and the command observer records
    // nothing.
    x86_guest_call_args(&cpu, c.va, c.popped);
    EXPECT_EQ(guest_read32(kCounters + 4 * slot), 1u) << "the game's body ran once";
    // An empty list is a check too: the command queued from elsewhere must leave no event.
    EXPECT_EQ(events_since(before), c.events);
  }
}

// Three of them answer by where they were called from.
TEST_F(SaveTraceOverrides, ReturnAddressesOfTheSavePath) {
  struct Site {
    const char* name;
    // The call instruction takes five bytes, so the return address is call_at + 5: 0x004B1747
    // gives 0x004B174C and 0x004B1778 gives 0x004B177D, as the labels show.
    std::uint32_t call_at;  // a call here returns to the address the trace knows
    std::uint32_t va;
    std::string event;
  } sites[] = {
      {"the save's write", 0x004B1747, 0x0046BAF0,
       "point=save_004b1746 answer=2 mode=0 state=0 device=0 selection=0 buffer=0x00000000 label=return=0x004b174c"},
      {"the save's close", 0x004B1778, 0x0055FE70,
       "point=save_004b177a answer=2 mode=0 state=0 device=0 selection=0 buffer=0x00000000 label=return=0x004b177d"},
      {"the extraction save command", 0x004A6CFC, 0x005604F0,
       "point=extraction_save_command answer=2 mode=0 state=0 device=0 selection=0 buffer=0x00000000 "
       "label=queued saveloadProcess(4)"},
  };
  unsigned slot = 20;
  for (const Site& s : sites) {
    SCOPED_TRACE(s.name);
    body(s.va, ++slot, 0, 0);
    // Places a small guest caller at the site. The call has to be made by guest code at this
    // address, because the observers judge by the return address it leaves on the stack.
    Asm(s.call_at).call(s.va).ret().place();
    std::size_t before = save_trace_event_count(save_trace_runtime());
    VexmCpu cpu = fresh_cpu();
    x86_guest_call(&cpu, s.call_at);
    EXPECT_EQ(guest_read32(kCounters + 4 * slot), 1u);
    EXPECT_EQ(events_since(before), std::vector<std::string>{s.event});
  }
}

// Unmapped guest fields read 0: the load flag's absence answers no.
TEST_F(SaveTraceOverrides, UnreadableFieldsReadZero) {
  // Takes away the page with the load flag that SetUp had set, so the answer changes from yes to
  // no although the flag was never cleared.
  ASSERT_EQ(guest_memory_release(0x00A3B000, 0x1000), 0);
  body(0x004AED10, 30, 0, 0);
  std::size_t before = save_trace_event_count(save_trace_runtime());
  VexmCpu cpu = fresh_cpu();
  // The manager fields would be read at offsets from this address. The event must still be
  // recorded, with zeros in place of mode, state, device, selection and buffer.
  cpu.gpr[VEXM_ECX] = 0x00990000;  // nothing mapped there
  x86_guest_call(&cpu, 0x004AED10);
  EXPECT_EQ(events_since(before),
            std::vector<std::string>{
                "point=load_004aed10 answer=1 mode=0 state=0 device=0 selection=0 buffer=0x00000000 label="});
}

}  // namespace
