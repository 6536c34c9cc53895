/*
 * Provokes faults, aborts and interrupts in child processes, then checks how each child ended and
 * what it left on stderr and in its crash file. A handled fault ends with status 3 and an
 * interrupt with status 4, while an abort and a second interrupt still kill by signal. Crash files
 * reach the parent through a shared temporary directory, whose setting is passed on in the child's
 * environment.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "tarn/diagnostics.h"
#include "tarn/fault.h"
#include "tarn/log.h"
#include "test_support.hpp"
#include "ziz_testing/child.hpp"

namespace {

using tarn::diagnostics::RunLog;
using tarn::testing::read_file;
using tarn::testing::SharedDir;
using ziz::testing::run_child;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Starts a run log in dir and the fault handlers, as start-up does.
void arm(const std::string& dir) {
  // The run log and the backtrace are made ready before the handlers are installed, so a fault
  // that reaches a handler finds both in place. Start-up failures leave with 99 or 98, which no
  // test expects, so they cannot pass for a handled fault.
  RunLog::Options o;
  o.directory = dir;
  o.started = std::chrono::system_clock::now();
  std::string error;
  if (!RunLog::start(o, error)) _exit(99);
  tarn::diagnostics::CrashReport::preload_backtrace();
  if (!tarn::fault::install_handlers()) _exit(98);
}

// Returns the first match in directory order, which is unspecified, so the result is well defined
// only when a run leaves a single crash file. With none it returns an empty text, which fails the
// callers' checks.
std::string crash_file(const SharedDir& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir.string())) {
    if (e.path().filename().string().starts_with("crash-")) return read_file(e.path());
  }
  return "";
}

// Volatile, so that the compiler has to perform the store and the division at run time instead of
// folding or removing them. Address 0x10 lies in the first page, which is normally unmapped.
volatile std::uintptr_t g_bad_address = 0x10;
volatile int g_zero = 0;
volatile int g_seven = 7;

TEST(CrashReport, RealFaultsLeaveAReportAndExit3) {
  // The first two rows fault in the processor. The third sends the signal by a call, so there is
  // no faulting address: the header shows addr=0x0 and code=-6, and the explanation falls back to
  // its general wording.
  struct Case {
    const char* what;
    void (*fault)();
    const char* header;
    const char* explanation;
  } cases[] = {
      {"SIGSEGV", [] { *reinterpret_cast<volatile int*>(g_bad_address) = 1; },
       "*** CRASH SIGSEGV (11) code=1 addr=0x10 pc=0x", "*** SIGSEGV at 0x10 (not an import slot) -- address not mapped"},
      {"SIGFPE", [] { g_zero = g_seven / g_zero; }, "*** CRASH SIGFPE (8) code=1 addr=0x",
       "*** SIGFPE at 0x"},
      {"raised SIGSEGV", [] { raise(SIGSEGV); }, "*** CRASH SIGSEGV (11) code=-6 addr=0x0 pc=0x",
       "*** SIGSEGV at (nil) (not an import slot) -- a memory access fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedDir dir;
    auto r = run_child(
        [&] {
          arm(dir.string());
          c.fault();
          // Reached only if the fault did not end the child; status 0 then fails the check for 3.
          return 0;
        },
        {dir.env()});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_TRUE(contains(r.err, c.header)) << r.err;
    EXPECT_TRUE(contains(r.err, c.explanation)) << r.err;
    EXPECT_TRUE(contains(r.err, "[HOST PC] addr2line -fCe ")) << r.err;
    std::string crash = crash_file(dir);
    // The crash file must open with the header, whereas stderr only has to contain it, since other
    // output may come first there.
    EXPECT_TRUE(crash.starts_with(c.header)) << crash;
    EXPECT_TRUE(contains(crash, " frame(s):\n")) << crash;
    EXPECT_TRUE(contains(crash, "fault_report")) << crash;
    EXPECT_TRUE(contains(crash, c.explanation)) << crash;
  }
}

TEST(CrashReport, AbortAfterTheRunLogStartedStillDiesBySigabrt) {
  SharedDir dir;
  auto r = run_child(
      [] {
        // Goes through the program's own start-up instead of arm, with the directory taken from
        // TARN_LOG_DIR.
        tarn::diagnostics::Startup::begin(nullptr);
        std::abort();
        return 0;
      },
      {"TARN_LOG_DIR=" + dir.string(), dir.env()});
  // The report is written, but the process still dies by the signal, so a parent process sees a
  // real abort.
  EXPECT_EQ(r.signal, SIGABRT);
  std::string crash = crash_file(dir);
  EXPECT_TRUE(crash.starts_with("*** CRASH SIGABRT (6) code=0 addr=0x0 pc=0x0\n[HOST STACK] ")) << crash;
  // Lower case, so the "SIGABRT" of the header cannot satisfy it; the name has to come from the
  // stack listing.
  EXPECT_TRUE(contains(crash, "abort")) << crash;
}

// The prefix "*** CRASH " takes 10 bytes, so 246 of the 300 letters fit into 256. The cut also
// drops the header's line end, which is why the stack line follows directly at byte 256.
TEST(CrashReport, HeaderIsCutAt256Bytes) {
  auto r = run_child([] {
    std::string name(300, 'N');
    tarn::diagnostics::CrashReport::begin(name.c_str(), 11, 1, 0, 0);
    return 0;
  });
  // Stops the test here if the output is too short, since the index and the substr below rely on
  // that length.
  ASSERT_GT(r.err.size(), 256u);
  EXPECT_EQ(r.err.substr(0, 11), "*** CRASH N");
  EXPECT_EQ(r.err[255], 'N');
  EXPECT_TRUE(r.err.substr(256).starts_with("[HOST STACK] ")) << r.err;
}

// Guest-side answers for the report, as the import tables will give them.
bool thunk_at(std::uint32_t guest, const char** module, const char** symbol) {
  // Knows a single address. For any other it returns false and leaves the outputs untouched.
  if (guest != 0xc0010) return false;
  *module = "KERNEL32.dll";
  *symbol = "Sleep";
  return true;
}

bool poison_at(std::uint32_t guest, const char** module, const char** import) {
  if (guest != 0xe0008) return false;
  *module = "libOZGfx.dll";
  *import = "ozMissing";
  return true;
}

// Both addresses are unmapped, so touching them faults for real, and the handler then asks the
// hooks for a name. A synthetic address is reported with the host code position, an unbound import
// without it.
TEST(CrashReport, GuestAddressesAreNamedThroughTheHooks) {
  struct Case {
    std::uintptr_t address;
    const char* expected;
    bool host_pc;
  } cases[] = {
      {0xc0010, "*** the synthetic address 0x000c0010 was ACCESSED, not called: KERNEL32.dll!Sleep", true},
      {0xe0008, "*** unbound import used: libOZGfx.dll!ozMissing     The guest read or called import slot 0x000e0008",
       false},
  };
  for (const Case& c : cases) {
    SharedDir dir;
    auto r = run_child(
        [&] {
          arm(dir.string());
          // Zero-initialised, so the hooks that are not filled in stay null and the handler has to
          // do without them.
          tarn::fault::Hooks hooks{};
          hooks.thunk_name = thunk_at;
          hooks.poison_name = poison_at;
          tarn::fault::set_hooks(hooks);
          g_bad_address = c.address;
          *reinterpret_cast<volatile int*>(g_bad_address) = 1;
          return 0;
        },
        {dir.env()});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_TRUE(contains(r.err, c.expected)) << r.err;
    // Compares two truth values, so an unexpected "[HOST PC]" line fails just as a missing one
    // does.
    EXPECT_EQ(contains(r.err, "[HOST PC]"), c.host_pc) << r.err;
  }
}

TEST(CrashReport, AFaultInsideTheLoggerDoesNotWaitForIt) {
  auto r = run_child([] {
    alarm(20);  // a handler that blocked on the logger would hang here
    tarn::fault::install_handlers();
    // Raises the signal while the logger is in the middle of delivering a line, so the handler
    // runs on top of an unfinished logging call and must write its report by another way.
    pellum::set_sink([](pellum::Level, std::string_view) { raise(SIGSEGV); });
    tarn_log_info("a line that never completes");
    return 0;
  });
  EXPECT_EQ(r.exit_code, 3) << "signal " << r.signal << "\n" << r.err;
  EXPECT_TRUE(contains(r.err, "*** CRASH SIGSEGV (11) code=-6 addr=0x0")) << r.err;
  std::smatch m;
  // The line breaks at both ends of the pattern require a complete line of its own, with time
  // stamp and level just like ordinary log lines.
  EXPECT_TRUE(std::regex_search(r.err, m,
                                std::regex(R"(\n\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] \[tarn:error\]  \*\*\* )"
                                           R"(SIGSEGV at \(nil\) \(not an import slot\) -- a memory access fault {5}on the main thread\n)")))
      << r.err;
  EXPECT_TRUE(contains(r.err, "[tarn:error] [HOST PC] addr2line -fCe ")) << r.err;
}

TEST(Interrupt, SigtermWithoutHeartbeatExits4WithTheBanner) {
  auto r = run_child([] {
    tarn::fault::install_handlers();
    raise(SIGTERM);
    return 0;
  });
  EXPECT_EQ(r.exit_code, 4);
  // Equality, not containment: the banner must be the only output.
  EXPECT_EQ(r.err, std::string(tarn::fault::kInterruptedMessage));
  // The size excludes the terminating NUL; counting it would make the two differ by one.
  EXPECT_EQ(tarn::fault::kInterruptedMessageSize, std::string(tarn::fault::kInterruptedMessage).size());
}

// The report hook never returns, since pause is called again after each handled signal. The exit
// status must therefore come from something that does not wait for the report.
TEST(Interrupt, AHangingReportStillEndsWithStatus4) {
  auto r = run_child([] {
    tarn::fault::install_handlers();
    tarn::fault::Hooks hooks{};
    hooks.diag_dump = [] {
      for (;;) pause();
    };
    tarn::fault::set_hooks(hooks);
    raise(SIGTERM);
    return 0;
  });
  EXPECT_EQ(r.exit_code, 4);
}

// Shared between the signal handler, which sets it through the hook, and the child's normal code,
// which reads it.
volatile int g_report_now = 0;

TEST(Interrupt, HeartbeatTakesOverAndASecondInterruptKills) {
  auto r = run_child([] {
    tarn::fault::install_handlers();
    tarn::fault::Hooks hooks{};
    hooks.heartbeat_running = [] { return 1; };
    hooks.report_now = &g_report_now;
    tarn::fault::set_hooks(hooks);
    raise(SIGINT);
    // raise returns only after the handler has run, so the flag can be read at once. alarm(0)
    // cancels the pending alarm and returns the seconds left: 0 would mean that the handler set no
    // time limit, and more than 10 that it set too long a one.
    unsigned pending = alarm(0);
    if (g_report_now != 1 || pending == 0 || pending > 10) return 1;
    // With the first interrupt already taken, this one must kill the child. Status 2 is returned
    // only if it survives.
    raise(SIGINT);
    return 2;
  });
  EXPECT_EQ(r.signal, SIGINT) << r.exit_code;
  // The banner appears once, so the second interrupt adds no output.
  EXPECT_EQ(r.err, std::string(tarn::fault::kInterruptedMessage));
}

TEST(FaultSelftest, ChildrenReportEveryKind) {
  SharedDir dir;
  auto r = run_child(
      [&] {
        arm(dir.string());
        return tarn::fault::fault_selftest();
      },
      {dir.env()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* kind : {"SIGILL  ", "SIGFPE  ", "SIGBUS  ", "SIGTRAP ", "SIGSEGV "}) {
    // The names are padded to eight columns, so "SIGILL" carries two blanks and "SIGSEGV" one.
    EXPECT_TRUE(contains(r.err, std::string("  ") + kind + " via ")) << kind;
  }
  // Five lines for the kinds, one for the control run and one for the verdict make seven.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 7) << r.err;
  EXPECT_TRUE(contains(r.err, "control: handlers installed, no fault  -- silent, as it must be (0 byte(s) on stderr, "
                              "exit 0)"));
  EXPECT_TRUE(contains(r.err, "zizivorazu --fault-selftest: PASSED -- 0 failure(s)."));
  // The children inherit the run log: their reports gather in one crash file.
  std::string crash = crash_file(dir);
  for (const char* name : {"SIGILL", "SIGFPE", "SIGBUS", "SIGTRAP", "SIGSEGV"}) {
    EXPECT_TRUE(contains(crash, std::string("*** CRASH ") + name)) << name;
  }
  // An index beyond the known kinds ends with status 2, apart from the 3 of a reported fault.
  auto bad = run_child([] { return tarn::fault::selftest_child(9); }, {dir.env()});
  EXPECT_EQ(bad.exit_code, 2);
}

// A code without an entry falls back to the general text of its signal, as SIGBUS with -6 gives "a
// bus error", and an unlisted signal falls back to "a fatal signal".
TEST(FaultMeaning, Table) {
  struct Row {
    int signo, code;
    const char* meaning;
  } rows[] = {
      {SIGILL, 1, "illegal OPCODE -- the instruction at this address is not an instruction"},
      {SIGILL, 5, "privileged opcode"},
      {SIGILL, 9, "an illegal instruction"},
      {SIGTRAP, 1, "a trap instruction (INT3/INT1) executed with no debugger to take it"},
      {SIGBUS, 2, "no such physical address"},
      {SIGBUS, -6, "a bus error"},
      {SIGFPE, 7, "invalid floating-point operation"},
      {SIGFPE, 4, "an arithmetic fault"},
      {SIGSEGV, 2, "no permission for that access"},
      {SIGSEGV, 0, "a memory access fault"},
      {SIGUSR1, 1, "a fatal signal"},
  };
  for (const Row& r : rows) EXPECT_STREQ(tarn::fault::fault_meaning(r.signo, r.code), r.meaning) << r.signo;
  EXPECT_STREQ(tarn::fault::fault_name(tarn::fault::fault_kind(SIGBUS)), "SIGBUS");
  // Signals outside the handled kinds are classed with SIGSEGV, while a kind value outside the
  // enum gets the plain name "signal".
  EXPECT_STREQ(tarn::fault::fault_name(tarn::fault::fault_kind(SIGUSR1)), "SIGSEGV");
  EXPECT_STREQ(tarn::fault::fault_name(static_cast<tarn::fault::FaultKind>(7)), "signal");
}

}  // namespace
