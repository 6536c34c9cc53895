// Instructions at a guest operand width (so the host sets exactly the flags
// the guest instruction sets), address arithmetic that leaves the flags
// alone, and the moves of the host flags word.
#include "asm/encode.h"

using namespace vexmill::emit;

namespace {

// Encodes instructions at widths 1, 2 and 4 on operands that are either a register or a [base +
// index << shift + disp] address. The emitters check the operation, announce flag changes through
// writes_flags, and pass a byte opcode and a word opcode to width_form, which picks one and leaves
// prefixes, ModRM, SIB and displacement to rm_core; immediates follow last. The _w variants wrap a
// register as an r/m operand and reuse the same path. LEA, the moves and NOT run no hook, since
// they leave the flags alone.
constexpr uint8_t kOperand16 = 0x66;
constexpr int RSP_INDEX = 4;  // no index: RSP cannot be one

uint8_t u8(int v) { return static_cast<uint8_t>(v); }

bool width_ok(int width) { return width == 1 || width == 2 || width == 4; }

// A register of a width form as ModRM names it, and whether it needs a REX
// prefix to mean what it names (SPL..DIL and R8B..R15B at width 1).
struct Encoded {
  int reg;
  bool rex;
  // Set for AH to BH, which share numbers 4 to 7 with SPL to DIL and lose their meaning as soon as
  // a REX prefix is present.
  bool high;
  bool ok;
};

Encoded encoded(int width, int reg) {
  // High bytes are numbered from VEXM_HIGH_BYTE: +1 is CH and becomes 5, while anything past +3 is
  // marked not ok.
  if (width == 1 && reg >= VEXM_HIGH_BYTE) return {reg - VEXM_HIGH_BYTE + 4, false, true, reg < VEXM_HIGH_BYTE + 4};
  return {reg, width == 1 && reg >= 4 && reg < 8, false, valid_reg(reg)};
}

// An opcode extension is no register, so 4 to 7 must not ask for a REX prefix at width 1 as
// encoded() would.
Encoded digit(int d) { return {d, false, false, d >= 0 && d < 8}; }

// [67] [66] [REX] opcode ModRM [SIB] [disp] for `r` (a register or opcode
// extension, already encoded) and the r/m operand `rm`, whose register is
// named at `rm_width`.
void rm_core(VexmEmitter* e, bool op16, Opcode op, Encoded r, int rm_width, const VexmEmitRm& rm) {
  // A negative reg marks a memory operand; base and index then count, and -1 in either means none.
  const bool memory = rm.reg < 0;
  const Encoded m = memory ? Encoded{0, false, false, true} : encoded(rm_width, rm.reg);
  const int base = memory ? rm.base : -1, index = memory ? rm.index : -1;
  // Just index 4 is barred. R12 shares its low bits but is told apart by REX.X.
  const bool addr_ok = !memory || (base < 16 && index < 16 && index != RSP_INDEX && rm.shift >= 0 && rm.shift < 4);
  const int rex_b = memory ? (base >= 0 ? base >> 3 : 0) : m.reg >> 3;
  const int rex_x = index >= 0 ? index >> 3 : 0;
  const bool rex = r.rex || m.rex || r.reg >= 8 || rex_b || rex_x;
  // All operand checks come before the first byte, so a refused operand leaves no partial
  // instruction. A high byte register beside anything that needs REX has no encoding and is
  // refused here.
  if (!writable(e, r.ok && m.ok && addr_ok && !(rex && (r.high || m.high)))) return;
  // The 67 and 66 prefixes must precede REX, which has effect only directly before the opcode.
  if (memory && rm.addr32) put8(e, 0x67);
  if (op16) put8(e, kOperand16);
  // Adding r8d to [r13d + r15d*4 - 4] sets R, X and B, giving 67 47 01 44 BD FC: mod 1 for the
  // byte displacement, and SIB BD for shift 2, index 7 and base 5.
  if (rex) put8(e, u8(0x40 | ((r.reg >> 3) << 2) | rex_x << 1 | rex_b));
  for (uint8_t byte : op) put8(e, byte);
  if (!memory) {
    put8(e, u8(0xC0 | (r.reg & 7) << 3 | (m.reg & 7)));
    return;
  }
  // rm 100 selects a SIB byte; with no base, mod 0 and SIB base 101 take a disp32
  // (a plain mod 0, rm 101 would be RIP-relative).
  const bool sib = index >= 0 || base < 0 || (base & 7) == 4;
  const int mod = base < 0 ? 0 : rm.disp == 0 && (base & 7) != 5 ? 0 : rm.disp >= -128 && rm.disp <= 127 ? 1 : 2;
  put8(e, u8(mod << 6 | (r.reg & 7) << 3 | (sib ? 4 : base & 7)));
  if (sib) put8(e, u8(rm.shift << 6 | (index >= 0 ? index & 7 : 4) << 3 | (base >= 0 ? base & 7 : 5)));
  if (mod == 1) put8(e, u8(rm.disp));
  else if (mod == 2 || base < 0) put32(e, static_cast<uint32_t>(rm.disp));
}

// A width form: `byte_op` at width 1, `word_op` at 2 (with the operand-size
// prefix) and 4; `reg` names a register at the width, or is an opcode extension.
void width_form(VexmEmitter* e, int width, uint8_t byte_op, uint8_t word_op, int reg, bool is_digit,
                const VexmEmitRm& rm) {
  if (!writable(e, width_ok(width))) return;
  // The width passed for r/m matters just when it is a register, since byte registers 4 to 7 then
  // need REX.
  rm_core(e, width == 2, {width == 1 ? byte_op : word_op}, is_digit ? digit(reg) : encoded(width, reg), width, rm);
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
  // Without an index the plain base form serves, and mem_form deals with the rsp and rbp special
  // cases.
  if (index < 0) {
    mem_form(e, kNoPrefix, wide, {0x8D}, dst, base, disp);
    return;
  }
  // SIB base 101 under mod 0 means no base and a 32-bit displacement: ecx = [r9*2 + 8] becomes 42
  // 8D 0C 4D 08 00 00 00.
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

void vexm_emit_x87_rm(VexmEmitter* e, uint8_t opcode, int digit, VexmEmitRm m) {
  if (!writable(e, m.reg < 0)) return;  // memory forms only
  // The global qualifier is needed because the parameter hides the helper of the same name. No
  // width applies to a memory operand, so the 4 has no effect.
  rm_core(e, false, {opcode}, ::digit(digit), 4, m);
}
void vexm_emit_mov_rm(VexmEmitter* e, int width, VexmEmitRm dst, int src) {
  width_form(e, width, 0x88, 0x89, src, false, dst);
}
void vexm_emit_mov_reg_rm(VexmEmitter* e, int width, int dst, VexmEmitRm src) {
  width_form(e, width, 0x8A, 0x8B, dst, false, src);
}
void vexm_emit_mov_rm_imm(VexmEmitter* e, int width, VexmEmitRm dst, uint32_t imm) {
  width_form(e, width, 0xC6, 0xC7, 0, true, dst);
  put_imm(e, width, imm);
}
void vexm_emit_mov_w(VexmEmitter* e, int width, int dst, int src) { vexm_emit_mov_rm(e, width, vexm_rm_reg(dst), src); }

void vexm_emit_alu_rm(VexmEmitter* e, int op, int width, VexmEmitRm dst, int src) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  // Operation times 8 is the byte form and +1 the word form, both writing to r/m. The +2 and +3
  // forms below write to the register instead.
  width_form(e, width, u8(op * 8), u8(op * 8 + 1), src, false, dst);
}
void vexm_emit_alu_reg_rm(VexmEmitter* e, int op, int width, int dst, VexmEmitRm src) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  width_form(e, width, u8(op * 8 + 2), u8(op * 8 + 3), dst, false, src);
}
void vexm_emit_alu_w(VexmEmitter* e, int op, int width, int dst, int src) {
  vexm_emit_alu_rm(e, op, width, vexm_rm_reg(dst), src);
}

