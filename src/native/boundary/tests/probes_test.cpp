// The crossing instruments: hot entry points, thunk ranking, the sampler's
// period, entry-point counts, the stack-delta recorder and the layout report.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "guest_world.hpp"
#include "tarn/config.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/probes.h"
#include "tarn/native/thunks.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;

// Feeds the instruments that watch crossings between guest and native code and checks what they
// report. A test arms an instrument, gives it activity through direct count calls or through
// thunks made by x86_native_callback, then reads its table or the captured log. Instrument state
// belongs to the process and some reads return only what is new since the last one, so the order
// of arming, calling and reading matters. The small body used for thunks only pops its return
// address.
void pop4(VexmCpu* cpu) { cpu->gpr[VEXM_ESP] += 4; }

void call_thunk(std::uint32_t t, int times) {
  for (int i = 0; i < times; ++i) {
    // A fresh CPU for each call gives every call the same starting ESP, which the stack-delta test
    // relies on for identical lines.
    VexmCpu cpu = fresh_cpu();
    push(cpu, 0xDEADBEEF);
    ASSERT_EQ(x86_native_thunk_call(t, &cpu), 1);
  }
}

TEST(BoundaryDiag, TheHotEntryProbeCapsItsTableAndRanksByTime) {
  struct Case {
    const char* value;
    const char* says;  // null: nothing logged
    std::uint32_t cap;
  } cases[] = {{"5000", "[HOTEP] armed for the top 4096 guest entry points.", 4096},
               {"3", "[HOTEP] armed for the top 3 guest entry points.", 3},
               {"0", nullptr, 0},
               {nullptr, nullptr, 0}};
  // A request above 4096 is cut to 4096, so 5000 arms 4096 entries. Zero and null leave the probe
  // off with a cap of 0 and log nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "NULL");
    ziz::testing::CaptureLog log;
    x86_hotep_arm(c.value);
    EXPECT_EQ(g_hotep_cap, c.cap);
    if (c.says) {
      EXPECT_NE(log.all().find(c.says), std::string::npos) << log.all();
    } else {
      EXPECT_EQ(log.all().find("[HOTEP]"), std::string::npos) << log.all();
    }
  }
  // The last row above left the probe disarmed, so it has to be armed again before counting.
  x86_hotep_arm("4096");
  x86_hotep_count(0x00401000, 10);
  x86_hotep_count(0x00402000, 300);
  // The second count for this entry adds up to 10 + 15 = 25 ns over 2 calls. It still ranks below
  // 0x00402000, whose single call took 300 ns.
  x86_hotep_count(0x00401000, 15);
  std::uint32_t entries[4];
  std::uint64_t ns[4], calls[4];
  ASSERT_EQ(x86_hotep_sorted(entries, ns, calls, 4), 2u);
  EXPECT_EQ(entries[0], 0x00402000u);
  EXPECT_EQ(entries[1], 0x00401000u);
  EXPECT_EQ(ns[1], 25u);
  EXPECT_EQ(calls[1], 2u);
  EXPECT_EQ(x86_hotep_sorted(entries, ns, calls, 0), 0u);

  // A nested span's time is its own, not its parent's: the outer guest call
  // is charged less than its whole elapsed time.
  x86_probe_span_push();
  std::uint64_t t0 = tarn::native::x86_thunk_probe_clock_ns();
  x86_probe_span_push();
  // Spins for 2,000,000 ns, 2 ms, while the inner span is open.
  while (tarn::native::x86_thunk_probe_clock_ns() - t0 < 2000000) {
  }
  // Spans close innermost first, so this end belongs to the second push and takes the 2 ms. The
  // next one closes the outer span, which is charged only for the time outside the inner one and
  // therefore ranks lower.
  x86_probe_guest_body_end(0x00403000);
  x86_probe_guest_body_end(0x00404000);
  ASSERT_EQ(x86_hotep_sorted(entries, ns, calls, 4), 4u);
  EXPECT_EQ(entries[0], 0x00403000u);
  std::uint64_t host = 0, guest = 0;
  x86_probe_time_delta(&host, &guest);
  EXPECT_GE(guest, 2000000u);
  // Reading the delta also resets it, so a second read with no guest work in between gives 0.
  x86_probe_time_delta(&host, &guest);
  EXPECT_EQ(guest, 0u);
  // Timing must be off again for the next test, which first expects a ranking by calls.
  x86_hotep_arm(nullptr);
}

