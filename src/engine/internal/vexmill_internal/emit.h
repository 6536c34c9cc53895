/* x86-64 assembler into a caller's buffer. Failure is sticky: once a byte
 * does not fit or an operand cannot be encoded, `failed` is set and nothing
 * more is written; the caller checks vexm_emit_ok when it is done.
 *
 * Registers are numbered 0-15 in x86-64 order (RAX, RCX, RDX, RBX, RSP, RBP,
 * RSI, RDI, R8-R15), XMM registers 0-15. Conditions use the x86 encoding
 * (0 O ... 15 G); ALU operations the group-1 numbers (0 ADD ... 7 CMP);
 * shifts the group-2 numbers (0 ROL, 1 ROR, 2 RCL, 3 RCR, 4 SHL, 5 SHR,
 * 7 SAR). Memory operands are [base + disp32] with no index register. */
#pragma once

#include <cstddef>
#include <cstdint>

struct VexmEmitter {
  uint8_t* buf;
  size_t capacity; /* 0 when buf is NULL */
  size_t len;      /* current position */
  uint32_t failed; /* sticky */
  uint32_t sites;  /* rel32 sites emitted, counted even after a failure */
  uint32_t bound;  /* sites bound */
  uint32_t calls;  /* calls emitted, rel32 and through a register */
  /* Called before each instruction that writes the host flags (calls
   * included), so that its owner can save flags it still needs. */
  void (*flags_hook)(void* user);
  void* flags_user;
};

/* A rel32 branch site: where its displacement lies and the position after it. */
struct VexmEmitSite {
  size_t pos;
  size_t end;
};

enum VexmEmitAluOp : int { VEXM_ADD = 0, VEXM_OR, VEXM_ADC, VEXM_SBB, VEXM_AND, VEXM_SUB, VEXM_XOR, VEXM_CMP };
enum VexmEmitShiftOp : int { VEXM_ROL = 0, VEXM_ROR, VEXM_RCL, VEXM_RCR, VEXM_SHL, VEXM_SHR, VEXM_SAR = 7 };