void vexm_emit_alu_rm_imm(VexmEmitter* e, int op, int width, VexmEmitRm dst, uint32_t imm) {
  if (!writable(e, valid_alu(op))) return;
  writes_flags(e);
  // 83 /op ib takes a sign-extended byte at widths 2 and 4.
  const auto value = static_cast<int32_t>(imm);
  // The test is on the 32-bit value, so at width 2 an immediate of 0xFFF0 reads as 65520 and takes
  // the two-byte form, while 0xFFFFFFF0 reads as -16 and takes F0. Both act as FFF0.
  const bool short_imm = width != 1 && value >= -128 && value <= 127;
  width_form(e, width, 0x80, short_imm ? 0x83 : 0x81, op, true, dst);
  if (short_imm) put8(e, u8(value));
  else put_imm(e, width, imm);
}
void vexm_emit_alu_imm_w(VexmEmitter* e, int op, int width, int reg, uint32_t imm) {
  vexm_emit_alu_rm_imm(e, op, width, vexm_rm_reg(reg), imm);
}

void vexm_emit_test_rm(VexmEmitter* e, int width, VexmEmitRm a, int b) {
  writes_flags(e);
  width_form(e, width, 0x84, 0x85, b, false, a);
}
void vexm_emit_test_w(VexmEmitter* e, int width, int a, int b) { vexm_emit_test_rm(e, width, vexm_rm_reg(a), b); }

