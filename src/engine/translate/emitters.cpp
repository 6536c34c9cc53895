// The one table of which emitter handles each operation kind the translator
// accepts, and what its code keeps.
#include "translate/fp_internal.h"
#include "translate/translate_internal.h"

namespace vexmill::jit {
namespace {

// follows_flags, keeps_x87_mirror
constexpr EmitterRow kEmitters[] = {
    {VEXM_OP_MOV, emit_data_move, true, true},       {VEXM_OP_MOVZX, emit_data_move, true, true},
    {VEXM_OP_MOVSX, emit_data_move, true, true},     {VEXM_OP_LEA, emit_data_move, true, true},
    {VEXM_OP_PUSH, emit_data_move, true, true},      {VEXM_OP_POP, emit_data_move, true, true},
    {VEXM_OP_XCHG, emit_data_move, true, true},      {VEXM_OP_LEAVE, emit_data_move, true, true},
    {VEXM_OP_CDQ, emit_data_move, true, true},       {VEXM_OP_NOP, emit_data_move, true, true},
    {VEXM_OP_CLD, emit_data_move, true, false},      {VEXM_OP_STD, emit_data_move, true, false},
    {VEXM_OP_PUSHFD, emit_data_move, false, false},  {VEXM_OP_POPFD, emit_data_move, false, false},
    {VEXM_OP_SAHF, emit_data_move, false, false},    {VEXM_OP_LAHF, emit_data_move, false, false},
    {VEXM_OP_CPUID, emit_data_move, false, false},   {VEXM_OP_RDTSC, emit_data_move, false, false},
    {VEXM_OP_STRING, emit_string, true, false},  {VEXM_OP_ALU, emit_arith, true, false},
    {VEXM_OP_ALU_UNARY, emit_arith, true, false},    {VEXM_OP_SETCC, emit_arith, true, false},
    {VEXM_OP_MUL, emit_arith, false, false},         {VEXM_OP_IMUL, emit_arith, false, false},
    {VEXM_OP_DIV, emit_arith, false, false},         {VEXM_OP_IDIV, emit_arith, false, false},
    {VEXM_OP_SHLD, emit_arith, false, false},        {VEXM_OP_SHRD, emit_arith, false, false},
    {VEXM_OP_JCC, emit_flow, true, false},           {VEXM_OP_JMP, emit_flow, true, false},
    {VEXM_OP_CALL, emit_flow, true, false},          {VEXM_OP_RET, emit_flow, true, false},
    {VEXM_OP_LOOP, emit_flow, true, false},          {VEXM_OP_LOOPE, emit_flow, true, false},
    {VEXM_OP_LOOPNE, emit_flow, true, false},        {VEXM_OP_X87, emit_x87, true, true},
    {VEXM_OP_SIMD, emit_simd, false, false},
};

}  // namespace

// Finds the row by a linear search on the operation kind, so the rows may stand in any order and
// the first match would win over a duplicate. VEXM_OP_STRING, for example, gives emit_string with
// follows_flags true and keeps_x87_mirror false. A row speaks for the kind alone, not for each
// form of it: VEXM_OP_X87 has one, yet x87_can_emit still turns down FXTRACT.
const EmitterRow* emitter_row(uint8_t op) {
  // The loop variable must stay a reference: the address returned is that of the table's own
  // element, which lives as long as the program, while a copy would be gone on return.
  for (const EmitterRow& row : kEmitters)
    if (row.op == op) return &row;
  // Null means that no row names this kind, so a caller must test the result before reading it.
  return nullptr;
}

}  // namespace vexmill::jit
