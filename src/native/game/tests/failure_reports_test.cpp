// The game's failure reports in the guest world: the report box's dialog
// and its answer without a screen, the dialog self-test, the stack-cookie
// check (a right cookie answered in translated code, a mismatch named and
// reported with the guest stack before the game's failure routine runs) and
// the stack-balance watch.
#include <gtest/gtest.h>
#include <SDL3/SDL.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "guest_threads.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/failure_reports.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/leaves.h"
#include "tarn/native/user32.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;

constexpr std::uint32_t kReportBox = kZevBase + 0x69C70;
// These two addresses and kCaller lie in the page at 0x00672000, so the single map_once call in
// SetUp covers them; kWatched needs the page at 0x0046B000.
constexpr std::uint32_t kCookieCheck = 0x00672161, kFailureRoutine = 0x00672130;
constexpr std::uint32_t kCaller = 0x00672300;  // calls the check; returns to 0x00672305
constexpr std::uint32_t kWatched = 0x0046B750;

// The dialog's arguments are copied into owned strings and vectors, so a test can read them after
// report_box has returned.
struct Shown {
  std::string title, text;
  std::vector<std::string> labels;
  std::vector<int> ids;
  int fallback = 0;
};
Shown g_shown;

// Answers 4, which differs from the fallback of 5, so a test can tell the dialog's own answer from
// the default one.
int seen_dialog(const char* title, const char* text, const char* const* labels, const int* ids, int count,
                int fallback) {
  // The whole record is replaced, lists included, so a second report in the same test does not
  // append to the first one's labels and ids.
  g_shown = {title, text, {}, {}, fallback};
  for (int i = 0; i < count; ++i) {
    g_shown.labels.emplace_back(labels[i]);
    g_shown.ids.push_back(ids[i]);
  }
  return 4;
}

// Pages stay mapped from one test to the next because TearDown does not unmap them. Probing one
// byte first lets SetUp run again in the same process.
void map_once(std::uint32_t page) {
  if (!guest_memory_is_readable(page, 1)) map_pages(page, 0x1000);
}

class FailureReport : public ::testing::Test {
 protected:
  void SetUp() override {
    bring_up_threads();
    map_once(0x00672000);
    map_once(0x0046B000);
  }
  // Removes seen_dialog, so a later test goes through the ordinary choice of dialog or immediate
  // answer.
  void TearDown() override { tarn::native::report_box_set_dialog_for_test(nullptr); }

  // The report box's body on a stdcall frame with text at `text`.
  VexmCpu report_box(std::uint32_t text) {
    VexmCpu cpu = fresh_cpu();
    // The argument goes in first and the return address on top of it. The body is entered with ESP
    // 8 below the start and has to pop both words.
    push(cpu, text);
    push(cpu, 0x00672400);
    EXPECT_EQ(x86_native_call_at(kReportBox, &cpu), 1);
    return cpu;
  }
  // The failure routine: ExitProcess(9), or a plain return.
  void failure_routine(bool exits) {
    // Each call writes the routine again at the same address, so a test must choose its variant
    // before it triggers the check.
    Asm a(kFailureRoutine);
    if (exits) {
      a.push_imm(9).call(import_thunk("KERNEL32.dll", "ExitProcess"));
    }
    a.ret().place();
  }
};

TEST_F(FailureReport, TheReportBoxShowsTheEnginesTitleButtonsAndAnswers) {
  tarn::native::report_box_set_dialog_for_test(seen_dialog);
  std::uint32_t text = scratch_alloc(64);
  // 14 bytes are the 13 characters and the terminating zero.
  guest_write_bytes(text, "ASSERT: x > 0", 14);
  // Comparing this with the ESP after the call relies on fresh_cpu starting from the same stack
  // pointer each time.
  std::uint32_t esp = fresh_cpu().gpr[VEXM_ESP];
  VexmCpu cpu = report_box(text);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 4u) << "the dialog's answer";
  EXPECT_EQ(cpu.gpr[VEXM_ESP], esp) << "the return address and the argument popped";
  EXPECT_EQ(g_shown.title, "Quillon Report Handler");
  EXPECT_EQ(g_shown.text, "ASSERT: x > 0");
  EXPECT_EQ(g_shown.labels, (std::vector<std::string>{"Exit", "Debug", "Ignore", "Ignore, don't tell me again"}));
  EXPECT_EQ(g_shown.ids, (std::vector<int>{3, 4, 5, 6}));
  EXPECT_EQ(g_shown.fallback, 5);
  report_box(0);
  EXPECT_EQ(g_shown.text, "(the report box was given no text)");
}