TEST(BoundaryDiag, TheThunkProbeRanksByCallsUntilTimeIsMeasured) {
  bring_up_memory();
  std::uint32_t a = x86_native_callback(pop4, "probe", "often", nullptr);
  std::uint32_t b = x86_native_callback(pop4, "probe", "seldom", nullptr);
  tarn::native::X86ThunkProbe* p = tarn::native::x86_thunk_probe_create();
  const char* owners[4];
  const char* names[4];
  std::uint64_t calls[4], ns[4];
  int by_time = -1;
  // Each read reports only the activity since the previous one. This first read sets the starting
  // point, so calls made by earlier tests do not show up in the results.
  tarn::native::x86_thunk_probe_top(p, owners, names, calls, ns, 4, &by_time);
  call_thunk(a, 3);
  call_thunk(b, 1);
  ASSERT_EQ(tarn::native::x86_thunk_probe_top(p, owners, names, calls, ns, 4, &by_time), 2u);
  EXPECT_EQ(by_time, 0);
  EXPECT_STREQ(names[0], "often");
  EXPECT_STREQ(owners[0], "probe");
  EXPECT_EQ(calls[0], 3u);
  EXPECT_EQ(tarn::native::x86_thunk_probe_top(p, owners, names, calls, ns, 4, &by_time), 0u);

  // Arming the hot-entry probe also turns on timing for thunks, which switches the ranking from
  // calls to time.
  x86_hotep_arm("16");
  call_thunk(b, 1);
  x86_hotep_arm(nullptr);
  ASSERT_EQ(tarn::native::x86_thunk_probe_top(p, owners, names, calls, ns, 4, &by_time), 1u);
  EXPECT_EQ(by_time, 1);
  EXPECT_STREQ(names[0], "seldom");
  tarn::native::x86_thunk_probe_destroy(p);
}

TEST(BoundaryDiag, TheSamplerStartsOnlyForAPlainPositivePeriod) {
  const char* refused = " is not a positive period in ms; the sampler did not start.";
  // The whole text must be a positive number: a trailing unit and even a leading space are
  // refused.
  for (const char* value : {"5ms", "0", "-3", "x", " 5"}) {
    SCOPED_TRACE(value);
    ziz::testing::CaptureLog log;
    x86_profiler_start(value);
    EXPECT_NE(log.all().find(std::string("TARN_PROFILE=") + value + refused), std::string::npos) << log.all();
  }
  ziz::testing::CaptureLog log;
  // An empty or null value counts as not asked for, so it is ignored without a message.
  x86_profiler_start("");
  x86_profiler_start(nullptr);
  EXPECT_EQ(log.all(), "");
  x86_profiler_report();
  EXPECT_NE(log.all().find("[PROF] 0 sample(s) of the running guest body, by entry point:"), std::string::npos);
}

TEST(BoundaryDiag, EntryCountsAndStackDeltasComeFromTheirEnvironmentOverrides) {
  bring_up_memory();
  // The process id keeps test runs that share a temp directory from writing to the same file.
  std::string file = (std::filesystem::temp_directory_path() / ("ziz-sc-" + std::to_string(getpid()))).string();
  ASSERT_EQ(tarn::config::config_override_set(tarn::config::TARN_STACKCHECK, file.c_str(), 1), 0);
  // The list accepts hexadecimal and decimal together: 4198416 is 0x00401010.
  ASSERT_EQ(tarn::config::config_override_set(tarn::config::TARN_EPCOUNT, "0x00401000,4198416", 1), 0);
  std::uint32_t t = x86_native_callback(pop4, "probe", "delta", nullptr);
  ziz::testing::CaptureLog log;
  call_thunk(t, 1);  // not armed yet: not recorded
  x86_stackcheck_arm(1);
  call_thunk(t, 2);
  // Disarming logs the total, and the file is read only after it.
  x86_stackcheck_arm(0);
  EXPECT_NE(log.all().find("TARN_STACKCHECK=" + file + ": recording the esp delta of every dispatched call"),
            std::string::npos);
  EXPECT_NE(log.all().find("TARN_STACKCHECK: 2 dispatched call(s) recorded."), std::string::npos) << log.all();
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(file.c_str());
  char line[64];
  // The two values are ESP before and after the call. They differ by 4, the return address that
  // pop4 removes.
  std::snprintf(line, sizeof line, "IMPORT:delta %08x 2633fefc 2633ff00\n", t);
  EXPECT_EQ(text, std::string(line) + line);

  x86_epcount_init();
  x86_epcount_note(0x00401000);
  x86_epcount_note(0x00401010);
  x86_epcount_note(0x00401010);
  // This address is not in the list, so it is left out of the total: 1 + 2 = 3.
  x86_epcount_note(0x00405000);
  x86_epcount_report();
  for (const char* want : {"[EPC] counting entries to 2 entry point(s) at the dispatcher.",
                           "[EPC] 3 dispatched call(s) in this run:", "[EPC]   0x00401000  1 entry",
                           "[EPC]   0x00401010  2 entries"}) {
    EXPECT_NE(log.all().find(want), std::string::npos) << want << "\n" << log.all();
  }
  tarn::config::config_override_set(tarn::config::TARN_STACKCHECK, "", 1);
}

TEST(BoundaryDiag, TheLayoutReportNamesEveryRegion) {
  bring_up_memory();
  ziz::testing::CaptureLog log;
  tarn::native::guest_layout_report();
  // The match ends at 0x because the address reached depends on how much has been allocated. Upper
  // bounds have nine digits so that 0x100000000, one past the last 32-bit address, lines up.
  EXPECT_NE(log.all().find("  guest layout runtime 0x26000000-0x027000000: reached 0x"), std::string::npos)
      << log.all();
  EXPECT_NE(log.all().find("  guest layout above   0x35000000-0x100000000: never mapped"), std::string::npos);
}

}  // namespace
