// Names of the integer vocabularies.
#include "core/internal.h"
#include "vexmill/semantics.h"

namespace {

// The operation number is the index into each of these tables, so their order has to follow the
// numbering of the operations.
const char* const kAlu[] = {"ADD", "OR",  "ADC", "SBB", "AND", "SUB", "XOR", "CMP",
                            "TEST", "SHL", "SHR", "SAR", "ROL", "ROR", "RCL", "RCR"};
const char* const kUnary[] = {"NOT", "NEG", "INC", "DEC"};
// Conditions come in pairs, the odd one negating the even one before it, just as the evaluator
// splits cond into cond >> 1 and cond & 1. Index 13, GE, is the negation of 12, L.
const char* const kCond[] = {"O", "NO", "B", "NB", "Z",  "NZ", "BE", "A",
                             "S", "NS", "P", "NP", "L", "GE", "LE", "G"};
const char* const kStringOp[] = {"movs", "stos", "lods", "scas", "cmps"};
const char* const kStringStatus[] = {"ok", "memory fault", "undefined repeat prefix"};
const char* const kBitOp[] = {"BT", "BTS", "BTR", "BTC"};

}  // namespace

extern "C" {

const char* vexm_alu_name(unsigned op) { return vexmill::name_at(kAlu, op, "unknown"); }
const char* vexm_alu_unary_name(unsigned op) { return vexmill::name_at(kUnary, op, "unknown"); }
const char* vexm_cond_name(unsigned cond) { return vexmill::name_at(kCond, cond, "??"); }
const char* vexm_string_op_name(unsigned op) { return vexmill::name_at(kStringOp, op, "?"); }
const char* vexm_string_status_name(unsigned status) { return vexmill::name_at(kStringStatus, status, "?"); }
const char* vexm_bit_op_name(unsigned op) { return vexmill::name_at(kBitOp, op, "unknown"); }

// The range test needs SHL, SHR and SAR to be numbered next to each other. Rotates fall outside it
// and give 0.
int vexm_alu_is_shift(unsigned op) { return op >= VEXM_ALU_SHL && op <= VEXM_ALU_SAR; }

}  // extern "C"
