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

// What an inline x87 form does to the stack, for the run's static picture:
// the ST indices it reads (each must be valid) and writes without reading,
// then at most one push and up to two pops; whether it needs the host's
// control word or no census, a free host register for a moment, and a guard
// of its own (a zero divisor, an unordered compare). False: no inline form.
struct X87Effect {
  uint8_t reads, writes;
  bool push;
  uint8_t pops;
  bool control, census, temp, guarded;
};
bool x87_effect(const VexmInsn& insn, X87Effect* e);
// The inline form of one instruction of the active run (emit_x87.cpp).
void x87_emit_fast(Tx& t, const VexmInsn& insn);
// The exact routine for one instruction on the VexmCpu; the mirror is empty.
void x87_emit_slow(Tx& t, const VexmInsn& insn);

// Runs (x87_run.cpp): consecutive x87 instructions with inline forms,
// whose tags and census are checked once at the start of the run, which
// runs under the guest's control word (loaded into the host unit only when
// it differs from the host's), and whose TOP and tags are written once at
// its end; a failed check runs the whole run through the exact routines,
// and a guard inside it continues there from its instruction.
// At an x87 instruction with no run active: plans one from it and emits
// its checks. False (nothing emitted) when the instruction has no inline form.
bool x87_run_begin(Tx& t, const VexmInsn& insn);
// After each instruction of the active run; the last one ends it.
void x87_run_next(Tx& t, const VexmInsn& insn);
// A guard of the instruction being emitted, taken on `cond`.
void x87_run_exit(Tx& t, int cond);
// TOP and the tags in the VexmCpu brought to `p` and the host's control
// word put back (clobbers rax, rcx, rdx and the flags), and the most bytes
// that takes.
void x87_commit(Tx& t, const X87Pending& p);
constexpr size_t kX87CommitBytes = 104;
// The active run's pending state before the instruction being emitted.
X87Pending x87_pending(const Tx& t);
// The runs' slow continuations, in the tail.
void x87_emit_run_tails(Tx& t);
// Where a loop's back edge to the block's start goes: past the checks of
// the run the block begins with when its last pass leaves them holding
// (the flags put where the run keeps them), else the block's body.
size_t x87_loop_start(Tx& t);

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