extern "C" {
void vexm_emit_init(VexmEmitter* e, void* buf, size_t capacity);
int vexm_emit_ok(const VexmEmitter* e);
size_t vexm_emit_here(const VexmEmitter* e);
void vexm_emit_byte(VexmEmitter* e, uint8_t b);
void vexm_emit_data(VexmEmitter* e, const void* bytes, size_t n);
void vexm_emit_align(VexmEmitter* e, size_t a);

void vexm_emit_mov_r32_imm32(VexmEmitter* e, int reg, uint32_t imm);
void vexm_emit_mov_r64_imm64(VexmEmitter* e, int reg, uint64_t imm);
void vexm_emit_mov_r32_r32(VexmEmitter* e, int dst, int src);
void vexm_emit_mov_r64_r64(VexmEmitter* e, int dst, int src);
void vexm_emit_load32(VexmEmitter* e, int dst, int base, int32_t disp);
void vexm_emit_load64(VexmEmitter* e, int dst, int base, int32_t disp);
void vexm_emit_store32(VexmEmitter* e, int base, int32_t disp, int src);
void vexm_emit_store64(VexmEmitter* e, int base, int32_t disp, int src);
void vexm_emit_lea64(VexmEmitter* e, int dst, int base, int32_t disp);
/* target: a position in the same buffer. */
void vexm_emit_lea_rip(VexmEmitter* e, int reg, size_t target);
void vexm_emit_load8_zx(VexmEmitter* e, int dst, int base, int32_t disp);
void vexm_emit_load16_zx(VexmEmitter* e, int dst, int base, int32_t disp);
void vexm_emit_store8_reg(VexmEmitter* e, int base, int32_t disp, int src); /* src 0-3 */
void vexm_emit_store16_reg(VexmEmitter* e, int base, int32_t disp, int src);
void vexm_emit_store8_imm(VexmEmitter* e, int base, int32_t disp, uint8_t imm);
void vexm_emit_store16_imm(VexmEmitter* e, int base, int32_t disp, uint16_t imm);
void vexm_emit_store32_imm(VexmEmitter* e, int base, int32_t disp, uint32_t imm);
void vexm_emit_alu_r32_r32(VexmEmitter* e, int op, int dst, int src);
void vexm_emit_alu_r64_r64(VexmEmitter* e, int op, int dst, int src);
void vexm_emit_alu_r32_imm32(VexmEmitter* e, int op, int reg, int32_t imm);
void vexm_emit_alu_r64_imm8(VexmEmitter* e, int op, int reg, int8_t imm);
/* LEA r32, [base + disp32] with the displacement four bytes whatever its
 * value (for patching); answers the displacement's position. */
size_t vexm_emit_lea32_disp32_site(VexmEmitter* e, int dst, int base, int32_t disp);
void vexm_emit_imul_r32_imm32(VexmEmitter* e, int dst, int src, int32_t imm);
void vexm_emit_alu_r32_mem(VexmEmitter* e, int op, int reg, int base, int32_t disp);
void vexm_emit_alu_r64_mem(VexmEmitter* e, int op, int reg, int base, int32_t disp);
void vexm_emit_or_m16_imm16(VexmEmitter* e, int base, int32_t disp, uint16_t imm);
void vexm_emit_test_r32_r32(VexmEmitter* e, int a, int b);
void vexm_emit_test_r32_imm32(VexmEmitter* e, int reg, uint32_t imm);
void vexm_emit_imul_r64_r64(VexmEmitter* e, int dst, int src);
void vexm_emit_shift_r32_imm8(VexmEmitter* e, int op, int reg, uint8_t imm);
void vexm_emit_shift_r64_imm8(VexmEmitter* e, int op, int reg, uint8_t imm);
void vexm_emit_shift_r32_cl(VexmEmitter* e, int op, int reg);
void vexm_emit_shift_r64_cl(VexmEmitter* e, int op, int reg);
void vexm_emit_dec_m64(VexmEmitter* e, int base, int32_t disp);
void vexm_emit_inc_m64(VexmEmitter* e, int base, int32_t disp);
/* The 32-bit word at the thread pointer (FS base) + disp = imm. */
void vexm_emit_store32_imm_fs(VexmEmitter* e, int32_t disp, uint32_t imm);
void vexm_emit_setcc_r8(VexmEmitter* e, int cond, int reg); /* reg 0-3 */
void vexm_emit_cmovcc_r32_r32(VexmEmitter* e, int cond, int dst, int src);
void vexm_emit_movups_load(VexmEmitter* e, int xmm, int base, int32_t disp);
void vexm_emit_movups_store(VexmEmitter* e, int base, int32_t disp, int xmm);
void vexm_emit_movss_load(VexmEmitter* e, int xmm, int base, int32_t disp);
void vexm_emit_movss_rr(VexmEmitter* e, int dst, int src);
void vexm_emit_packed_ps(VexmEmitter* e, uint8_t opcode, int dst, int src);
void vexm_emit_half_load(VexmEmitter* e, uint8_t opcode, int xmm, int base, int32_t disp);
void vexm_emit_shufps(VexmEmitter* e, int dst, int src, uint8_t imm);
void vexm_emit_x87_m(VexmEmitter* e, uint8_t opcode, int digit, int base, int32_t disp);
void vexm_emit_x87_reg(VexmEmitter* e, uint8_t b1, uint8_t b2);
void vexm_emit_push_r64(VexmEmitter* e, int reg);
void vexm_emit_pop_r64(VexmEmitter* e, int reg);
void vexm_emit_call_r64(VexmEmitter* e, int reg);
void vexm_emit_jmp_r64(VexmEmitter* e, int reg);
void vexm_emit_jmp_m64(VexmEmitter* e, int base, int32_t disp);
void vexm_emit_ret(VexmEmitter* e);

/* Instructions at an operand width of 1, 2 or 4 bytes. At width 1 registers
 * 0-15 name their low byte (AL ... DIL, R8B ... R15B) and VEXM_HIGH_BYTE + 0-3
 * name AH, CH, DH, BH, which cannot be paired with a register that needs a
 * REX prefix (4-15). */
constexpr int VEXM_HIGH_BYTE = 16;

/* An r/m operand: a register (reg >= 0, named as above at the form's width)
 * or the memory at [base + (index << shift) + disp] (base, index -1 for
 * none), with the 32-bit address size when addr32 (the address wraps at 4 GiB
 * and is zero-extended). */
struct VexmEmitRm {
  int reg;
  int base, index, shift;
  int32_t disp;
  bool addr32;
};
inline VexmEmitRm vexm_rm_reg(int reg) { return {reg, -1, -1, 0, 0, false}; }
inline VexmEmitRm vexm_rm_mem(int base, int32_t disp) { return {-1, base, -1, 0, disp, false}; }
inline VexmEmitRm vexm_rm_mem32(int base, int index, int shift, int32_t disp) {
  return {-1, base, index, shift, disp, true};
}

void vexm_emit_mov_rm(VexmEmitter* e, int width, VexmEmitRm dst, int src);
void vexm_emit_mov_reg_rm(VexmEmitter* e, int width, int dst, VexmEmitRm src); /* below 4 bytes: merges */
void vexm_emit_mov_rm_imm(VexmEmitter* e, int width, VexmEmitRm dst, uint32_t imm);
void vexm_emit_alu_rm(VexmEmitter* e, int op, int width, VexmEmitRm dst, int src);
void vexm_emit_alu_reg_rm(VexmEmitter* e, int op, int width, int dst, VexmEmitRm src);
void vexm_emit_alu_rm_imm(VexmEmitter* e, int op, int width, VexmEmitRm dst, uint32_t imm);
void vexm_emit_test_rm(VexmEmitter* e, int width, VexmEmitRm a, int b);
void vexm_emit_test_rm_imm(VexmEmitter* e, int width, VexmEmitRm a, uint32_t imm);
void vexm_emit_not_neg_rm(VexmEmitter* e, int digit, int width, VexmEmitRm rm);
void vexm_emit_inc_dec_rm(VexmEmitter* e, int dec, int width, VexmEmitRm rm);
void vexm_emit_shift_rm_imm(VexmEmitter* e, int op, int width, VexmEmitRm rm, uint8_t count);
void vexm_emit_shift_rm_cl(VexmEmitter* e, int op, int width, VexmEmitRm rm);
void vexm_emit_movzx_rm(VexmEmitter* e, int width, int dst, VexmEmitRm src);
void vexm_emit_movsx_rm(VexmEmitter* e, int width, int dst, VexmEmitRm src);
/* An x87 instruction with a memory operand, opcode /digit. */
void vexm_emit_x87_rm(VexmEmitter* e, uint8_t opcode, int digit, VexmEmitRm m);
/* JMP to the 64-bit address in memory. */
void vexm_emit_jmp_rm(VexmEmitter* e, VexmEmitRm m);

/* The register forms of the same. */
void vexm_emit_mov_w(VexmEmitter* e, int width, int dst, int src);
void vexm_emit_alu_w(VexmEmitter* e, int op, int width, int dst, int src);
void vexm_emit_alu_imm_w(VexmEmitter* e, int op, int width, int reg, uint32_t imm);
void vexm_emit_test_w(VexmEmitter* e, int width, int a, int b);
void vexm_emit_test_imm_w(VexmEmitter* e, int width, int reg, uint32_t imm);
/* digit: 2 NOT, 3 NEG (group 3). */
void vexm_emit_not_neg_w(VexmEmitter* e, int digit, int width, int reg);
void vexm_emit_inc_dec_w(VexmEmitter* e, int dec, int width, int reg);
void vexm_emit_shift_imm_w(VexmEmitter* e, int op, int width, int reg, uint8_t count);
void vexm_emit_shift_cl_w(VexmEmitter* e, int op, int width, int reg);
/* dst = the low `width` bytes of src (a byte register as above), extended. */
void vexm_emit_movzx_w(VexmEmitter* e, int width, int dst, int src);
void vexm_emit_movsx_w(VexmEmitter* e, int width, int dst, int src);
/* dst (32-bit) = base + (index << shift) + disp; base or index -1 for none. */
void vexm_emit_lea32(VexmEmitter* e, int dst, int base, int index, int shift, int32_t disp);
/* The same at 64 bits (base required). */
void vexm_emit_lea64_index(VexmEmitter* e, int dst, int base, int index, int shift, int32_t disp);
void vexm_emit_not_r64(VexmEmitter* e, int reg);
/* dst (32-bit) = base + disp with a 32-bit displacement whatever its value
 * (for patching); answers the displacement's position. */
size_t vexm_emit_lea32_disp32(VexmEmitter* e, int dst, int base, int32_t disp);
/* rax from and to a 64-bit absolute address. */
void vexm_emit_load_rax_abs(VexmEmitter* e, uint64_t address);
void vexm_emit_store_rax_abs(VexmEmitter* e, uint64_t address);
/* JRCXZ to `disp` bytes past its own end. */
void vexm_emit_jrcxz(VexmEmitter* e, int8_t disp);
/* LOOP (rcx decremented, the flags left alone) to `disp` bytes past its own end. */
void vexm_emit_loop(VexmEmitter* e, int8_t disp);
/* The bytes of a 32-bit register reversed, the flags left alone. */
void vexm_emit_bswap32(VexmEmitter* e, int reg);
void vexm_emit_cdq(VexmEmitter* e);
/* One NOP instruction of 1 to 4 bytes. */
void vexm_emit_nop(VexmEmitter* e, int bytes);
/* A string instruction: `prefix` (0 none, else REP or REPNE), the byte
 * form's opcode, and the width (2 adds the operand-size prefix, 2 and 4 take
 * the next opcode). */
void vexm_emit_string(VexmEmitter* e, uint8_t prefix, uint8_t byte_opcode, int width);
/* The host flags word. */
void vexm_emit_pushfq(VexmEmitter* e);
void vexm_emit_lahf(VexmEmitter* e);
void vexm_emit_sahf(VexmEmitter* e);
void vexm_emit_popfq(VexmEmitter* e);
void vexm_emit_push_m64(VexmEmitter* e, int base, int32_t disp);
void vexm_emit_pop_m64(VexmEmitter* e, int base, int32_t disp);
void vexm_emit_and_m64_imm(VexmEmitter* e, int base, int32_t disp, int32_t imm);
void vexm_emit_bt_m32_imm(VexmEmitter* e, int base, int32_t disp, uint8_t bit);

VexmEmitSite vexm_emit_jcc_rel32(VexmEmitter* e, int cond);
VexmEmitSite vexm_emit_jmp_rel32(VexmEmitter* e);
VexmEmitSite vexm_emit_call_rel32(VexmEmitter* e);
/* Points the site at the current position, or at `target`. */
void vexm_emit_bind(VexmEmitter* e, size_t site_pos, size_t site_end);
void vexm_emit_bind_to(VexmEmitter* e, size_t site_pos, size_t site_end, size_t target);
int vexm_emit_sites_bound(const VexmEmitter* e);
}
