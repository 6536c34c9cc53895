// The instruction repertoire, each a thin layer over the shared encodings.
#include "asm/encode.h"

using namespace vexmill::emit;

namespace {

// Maps each instruction to its opcode bytes and passes them to reg_form, mem_form or short_reg,
// then appends any immediate. Emitters that take an operation number check it first, and
// flag-changing arithmetic calls writes_flags before its first byte, so the owner's hook can still
// emit code ahead of the instruction. A refused operand sets the sticky failure flag, so the
// immediate that follows a refused form is dropped without a check of its own.
constexpr uint8_t kOperand16 = 0x66;
constexpr uint8_t kScalarSingle = 0xF3;
constexpr bool kW = true;

uint8_t u8(int v) { return static_cast<uint8_t>(v); }

// Without a REX prefix, byte registers 4 to 7 mean AH, CH, DH and BH, so just AL, CL, DL and BL
// are accepted here.
bool byte_reg(int reg) { return reg >= 0 && reg < 4; }

}  // namespace

extern "C" {

void vexm_emit_mov_r32_imm32(VexmEmitter* e, int reg, uint32_t imm) {
  short_reg(e, {0xB8}, reg);
  put32(e, imm);
}

void vexm_emit_mov_r64_imm64(VexmEmitter* e, int reg, uint64_t imm) {
  if (!writable(e, valid_reg(reg))) return;
  // REX.W with the B bit for r8 to r15: register 15 gives 49 BF and then eight immediate bytes.
  put8(e, u8(0x48 | (reg >> 3)));
  put8(e, u8(0xB8 + (reg & 7)));
  put64(e, imm);
}

// Opcode 89 moves from the reg field to the r/m field, so src is passed as reg and dst as rm;
// swapping them would reverse the move.
void vexm_emit_mov_r32_r32(VexmEmitter* e, int dst, int src) { reg_form(e, kNoPrefix, false, {0x89}, src, dst); }
void vexm_emit_mov_r64_r64(VexmEmitter* e, int dst, int src) { reg_form(e, kNoPrefix, kW, {0x89}, src, dst); }

void vexm_emit_load32(VexmEmitter* e, int dst, int base, int32_t disp) {
  mem_form(e, kNoPrefix, false, {0x8B}, dst, base, disp);
}
void vexm_emit_load64(VexmEmitter* e, int dst, int base, int32_t disp) {
  mem_form(e, kNoPrefix, kW, {0x8B}, dst, base, disp);
}
void vexm_emit_store32(VexmEmitter* e, int base, int32_t disp, int src) {
  mem_form(e, kNoPrefix, false, {0x89}, src, base, disp);
}
void vexm_emit_store64(VexmEmitter* e, int base, int32_t disp, int src) {
  mem_form(e, kNoPrefix, kW, {0x89}, src, base, disp);
}
void vexm_emit_lea64(VexmEmitter* e, int dst, int base, int32_t disp) {
  mem_form(e, kNoPrefix, kW, {0x8D}, dst, base, disp);
}

void vexm_emit_lea_rip(VexmEmitter* e, int reg, size_t target) {
  if (!writable(e, valid_reg(reg))) return;
  // The target is an offset in this buffer, and the displacement counts from the end of this
  // seven-byte instruction: at offset 0, target 32 gives 25.
  int64_t disp = static_cast<int64_t>(target) - static_cast<int64_t>(e->len + 7);
  if (!writable(e, disp >= INT32_MIN && disp <= INT32_MAX)) return;
  put8(e, u8(0x48 | ((reg >> 3) << 2)));
  put8(e, 0x8D);
  // Mod 0 with rm 101 selects RIP-relative addressing.
  put8(e, u8(((reg & 7) << 3) | 5));
  put32(e, static_cast<uint32_t>(disp));
}

void vexm_emit_load8_zx(VexmEmitter* e, int dst, int base, int32_t disp) {
  mem_form(e, kNoPrefix, false, {0x0F, 0xB6}, dst, base, disp);
}
void vexm_emit_load16_zx(VexmEmitter* e, int dst, int base, int32_t disp) {
  mem_form(e, kNoPrefix, false, {0x0F, 0xB7}, dst, base, disp);
}

void vexm_emit_store8_reg(VexmEmitter* e, int base, int32_t disp, int src) {
  if (!writable(e, byte_reg(src))) return;
  mem_form(e, kNoPrefix, false, {0x88}, src, base, disp);
}
void vexm_emit_store16_reg(VexmEmitter* e, int base, int32_t disp, int src) {
  mem_form(e, kOperand16, false, {0x89}, src, base, disp);
}
void vexm_emit_store8_imm(VexmEmitter* e, int base, int32_t disp, uint8_t imm) {
  mem_form(e, kNoPrefix, false, {0xC6}, 0, base, disp);
  put8(e, imm);
}
void vexm_emit_store16_imm(VexmEmitter* e, int base, int32_t disp, uint16_t imm) {
  mem_form(e, kOperand16, false, {0xC7}, 0, base, disp);
  put16(e, imm);
}
void vexm_emit_store32_imm(VexmEmitter* e, int base, int32_t disp, uint32_t imm) {
  mem_form(e, kNoPrefix, false, {0xC7}, 0, base, disp);
  put32(e, imm);
}

void vexm_emit_alu_r32_r32(VexmEmitter* e, int op, int dst, int src) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  // The eight operations sit eight opcodes apart: operation 5 gives 29, SUB r/m32, r32. The +1
  // form writes to r/m, hence src in the reg field.
  reg_form(e, kNoPrefix, false, {u8(op * 8 + 1)}, src, dst);
}
void vexm_emit_alu_r64_r64(VexmEmitter* e, int op, int dst, int src) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  reg_form(e, kNoPrefix, kW, {u8(op * 8 + 1)}, src, dst);
}

