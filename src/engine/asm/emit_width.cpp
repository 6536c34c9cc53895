// Instructions at a guest operand width (so the host sets exactly the flags
// the guest instruction sets), address arithmetic that leaves the flags
// alone, and the moves of the host flags word.
#include "asm/encode.h"

using namespace vexmill::emit;

namespace {

constexpr uint8_t kOperand16 = 0x66;
constexpr int RSP_INDEX = 4;  // no index: RSP cannot be one

uint8_t u8(int v) { return static_cast<uint8_t>(v); }

bool width_ok(int width) { return width == 1 || width == 2 || width == 4; }

// A register of a width form as ModRM names it, and whether it needs a REX
// prefix to mean what it names (SPL..DIL and R8B..R15B at width 1).
struct Encoded {
  int reg;
  bool rex;
  bool high;
  bool ok;
};

Encoded encoded(int width, int reg) {
  if (width == 1 && reg >= VEXM_HIGH_BYTE) return {reg - VEXM_HIGH_BYTE + 4, false, true, reg < VEXM_HIGH_BYTE + 4};
  return {reg, width == 1 && reg >= 4 && reg < 8, false, valid_reg(reg)};
}

// [66] [REX] opcode ModRM(11 reg rm): `byte_op` at width 1, `word_op` at 2
// (with the operand-size prefix) and 4. `reg` may be an opcode extension.
void sized_form(VexmEmitter* e, int width, uint8_t byte_op, uint8_t word_op, int reg, int rm, bool reg_is_digit) {
  const Encoded r = reg_is_digit ? Encoded{reg, false, false, reg >= 0 && reg < 8} : encoded(width, reg);
  const Encoded m = encoded(width, rm);
  const bool rex = r.rex || m.rex || r.reg >= 8 || m.reg >= 8;
  if (!writable(e, width_ok(width) && r.ok && m.ok && !(rex && (r.high || m.high)))) return;
  if (width == 2) put8(e, kOperand16);
  if (rex) put8(e, u8(0x40 | ((r.reg >> 3) << 2) | (m.reg >> 3)));
  put8(e, width == 1 ? byte_op : word_op);
  put8(e, u8(0xC0 | (r.reg & 7) << 3 | (m.reg & 7)));
}

void sized_reg_form(VexmEmitter* e, int width, uint8_t byte_op, int reg, int rm) {
  sized_form(e, width, byte_op, u8(byte_op + 1), reg, rm, false);
}
void digit_form(VexmEmitter* e, int width, uint8_t byte_op, int digit, int rm) {
  sized_form(e, width, byte_op, u8(byte_op + 1), digit, rm, true);
}

void put_imm(VexmEmitter* e, int width, uint32_t imm) {
  if (width == 1) put8(e, u8(imm));
  else if (width == 2) put16(e, static_cast<uint16_t>(imm));
  else put32(e, imm);
}

// LEA dst, [base + index << shift + disp] (a base or index of -1 is none,
// not both); no base takes the SIB form with a 32-bit displacement.
void lea_form(VexmEmitter* e, bool wide, int dst, int base, int index, int shift, int32_t disp) {
  if (!writable(e, valid_reg(dst) && base < 16 && index < 16 && index != RSP_INDEX && shift >= 0 && shift < 4 &&
                       (base >= 0 || index >= 0)))
    return;
  if (index < 0) {
    mem_form(e, kNoPrefix, wide, {0x8D}, dst, base, disp);
    return;
  }
  const int b = base < 0 ? 5 : base;
  const uint8_t rex = u8(0x40 | (wide ? 8 : 0) | ((dst >> 3) << 2) | ((index >> 3) << 1) | (base < 0 ? 0 : base >> 3));
  if (rex != 0x40) put8(e, rex);
  put8(e, 0x8D);
  const int mod = base < 0 ? 0 : disp == 0 && (b & 7) != 5 ? 0 : disp >= -128 && disp <= 127 ? 1 : 2;
  put8(e, u8(mod << 6 | (dst & 7) << 3 | 4));
  put8(e, u8(shift << 6 | (index & 7) << 3 | (b & 7)));
  if (mod == 1) put8(e, u8(disp));
  else if (mod == 2 || base < 0) put32(e, static_cast<uint32_t>(disp));
}

}  // namespace

extern "C" {

void vexm_emit_mov_w(VexmEmitter* e, int width, int dst, int src) { sized_reg_form(e, width, 0x88, src, dst); }

void vexm_emit_alu_w(VexmEmitter* e, int op, int width, int dst, int src) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  sized_reg_form(e, width, u8(op * 8), src, dst);
}

void vexm_emit_alu_imm_w(VexmEmitter* e, int op, int width, int reg, uint32_t imm) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  const auto value = static_cast<int32_t>(imm);
  // 83 /op ib takes a sign-extended byte at widths 2 and 4.
  const bool short_imm = width != 1 && value >= -128 && value <= 127;
  sized_form(e, width, 0x80, short_imm ? 0x83 : 0x81, op, reg, true);
  if (short_imm) put8(e, u8(value));
  else put_imm(e, width, imm);
}

