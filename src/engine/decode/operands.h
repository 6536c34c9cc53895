// Translation of one Zydis operand into a VexmOperand.
#pragma once

#include <Zydis/Zydis.h>

#include "vexmill/decode.h"

namespace vexmill::decode {

// False when the operand has no form the engine knows; `op` decides which
// memory widths beyond 1, 2 and 4 are allowed.
bool translate_operand(const ZydisDecodedOperand& z, uint8_t op, VexmOperand* out);

}  // namespace vexmill::decode