void vexm_emit_alu_r32_imm32(VexmEmitter* e, int op, int reg, int32_t imm) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  // Opcode 83 sign-extends its byte, so -128 fits in one byte while 128 needs 81 and four bytes.
  bool short_imm = imm >= -128 && imm <= 127;
  reg_form(e, kNoPrefix, false, {u8(short_imm ? 0x83 : 0x81)}, op, reg);
  if (short_imm)
    put8(e, u8(imm));
  else
    put32(e, static_cast<uint32_t>(imm));
}
// Uses a 32-bit displacement even when a byte would do, so the instruction's length does not
// depend on the value. Returns the buffer offset of those four bytes: dst 1 and base 0 give 8D 88
// disp32 and an offset two past the start. Refused operands return 0, so test vexm_emit_ok before
// using the result.
size_t vexm_emit_lea32_disp32_site(VexmEmitter* e, int dst, int base, int32_t disp) {
  if (!writable(e, valid_reg(dst) && valid_reg(base))) return 0;
  if (dst >= 8 || base >= 8) put8(e, u8(0x40 | (dst >> 3) << 2 | (base >> 3)));
  put8(e, 0x8D);
  put8(e, u8(0x80 | (dst & 7) << 3 | (base & 7)));  // [base + disp32]
  if ((base & 7) == 4) put8(e, 0x24);                // rsp and r12 need a SIB byte
  const size_t at = e->len;
  put32(e, static_cast<uint32_t>(disp));
  return at;
}
void vexm_emit_imul_r32_imm32(VexmEmitter* e, int dst, int src, int32_t imm) {
  if (!writable(e, true)) return;
  writes_flags(e);
  // Here dst is the reg field and src the r/m field, the reverse of the 89 and op * 8 + 1 forms.
  reg_form(e, kNoPrefix, false, {0x69}, dst, src);
  put32(e, static_cast<uint32_t>(imm));
}
void vexm_emit_alu_r64_imm8(VexmEmitter* e, int op, int reg, int8_t imm) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  reg_form(e, kNoPrefix, kW, {0x83}, op, reg);
  // The byte is sign-extended to 64 bits, so -16 acts as FFFFFFFFFFFFFFF0.
  put8(e, static_cast<uint8_t>(imm));
}

