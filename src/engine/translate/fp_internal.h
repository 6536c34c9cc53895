// x87 and SSE lowering: which forms the translator takes, their emitters and
// the slow-path routine translated x87 code calls when a guard fails.
#pragma once

#include <cstdint>

#include "translate/translate_internal.h"

namespace vexmill::jit {

bool x87_can_emit(const VexmInsn& insn);
bool simd_can_emit(const VexmInsn& insn);
Emitted emit_x87(Tx& t, const VexmInsn& insn);
Emitted emit_simd(Tx& t, const VexmInsn& insn);

// x87 code keeps TOP here within an instruction (reloaded at each one); the
// mirror routines leave it alone.
constexpr int kX87TopReg = R10;

// Offsets of the x87 unit's TOP and register slots in the VexmCpu.
int32_t x87_top_offset();
int32_t x87_regs_offset();

// The mirror (x87_mirror.h). Write-back of `depth` host entries with the
// dirty ones stored: the host stack ends empty. flush: write-back of the
// whole mirror. reload: FLD guest ST(n - 1) .. ST(0). need: at least n
// registers mirrored (written back and reloaded when fewer are).
void x87_write_back(Tx& t, unsigned depth, unsigned dirty);
void x87_flush(Tx& t);
void x87_reload(Tx& t, unsigned n);
void x87_need(Tx& t, unsigned n);
// Before each instruction: the mirror written back unless the instruction
// leaves the host x87 stack alone.
void x87_before(Tx& t, const VexmInsn& insn);
// At the common fault exit: every host value into the VexmCpu, when the
// block may have had any there.
void x87_fault_spill(Tx& t);
// The mirror routines the block calls, placed in its tail.
void x87_emit_routines(Tx& t);

// What the slow path needs of an x87 instruction, packed into one word.
struct X87Packed {
  uint8_t op, arith, fn, pops, reverse, integer;
  uint8_t width;  // bytes of the memory operand, 0 for none
  uint8_t reg;    // the ST(i) operand; bit 3: the destination is ST(i), not ST(0)
};
uint64_t pack_x87(const X87Packed& p);
X87Packed unpack_x87(uint64_t word);

// The exact meaning of the instruction on the VexmCpu; `mem` is the host
// address of the already checked memory operand (or null).
void jit_x87_slow(VexmCpu* cpu, uint8_t* mem, uint64_t packed);

}  // namespace vexmill::jit
