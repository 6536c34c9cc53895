// Instructions at a guest operand width (so the host sets exactly the flags
// the guest instruction sets), address arithmetic that leaves the flags
// alone, and the moves of the host flags word.
#include "asm/encode.h"

using namespace vexmill::emit;

namespace {

constexpr uint8_t kOperand16 = 0x66;

uint8_t u8(int v) { return static_cast<uint8_t>(v); }

bool width_ok(int width) { return width == 1 || width == 2 || width == 4; }

// The prefix and opcode of a width form: `byte_op` at width 1, `byte_op` + 1
// at 2 (with the operand-size prefix) and 4. Byte forms take registers 0-7
// only: with a REX prefix 4-7 would name SPL..DIL instead of AH..BH.
bool sized(VexmEmitter* e, int width, int reg, int rm, uint8_t byte_op, uint8_t* prefix, uint8_t* op) {
  if (!writable(e, width_ok(width) && valid_reg(reg) && valid_reg(rm) && (width != 1 || (reg < 8 && rm < 8))))
    return false;
  *prefix = width == 2 ? kOperand16 : kNoPrefix;
  *op = width == 1 ? byte_op : u8(byte_op + 1);
  return true;
}

void sized_reg_form(VexmEmitter* e, int width, uint8_t byte_op, int reg, int rm) {
  uint8_t prefix = 0, op = 0;
  if (sized(e, width, reg, rm, byte_op, &prefix, &op)) reg_form(e, prefix, false, {op}, reg, rm);
}

void put_imm(VexmEmitter* e, int width, uint32_t imm) {
  if (width == 1) put8(e, u8(imm));
  else if (width == 2) put16(e, static_cast<uint16_t>(imm));
  else put32(e, imm);
}

}  // namespace

extern "C" {

void vexm_emit_alu_w(VexmEmitter* e, int op, int width, int dst, int src) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  sized_reg_form(e, width, u8(op * 8), src, dst);
}

void vexm_emit_alu_imm_w(VexmEmitter* e, int op, int width, int reg, uint32_t imm) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  const auto value = static_cast<int32_t>(imm);
  if (width != 1 && value >= -128 && value <= 127) {
    uint8_t prefix = 0, ignored = 0;
    if (!sized(e, width, op, reg, 0x80, &prefix, &ignored)) return;
    reg_form(e, prefix, false, {0x83}, op, reg);
    put8(e, u8(value));
    return;
  }
  uint8_t prefix = 0, opcode = 0;
  if (!sized(e, width, op, reg, 0x80, &prefix, &opcode)) return;
  reg_form(e, prefix, false, {opcode}, op, reg);
  put_imm(e, width, imm);
}

void vexm_emit_test_w(VexmEmitter* e, int width, int a, int b) {
  writes_flags(e);
  sized_reg_form(e, width, 0x84, b, a);
}

void vexm_emit_test_imm_w(VexmEmitter* e, int width, int reg, uint32_t imm) {
  writes_flags(e);
  uint8_t prefix = 0, op = 0;
  if (!sized(e, width, 0, reg, 0xF6, &prefix, &op)) return;
  reg_form(e, prefix, false, {op}, 0, reg);
  put_imm(e, width, imm);
}

void vexm_emit_not_neg_w(VexmEmitter* e, int digit, int width, int reg) {
  if (!writable(e, digit == 2 || digit == 3)) return;
  if (digit == 3) writes_flags(e);  // NOT leaves the flags alone
  sized_reg_form(e, width, 0xF6, digit, reg);
}

void vexm_emit_inc_dec_w(VexmEmitter* e, int dec, int width, int reg) {
  writes_flags(e);
  sized_reg_form(e, width, 0xFE, dec ? 1 : 0, reg);
}

void vexm_emit_shift_imm_w(VexmEmitter* e, int op, int width, int reg, uint8_t count) {
  if (!writable(e, valid_shift(op))) return;
  writes_flags(e);
  sized_reg_form(e, width, 0xC0, op, reg);
  put8(e, count);
}

void vexm_emit_shift_cl_w(VexmEmitter* e, int op, int width, int reg) {
  if (!writable(e, valid_shift(op))) return;
  writes_flags(e);
  sized_reg_form(e, width, 0xD2, op, reg);
}

void vexm_emit_movzx_w(VexmEmitter* e, int width, int dst, int src) {
  if (width == 4) {
    reg_form(e, kNoPrefix, false, {0x89}, src, dst);
    return;
  }
  if (!writable(e, (width == 1 || width == 2) && (width == 2 || (dst < 8 && src < 8)))) return;
  reg_form(e, kNoPrefix, false, {0x0F, u8(width == 1 ? 0xB6 : 0xB7)}, dst, src);
}

void vexm_emit_movsx_w(VexmEmitter* e, int width, int dst, int src) {
  if (width == 4) {
    reg_form(e, kNoPrefix, false, {0x89}, src, dst);
    return;
  }
  if (!writable(e, (width == 1 || width == 2) && (width == 2 || (dst < 8 && src < 8)))) return;
  reg_form(e, kNoPrefix, false, {0x0F, u8(width == 1 ? 0xBE : 0xBF)}, dst, src);
}

void vexm_emit_lea32(VexmEmitter* e, int dst, int base, int index, int shift, int32_t disp) {
  if (!writable(e, valid_reg(dst) && base < 16 && index < 16 && index != 4 && shift >= 0 && shift < 4)) return;
  if (index < 0) {
    if (base < 0) {
      short_reg(e, {0xB8}, dst);
      put32(e, static_cast<uint32_t>(disp));
    } else {
      mem_form(e, kNoPrefix, false, {0x8D}, dst, base, disp);
    }
    return;
  }
  // [base + index << shift + disp] through a SIB byte; no base is SIB base 5 with mod 0 and a disp32.
  const int b = base < 0 ? 5 : base;
  const uint8_t rex = u8(0x40 | ((dst >> 3) << 2) | ((index >> 3) << 1) | (base < 0 ? 0 : base >> 3));
  if (rex != 0x40) put8(e, rex);
  put8(e, 0x8D);
  const bool disp8 = base >= 0 && disp >= -128 && disp <= 127 && (disp != 0 || (b & 7) == 5);
  const int mod = base < 0 ? 0 : disp == 0 && (b & 7) != 5 ? 0 : disp8 ? 1 : 2;
  put8(e, u8(mod << 6 | (dst & 7) << 3 | 4));
  put8(e, u8(shift << 6 | (index & 7) << 3 | (b & 7)));
  if (mod == 1) put8(e, u8(disp));
  else if (mod == 2 || base < 0) put32(e, static_cast<uint32_t>(disp));
}

void vexm_emit_cdq(VexmEmitter* e) { put8(e, 0x99); }

void vexm_emit_pushfq(VexmEmitter* e) { put8(e, 0x9C); }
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