void vexm_emit_alu_r32_mem(VexmEmitter* e, int op, int reg, int base, int32_t disp) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  // The +3 opcodes read from r/m, so the register is the destination.
  mem_form(e, kNoPrefix, false, {u8(op * 8 + 3)}, reg, base, disp);
}
void vexm_emit_alu_r64_mem(VexmEmitter* e, int op, int reg, int base, int32_t disp) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  mem_form(e, kNoPrefix, kW, {u8(op * 8 + 3)}, reg, base, disp);
}

void vexm_emit_or_m16_imm16(VexmEmitter* e, int base, int32_t disp, uint16_t imm) {
  writes_flags(e);
  mem_form(e, kOperand16, false, {0x81}, VEXM_OR, base, disp);
  // The 66 prefix shrinks the immediate of opcode 81 to two bytes; four here would leave two stray
  // bytes in the code stream.
  put16(e, imm);
}

void vexm_emit_test_r32_r32(VexmEmitter* e, int a, int b) {
  writes_flags(e);
  reg_form(e, kNoPrefix, false, {0x85}, b, a);
}
void vexm_emit_test_r32_imm32(VexmEmitter* e, int reg, uint32_t imm) {
  writes_flags(e);
  reg_form(e, kNoPrefix, false, {0xF7}, 0, reg);
  put32(e, imm);
}
void vexm_emit_imul_r64_r64(VexmEmitter* e, int dst, int src) {
  writes_flags(e);
  reg_form(e, kNoPrefix, kW, {0x0F, 0xAF}, dst, src);
}

void vexm_emit_shift_r32_imm8(VexmEmitter* e, int op, int reg, uint8_t imm) {
  // Extension 6 is refused by valid_shift; the other seven go straight into the ModRM reg field.
  if (!writable(e, valid_shift(op))) return;
  writes_flags(e);
  reg_form(e, kNoPrefix, false, {0xC1}, op, reg);
  put8(e, imm);
}
void vexm_emit_shift_r64_imm8(VexmEmitter* e, int op, int reg, uint8_t imm) {
  if (!writable(e, valid_shift(op))) return;
  writes_flags(e);
  reg_form(e, kNoPrefix, kW, {0xC1}, op, reg);
  put8(e, imm);
}
void vexm_emit_shift_r32_cl(VexmEmitter* e, int op, int reg) {
  if (!writable(e, valid_shift(op))) return;
  writes_flags(e);
  reg_form(e, kNoPrefix, false, {0xD3}, op, reg);
}
void vexm_emit_shift_r64_cl(VexmEmitter* e, int op, int reg) {
  if (!writable(e, valid_shift(op))) return;
  writes_flags(e);
  reg_form(e, kNoPrefix, kW, {0xD3}, op, reg);
}

void vexm_emit_dec_m64(VexmEmitter* e, int base, int32_t disp) {
  // INC and DEC keep the carry flag but change the other arithmetic flags, so the hook is still
  // needed.
  writes_flags(e);
  mem_form(e, kNoPrefix, kW, {0xFF}, 1, base, disp);
}
void vexm_emit_inc_m64(VexmEmitter* e, int base, int32_t disp) {
  writes_flags(e);
  mem_form(e, kNoPrefix, kW, {0xFF}, 0, base, disp);
}

// The displacement is sign-extended and added to the FS base, so -0xD0 reaches 208 bytes below it.
void vexm_emit_store32_imm_fs(VexmEmitter* e, int32_t disp, uint32_t imm) {
  // FS, C7 /0 with ModRM 04 and SIB 25: no base, no index, disp32.
  for (uint8_t b : {0x64, 0xC7, 0x04, 0x25}) put8(e, b);
  put32(e, static_cast<uint32_t>(disp));
  put32(e, imm);
}

