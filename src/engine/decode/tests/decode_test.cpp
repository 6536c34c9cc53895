/*
 * Checks the records vexm_decode builds from hand-assembled bytes, one encoding at a time. The
 * decode() helper runs one decode over a filled record and returns it for field checks, while the
 * table tests call vexm_decode directly and walk lists of bytes. Together they pin three outcomes:
 * a runnable instruction with its op and sub-fields, a decodable one whose op is 0 but whose
 * length is still right, and input that returns 0 and leaves the record as it was. The tests share
 * no objects, so each can run alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vexmill/decode.h"
#include "vexmill/names.h"
#include "vexmill/semantics.h"

namespace {

using Bytes = std::vector<uint8_t>;

VexmInsn decode(const Bytes& bytes, uint32_t expect_length) {
  VexmInsn insn;
  // The fill is 0xCC rather than zero, so a field vexm_decode leaves unset fails a check against 0
  // instead of passing by luck. When nothing decodes, the caller gets this fill back, and its
  // mnemonic is then not a usable pointer.
  memset(&insn, 0xCC, sizeof insn);
  const uint32_t length = vexm_decode(bytes.data(), bytes.size(), &insn);
  EXPECT_EQ(length, expect_length);
  return insn;
}

TEST(Decode, FixturesFromTheReferenceList) {
  VexmInsn i = decode({0x90}, 1);
  EXPECT_EQ(i.op, VEXM_OP_NOP);
  EXPECT_EQ(i.operand_count, 0u);
  EXPECT_STREQ(i.mnemonic, "NOP");
  EXPECT_EQ(i.address_width, 32);

  // F3 is the REP prefix, giving rep 1. A5 without a 0x66 prefix moves dwords, so string_width is
  // 4.
  i = decode({0xF3, 0xA5}, 2);
  EXPECT_EQ(i.op, VEXM_OP_STRING);
  EXPECT_EQ(i.string_op, VEXM_STRING_MOVS);
  EXPECT_EQ(i.string_width, 4);
  EXPECT_EQ(i.rep, 1);

  i = decode({0xF2, 0xAE}, 2);
  EXPECT_EQ(i.op, VEXM_OP_STRING);
  EXPECT_EQ(i.string_op, VEXM_STRING_SCAS);
  EXPECT_EQ(i.string_width, 1);
  EXPECT_EQ(i.rep, 2);

  // An unsupported instruction still reports its length and mnemonic, so a caller can name it even
  // though op is 0.
  i = decode({0xF2, 0x0F, 0x10, 0xC1}, 4);  // MOVSD xmm0, xmm1
  EXPECT_EQ(i.op, VEXM_OP_UNSUPPORTED);
  EXPECT_STREQ(i.mnemonic, "MOVSD");

  // ModRM 0x2D has mod 0 and rm 5, which means a bare 32-bit address with no base. No segment is
  // named, so the effective one is DS.
  i = decode({0xDB, 0x2D, 0x78, 0x56, 0x34, 0x12}, 6);  // FLD tword [0x12345678]
  EXPECT_EQ(i.op, VEXM_OP_X87);
  EXPECT_EQ(i.x87_op, VEXM_X87_FLD);
  ASSERT_EQ(i.operand_count, 1u);
  EXPECT_EQ(i.operands[0].kind, VEXM_OPERAND_MEM);
  EXPECT_EQ(i.operands[0].width, 10);
  EXPECT_EQ(i.operands[0].segment, VEXM_SEG_DS);
  EXPECT_EQ(i.operands[0].disp, 0x12345678);

  i = decode({0x8B, 0x05, 0x00, 0x10, 0x40, 0x00}, 6);  // MOV EAX, [0x401000]
  EXPECT_EQ(i.op, VEXM_OP_MOV);
  ASSERT_EQ(i.operand_count, 2u);
  EXPECT_EQ(i.operands[0].kind, VEXM_OPERAND_GPR);
  EXPECT_EQ(i.operands[0].width, 4);
  EXPECT_EQ(i.operands[0].reg, VEXM_EAX);
  EXPECT_EQ(i.operands[1].kind, VEXM_OPERAND_MEM);
  EXPECT_EQ(i.operands[1].width, 4);
  EXPECT_EQ(i.operands[1].base, -1);
  EXPECT_EQ(i.operands[1].index, -1);
  // Without an index the scale is still 1, not 0; well_formed in the fuzz test relies on that too.
  EXPECT_EQ(i.operands[1].scale, 1);
  EXPECT_EQ(i.operands[1].reg, VEXM_REG_NONE);
  EXPECT_EQ(i.operands[1].disp, 0x401000);

  // The byte 0xFE is -2, sign-extended to 0xFFFFFFFE. With relative set, imm is the distance from
  // the next instruction and not a target: 2 bytes on, then 2 back, is the jump itself.
  i = decode({0xEB, 0xFE}, 2);
  EXPECT_EQ(i.op, VEXM_OP_JMP);
  ASSERT_EQ(i.operand_count, 1u);
  EXPECT_EQ(i.operands[0].kind, VEXM_OPERAND_IMM);
  EXPECT_EQ(i.operands[0].relative, 1);
  EXPECT_EQ(i.operands[0].imm, 0xFFFFFFFEu);

  // SIB 0x40 splits into scale bits 01 (times 2), index 0 and base 0, so EAX serves as both base
  // and index.
  i = decode({0x8D, 0x04, 0x40}, 3);  // LEA EAX, [EAX+EAX*2]
  EXPECT_EQ(i.op, VEXM_OP_LEA);
  EXPECT_EQ(i.operands[1].base, 0);
  EXPECT_EQ(i.operands[1].index, 0);
  EXPECT_EQ(i.operands[1].scale, 2);
  EXPECT_EQ(i.operands[1].disp, 0);

  // The 0x67 prefix switches to 16-bit addressing. Base 3 and index 6 are the numbers of EBX and
  // ESI, and addr16 is what tells a reader to use only BX and SI.
  i = decode({0x67, 0x8B, 0x00}, 3);  // MOV EAX, [BX+SI]
  EXPECT_EQ(i.op, VEXM_OP_MOV);
  EXPECT_EQ(i.address_width, 16);
  EXPECT_EQ(i.operands[1].addr16, 1);
  EXPECT_EQ(i.operands[1].base, 3);
  EXPECT_EQ(i.operands[1].index, 6);

  i = decode({0x0F, 0xA2}, 2);
  EXPECT_EQ(i.op, VEXM_OP_CPUID);
  EXPECT_EQ(i.operand_count, 0u);
}

// One record goes through four failing calls, and the 0x5A fill must survive them all; the last
// check reads it back through length.
TEST(Decode, NothingDecodableLeavesTheRecordAlone) {
  VexmInsn insn;
  memset(&insn, 0x5A, sizeof insn);
  // Sixteen prefixes overrun the 15-byte limit on an instruction, so the window ends before any
  // opcode is reached.
  const Bytes prefixes(16, 0x66);
  EXPECT_EQ(vexm_decode(prefixes.data(), prefixes.size(), &insn), 0u);
  const Bytes truncated = {0xE8, 0x00, 0x00};  // CALL rel32 cut short
  EXPECT_EQ(vexm_decode(truncated.data(), truncated.size(), &insn), 0u);
  EXPECT_EQ(vexm_decode(nullptr, 4, &insn), 0u);
  EXPECT_EQ(vexm_decode(truncated.data(), 0, &insn), 0u);
  EXPECT_EQ(vexm_decode(truncated.data(), 3, nullptr), 0u);
  EXPECT_EQ(insn.length, 0x5A5A5A5Au);
}

// One row of the table below. `field` is a pointer to member, so a row picks which byte of the
// record `sub` is compared with and a single loop serves alu_op, cond, x87_op and the rest. Bytes
// may be repeated to check a second field, as DF E9 is for x87_op and x87_pops.
struct Mapping {
  Bytes bytes;
  uint8_t op;
  uint8_t sub;  // the op's own sub-field, checked by `field`
  uint8_t VexmInsn::*field;
};

TEST(Decode, MnemonicTable) {
  // In several rows the operation sits outside the first opcode byte. D1 F8 has 7 in the ModRM reg
  // field, which selects SAR, and D3 D0 has 2, which selects RCL. Jumps carry the condition in the
  // low four bits: 0F 84 gives 4 for Z, 7F gives 15 for G. 3DNow! puts its opcode last, after
  // ModRM, so 0F 0F C1 9E is told apart by 9E. C5 00 is LDS because its ModRM names memory; a
  // register form there would start a VEX prefix.
  const Mapping cases[] = {
      {{0x01, 0xC8}, VEXM_OP_ALU, VEXM_ALU_ADD, &VexmInsn::alu_op},
      {{0x19, 0xC8}, VEXM_OP_ALU, VEXM_ALU_SBB, &VexmInsn::alu_op},
      {{0xD1, 0xF8}, VEXM_OP_ALU, VEXM_ALU_SAR, &VexmInsn::alu_op},
      {{0xD3, 0xD0}, VEXM_OP_ALU, VEXM_ALU_RCL, &VexmInsn::alu_op},
      {{0x85, 0xC0}, VEXM_OP_ALU, VEXM_ALU_TEST, &VexmInsn::alu_op},
      {{0xF7, 0xD8}, VEXM_OP_ALU_UNARY, VEXM_UNARY_NEG, &VexmInsn::alu_op},
      {{0x48}, VEXM_OP_ALU_UNARY, VEXM_UNARY_DEC, &VexmInsn::alu_op},
      {{0x0F, 0x84, 0, 0, 0, 0}, VEXM_OP_JCC, VEXM_COND_Z, &VexmInsn::cond},
      {{0x7F, 0x00}, VEXM_OP_JCC, VEXM_COND_G, &VexmInsn::cond},
      {{0x72, 0x00}, VEXM_OP_JCC, VEXM_COND_B, &VexmInsn::cond},
      {{0x0F, 0x96, 0xC0}, VEXM_OP_SETCC, VEXM_COND_BE, &VexmInsn::cond},
      {{0x0F, 0x4C, 0xC1}, VEXM_OP_CMOVCC, VEXM_COND_L, &VexmInsn::cond},
      {{0xDA, 0xC1}, VEXM_OP_X87, VEXM_X87_FCMOV, &VexmInsn::x87_op},
      {{0xDA, 0xD9}, VEXM_OP_X87, VEXM_COND_P, &VexmInsn::cond},  // FCMOVU
      {{0xD9, 0xFA}, VEXM_OP_X87, VEXM_X87_FN_FSQRT, &VexmInsn::x87_fn},
      {{0xD9, 0xF8}, VEXM_OP_X87, VEXM_X87_FN_FPREM, &VexmInsn::x87_fn},
      {{0xD9, 0xE0}, VEXM_OP_X87, VEXM_X87_FCHS, &VexmInsn::x87_op},
      {{0xDF, 0xE0}, VEXM_OP_X87, VEXM_X87_FNSTSW, &VexmInsn::x87_op},
      {{0x9B}, VEXM_OP_X87, VEXM_X87_FWAIT, &VexmInsn::x87_op},
      {{0xDB, 0xE3}, VEXM_OP_X87, VEXM_X87_FNINIT, &VexmInsn::x87_op},
      {{0xDF, 0xE9}, VEXM_OP_X87, VEXM_X87_FCOMI, &VexmInsn::x87_op},  // FUCOMIP
      {{0xDF, 0xE9}, VEXM_OP_X87, 1, &VexmInsn::x87_pops},
      {{0xDD, 0x30}, VEXM_OP_X87, VEXM_X87_FNSAVE, &VexmInsn::x87_op},  // 108-byte operand
      {{0x27}, VEXM_OP_BCD, 0, &VexmInsn::bcd_op},
      {{0xD5, 0x0A}, VEXM_OP_BCD, 5, &VexmInsn::bcd_op},
      {{0x0F, 0xBB, 0xC8}, VEXM_OP_BIT, VEXM_BIT_BTC, &VexmInsn::bit_op},
      {{0x0F, 0xB2, 0x00}, VEXM_OP_LFP, VEXM_SEG_SS, &VexmInsn::lfp_segment},
      {{0xC5, 0x00}, VEXM_OP_LFP, VEXM_SEG_DS, &VexmInsn::lfp_segment},
      {{0x0F, 0x58, 0xC1}, VEXM_OP_SIMD, 68, &VexmInsn::simd_op},  // ADDPS
      {{0x0F, 0x6F, 0xC1}, VEXM_OP_SIMD, 0, &VexmInsn::simd_op},   // MOVQ mm0, mm1
      {{0x0F, 0x77}, VEXM_OP_SIMD, 100, &VexmInsn::simd_op},       // EMMS
      {{0x0F, 0x0F, 0xC1, 0x9E}, VEXM_OP_SIMD, 0, &VexmInsn::three_dnow_op},  // PFADD
      {{0x0F, 0x0F, 0xC1, 0x97}, VEXM_OP_SIMD, 20, &VexmInsn::three_dnow_op},  // PFRSQRT
      {{0x0F, 0x0F, 0xC1, 0xA6}, VEXM_OP_SIMD, VEXM_SIMD_3DNOW, &VexmInsn::simd_op},
  };
  for (const Mapping& c : cases) {
    VexmInsn insn{};
    // The first byte is cast to int because a uint8_t would be streamed as a character.
    ASSERT_NE(vexm_decode(c.bytes.data(), c.bytes.size(), &insn), 0u) << (int)c.bytes[0];
    EXPECT_EQ(insn.op, c.op) << insn.mnemonic;
    EXPECT_EQ(insn.*c.field, c.sub) << insn.mnemonic;
  }
}

// Reversed, popping and integer forms share one arith number and differ only in flags: 0 add, 1
// subtract, 2 multiply, 3 divide. FIDIVR is therefore arith 3 with reverse and integer set.
TEST(Decode, X87ArithmeticForms) {
  struct Case {
    Bytes bytes;
    uint8_t arith, pops, reverse, integer;
  } cases[] = {
      {{0xD8, 0xC1}, 0, 0, 0, 0},        // FADD st0, st1
      {{0xDE, 0xE9}, 1, 1, 0, 0},        // FSUBP st1, st0
      {{0xDE, 0xE1}, 1, 1, 1, 0},        // FSUBRP
      {{0xDA, 0x0D, 0, 0, 0, 0}, 2, 0, 0, 1},  // FIMUL dword
      {{0xDE, 0x38}, 3, 0, 1, 1},        // FIDIVR word [eax]
  };
  for (const Case& c : cases) {
    VexmInsn insn{};
    ASSERT_NE(vexm_decode(c.bytes.data(), c.bytes.size(), &insn), 0u);
    EXPECT_EQ(insn.x87_op, VEXM_X87_FARITH) << insn.mnemonic;
    EXPECT_EQ(insn.x87_arith, c.arith) << insn.mnemonic;
    EXPECT_EQ(insn.x87_pops, c.pops) << insn.mnemonic;
    EXPECT_EQ(insn.x87_reverse, c.reverse) << insn.mnemonic;
    EXPECT_EQ(insn.x87_integer, c.integer) << insn.mnemonic;
  }
  VexmInsn insn{};
  const Bytes fcompp = {0xDE, 0xD9};
  ASSERT_EQ(vexm_decode(fcompp.data(), fcompp.size(), &insn), 2u);
  EXPECT_EQ(insn.x87_op, VEXM_X87_FCOM);
  // x87_pops is a count, not a flag: FCOMPP pops both values it compares.
  EXPECT_EQ(insn.x87_pops, 2);
  const Bytes ficomp = {0xDE, 0x18};
  ASSERT_EQ(vexm_decode(ficomp.data(), ficomp.size(), &insn), 2u);
  EXPECT_EQ(insn.x87_integer, 1);
  EXPECT_EQ(insn.x87_pops, 1);
  EXPECT_EQ(insn.operands[0].width, 2);
}

TEST(Decode, OperandForms) {
  // A1 takes its address straight from the bytes, with no ModRM. The FS override shows twice, as
  // the operand's effective segment and as the prefix.
  VexmInsn i = decode({0x64, 0xA1, 0x18, 0x00, 0x00, 0x00}, 6);  // MOV EAX, fs:[0x18]
  EXPECT_EQ(i.op, VEXM_OP_MOV);
  EXPECT_EQ(i.operands[1].segment, VEXM_SEG_FS);
  EXPECT_EQ(i.segment_prefix, VEXM_SEG_FS);

  // An EBP base defaults to SS, so the operand says SS while segment_prefix stays NONE: the first
  // is the segment in effect, the second only an override byte. The displacement byte 0xFC is
  // sign-extended to -4.
  i = decode({0x8B, 0x45, 0xFC}, 3);  // MOV EAX, [EBP-4]
  EXPECT_EQ(i.operands[1].segment, VEXM_SEG_SS);
  EXPECT_EQ(i.operands[1].base, VEXM_EBP);
  EXPECT_EQ(i.operands[1].disp, -4);
  EXPECT_EQ(i.segment_prefix, VEXM_SEG_NONE);

  // At width 1, register numbers 4 to 7 mean AH, CH, DH and BH, so reg 4 here is AH and not part
  // of ESP. Read reg together with width.
  i = decode({0x8A, 0xE3}, 2);  // MOV AH, BL
  EXPECT_EQ(i.operands[0].width, 1);
  EXPECT_EQ(i.operands[0].reg, 4);
  EXPECT_EQ(i.operands[1].reg, 3);

  i = decode({0x8E, 0xD8}, 2);  // MOV DS, AX
  EXPECT_EQ(i.operands[0].kind, VEXM_OPERAND_SEG);
  EXPECT_EQ(i.operands[0].width, 2);
  EXPECT_EQ(i.operands[0].reg, VEXM_SEG_DS);

  // The offset comes first in the bytes and the selector last; width 6 is their 4 + 2 bytes.
  i = decode({0xEA, 0x78, 0x56, 0x34, 0x12, 0x1B, 0x00}, 7);  // JMP 0x1B:0x12345678
  EXPECT_EQ(i.op, VEXM_OP_JMP_FAR);
  EXPECT_EQ(i.operands[0].kind, VEXM_OPERAND_FAR);
  EXPECT_EQ(i.operands[0].width, 6);
  EXPECT_EQ(i.operands[0].imm, 0x12345678u);
  EXPECT_EQ(i.operands[0].far_segment, 0x1B);
  EXPECT_EQ(decode({0xCB}, 1).op, VEXM_OP_RETF);
  EXPECT_EQ(decode({0xFF, 0x18}, 2).op, VEXM_OP_CALL_FAR);  // CALL FAR [EAX], 6 bytes

  // The width stays that of the encoded byte, but imm is already sign-extended to 32 bits.
  i = decode({0x6A, 0xFF}, 2);  // PUSH -1
  EXPECT_EQ(i.op, VEXM_OP_PUSH);
  EXPECT_EQ(i.operands[0].width, 1);
  EXPECT_EQ(i.operands[0].imm, 0xFFFFFFFFu);

  // ModRM 0x44 calls for a SIB byte, and SIB 0x24 means base ESP with no index.
  i = decode({0x0F, 0x28, 0x44, 0x24, 0x10}, 5);  // MOVAPS xmm0, [esp+0x10]
  EXPECT_EQ(i.operands[0].kind, VEXM_OPERAND_XMM);
  EXPECT_EQ(i.operands[1].width, 16);
  EXPECT_EQ(i.operands[1].base, VEXM_ESP);

  i = decode({0xDC, 0xC2}, 2);  // FADD st2, st0
  EXPECT_EQ(i.operands[0].kind, VEXM_OPERAND_ST);
  EXPECT_EQ(i.operands[0].width, 10);
  EXPECT_EQ(i.operands[0].reg, 2);

  i = decode({0x62, 0x00}, 2);  // BOUND EAX, [EAX]: an 8-byte operand
  EXPECT_EQ(i.op, VEXM_OP_BOUND);
  EXPECT_EQ(i.operands[1].width, 8);

  i = decode({0x66, 0x50}, 2);  // PUSH AX: its width shows in the operand
  EXPECT_EQ(i.op, VEXM_OP_PUSH);
  EXPECT_EQ(i.operands[0].width, 2);
  EXPECT_EQ(i.operand_size_prefix, 1);
}

// These are all valid encodings, so each must return its full length and still come out with op 0.
TEST(Decode, UnsupportedForms) {
  const Bytes cases[] = {
      {0x0F, 0x20, 0xC0},                  // MOV EAX, CR0: control register
      {0x0F, 0xB1, 0xC8},                  // CMPXCHG
      {0x0F, 0xBC, 0xC1},                  // BSF
      {0x0F, 0xC8},                        // BSWAP
      {0x66, 0x98},                        // CBW
      {0x66, 0x9C},                        // PUSHF (16-bit)
      {0x0F, 0x0B},                        // UD2
      {0xF3, 0x90},                        // PAUSE
      {0xF2, 0x0F, 0x58, 0xC1},            // ADDSD
      {0xF2, 0x0F, 0xC2, 0xC1, 0x00},      // CMPSD xmm: the SSE2 form
      {0xD9, 0xE5},                        // FXAM
      {0xDF, 0x20},                        // FBLD
      {0x0F, 0xAE, 0x00},                  // FXSAVE: 512-byte operand
      {0x67, 0xE3, 0x00},                  // JCXZ
      // Operand-size prefix the engine does not model.
      {0x66, 0x68, 0x34, 0x12},            // PUSH imm16
      {0x66, 0x6A, 0x01},                  // PUSH imm8 as 16 bits
      {0x66, 0x06},                        // PUSH ES as 16 bits
      {0x66, 0x1F},                        // POP DS as 16 bits
      {0x66, 0xC3},                        // RET (16-bit)
      {0x66, 0xC2, 0x04, 0x00},            // RET imm16 (16-bit)
      {0x66, 0xE8, 0x00, 0x00},            // CALL rel16
      {0x66, 0xEB, 0x00},                  // JMP rel8 with 16-bit IP
      {0x66, 0xFF, 0xE0},                  // JMP AX
      {0x66, 0x74, 0x00},                  // JZ with 16-bit IP
      {0x66, 0xC9},                        // LEAVE (16-bit)
      // String instructions with an address-size or segment prefix.
      {0x67, 0xA4},                        // MOVSB with SI/DI
      {0x64, 0xA4},                        // MOVSB from FS
      {0x26, 0xAC},                        // LODSB from ES
      {0xF3, 0x67, 0xAB},                  // REP STOSD with DI
      {0x64, 0xD7},                        // XLAT from FS
      {0x67, 0xD7},                        // XLAT with BX
  };
  for (const Bytes& bytes : cases) {
    VexmInsn insn{};
    // Comparing with the whole list also checks that 0x66 shortens immediates: 66 68 34 12 is 4
    // bytes because the immediate shrinks to 2.
    ASSERT_EQ(vexm_decode(bytes.data(), bytes.size(), &insn), bytes.size()) << (int)bytes[0];
    EXPECT_EQ(insn.op, VEXM_OP_UNSUPPORTED) << insn.mnemonic;
  }
}

TEST(Decode, PrefixesTheRecordKeeps) {
  VexmInsn i = decode({0xF3, 0xA4}, 2);
  EXPECT_EQ(i.op, VEXM_OP_STRING);
  EXPECT_EQ(i.address_size_prefix, 0);
  EXPECT_EQ(i.segment_prefix, VEXM_SEG_NONE);
  // A string instruction may carry 0x66 because string_width records the effect, while 0x67 or a
  // segment override makes it unsupported.
  i = decode({0x66, 0xA5}, 2);  // MOVSW is a string op of width 2
  EXPECT_EQ(i.op, VEXM_OP_STRING);
  EXPECT_EQ(i.string_width, 2);
  i = decode({0xF0, 0x01, 0x08}, 3);  // LOCK ADD [EAX], ECX decodes as the plain add
  EXPECT_EQ(i.op, VEXM_OP_ALU);
  // LOOP with 0x67 is accepted, unlike JCXZ above, and address_width 16 is what says CX is the
  // counter.
  i = decode({0x67, 0xE2, 0xFE}, 3);  // LOOP counting CX
  EXPECT_EQ(i.op, VEXM_OP_LOOP);
  EXPECT_EQ(i.address_width, 16);
  // A nonzero op is not enough to run a string instruction; vexm_string_is_supported has the final
  // say on the combination of operation, repeat and width.
  i = decode({0xF2, 0xA4}, 2);  // REPNE MOVSB: decoded, but the executor refuses it
  EXPECT_EQ(i.op, VEXM_OP_STRING);
  EXPECT_EQ(i.rep, 2);
  EXPECT_EQ(vexm_string_is_supported(i.string_op, i.rep, i.string_width), 0);
}

TEST(Decode, IdentityAndNames) {
  EXPECT_STREQ(vexm_insn_op_name(0), "unsupported");
  EXPECT_STREQ(vexm_insn_op_name(VEXM_OP_ALU_UNARY), "alu-unary");
  EXPECT_STREQ(vexm_insn_op_name(VEXM_OP_PORT_IO), "port-io");
  // The literal numbers pin the enum: 67 is the last op and 68 is VEXM_OP_COUNT, so adding or
  // moving an op shows up here.
  EXPECT_STREQ(vexm_insn_op_name(67), "rdtsc");
  EXPECT_STREQ(vexm_insn_op_name(68), "unknown");
}

}  // namespace
