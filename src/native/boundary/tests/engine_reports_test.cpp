// The engine's live report, its end-of-run totals and the hot-block table.
#include <gtest/gtest.h>

#include <string>

#include "guest_world.hpp"
#include "tarn/native/engine.h"
#include "tarn/native/engine_reports.h"
#include "vexmill_internal/chain.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;

constexpr std::uint32_t kCode = kScratch + 0x1000;

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// is found twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each call starts from fresh registers and a fresh stack, and ends when the code at kCode returns
// to kScratch.
void call_code_times(int n) {
  for (int i = 0; i < n; ++i) {
    VexmCpu cpu = fresh_cpu();
    push(cpu, kScratch);
    tarn::native::engine_call(kCode, &cpu);
  }
}

// The first run reports by itself. The two requests that follow fall together before the next run,
// so the second returns 1 for the one still pending and both yield a single report, two in all. Of
// the six calls, a jit.watchn of 0 lets the first four be reported.
TEST(EngineReports, OneLiveReportPerRequestAndTheWatchDefaultsToFourEntries) {
  std::string watch = "jit.watch=" + std::to_string(kCode);
  ziz::testing::ChildResult r = ziz::testing::run_child([&] {
    bring_up({watch.c_str(), "jit.watchn=0"});
    Asm(kCode).mov_eax(5).ret().place();
    call_code_times(1);  // the first run of the process reports once
    tarn::native::x86_engine_report_request();
    int previous = tarn::native::x86_engine_report_request();
    call_code_times(5);
    // The totals carry the [engine] prefix, so they do not add to the [HB] counts.
    tarn::native::engine_report();
    return previous == 1 ? 0 : 1;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "[HB] JIT: "), 2) << r.err;
  EXPECT_EQ(count_of(r.err, "[HB] block cache: "), 2) << r.err;
  EXPECT_NE(r.err.find("[HB] this port invalidated: "), std::string::npos);
  EXPECT_NE(r.err.find("jit.watch: entry 4 to guest 0x26301000"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("jit.watch: entry 5 "), std::string::npos);
  EXPECT_NE(r.err.find("[engine] JIT: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("JIT leaves: "), std::string::npos);
  // x87.census is off: neither the live report nor the totals mention it.
  EXPECT_EQ(r.err.find("x87 census"), std::string::npos);
}

// Three blocks entered 1, 2 and 3 times make the 6 entries of the first header. With 200 blocks
// the busiest come last, when the tiny table is already full, so most of the 20100 entries are
// dropped. Rows are still printed then, but under a header that denies the ranking.
TEST(EngineReports, HotBlocksRankOnlyWhenTheTableKeptMostEntries) {
  struct Case {
    const char* name;
    unsigned slots;
    std::uint32_t blocks;  // block i is entered i + 1 times
    const char* header;
  } cases[] = {
      {"a table with room ranks", 64, 3, "JIT hot blocks: 3 distinct, 6 entries total, 0 key(s) dropped, top 3 follows"},
      {"a table that dropped most entries is no ranking", 1, 200, "JIT hot blocks: NOT A RANKING -- "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VexmJitProfile* p = vexm_jit_profile_create(c.slots);
    ASSERT_NE(p, nullptr);
    for (std::uint32_t b = 0; b < c.blocks; ++b) {
      // Keys start at 0x1000, so each block has its own nonzero address.
      for (std::uint32_t i = 0; i <= b; ++i) vexm_jit_profile_hit(p, 0x1000 * (b + 1));
    }
    ziz::testing::CaptureLog log;
    tarn::native::x86_engine_report_hot_blocks_from(p, "[HB] ");
    EXPECT_NE(log.all().find(std::string("[HB] ") + c.header), std::string::npos) << log.all();
    EXPECT_NE(log.all().find("[HB]  1. 0x"), std::string::npos) << log.all();
    vexm_jit_profile_destroy(p);
  }
  // A null profile and a census that is off must log nothing at all, not even a header.
  ziz::testing::CaptureLog log;
  tarn::native::x86_engine_report_hot_blocks_from(nullptr, "");
  tarn::native::x86_engine_x87_census_report("");
  EXPECT_EQ(log.all(), "");
}

}  // namespace