TEST_F(FailureReport, WithoutAScreenTheBoxAnswersIgnoreAtOnce) {
  struct Case {
    const char* name;
    int hidden;
    const char* driver;  // null: no SDL video
  } cases[] = {{"--no-window", 1, nullptr}, {"no video driver", 0, nullptr}, {"SDL's offscreen driver", 0, "offscreen"},
               {"SDL's dummy driver", 0, "dummy"}};
  std::uint32_t text = scratch_alloc(16);
  guest_write_bytes(text, "a report", 9);
  for (const Case& c : cases) {
    tarn::native::win32_sdl_hide_windows(c.hidden);
    if (c.driver) {
      // SDL picks its driver when the video subsystem starts, so the hint has to come before
      // SDL_InitSubSystem.
      SDL_SetHint(SDL_HINT_VIDEO_DRIVER, c.driver);
      ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << c.name << ": " << SDL_GetError();
    }
    auto t0 = std::chrono::steady_clock::now();
    VexmCpu cpu = report_box(text);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // 5 is the id of the Ignore button and also the fallback handed to the dialog in the test
    // above.
    EXPECT_EQ(cpu.gpr[VEXM_EAX], 5u) << c.name;
    EXPECT_LT(seconds, 5.0) << c.name << ": nothing waited for an answer";
    // Video is shut down after each driver case, because the next hint has no effect on a
    // subsystem that is already running.
    if (c.driver) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    tarn::native::win32_sdl_hide_windows(0);
  }
}

TEST_F(FailureReport, TheDialogSelftestPassesAndSaysSoWhenItsPageIsTaken) {
  ziz::testing::CaptureLog log;
  tarn::native::win32_sdl_hide_windows(1);
  // The order matters: this run needs the page at 0x00100000 free and leaves it mapped, which is
  // what makes the second run fail with 1.
  EXPECT_EQ(tarn::native::report_box_selftest(), 0);
  EXPECT_NE(log.all().find("*** Quillon Report Handler SELFTEST: a report the engine would have shown"),
            std::string::npos)
      << log.all();
  EXPECT_NE(log.all().find("zizivorazu --dialog-selftest: PASSED (0 failure(s)). The message text is on stderr "
                           "above -- if it is not, the box swallowed it."),
            std::string::npos)
      << log.all();
  // Without the clear, the search below would also cover the first run's messages.
  log.clear();
  EXPECT_EQ(tarn::native::report_box_selftest(), 1) << "its page is mapped now";
  EXPECT_NE(log.all().find("zizivorazu --dialog-selftest: could not map a page at 0x00100000 for the guest frame -- "
                           "NOTHING was checked."),
            std::string::npos)
      << log.all();
  tarn::native::win32_sdl_hide_windows(0);
}

// Takes the first number of "N of M" for the cookie check. A missing line gives all ones rather
// than 0, since 0 is a valid count.
std::uint64_t completed(const std::string& report) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex("Brum2\\.exe!0x00672161 ([0-9]+) of ([0-9]+)"))) return ~0ull;
  return std::stoull(m[1]);
}

std::string leaves_report() {
  ziz::testing::CaptureLog log;
  x86_override_leaves_report();
  return log.all();
}

TEST_F(FailureReport, ARightCookieIsAnsweredInTranslatedCode) {
  // With the exiting variant in place, a right cookie wrongly taken for a mismatch would end the
  // process with code 9 instead of passing quietly.
  failure_routine(true);
  std::uint64_t before = completed(leaves_report());
  ASSERT_NE(before, ~0ull) << leaves_report();
  ziz::testing::CaptureLog log;
  // 0x51 and 0x59 are push ecx and pop ecx. They keep the loop's ECX intact while it carries the
  // cookie into the check.
  ns_per_loop_call(
      scratch_alloc(64), [](Asm& a) { a.bytes({0x51}).mov_ecx(kGsCookieValue).call(kCookieCheck).bytes({0x59}); },
      100, 1, nullptr);
  // The count is cumulative, so the test compares it with the earlier reading: 100 calls must add
  // exactly 100.
  EXPECT_EQ(completed(leaves_report()), before + 100);
  EXPECT_EQ(log.all().find("SECURITY"), std::string::npos) << log.all();
}

TEST_F(FailureReport, AMismatchNamesItsCallerThenTheGamesFailureRoutineRuns) {
  // The block runs in a child process, so ExitProcess(9) does not end the test program. The
  // expected message is a regular expression matched against the child's stderr, hence the escaped
  // brackets, dots and plus.
  EXPECT_EXIT(
      {
        bring_up_threads();
        map_once(0x00672000);
        failure_routine(true);
        Asm(kCaller).mov_ecx(0x12345678).call(kCookieCheck).ret().place();
        VexmCpu cpu = fresh_cpu();
        x86_guest_call(&cpu, kCaller);
      },
      ::testing::ExitedWithCode(9),
      "SECURITY: __security_check_cookie MISMATCH in the /GS epilogue of caller 0x0067230a \\(Brum2\\.exe \\+0x27230a\\) "
      "\\(stored cookie 0x12345678 != process 0xc0ffee11\\)\\. A function wrote past its own stack frame\\.");
}

