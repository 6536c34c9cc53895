// x87 unit state.
#include <cstring>

#include "vexmill/x87.h"

extern "C" {

// Dropping the census pointer stops counting, so a caller must attach its census again after each
// reset.
void vexm_x87_reset(VexmX87* x87) {
  if (!x87) return;
  std::memset(x87->regs, 0, sizeof x87->regs);
  std::memset(x87->tags, VEXM_X87_TAG_EMPTY, sizeof x87->tags);
  x87->top = 0;
  x87->control = VEXM_X87_CONTROL_RESET;
  x87->status = 0;
  x87->census = nullptr;
}

}  // extern "C"
