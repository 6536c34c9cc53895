// The search-path override in the test world, for what whole runs cannot
// reach: the guest block it makes once, the guest's registers as the
// engine's function left them, no CPU record, a full guest heap, and an
// engine image that ends short of the getter.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "guest_world.hpp"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/setup/engine_files.h"
#include "zev_world.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;

std::uint32_t heap_used() {
  std::uint32_t used = 0, free = 0, blocks = 0;
  tarn::native::guest_heap_stats(&used, &free, &blocks);
  return used;
}

TEST(EngineFilesWorld, OneBlockForTheRunAndTheGuestsRegistersUntouched) {
  bring_up();
  bring_up_heap();
  const ziz::setup::ZevFiles files = ziz::setup::place_zev_files();
  const std::uint32_t before = heap_used();
  std::uint32_t kept[2] = {}, used[2] = {};
  for (int call = 0; call < 2; ++call) {
    ziz::testing::CaptureLog log;
    VexmCpu cpu = fresh_cpu();
    push(cpu, kScratch);
    const std::uint32_t esp = cpu.gpr[VEXM_ESP];
    cpu.gpr[VEXM_EBX] = 0x5EB;
    tarn_override_set_search_path_from_registry(&cpu);
    // As the engine's function left them: its return address popped, EAX
    // what it returned, the rest as they were.
    EXPECT_EQ(cpu.gpr[VEXM_ESP], esp + 4);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], files.own_path);
    EXPECT_EQ(cpu.gpr[VEXM_EBX], 0x5EBu);
    EXPECT_NE(log.all().find("ENGINE FILES: ozFile search path is C:\\\n"), std::string::npos) << log.all();
    kept[call] = guest_read32(files.kept_cell);
    used[call] = heap_used();
    char text[4] = {};
    ASSERT_TRUE(guest_memory_try_read(kept[call], text, 4));
    EXPECT_EQ(std::string(text, 4), std::string("C:\\\0", 4));
  }
  EXPECT_EQ(kept[0], kept[1]);
  EXPECT_GT(used[0], before);
  EXPECT_EQ(used[1], used[0]);
}

TEST(EngineFilesWorld, NoCpuRecordStopsBeforeTheEnginesFunction) {
  EXPECT_EXIT(tarn_override_set_search_path_from_registry(nullptr), ::testing::KilledBySignal(SIGABRT),
              "ENGINE FILES: cannot configure search path: no guest context for file-path setup");
}

TEST(EngineFilesWorld, AFullGuestHeapStopsTheRun) {
  // A fresh process: the path's block is made once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bring_up_memory();
        start_engine(true);
        ziz::setup::place_zev_files();
        tarn::native::guest_heap_init(tarn::native::kGuestHeapBase, 0x10000);
        while (tarn::native::guest_malloc(4) != 0) {
        }
        run_body(tarn_override_set_search_path_from_registry, {});
      },
      ::testing::KilledBySignal(SIGABRT),
      "ENGINE FILES: cannot configure search path: the guest heap could not hold the search path");
}

// A whole run cannot map such an image any more: the report box beyond it
// refuses the run first.
TEST(EngineFilesWorld, AnImageEndingBeforeTheGetterStopsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bring_up_memory();
        start_engine(true);
        bring_up_heap();
        ziz::setup::place_zev_files();
        for (X86Module* m = x86_modules(); m; m = m->next) {
          if (std::string(m->name) == kZev) m->size = 0x31560;
        }
        run_body(tarn_override_set_search_path_from_registry, {});
      },
      ::testing::KilledBySignal(SIGABRT),
      "ENGINE FILES: cannot configure search path: the zevIVUrud file-search entry point is outside the mapped image");
}

}  // namespace
