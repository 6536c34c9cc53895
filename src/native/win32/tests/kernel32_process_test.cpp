// KERNEL32 rows called the way the dispatcher calls them: what they write
// and pop, the write watch on their stores, the memory accounting against
// phys_mb, the TLS stores and the stops. The guests of the program tests
// check the rest of the rows from inside the guest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest_world.hpp"
#include "host_rows.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/thunks.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;

constexpr std::uint32_t kOut = kScratch + 0x34000;
constexpr std::uint32_t kText = kScratch + 0x35000;
constexpr std::uint32_t kMemCommit = 0x1000, kMemReserve = 0x2000, kMemRelease = 0x8000;

std::uint32_t k32(const char* name, std::initializer_list<std::uint32_t> args) {
  return call_row("KERNEL32.dll", name, args);
}

// There is one text buffer, so the address is good until the next call of this function.
std::uint32_t text(const char* s) {
  std::memcpy(guest_host_ptr(kText), s, std::strlen(s) + 1);
  return kText;
}

void bring_up() {
  bring_up_heap();
  bring_up_kernel32();
}

// A store made straight through a host pointer would bypass the watch, and someone tracing a guest
// address would not see it. Each row must therefore raise the hit counter when it fills its record
// at kOut.
TEST(Kernel32Process, EveryStoreOfARecordPassesTheWriteWatch) {
  bring_up();
  struct Case {
    const char* row;
    std::initializer_list<std::uint32_t> args;
  } cases[] = {
      {"QueryPerformanceCounter", {kOut}},  {"QueryPerformanceFrequency", {kOut}},
      {"GetSystemInfo", {kOut}},            {"GetStartupInfoA", {kOut}},
      {"GlobalMemoryStatus", {kOut}},       {"VirtualQuery", {kScratch, kOut, 28}},
      {"GetSystemTimeAsFileTime", {kOut}},  {"GetModuleFileNameA", {0, kOut, 64}},
      {"GetSystemDirectoryA", {kOut, 64}},  {"FormatMessageA", {0, 0, 5, 0, kOut, 64, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    tarn_write_watch_addr = kOut;
    // Hits are compared with the count just before the call because the counter runs on from row
    // to row. The watch is switched off before the check, so it covers the row's own stores and
    // nothing later.
    std::uint64_t hits = x86_write_watch_hits();
    k32(c.row, c.args);
    tarn_write_watch_addr = 0;
    EXPECT_GT(x86_write_watch_hits(), hits);
  }
  // The version record starts at offset 4.
  tarn_write_watch_addr = kOut + 4;
  std::uint64_t hits = x86_write_watch_hits();
  EXPECT_EQ(k32("GetVersionExA", {kOut}), 1u);
  tarn_write_watch_addr = 0;
  EXPECT_GT(x86_write_watch_hits(), hits);
}

TEST(Kernel32Process, ReservationsCountAgainstPhysicalMemoryAndNeverUnderflow) {
  bring_up();
  // A child gets its own environment, which sets the physical size. Each failed check returns its
  // own number, so the exit code tells which step went wrong.
  zt::ChildResult r = zt::run_child(
      [] {
        bring_up();
        auto available = [] {
          k32("GlobalMemoryStatus", {kOut});
          // In the MEMORYSTATUS record offset 8 is total physical memory, 12 what is available and
          // 16 the page file total.
          return guest_read32(kOut + 12) >> 20;  // MiB
        };
        // phys_mb 32 counts as 64.
        if (available() != 64 || guest_read32(kOut + 8) != 64u << 20 || guest_read32(kOut + 16) != 64u << 20) return 1;
        // A region at a fixed address counts like the others.
        std::uint32_t a = k32("VirtualAlloc", {0x40000000, 48u << 20, kMemCommit, 4});
        // 64 MiB less the 48 just committed leaves 16.
        if (a != 0x40000000 || available() != 16) return 3;
        // Over the physical size: refused, with nothing left mapped or counted.
        k32_set_last_error(0);
        // 32 MiB is under the total of 64 but over the 16 still free, so the limit has to be
        // applied to the running sum.
        if (k32("VirtualAlloc", {0, 32u << 20, kMemReserve, 1}) != 0 || k32_last_error() != 8) return 4;
        // Starts as 1, so the query has to clear it before the address counts as unmapped.
        // 0x22000000 is where the refused region would have gone, as the later success shows.
        int mapped = 1;
        guest_memory_run(0x22000000, &mapped);
        if (available() != 16 || mapped) return 5;
        // The refused region was never recorded, so releasing it fails with 487 and must not lower
        // the count.
        if (k32("VirtualFree", {0x22000000, 0, kMemRelease}) != 0 || k32_last_error() != 487) return 6;
        // A fixed address takes the same limit and must likewise leave nothing behind.
        if (k32("VirtualAlloc", {0x50000000, 32u << 20, kMemCommit, 4}) != 0 || available() != 16) return 7;
        guest_memory_run(0x50000000, &mapped);
        if (mapped) return 8;
        // Committed without an address: counted, and released whole.
        std::uint32_t c = k32("VirtualAlloc", {0, 8u << 20, kMemCommit, 4});
        if (c != 0x22000000 || available() != 8) return 9;
        if (k32("VirtualFree", {c, 0, kMemRelease}) != 1 || available() != 16) return 10;
        if (k32("VirtualFree", {a, 0, kMemRelease}) != 1 || available() != 64) return 11;
        // A second release must not subtract the 48 MiB again; available memory stays at 64 and
        // does not rise above the total.
        if (k32("VirtualFree", {a, 0, kMemRelease}) != 0 || k32_last_error() != 487 || available() != 64) return 12;
        return 0;
      },
      {"TARN_PHYS_MB=32", "TARN_VERBOSE=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The refusal names the sum at that moment, 48 MB, which is the first region alone; the request
  // that was turned away is not in it.
  for (const char* line : {"[mem] VirtualAlloc(0x00000000, 33554432 = 32.0 MB, type 0x2000)",
                           "[mem] refusing: 48 MB reserved already, and GlobalMemoryStatus reports 64 MB of physical "
                           "memory",
                           "[mem] reserved and committed 0x22000000+8388608 (read-write)",
                           "[mem] VirtualFree(0x40000000, 0, type 0x8000)"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
}

// The reservation table holds 256 regions: a 257th, anywhere or at a fixed
// address, is refused with nothing mapped or counted, and a release makes
// room again.
TEST(Kernel32Process, AFullReservationTableRefusesTheNextRegionCleanly) {
  zt::ChildResult r = zt::run_child([] {
    bring_up();
    auto available = [] {
      k32("GlobalMemoryStatus", {kOut});
      return guest_read32(kOut + 12);
    };
    auto mapped = [](std::uint32_t address) {
      int is_mapped = 1;
      guest_memory_run(address, &is_mapped);
      return is_mapped != 0;
    };
    std::uint32_t first = 0, last = 0;
    // 256 regions of 64 KiB come to 16 MiB, so it is the table that runs out here. The first
    // address is kept so that it can be released later.
    for (int i = 0; i < 256; ++i) {
      last = k32("VirtualAlloc", {0, 0x10000, kMemReserve, 1});
      if (last == 0) return 1;
      if (i == 0) first = last;
    }
    std::uint32_t full = available();
    struct Case {
      // Regions without an address follow one another, so the next would start 0x10000 past the
      // last one; a fixed request would start at its own address.
      std::uint32_t address, type, next;  // next: where it would have gone
    } cases[] = {{0, kMemReserve, last + 0x10000}, {0x50000000, kMemCommit | kMemReserve, 0x50000000}};
    for (const Case& c : cases) {
      k32_set_last_error(0);
      if (k32("VirtualAlloc", {c.address, 0x10000, c.type, 4}) != 0 || k32_last_error() != 8) return 2;
      if (available() != full || mapped(c.next)) return 3;
    }
    // The release must give back both the bytes and the table entry. The next reservation then
    // succeeds and brings the available size back to its value when full.
    if (k32("VirtualFree", {first, 0, kMemRelease}) != 1 || available() != full + 0x10000) return 4;
    return k32("VirtualAlloc", {0, 0x10000, kMemReserve, 1}) != 0 && available() == full ? 0 : 5;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("kernel32: the reservation table is full (256); VirtualAlloc of 65536 bytes is refused rather "
                       "than mapped untracked"),
            std::string::npos)
      << r.err;
}

TEST(Kernel32Process, PseudoHandlesFindNativeExportsBeforeHostRows) {
  bring_up();
  // The export is registered before the lookup because GetProcAddress must prefer it to a host row
  // of the same name. GetTickCount has no such export here and falls through to its thunk.
  x86_native_export("KERNEL32.DLL", "TryEnterCriticalSection", [](VexmCpu*) {});
  std::uint32_t k32_handle = k32("GetModuleHandleA", {text("KERNEL32.DLL")});
  // The mask drops bits 12 to 15, the part in which module handles may differ, and leaves the
  // common base.
  EXPECT_EQ(k32_handle & 0xFFFF0FFFu, kHostModuleHandles);
  // Directory and case do not count; the full path leads to the same handle as the bare name.
  EXPECT_EQ(k32("LoadLibraryA", {text("C:\\WINDOWS\\system32\\kernel32.dll")}), k32_handle);
  EXPECT_EQ(k32("GetProcAddress", {k32_handle, text("TryEnterCriticalSection")}),
            x86_native_export_addr("KERNEL32.DLL", "TryEnterCriticalSection"));
  EXPECT_EQ(k32("GetProcAddress", {k32_handle, text("GetTickCount")}),
            x86_native_thunk("KERNEL32.dll", "GetTickCount"));
  // A DLL with a native export counts as one the host answers.
  x86_native_export("SHELL32.DLL", "SHGetFolderPathA", [](VexmCpu*) {});
  std::uint32_t shell = k32("LoadLibraryA", {text("shell32.dll")});
  EXPECT_EQ(shell & 0xFFFF0FFFu, kHostModuleHandles);
  EXPECT_EQ(k32("GetProcAddress", {shell, text("SHGetFolderPathA")}),
            x86_native_export_addr("SHELL32.DLL", "SHGetFolderPathA"));
}

TEST(Kernel32Process, EachTlsStoreHoldsItsOwnValues) {
  bring_up();
  std::uint32_t index = k32("TlsAlloc", {});
  ASSERT_LT(index, kTlsIndices);
  EXPECT_EQ(k32("TlsSetValue", {index, 0x1111}), 1u);
  // The store is switched while the index stays the same. Store 3 must read 0 at first, and its
  // later value must not replace the 0x1111 of the main store.
  k32_tls_switch(3);
  EXPECT_EQ(k32_tls_get_value(index), 0u);
  EXPECT_EQ(k32("TlsSetValue", {index, 0x3333}), 1u);
  k32_tls_switch(kMainThreadTlsStore);
  EXPECT_EQ(k32("TlsGetValue", {index}), 0x1111u);
  // Peeking reads another store without switching to it. A store or index out of range answers 0,
  // whereas switching to such a store aborts.
  EXPECT_EQ(k32_tls_peek(3, index), 0x3333u);
  EXPECT_EQ(k32_tls_peek(32, index), 0u);
  EXPECT_EQ(k32_tls_peek(3, 128), 0u);
  EXPECT_EQ(k32_tls_slot_count(), 32);
  EXPECT_EQ(k32("TlsFree", {index}), 1u);
  // Stores run from 0 to 31, so 32 is the first one refused. The parentheses are escaped because
  // the expected text is a regular expression, and the abort happens in a child process.
  EXPECT_EXIT(k32_tls_switch(32), ::testing::KilledBySignal(SIGABRT),
              "kernel32: k32_tls_switch\\(32\\) is outside the 32 TLS slot\\(s\\) this host has. The thread would "
              "share another thread's TLS, so it is refused rather than aliased.");
  EXPECT_EXIT(k32_unimpl("CreateFileW", "the wide-character file API is unused"), ::testing::KilledBySignal(SIGABRT),
              "kernel32: CreateFileW is reached but not implemented.   the wide-character file API is unused");
}

}  // namespace