void vexm_emit_test_rm_imm(VexmEmitter* e, int width, VexmEmitRm a, uint32_t imm) {
  writes_flags(e);
  width_form(e, width, 0xF6, 0xF7, 0, true, a);
  // TEST has no sign-extended byte form, so the immediate is written at full width, even for 1.
  put_imm(e, width, imm);
}
void vexm_emit_test_imm_w(VexmEmitter* e, int width, int reg, uint32_t imm) {
  vexm_emit_test_rm_imm(e, width, vexm_rm_reg(reg), imm);
}

void vexm_emit_not_neg_rm(VexmEmitter* e, int digit_op, int width, VexmEmitRm rm) {
  // F6 and F7 hold other instructions under the other extensions, such as TEST under 0, which
  // would expect an immediate.
  if (!writable(e, digit_op == 2 || digit_op == 3)) return;
  if (digit_op == 3) writes_flags(e);  // NOT leaves the flags alone
  width_form(e, width, 0xF6, 0xF7, digit_op, true, rm);
}
void vexm_emit_not_neg_w(VexmEmitter* e, int digit_op, int width, int reg) {
  vexm_emit_not_neg_rm(e, digit_op, width, vexm_rm_reg(reg));
}

void vexm_emit_inc_dec_rm(VexmEmitter* e, int dec, int width, VexmEmitRm rm) {
  writes_flags(e);
  width_form(e, width, 0xFE, 0xFF, dec ? 1 : 0, true, rm);
}
void vexm_emit_inc_dec_w(VexmEmitter* e, int dec, int width, int reg) {
  vexm_emit_inc_dec_rm(e, dec, width, vexm_rm_reg(reg));
}

void vexm_emit_shift_rm_imm(VexmEmitter* e, int op, int width, VexmEmitRm rm, uint8_t count) {
  if (!writable(e, valid_shift(op))) return;
  writes_flags(e);
  // The shift count is one byte at each width, so put_imm is not used.
  width_form(e, width, 0xC0, 0xC1, op, true, rm);
  put8(e, count);
}
void vexm_emit_shift_imm_w(VexmEmitter* e, int op, int width, int reg, uint8_t count) {
  vexm_emit_shift_rm_imm(e, op, width, vexm_rm_reg(reg), count);
}

void vexm_emit_shift_rm_cl(VexmEmitter* e, int op, int width, VexmEmitRm rm) {
  if (!writable(e, valid_shift(op))) return;
  writes_flags(e);
  width_form(e, width, 0xD2, 0xD3, op, true, rm);
}
void vexm_emit_shift_cl_w(VexmEmitter* e, int op, int width, int reg) {
  vexm_emit_shift_rm_cl(e, op, width, vexm_rm_reg(reg));
}

// dst (32-bit) = src at `width`, extended by 0F `op8` (`op8` + 1 for words); a
// 32-bit source is a plain move.
void extend(VexmEmitter* e, int width, int dst, const VexmEmitRm& src, uint8_t op8) {
  if (width == 4) {
    vexm_emit_mov_reg_rm(e, 4, dst, src);
    return;
  }
  if (!writable(e, (width == 1 || width == 2) && valid_reg(dst))) return;
  // The destination is 32-bit, so numbers 4 to 7 need no REX, while the source is encoded at its
  // own width: eax from AH is 0F B6 C4. R8d from AH would need REX and is refused.
  rm_core(e, false, {0x0F, width == 1 ? op8 : u8(op8 + 1)}, Encoded{dst, false, false, true}, width, src);
}

void vexm_emit_movzx_rm(VexmEmitter* e, int width, int dst, VexmEmitRm src) { extend(e, width, dst, src, 0xB6); }
void vexm_emit_movsx_rm(VexmEmitter* e, int width, int dst, VexmEmitRm src) { extend(e, width, dst, src, 0xBE); }
void vexm_emit_movzx_w(VexmEmitter* e, int width, int dst, int src) { extend(e, width, dst, vexm_rm_reg(src), 0xB6); }
void vexm_emit_movsx_w(VexmEmitter* e, int width, int dst, int src) { extend(e, width, dst, vexm_rm_reg(src), 0xBE); }

