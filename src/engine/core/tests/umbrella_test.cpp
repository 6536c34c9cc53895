// Every public header of the engine fits in one translation unit with the
// internal ones, and the public set names what a host calls.
#include "vexmill/vexmill.h"
#include "vexmill_internal/chain.h"
#include "vexmill_internal/emit.h"

#include <gtest/gtest.h>

TEST(VexmillHeaders, UmbrellaNamesEveryStage) {
  VexmCpu cpu{};
  VexmEmitter emitter{};
  EXPECT_EQ(sizeof cpu.x87, sizeof(VexmX87));
  EXPECT_EQ(emitter.len, 0u);
  EXPECT_NE(&vexm_jit_engine_run, nullptr);
}
