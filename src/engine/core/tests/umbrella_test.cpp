// Every public header of the engine must fit in one translation unit.
#include "vexmill/vexmill.h"

#include <gtest/gtest.h>

TEST(VexmillHeaders, UmbrellaNamesEveryStage) {
  VexmCpu cpu{};
  VexmEmitter emitter{};
  EXPECT_EQ(sizeof cpu.x87, sizeof(VexmX87));
  EXPECT_EQ(emitter.len, 0u);
}