TEST_F(FailureReport, TheWalkAndTheDumpReadTheirFixedRange) {
  // The returning variant lets the test go on in this process and inspect the log and ESP.
  failure_routine(false);
  map_once(0x700FF000);
  // Zeroing the page makes the planted words the only ones that can look like addresses in a
  // module, so the counts below are exact.
  guest_fill_bytes(0x700FF000, 0, 0x1000);
  const std::uint32_t esp = 0x700FFF80;
  guest_write32(esp, 0x00401234);          // the caller, in Brum2.exe
  // This word and the next lie below ESP, at 0x700fff78 and 0x700fff74, so the walk has to cover
  // the area under the stack pointer too.
  guest_write32(esp - 8, 0x00672130);      // a word in Brum2.exe
  guest_write32(esp - 12, 0x26E00010);     // one in zevIVUrud.dll
  guest_write32(0x700FFD80, 0xAABBCCDD);   // the dump's first word
  VexmCpu cpu = fresh_cpu(esp);
  // ECX carries the stored cookie; 1 differs from the process cookie and forces the mismatch.
  cpu.gpr[VEXM_ECX] = 1;
  cpu.gpr[VEXM_EBP] = 0x700FFFA0;
  ziz::testing::CaptureLog log;
  ASSERT_EQ(x86_native_call_at(kCookieCheck, &cpu), 1);
  std::string text = log.text();
  for (const char* line :
       {"SECURITY: __security_check_cookie MISMATCH in the /GS epilogue of caller 0x00401234 (Brum2.exe +0x1234) "
        "(stored cookie 0x00000001 != process 0xc0ffee11).",
        "  guest esp=0x700fff80 ebp=0x700fffa0\n", "  [sp 0x700fff80] 0x00401234 in Brum2.exe +0x1234\n",
        "  [sp 0x700fff78] 0x00672130 in Brum2.exe +0x272130\n", "  [sp 0x700fff74] 0x26e00010 in zevIVUrud.dll +0x10\n",
        "  [0x700ffd80] aabbccdd 00000000 00000000 00000000\n", "  [0x700fff40] 00000000 00000000 00000000 00000000\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("[0x700fff50]"), std::string::npos) << "the dump ends at 0x700fff4f";
  std::size_t walked = 0, dumped = 0;
  for (const std::string& l : log.lines()) {
    walked += l.find("[sp 0x") != std::string::npos;
    dumped += l.find("  [0x700ff") != std::string::npos;
  }
  EXPECT_EQ(walked, 3u);
  // From 0x700ffd80 up to 0x700fff4f is 0x1d0 = 464 bytes, which at 16 bytes a row gives 29 rows.
  // Walk lines begin with "[sp" and are not counted here.
  EXPECT_EQ(dumped, 29u);
  EXPECT_EQ(cpu.gpr[VEXM_ESP], esp + 4) << "the failure routine returned";
}

TEST_F(FailureReport, TheWatchSaysHowFarABodyIsOutOfBalance) {
  setenv("TARN_SECURITY_WATCH", "1", 1);
  struct Case {
    const char* name;
    std::uint16_t pops;
    const char* says;
  } cases[] = {{"a balanced body", 0, nullptr},
               {"a body popping 4 bytes too many", 4,
                "-- the body is 4 byte(s) out of balance, so its /GS epilogue reads a slot that is NOT the cookie it "
                "stored."}};
  for (const Case& c : cases) {
    Asm a(kWatched);
    (c.pops ? a.ret_n(c.pops) : a.ret()).place();
    VexmCpu cpu = fresh_cpu();
    // This zero is the word that ret 4 removes beyond the return address.
    push(cpu, 0);
    push(cpu, 0x00672400);
    // ESP points at the return address here; the cookie slot the watch names is the word just
    // below it, entry - 4.
    std::uint32_t entry = cpu.gpr[VEXM_ESP];
    ziz::testing::CaptureLog log;
    ASSERT_EQ(x86_native_call_at(kWatched, &cpu), 1);
    char head[160];
    std::snprintf(head, sizeof head, "SECURITY: FUN_0046b750 entry esp 0x%08x, cookie slot 0x%08x.", entry, entry - 4);
    EXPECT_NE(log.all().find(head), std::string::npos) << c.name << "\n" << log.all();
    if (c.says) {
      EXPECT_NE(log.all().find(c.says), std::string::npos) << c.name << "\n" << log.all();
    } else {
      EXPECT_EQ(log.all().find("out of balance"), std::string::npos) << c.name << "\n" << log.all();
    }
    // The watch address is a global, so it must be back at 0 after both the balanced and the
    // unbalanced return.
    EXPECT_EQ(tarn_write_watch_addr, 0u) << c.name << ": the watch is cleared";
  }
}

}  // namespace
