// The thunk table, native exports and the queries that name them.
#include <gtest/gtest.h>

#include <string>

#include "guest_world.hpp"
#include "tarn/native/guest_memory.h"
#include "tarn/native/thunks.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using tarn::native::kThunkWindow;

// Checks the thunk table in both directions, from a registered body to its guest address and from
// an address back to its names, along with the export table built on top of it. Both tables belong
// to the process and only grow, so expectations start from the current count instead of zero.
// Tests that fill a table do so in a child process, which leaves room for the tests that follow.
void body(VexmCpu*) {}

TEST(Thunks, CallbacksGetSixteenByteSlotsThatNameThemselves) {
  bring_up_memory();
  std::uint32_t first = x86_thunk_count();
  std::uint32_t a = x86_native_callback(body, "IDirectSound", "Release", nullptr);
  std::uint32_t b = x86_native_callback(body, "IDirectSound", "AddRef", nullptr);
  // Slots are handed out in order, so the address follows from the count: with 5 thunks present,
  // the next lies 5 * 16 = 80 bytes into the window.
  EXPECT_EQ(a, kThunkWindow + kThunkSize * first);
  EXPECT_EQ(b, a + kThunkSize);
  EXPECT_EQ(x86_thunk_count(), first + 2);
  EXPECT_EQ(x86_thunk_capacity(), 2048u);
  struct Case {
    std::uint32_t addr;
    const char* name;
  } cases[] = {{a, "Release"}, {a + 8, "Release"}, {a + 15, "Release"}, {b, "AddRef"},
               {b + kThunkSize, nullptr}, {0x000C8000, nullptr}, {kScratch, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    // The marker shows that a failed lookup leaves the owner output unwritten. The address one
    // slot past b fails too, because that slot has not been handed out.
    const char* owner = "untouched";
    const char* name = x86_thunk_name(c.addr, &owner);
    if (c.name) {
      EXPECT_STREQ(name, c.name);
      EXPECT_STREQ(owner, "IDirectSound");
      EXPECT_EQ(x86_native_body_at(c.addr), 1);
    } else {
      EXPECT_EQ(name, nullptr);
      EXPECT_STREQ(owner, "untouched");
      EXPECT_EQ(x86_native_body_at(c.addr), 0);
    }
  }
}

TEST(Thunks, TheTableRefusesNullsAndA2049thCallback) {
  bring_up_memory();
  // The nil text is how glibc prints a null pointer for %p. Parentheses are escaped because the
  // expected text is a regular expression.
  EXPECT_EXIT(x86_native_callback(nullptr, "o", "n", nullptr), ::testing::KilledBySignal(SIGABRT),
              "x86_native_callback: refusing to register an unnamed or NULL callback \\(fn=\\(nil\\) owner=o name=n\\)");
  EXPECT_EXIT(x86_native_callback(body, nullptr, "n", nullptr), ::testing::KilledBySignal(SIGABRT),
              "owner=\\(null\\) name=n");
  // Fills up to exactly kThunkMax, then asks for one more, so the abort comes from the last call
  // whatever the table held before.
  auto fill = [] {
    while (x86_thunk_count() < kThunkMax) x86_native_callback(body, "battery", "filler", nullptr);
    x86_native_callback(body, "battery", "one too many", nullptr);
  };
  EXPECT_EXIT(fill(), ::testing::KilledBySignal(SIGABRT),
              "the 2048-entry synthetic address table is full; battery::one too many cannot be given a guest "
              "address. Raise THUNK_MAX.");
}

TEST(Thunks, ExportsMatchTheDllIgnoringCaseAndTheNameExactly) {
  bring_up_memory();
  {
    ziz::testing::CaptureLog log;
    x86_native_export_report();
    // KERNEL32 publishes TryEnterCriticalSection from a static initialiser.
    EXPECT_NE(log.all().find("KERNEL32.DLL   TryEnterCriticalSection"), std::string::npos) << log.all();
  }
  // Has to be asked before the export below, since a single export makes the module count as
  // implemented.
  EXPECT_EQ(x86_native_module_implemented("SHELL32.DLL"), 0);
  x86_native_export("SHELL32.DLL", "SHGetFolderPathA", body);
  std::uint32_t addr = x86_native_export_addr("SHELL32.DLL", "SHGetFolderPathA");
  ASSERT_NE(addr, 0u);
  const char* owner = nullptr;
  EXPECT_STREQ(x86_thunk_name(addr, &owner), "SHGetFolderPathA");
  EXPECT_STREQ(owner, "SHELL32.DLL");
  EXPECT_EQ(x86_native_export_addr("shell32.dll", "SHGetFolderPathA"), addr);
  // Differs from the published name only in case and is not found, unlike the DLL name in the line
  // above.
  EXPECT_EQ(x86_native_export_addr("SHELL32.DLL", "shgetfolderpatha"), 0u);
  EXPECT_EQ(x86_native_export_addr(nullptr, "SHGetFolderPathA"), 0u);
  EXPECT_EQ(x86_native_module_implemented("Shell32.dll"), 1);
  {
    ziz::testing::CaptureLog log;
    x86_native_export_report();
    char line[128];
    std::snprintf(line, sizeof line, "        SHELL32.DLL    SHGetFolderPathA         0x%08x", addr);
    EXPECT_NE(log.all().find("native exports (resolvable by LoadLibraryA + GetProcAddress):"), std::string::npos);
    EXPECT_NE(log.all().find(line), std::string::npos) << log.all();
  }
  // Tries one more than the table holds. Repeated names are not merged, so each call takes a row,
  // and exports already present make it fill sooner.
  auto fill = [] {
    for (int i = 0; i <= static_cast<int>(kNativeExportMax); ++i) x86_native_export("ADVAPI32.DLL", "Reg", body);
  };
  EXPECT_EXIT(fill(), ::testing::KilledBySignal(SIGABRT),
              "x86_native_export: the 32-entry table is full; ADVAPI32.DLL!Reg cannot be published.");
}

TEST(Thunks, TheNearestExportIsNoneOutsideEveryModule) {
  bring_up_memory();
  // The stale value proves that the name is cleared on failure. The first address lies in no
  // module; the second lies in Hand.dll but has no export to name.
  const char* name = "stale";
  EXPECT_EQ(x86_native_entry_containing(kScratch, &name), 0u);
  EXPECT_EQ(name, nullptr);
  // Hand.dll holds no export table.
  name = "stale";
  EXPECT_EQ(x86_native_entry_containing(hand(0x10001000), &name), 0u);
  EXPECT_EQ(name, nullptr);
}

}  // namespace
