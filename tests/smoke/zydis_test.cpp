// Zydis decodes x86-32 code in legacy 32-bit mode with a 32-bit stack.
#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ziz::smoke {
namespace {

ZydisDecoder decoder32() {
  ZydisDecoder d;
  EXPECT_TRUE(ZYAN_SUCCESS(ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)));
  return d;
}

struct Case {
  std::vector<std::uint8_t> bytes;
  unsigned length;
  ZydisMnemonic mnemonic;
  unsigned operand_width;
};

// Several of these decode differently, or not at all, in 64-bit mode.
const Case kCases[] = {
    {{0x55}, 1, ZYDIS_MNEMONIC_PUSH, 32},                                     // push ebp
    {{0x40}, 1, ZYDIS_MNEMONIC_INC, 32},                                      // inc eax (a REX prefix in 64-bit)
    {{0x60}, 1, ZYDIS_MNEMONIC_PUSHAD, 32},                                   // pushad (invalid in 64-bit)
    {{0x89, 0xE5}, 2, ZYDIS_MNEMONIC_MOV, 32},                                // mov ebp, esp
    {{0x6A, 0xFF}, 2, ZYDIS_MNEMONIC_PUSH, 32},                               // push -1
    {{0xD9, 0xEE}, 2, ZYDIS_MNEMONIC_FLDZ, 0},                                // fldz (no operand size)
    {{0x8B, 0x45, 0x08}, 3, ZYDIS_MNEMONIC_MOV, 32},                          // mov eax, [ebp+8]
    {{0x0F, 0xAF, 0xC1}, 3, ZYDIS_MNEMONIC_IMUL, 32},                         // imul eax, ecx
    {{0xC2, 0x08, 0x00}, 3, ZYDIS_MNEMONIC_RET, 32},                          // ret 8
    {{0x67, 0x8B, 0x07}, 3, ZYDIS_MNEMONIC_MOV, 32},                          // mov eax, [bx] (16-bit address)
    {{0x67, 0x8B, 0x46, 0x08}, 4, ZYDIS_MNEMONIC_MOV, 32},                    // mov eax, [bp+8]
    {{0x66, 0xB8, 0x34, 0x12}, 4, ZYDIS_MNEMONIC_MOV, 16},                    // mov ax, 0x1234
    {{0xB8, 0x78, 0x56, 0x34, 0x12}, 5, ZYDIS_MNEMONIC_MOV, 32},              // mov eax, 0x12345678
    {{0xE8, 0x00, 0x01, 0x00, 0x00}, 5, ZYDIS_MNEMONIC_CALL, 32},             // call rel32
    {{0x8D, 0x04, 0x8D, 0x00, 0x10, 0x00, 0x00}, 7, ZYDIS_MNEMONIC_LEA, 32},  // lea eax, [ecx*4+0x1000]
};

TEST(ZydisSmoke, DecodesLegacy32BitInstructions) {
  ZydisDecoder d = decoder32();
  for (const Case& c : kCases) {
    // Trailing bytes must not change the length.
    std::vector<std::uint8_t> code = c.bytes;
    code.insert(code.end(), {0x90, 0x90, 0x90, 0x90});
    ZydisDecodedInstruction insn;
    ASSERT_TRUE(ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&d, nullptr, code.data(), code.size(), &insn)))
        << "first byte " << std::hex << unsigned(c.bytes[0]);
    EXPECT_EQ(insn.length, c.length) << ZydisMnemonicGetString(c.mnemonic);
    EXPECT_EQ(insn.mnemonic, c.mnemonic) << "decoded " << ZydisMnemonicGetString(insn.mnemonic);
    if (c.operand_width) {
      EXPECT_EQ(insn.operand_width, c.operand_width) << ZydisMnemonicGetString(c.mnemonic);
    }
    EXPECT_EQ(insn.machine_mode, ZYDIS_MACHINE_MODE_LEGACY_32);
  }
}

TEST(ZydisSmoke, DecodesOperandsOfMemoryForms) {
  ZydisDecoder d = decoder32();
  // lea eax, [ecx*4+0x1000] and mov eax, [bp+8]
  const std::uint8_t lea[] = {0x8D, 0x04, 0x8D, 0x00, 0x10, 0x00, 0x00};
  const std::uint8_t mov16[] = {0x67, 0x8B, 0x46, 0x08};
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  ASSERT_TRUE(ZYAN_SUCCESS(ZydisDecoderDecodeFull(&d, lea, sizeof lea, &insn, ops)));
  EXPECT_EQ(ops[0].reg.value, ZYDIS_REGISTER_EAX);
  EXPECT_EQ(ops[1].mem.base, ZYDIS_REGISTER_NONE);
  EXPECT_EQ(ops[1].mem.index, ZYDIS_REGISTER_ECX);
  EXPECT_EQ(ops[1].mem.scale, 4);
  EXPECT_EQ(ops[1].mem.disp.value, 0x1000);
  ASSERT_TRUE(ZYAN_SUCCESS(ZydisDecoderDecodeFull(&d, mov16, sizeof mov16, &insn, ops)));
  EXPECT_EQ(insn.address_width, 16);
  EXPECT_EQ(ops[1].mem.base, ZYDIS_REGISTER_BP);
  EXPECT_EQ(ops[1].mem.disp.value, 8);
}

TEST(ZydisSmoke, ReportsTruncatedAndInvalidCode) {
  ZydisDecoder d = decoder32();
  ZydisDecodedInstruction insn;
  const std::uint8_t truncated[] = {0xE8, 0x00, 0x01};  // call rel32 cut short
  EXPECT_EQ(ZydisDecoderDecodeInstruction(&d, nullptr, truncated, sizeof truncated, &insn),
            ZYDIS_STATUS_NO_MORE_DATA);
  const std::uint8_t locked[] = {0xF0, 0x89, 0xE5};  // lock on a register move
  EXPECT_EQ(ZydisDecoderDecodeInstruction(&d, nullptr, locked, sizeof locked, &insn), ZYDIS_STATUS_ILLEGAL_LOCK);
}

}  // namespace
}  // namespace ziz::smoke