// Writes one byte and leaves the upper 24 bits of the register as they were, so a caller wanting a
// full 0 or 1 must clear or extend it.
void vexm_emit_setcc_r8(VexmEmitter* e, int cond, int reg) {
  if (!writable(e, valid_cond(cond) && byte_reg(reg))) return;
  reg_form(e, kNoPrefix, false, {0x0F, u8(0x90 + cond)}, 0, reg);
}
// The 32-bit form clears the upper half of dst even when the condition is false.
void vexm_emit_cmovcc_r32_r32(VexmEmitter* e, int cond, int dst, int src) {
  if (!writable(e, valid_cond(cond))) return;
  reg_form(e, kNoPrefix, false, {0x0F, u8(0x40 + cond)}, dst, src);
}

void vexm_emit_movups_load(VexmEmitter* e, int xmm, int base, int32_t disp) {
  mem_form(e, kNoPrefix, false, {0x0F, 0x10}, xmm, base, disp);
}
void vexm_emit_movups_store(VexmEmitter* e, int base, int32_t disp, int xmm) {
  mem_form(e, kNoPrefix, false, {0x0F, 0x11}, xmm, base, disp);
}
void vexm_emit_movss_load(VexmEmitter* e, int xmm, int base, int32_t disp) {
  mem_form(e, kScalarSingle, false, {0x0F, 0x10}, xmm, base, disp);
}
// Between registers MOVSS replaces just the low lane of dst, whereas the load form zeroes the
// other three.
void vexm_emit_movss_rr(VexmEmitter* e, int dst, int src) {
  reg_form(e, kScalarSingle, false, {0x0F, 0x10}, dst, src);
}
void vexm_emit_packed_ps(VexmEmitter* e, uint8_t opcode, int dst, int src) {
  reg_form(e, kNoPrefix, false, {0x0F, opcode}, dst, src);
}
void vexm_emit_half_load(VexmEmitter* e, uint8_t opcode, int xmm, int base, int32_t disp) {
  mem_form(e, kNoPrefix, false, {0x0F, opcode}, xmm, base, disp);
}
void vexm_emit_shufps(VexmEmitter* e, int dst, int src, uint8_t imm) {
  reg_form(e, kNoPrefix, false, {0x0F, 0xC6}, dst, src);
  put8(e, imm);
}

// The opcode and digit together choose the operation: D9 with digit 7 is FNSTCW, with digit 0 a
// 32-bit FLD.
void vexm_emit_x87_m(VexmEmitter* e, uint8_t opcode, int digit, int base, int32_t disp) {
  if (!writable(e, valid_digit(digit))) return;
  mem_form(e, kNoPrefix, false, {opcode}, digit, base, disp);
}
void vexm_emit_x87_reg(VexmEmitter* e, uint8_t b1, uint8_t b2) {
  put8(e, b1);
  put8(e, b2);
}

// PUSH and POP are 64-bit by default in long mode, so no REX.W is needed, just 41 for r8 to r15.
void vexm_emit_push_r64(VexmEmitter* e, int reg) { short_reg(e, {0x50}, reg); }
void vexm_emit_pop_r64(VexmEmitter* e, int reg) { short_reg(e, {0x58}, reg); }
void vexm_emit_call_r64(VexmEmitter* e, int reg) {
  // The callee may change the flags, so a call counts as a flag write; the jumps below do not.
  writes_flags(e);
  if (e) e->calls++;
  short_reg(e, {0xFF, 0xD0}, reg);
}
void vexm_emit_jmp_r64(VexmEmitter* e, int reg) { short_reg(e, {0xFF, 0xE0}, reg); }
void vexm_emit_jmp_m64(VexmEmitter* e, int base, int32_t disp) { mem_form(e, kNoPrefix, false, {0xFF}, 4, base, disp); }
void vexm_emit_ret(VexmEmitter* e) { put8(e, 0xC3); }
}
