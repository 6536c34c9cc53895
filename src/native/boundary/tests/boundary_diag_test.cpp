// The write watch, the crossing ring, guest-memory peeks and the x87 guard.
#include <gtest/gtest.h>

#include <string>

#include "guest_world.hpp"
#include "tarn/config.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/thunks.h"
#include "vexmill/x87_ops.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;

// Drives the boundary diagnostics on a small guest world and compares the log text they produce.
// Each test brings up guest memory, causes a known event such as a store, a thunk call or a peek,
// and then looks for exact lines in the captured log. Where the number of reports matters, this
// helper counts occurrences. The write watch and the peek setting outlive a call, so the tests
// that use them clear them at the end.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(BoundaryDiag, TheWriteWatchReportsTheFirstStoresThenZerosAndTheCookie) {
  bring_up_memory();
  constexpr std::uint32_t watched = kScratch + 0x100;
  ziz::testing::CaptureLog log;
  x86_write_watch_arm("0x26300100");
  EXPECT_NE(log.all().find("write_watch=0x26300100: the first 8 guest write(s) to this address are reported"),
            std::string::npos);
  // Ten stores, of which only the first eight are logged. The zero and the cookie that follow are
  // logged whatever their position, so 8 + 1 + 1 gives the ten lines expected below.
  for (std::uint32_t v = 1; v <= 10; ++v) guest_write32(watched, v);
  guest_write32(watched, 0);
  guest_write32(watched, kGsCookieValue);
  guest_write32(watched + 4, 0);  // another address is not tested
  EXPECT_EQ(count_of(log.all(), "[WWATCH] "), 10) << log.all();
  EXPECT_NE(log.all().find("[WWATCH] write #8 to 0x26300100 = 0x00000008 (process cookie 0xc0ffee11)"),
            std::string::npos);
  EXPECT_NE(log.all().find("write #11 to 0x26300100 = 0x00000000 (process cookie 0xc0ffee11); last dispatched body "),
            std::string::npos);
  EXPECT_NE(log.all().find("   <-- ZERO"), std::string::npos);
  EXPECT_NE(log.all().find("write #12 to 0x26300100 = 0xc0ffee11"), std::string::npos);
  EXPECT_NE(log.all().find("   <-- /GS cookie stored"), std::string::npos);
  // The hit counter also includes stores 9 and 10, which were not logged: 10 + 1 + 1 = 12.
  EXPECT_EQ(x86_write_watch_hits(), 12u);

  // A value filter reports every store of that value and nothing else.
  log.clear();
  // The part after the colon is the value to match. Of the five stores below only the two zeros
  // are logged; even the cookie is passed over.
  x86_write_watch_arm("0x26300100:0");
  for (std::uint32_t v : {1u, 0u, 2u, 0u, kGsCookieValue}) guest_write32(watched, v);
  EXPECT_EQ(count_of(log.all(), "[WWATCH] "), 2) << log.all();
  EXPECT_NE(log.all().find("write_watch=0x26300100:0x00000000: every guest write of that value"), std::string::npos);

  log.clear();
  x86_write_watch_arm("zero");
  EXPECT_NE(log.all().find("write_watch=zero parsed to address 0; the watch is NOT armed"), std::string::npos);
  // Leaves no watch armed for tests that run later in the same process.
  tarn_write_watch_addr = 0;
}

// Acts as an import without arguments: it drops just the return address, so esp rises by 4.
void pop4(VexmCpu* cpu) { cpu->gpr[VEXM_ESP] += 4; }

TEST(BoundaryDiag, TheRingFoldsIdenticalCrossings) {
  bring_up_memory();
  std::uint32_t t = x86_native_callback(pop4, "KERNEL32.DLL", "GetTickCount", nullptr);
  for (int i = 0; i < 2; ++i) {
    // A new CPU for each round gives both crossings the same esp values, which is what lets the
    // ring fold them into one x2 line.
    VexmCpu cpu = fresh_cpu();
    push(cpu, 0xDEADBEEF);
    ASSERT_EQ(x86_native_thunk_call(t, &cpu), 1);
  }
  ziz::testing::CaptureLog log;
  x86_ring_dump();
  char line[200];
  // The expected line is built at run time because it contains the thunk address returned by
  // x86_native_callback.
  std::snprintf(line, sizeof line,
                "[TRACE]   GetTickCount           esp 2633fefc -> 2633ff00  (+4)  0x%08x (the host import thunk for "
                "KERNEL32.DLL!GetTickCount -- not a caller)  x2 identical",
                t);
  EXPECT_NE(log.all().find(line), std::string::npos) << log.all();
  EXPECT_NE(log.all().find(" crossings (esp in -> out; a delta that is not 4+4N for a stdcall import is the bug):"),
            std::string::npos);
}

TEST(BoundaryDiag, PeeksReadModulesByNameNumbersAndPointers) {
  bring_up_memory();
  const char text[] = "Brum2\x01ok";
  // sizeof includes the terminating NUL, which ends the string for the peeks. The \x01 byte is
  // unprintable and appears as a dot in the expected output.
  guest_write_bytes(kGsCookie + 0x10, text, sizeof text);
  // The first dword points at the text and the next one is NULL, so the starred peeks cover both a
  // pointer that can be followed and one that cannot.
  guest_write32(kScratch + 0x200, kGsCookie + 0x10);
  guest_write32(kScratch + 0x204, 0);
  // One list mixes valid items with an unknown module, a bad size and an unmapped address, showing
  // that a failed item does not stop those after it.
  ASSERT_TRUE(tarn::config::runtime_config_apply_set_token(
      "peek=brum2+0x2F3908:s,0x26300200:d2,0x26300200:*s,0x26300204:*d1,Nope.dll+4:2,0x26300200:x7,0x10:4"));
  ziz::testing::CaptureLog log;
  x86_peek_report();
  for (const char* line : {
           "[PEEK]   brum2+0x2F3908 -> mapped 0x006f3908: \"Brum2.ok\"",
           "[PEEK]   0x26300200: 0x006f3908 0x00000000",
           "[PEEK]   0x26300200: -> 0x006f3908 \"Brum2.ok\"",
           "[PEEK]   0x26300204: (NULL, so no string to read)",
           "[PEEK]   Nope.dll+4: NO module of that name is registered -- nothing was read",
           "[PEEK]   0x26300200: 'x7' is not a size (1,2,4), a string (s/sN/*s) or a dword run (dN) -- NOT read",
           "[PEEK]   0x00000010: UNREADABLE (not mapped)",
       }) {
    EXPECT_NE(log.all().find(line), std::string::npos) << line << "\n" << log.all();
  }
  ASSERT_TRUE(tarn::config::runtime_config_apply_set_token("peek="));
}

TEST(BoundaryDiag, AnEmptyX87StackIsAFaultOfTheBodyThatAskedForIt) {
  bring_up_memory();
  VexmCpu cpu = fresh_cpu();
  ASSERT_EQ(vexm_x87_push(&cpu.x87, 2.5L), 1);
  // 2.5 is exact in binary, so plain equality is enough here.
  EXPECT_EQ(x87_require_st0(&cpu, "after a float call"), 2.5L);
  VexmCpu empty = fresh_cpu();
  // The fault aborts the process, so gtest runs this statement in a child and matches the pattern
  // against its stderr.
  EXPECT_EXIT(x87_require_st0(&empty, "after a float call"), ::testing::KilledBySignal(SIGABRT),
              "x87_fault: after a float call.*This is the MODELLED x87 stack.*the body that did it:  addr2line -fCe");
}

}  // namespace
