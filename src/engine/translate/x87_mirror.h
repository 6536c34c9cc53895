// Translation-time state of the x87 mirror: the top guest x87 registers
// kept on the host x87 stack across consecutive x87 instructions of a block,
// and the calls into the block's mirror routines, bound when the tail is out.
#pragma once

#include <cstdint>

#include "vexmill_internal/emit.h"

namespace vexmill::jit {

enum X87Routine : int { kX87Reload = 0, kX87StoreMask = 1, kX87SpillAll = 2, kX87RoutineCount = 3 };
// Calls allowed per block and routine; one more fails the translation.
constexpr unsigned kX87RoutineCalls[kX87RoutineCount] = {128, 129, 65};

struct X87Mirror {
  uint8_t depth;  // guest ST(0)..ST(depth - 1) are host ST(0)..ST(depth - 1)
  uint8_t dirty;  // bit i: host ST(i) differs from the VexmCpu copy
  bool used;      // values may have been on the host stack somewhere in the block
  bool overflow;  // a routine-call or guard limit was exceeded
  bool top_live;  // kX87TopReg holds TOP (only from one x87 instruction to the next)
  unsigned calls[kX87RoutineCount];
  VexmEmitSite sites[kX87RoutineCount][129];
};

}  // namespace vexmill::jit