void vexm_emit_lea32(VexmEmitter* e, int dst, int base, int index, int shift, int32_t disp) {
  if (base < 0 && index < 0) {
    if (!writable(e, valid_reg(dst))) return;
    // With neither base nor index the result is a constant, and MOV loads it without touching the
    // flags, as LEA would.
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

// Keeps the four-byte displacement even for 0, so the returned offset names a field of fixed size.
// Refused operands return 0.
size_t vexm_emit_lea32_disp32(VexmEmitter* e, int dst, int base, int32_t disp) {
  if (!writable(e, valid_reg(dst) && valid_reg(base))) return 0;
  const uint8_t rex = u8(0x40 | ((dst >> 3) << 2) | (base >> 3));
  if (rex != 0x40) put8(e, rex);
  put8(e, 0x8D);
  put8(e, u8(0x80 | (dst & 7) << 3 | (base & 7)));
  if ((base & 7) == 4) put8(e, 0x24);
  const size_t at = e->len;
  put32(e, static_cast<uint32_t>(disp));
  return at;
}

// The A1 and A3 forms hold a full 64-bit address but work with the accumulator alone, so there is
// no register operand.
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

// The displacement counts from the end of the two bytes: 5 lands seven past the start. It tests
// RCX without reading or changing the flags.
void vexm_emit_jrcxz(VexmEmitter* e, int8_t disp) {
  put8(e, 0xE3);
  put8(e, u8(disp));
}

// Decrements RCX and jumps while it is not zero, leaving the flags alone, unlike a DEC and JNZ
// pair.
void vexm_emit_loop(VexmEmitter* e, int8_t disp) {
  put8(e, 0xE2);
  put8(e, u8(disp));
}

void vexm_emit_bswap32(VexmEmitter* e, int reg) {
  if (!writable(e, valid_reg(reg))) return;
  if (reg >= 8) put8(e, 0x41);
  put8(e, 0x0F);
  put8(e, u8(0xC8 | (reg & 7)));
}

void vexm_emit_cdq(VexmEmitter* e) { put8(e, 0x99); }

void vexm_emit_nop(VexmEmitter* e, int bytes) {
  // The processor's recommended forms: NOP, 66 NOP, NOP DWORD [RAX], NOP DWORD [RAX + 0].
  static const uint8_t kNops[4][4] = {{0x90}, {0x66, 0x90}, {0x0F, 0x1F, 0x00}, {0x0F, 0x1F, 0x40, 0x00}};
  // The range check also keeps the table index within 0 to 3.
  if (!writable(e, bytes >= 1 && bytes <= 4)) return;
  for (int i = 0; i < bytes; ++i) put8(e, kNops[bytes - 1][i]);
}

void vexm_emit_jmp_rm(VexmEmitter* e, VexmEmitRm m) {
  if (!writable(e, m.reg < 0)) return;  // memory forms only
  rm_core(e, false, {0xFF}, digit(4), 4, m);
}

void vexm_emit_string(VexmEmitter* e, uint8_t prefix, uint8_t byte_opcode, int width) {
  if (prefix) put8(e, prefix);
  if (width == 2) put8(e, 0x66);
  // The word opcode follows the byte one: A4 at width 2 gives 66 A5, at width 4 just A5.
  put8(e, u8(byte_opcode + (width > 1 ? 1 : 0)));
}

void vexm_emit_pushfq(VexmEmitter* e) { put8(e, 0x9C); }
// LAHF and SAHF carry SF, ZF, AF, PF and CF through AH but not OF; PUSHFQ and POPFQ move the whole
// word through the stack.
void vexm_emit_lahf(VexmEmitter* e) { put8(e, 0x9F); }
void vexm_emit_sahf(VexmEmitter* e) { put8(e, 0x9E); }
void vexm_emit_popfq(VexmEmitter* e) { put8(e, 0x9D); }
void vexm_emit_push_m64(VexmEmitter* e, int base, int32_t disp) { mem_form(e, kNoPrefix, false, {0xFF}, 6, base, disp); }
void vexm_emit_pop_m64(VexmEmitter* e, int base, int32_t disp) { mem_form(e, kNoPrefix, false, {0x8F}, 0, base, disp); }

void vexm_emit_and_m64_imm(VexmEmitter* e, int base, int32_t disp, int32_t imm) {
  writes_flags(e);
  mem_form(e, kNoPrefix, true, {0x81}, 4, base, disp);
  // Sign-extended to 64 bits: a mask of 0xAD7 also clears the upper half, and a negative mask
  // would keep it.
  put32(e, static_cast<uint32_t>(imm));
}

void vexm_emit_bt_m32_imm(VexmEmitter* e, int base, int32_t disp, uint8_t bit) {
  // BT changes the carry flag, so the hook runs although memory is just read.
  writes_flags(e);
  mem_form(e, kNoPrefix, false, {0x0F, 0xBA}, 4, base, disp);
  put8(e, bit);
}
}
