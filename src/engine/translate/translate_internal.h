// The translator's state for one block and the lowering pieces its emitters
// share: the guest-register cache, memory operands with their bounds checks,
// fault sites, helper calls and block exits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexmill/emit.h"
#include "vexmill/jit.h"
#include "translate/x87_mirror.h"

namespace vexmill::jit {

// Host registers (x86-64 numbers).
enum HostReg : int {
  RAX = 0, RCX = 1, RDX = 2, RBX = 3, RSP = 4, RBP = 5, RSI = 6, RDI = 7,
  R8 = 8, R9 = 9, R10 = 10, R11 = 11, R12 = 12, R13 = 13, R14 = 14, R15 = 15,
};

constexpr int kGprCacheReg[3] = {R12, R13, RBP};
constexpr unsigned kMaxFaultSites = 128;
constexpr unsigned kMaxDivideSites = 64;
constexpr size_t kPrologueMax = 32;
constexpr size_t kInsnWorstCase = 384;
constexpr size_t kTailReserve = 1024;
constexpr size_t kTailBudget = 640;
constexpr size_t kTrampolineBytes = 11;  // mov r10d, imm32 + jmp rel32

struct FaultSite {
  VexmEmitSite site;
  uint32_t eip;
};

struct Tx {
  VexmEmitter as;
  const VexmMem* mem;
  uint64_t host_base;
  uint32_t guest_base, size, guard_bytes;
  VexmJitTranslation* out;

  // Guest-register cache: slot 0 none, 1-3 the host register kGprCacheReg[slot - 1].
  uint8_t slot[8];
  unsigned slots_used;
  unsigned valid;  // bit (slot - 1): the host register holds the current value
  uint32_t generation;

  FaultSite faults[kMaxFaultSites];
  unsigned fault_count;
  size_t trampoline_bytes;
  VexmEmitSite divides[kMaxDivideSites];
  unsigned divide_count;

  X87Mirror x87;

  uint32_t eip;       // the instruction being emitted
  uint32_t next_eip;  // the one after it
};

// Offsets into VexmCpu that translated code addresses through rbx.
int32_t gpr_offset(int reg);
int32_t eip_offset();
int32_t flags_offset();
int32_t df_offset();
int32_t fs_base_offset();
int32_t gs_base_offset();

// Frame.
void emit_prologue(VexmEmitter* as);
void emit_epilogue(VexmEmitter* as);
// EIP = imm or a host register, eax = exit code, leave.
void emit_exit_imm(Tx& t, uint32_t eip, uint32_t code);
void emit_exit_reg(Tx& t, int reg, uint32_t code);

// Guest-register cache.
void gpr_load(Tx& t, int host, int guest, int width);
void gpr_store(Tx& t, int guest, int host, int width);
void gpr_store_imm(Tx& t, int guest, uint32_t imm, int width);

// Memory operands: the guest address in eax, then r11 = its host address
// after the bounds check for `width` bytes.
void emit_address_parts(Tx& t, const VexmOperand& op);
void emit_mem_prepare_w(Tx& t, const VexmOperand& op, int width);
// Stack slot ESP + delta (checked for 4 bytes); eax keeps the guest address.
void emit_stack_prepare(Tx& t, int32_t delta);
void emit_load_w(Tx& t, int dst, int width);   // dst = [r11], zero-extended
void emit_store_w(Tx& t, int src, int width);  // [r11] = src (src 0-3 for bytes)
// The value of an r/m or immediate operand, zero-extended, into `dst`.
void emit_operand_value(Tx& t, int dst, const VexmOperand& op, int width);

// A jump taken on `cond` (-1: always) to a fault exit for the current instruction.
void emit_fault_jump(Tx& t, int cond);
// With r10d holding the instruction's EIP: a jump taken on `cond` to the divide exit.
void emit_divide_jump(Tx& t, int cond);
// Fault trampolines and the divide exit, once the block's final exit is out.
void emit_tails(Tx& t);

// Calls a host routine; arguments are in rdi, rsi, rdx, rcx, r8, r9.
void emit_call(Tx& t, const void* fn);
void emit_cpu_arg(Tx& t);    // rdi = the VexmCpu
void emit_flags_arg(Tx& t, int reg);  // reg = &cpu->flags

// Pushes a constant (the return address of a CALL); leaves edx alone.
void emit_push_value(Tx& t, uint32_t value);

// The acceptance test (vexm_jit_can_translate).
bool can_emit(const VexmInsn& insn);

// Emitters by kind; each answers how the instruction ends.
enum class Emitted { next, transfer, missing };
Emitted emit_data_move(Tx& t, const VexmInsn& insn);
Emitted emit_arith(Tx& t, const VexmInsn& insn);
Emitted emit_flow(Tx& t, const VexmInsn& insn);

// Routines translated code calls.
int jit_string(VexmCpu* cpu, const VexmMem* mem, uint32_t packed);
int jit_divide(VexmCpu* cpu, uint32_t divisor, int is_signed);
inline uint32_t pack_string(const VexmInsn& insn) {
  return uint32_t{insn.string_op} | uint32_t{insn.rep} << 8 | uint32_t{insn.string_width} << 16;
}

inline int imm32(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace vexmill::jit