void vexm_emit_test_w(VexmEmitter* e, int width, int a, int b) {
  writes_flags(e);
  sized_reg_form(e, width, 0x84, b, a);
}

void vexm_emit_test_imm_w(VexmEmitter* e, int width, int reg, uint32_t imm) {
  writes_flags(e);
  digit_form(e, width, 0xF6, 0, reg);
  put_imm(e, width, imm);
}

void vexm_emit_not_neg_w(VexmEmitter* e, int digit, int width, int reg) {
  if (!writable(e, digit == 2 || digit == 3)) return;
  if (digit == 3) writes_flags(e);  // NOT leaves the flags alone
  digit_form(e, width, 0xF6, digit, reg);
}

void vexm_emit_inc_dec_w(VexmEmitter* e, int dec, int width, int reg) {
  writes_flags(e);
  digit_form(e, width, 0xFE, dec ? 1 : 0, reg);
}

void vexm_emit_shift_imm_w(VexmEmitter* e, int op, int width, int reg, uint8_t count) {
  if (!writable(e, valid_shift(op))) return;
  writes_flags(e);
  digit_form(e, width, 0xC0, op, reg);
  put8(e, count);
}

void vexm_emit_shift_cl_w(VexmEmitter* e, int op, int width, int reg) {
  if (!writable(e, valid_shift(op))) return;
  writes_flags(e);
  digit_form(e, width, 0xD2, op, reg);
}

namespace {

// dst (32-bit) = src at `width`, extended by the two-byte opcode 0F `op8` (`op8` + 1 for words).
void extend(VexmEmitter* e, int width, int dst, int src, uint8_t op8) {
  if (width == 4) {
    reg_form(e, kNoPrefix, false, {0x89}, src, dst);
    return;
  }
  const Encoded m = encoded(width, src);
  const bool rex = m.rex || dst >= 8 || m.reg >= 8;
  if (!writable(e, (width == 1 || width == 2) && valid_reg(dst) && m.ok && !(rex && m.high))) return;
  if (rex) put8(e, u8(0x40 | ((dst >> 3) << 2) | (m.reg >> 3)));
  put8(e, 0x0F);
  put8(e, width == 1 ? op8 : u8(op8 + 1));
  put8(e, u8(0xC0 | (dst & 7) << 3 | (m.reg & 7)));
}

}  // namespace

void vexm_emit_movzx_w(VexmEmitter* e, int width, int dst, int src) { extend(e, width, dst, src, 0xB6); }
void vexm_emit_movsx_w(VexmEmitter* e, int width, int dst, int src) { extend(e, width, dst, src, 0xBE); }

void vexm_emit_lea32(VexmEmitter* e, int dst, int base, int index, int shift, int32_t disp) {
  if (base < 0 && index < 0) {
    if (!writable(e, valid_reg(dst))) return;
    short_reg(e, {0xB8}, dst);
    put32(e, static_cast<uint32_t>(disp));
    return;
  }
  lea_form(e, false, dst, base, index, shift, disp);
}

void vexm_emit_lea64_index(VexmEmitter* e, int dst, int base, int index, int shift, int32_t disp) {
  if (!writable(e, base >= 0)) return;
  lea_form(e, true, dst, base, index, shift, disp);
}

void vexm_emit_not_r64(VexmEmitter* e, int reg) { reg_form(e, kNoPrefix, true, {0xF7}, 2, reg); }

void vexm_emit_load_rax_abs(VexmEmitter* e, uint64_t address) {
  put8(e, 0x48);
  put8(e, 0xA1);
  put64(e, address);
}
void vexm_emit_store_rax_abs(VexmEmitter* e, uint64_t address) {
  put8(e, 0x48);
  put8(e, 0xA3);
  put64(e, address);
}

void vexm_emit_jrcxz(VexmEmitter* e, int8_t disp) {
  put8(e, 0xE3);
  put8(e, u8(disp));
}

void vexm_emit_cdq(VexmEmitter* e) { put8(e, 0x99); }

void vexm_emit_pushfq(VexmEmitter* e) { put8(e, 0x9C); }
void vexm_emit_lahf(VexmEmitter* e) { put8(e, 0x9F); }
void vexm_emit_sahf(VexmEmitter* e) { put8(e, 0x9E); }
void vexm_emit_popfq(VexmEmitter* e) { put8(e, 0x9D); }
void vexm_emit_push_m64(VexmEmitter* e, int base, int32_t disp) { mem_form(e, kNoPrefix, false, {0xFF}, 6, base, disp); }
void vexm_emit_pop_m64(VexmEmitter* e, int base, int32_t disp) { mem_form(e, kNoPrefix, false, {0x8F}, 0, base, disp); }

void vexm_emit_and_m64_imm(VexmEmitter* e, int base, int32_t disp, int32_t imm) {
  writes_flags(e);
  mem_form(e, kNoPrefix, true, {0x81}, 4, base, disp);
  put32(e, static_cast<uint32_t>(imm));
}

void vexm_emit_bt_m32_imm(VexmEmitter* e, int base, int32_t disp, uint8_t bit) {
  writes_flags(e);
  mem_form(e, kNoPrefix, false, {0x0F, 0xBA}, 4, base, disp);
  put8(e, bit);
}
}
