// The --selftest battery's control pass: with every body skipped, each
// body-dependent check fails, so none can pass without its body.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "guest_world.hpp"
#include "tarn/native/battery.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "ziz_testing/child.hpp"

namespace {

using namespace ziz::host;

// The world both tests run the battery in; 0 when it is in place.
int battery_world() {
  bring_up();
  bring_up_heap();
  bring_up_kernel32();
  bring_up_crt();
  // The main stack's top page, and a stand-in for the display DLL's image
  // in scratch memory; the DLL itself is not registered, so its bodies
  // cannot run.
  if (guest_memory_map_fixed(0x260FF000, 0x1000, PROT_READ | PROT_WRITE) != 0) return 2;
  tarn::native::g_imgbase = kScratch;
  // The executable's delete[] route only returns, so its checks fail
  // without stopping the run.
  if (guest_memory_map_fixed(0x00672000, 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return 3;
  Asm(0x00672538).ret().place();
  return 0;
}

TEST(Battery, EveryBodyDependentCheckFailsWithItsBodySkipped) {
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    if (int rc = battery_world()) return rc;
    return tarn::native::run_battery(1);
  });
  // The world has no display DLL and no executable route for the C
  // runtime's checks, so only the control pass and the host import checks
  // of the real pass are meaningful here.
  EXPECT_NE(r.err.find("SELFTEST passed: all 35 checks failed with the bodies"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("SELFTEST FAILED"), std::string::npos);
  EXPECT_NE(r.err.find("FAIL  body did not run"), std::string::npos);
  for (const char* ok : {"ok    GetModuleHandleA(NULL) -> imgbase", "ok    GetModuleHandleA(\"d3d8d.dll\") -> 0",
                         "ok    MB2WC measure -> strlen+1", "ok    MB2WC convert -> count", "ok      wide NUL terminator"}) {
    EXPECT_NE(r.err.find(ok), std::string::npos) << ok;
  }
  for (const char* ok : {"ok    freed space coalesces back", "ok    realloc preserves contents",
                         "ok    a RET 8 callback receives both arguments", "ok    and lands at the caller's exact ESP",
                         "ok    unaligned x87 double round-trips", "ok    decommitted page is tracked",
                         "ok    committed 4K sibling survives", "ok    the comparator was actually called",
                         "ok    both arguments are guest-addressable", "ok    the array comes back sorted",
                         "ok    and keeps its equal elements", "ok    a base 8 bytes in is found at +8",
                         "ok    a type that is not a base gives NULL",
                         "ok    a same-named descriptor from another module matches", "ok    four buffers are held",
                         "ok    reclaims exactly the freed buffers", "ok    and is still held afterwards"}) {
    EXPECT_NE(r.err.find(ok), std::string::npos) << ok << "\n" << r.err;
  }
  EXPECT_NE(r.err.find("FAIL  IAT slot -> a zevIVUrud body"), std::string::npos);
  EXPECT_NE(r.err.find(" check(s) FAILED"), std::string::npos);
  EXPECT_EQ(r.exit_code, 1);
  // An unmapped module does not make the two lookups agree.
  EXPECT_NE(r.err.find("FAIL  GetModuleHandleA agrees with LoadLibraryA on a mapped module"), std::string::npos);
}

// A check whose answer does not depend on its body passes in the control
// pass too, and that alone fails the battery before the real pass.
TEST(Battery, ACheckThatPassesWithoutItsBodyFailsTheBattery) {
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    if (int rc = battery_world()) return rc;
    tarn::native::battery_extra_case_for_test([](bool) { tarn::native::check("an answer known in advance", 7, 7); });
    return tarn::native::run_battery(1);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("SELFTEST FAILED: only 35 of 36 checks noticed that the"), std::string::npos)
      << r.err;
  // The real pass never ran.
  EXPECT_EQ(r.err.find("battery: "), r.err.find("battery: guest bodies"));
  EXPECT_EQ(r.err.find("check(s) FAILED"), std::string::npos);
}

}  // namespace
