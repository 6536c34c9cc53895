// Per-mnemonic decoding rules and the upper-case mnemonic cache.
#pragma once

#include <Zydis/Zydis.h>
#include <stdint.h>

namespace vexmill::decode {

// What a mnemonic decodes to. `sub` is the op's own sub-field (ALU operation,
// condition, x87 operation, string operation, BCD/bit operation, segment);
// `sub2` is the x87 function or FCMOV condition, or the string width.
struct Rule {
  uint8_t op;
  uint8_t sub;
  uint8_t sub2;
  uint8_t x87_arith;
  uint8_t x87_pops;
  uint8_t x87_reverse;
  uint8_t x87_integer;
  uint8_t simd_op;
  uint8_t three_dnow_op;
};

constexpr uint32_t kMnemonicCount = ZYDIS_MNEMONIC_MAX_VALUE + 1;

// Fills both tables; cheap after the first call.
void prepare_mnemonics();
// Rule for a mnemonic (op 0 for one the engine does not run).
const Rule& rule_for(ZydisMnemonic mnemonic);
// Upper-case mnemonic text, "UNKNOWN" for an id without one.
const char* upper_mnemonic(uint32_t mnemonic);

}  // namespace vexmill::decode
