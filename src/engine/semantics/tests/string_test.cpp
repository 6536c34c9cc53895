/*
 * Runs vexm_string_execute against a small guest memory window and checks the bytes, pointer
 * steps, ECX countdown, flags and fault addresses it leaves behind. The fixture resets the CPU and
 * refills memory before each test. A test then sets registers and the direction flag, has run
 * build a one-off instruction, and reads back registers and bytes. Page permissions take part in
 * just one test, which attaches them to the window itself. The last test feeds in an instruction
 * from vexm_decode instead.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vexmill/semantics.h"

namespace {

constexpr uint32_t kBase = 0x1000;

class StringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexm_cpu_reset(&cpu);
    // The window spans guest 0x1000 to 0x2FFF, which is two pages at the page shift of 12 used
    // below, hence the two entries in perms.
    memory.assign(0x2000, 0);
    perms.assign(2, VEXM_ACCESS_RW);
    mem.host_base = memory.data();
    mem.guest_base = kBase;
    mem.size = (uint32_t)memory.size();
  }
  // Starts from a zeroed instruction, so rep 0 means no prefix. The arguments are cast without
  // checks, which lets a test pass an operation or width that does not exist.
  int run(unsigned op, unsigned rep, int width, uint32_t* fault = nullptr) {
    VexmInsn insn{};
    insn.op = VEXM_OP_STRING;
    insn.string_op = (uint8_t)op;
    insn.rep = (uint8_t)rep;
    insn.string_width = (uint8_t)width;
    return vexm_string_execute(&cpu, &mem, &insn, fault);
  }
  // The address must lie inside the window: the subtraction is not range checked, so a value below
  // kBase would wrap to a huge index.
  uint8_t* at(uint32_t guest) { return &memory[guest - kBase]; }
  uint32_t& reg(int r) { return cpu.gpr[r]; }

  VexmCpu cpu;
  std::vector<uint8_t> memory;
  std::vector<uint8_t> perms;
  VexmMem mem{};
};

TEST_F(StringTest, UndefinedPrefixesAndNullArguments) {
  reg(VEXM_ECX) = 3;
  EXPECT_EQ(run(VEXM_STRING_MOVS, VEXM_REP_REPNE, 1), VEXM_STRING_UNDEFINED_REP);
  EXPECT_EQ(run(VEXM_STRING_STOS, VEXM_REP_REPNE, 4), VEXM_STRING_UNDEFINED_REP);
  // An unknown rep value, an unknown operation and an unsupported width share the status of a
  // refused prefix.
  EXPECT_EQ(run(VEXM_STRING_LODS, 3, 4), VEXM_STRING_UNDEFINED_REP);
  EXPECT_EQ(run(5, 0, 4), VEXM_STRING_UNDEFINED_REP);
  EXPECT_EQ(run(VEXM_STRING_MOVS, 0, 8), VEXM_STRING_UNDEFINED_REP);
  // A refused instruction must not consume any of the count.
  EXPECT_EQ(reg(VEXM_ECX), 3u);
  EXPECT_EQ(vexm_string_execute(nullptr, &mem, nullptr, nullptr), VEXM_STRING_FAULT);
  EXPECT_EQ(vexm_string_is_supported(VEXM_STRING_SCAS, VEXM_REP_REPNE, 2), 1);
  EXPECT_EQ(vexm_string_is_supported(VEXM_STRING_LODS, VEXM_REP_REPNE, 2), 0);
  EXPECT_EQ(vexm_string_is_supported(VEXM_STRING_CMPS, VEXM_REP_REPE, 3), 0);
}

TEST_F(StringTest, RepWithZeroCountChangesNothing) {
  reg(VEXM_ESI) = kBase;
  reg(VEXM_EDI) = kBase + 0x100;
  *at(kBase) = 7;
  // ECX is not set here, so the test depends on the CPU reset leaving it zero.
  EXPECT_EQ(run(VEXM_STRING_MOVS, VEXM_REP_REPE, 1), VEXM_STRING_OK);
  EXPECT_EQ(reg(VEXM_ESI), kBase);
  EXPECT_EQ(reg(VEXM_EDI), kBase + 0x100);
  EXPECT_EQ(*at(kBase + 0x100), 0);
}

TEST_F(StringTest, SingleElementsStepByDirection) {
  reg(VEXM_EAX) = 0x11223344;
  reg(VEXM_EDI) = kBase + 0x10;
  ASSERT_EQ(run(VEXM_STRING_STOS, 0, 2), VEXM_STRING_OK);
  // AX is 0x3344 and is stored low byte first.
  EXPECT_EQ(*at(kBase + 0x10), 0x44);
  EXPECT_EQ(*at(kBase + 0x11), 0x33);
  EXPECT_EQ(reg(VEXM_EDI), kBase + 0x12);
  cpu.df = 1;
  reg(VEXM_ESI) = kBase + 0x10;
  ASSERT_EQ(run(VEXM_STRING_LODS, 0, 1), VEXM_STRING_OK);
  EXPECT_EQ(reg(VEXM_EAX), 0x11223344u);  // AL = 0x44 again, rest kept
  EXPECT_EQ(reg(VEXM_ESI), kBase + 0x0F);
}

TEST_F(StringTest, OverlappingForwardMovsRepeatsThePattern) {
  for (int i = 0; i < 8; ++i) *at(kBase + i) = (uint8_t)(i + 1);
  reg(VEXM_ESI) = kBase;
  reg(VEXM_EDI) = kBase + 4;
  reg(VEXM_ECX) = 4;
  ASSERT_EQ(run(VEXM_STRING_MOVS, VEXM_REP_REPE, 4), VEXM_STRING_OK);
  // The destination starts one dword after the source, so each step reads what the previous one
  // wrote. A copy that behaved like memmove would leave 5, 6, 7, 8 in the third group instead.
  const uint8_t want[20] = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
  EXPECT_EQ(memcmp(at(kBase), want, sizeof want), 0);
  EXPECT_EQ(reg(VEXM_ECX), 0u);
  EXPECT_EQ(reg(VEXM_ESI), kBase + 16);
  EXPECT_EQ(reg(VEXM_EDI), kBase + 20);
}

TEST_F(StringTest, BackwardRepMovsCopiesElementByElement) {
  for (int i = 0; i < 8; ++i) *at(kBase + i) = (uint8_t)(0xA0 + i);
  cpu.df = 1;
  // With the direction flag set, the copy starts at the last word. Four steps of 2 take ESI from
  // kBase + 6 to kBase - 2, which is below the window but never accessed.
  reg(VEXM_ESI) = kBase + 6;
  reg(VEXM_EDI) = kBase + 0x106;
  reg(VEXM_ECX) = 4;
  ASSERT_EQ(run(VEXM_STRING_MOVS, VEXM_REP_REPE, 2), VEXM_STRING_OK);
  EXPECT_EQ(memcmp(at(kBase + 0x100), at(kBase), 8), 0);
  EXPECT_EQ(reg(VEXM_ESI), kBase - 2);
  EXPECT_EQ(reg(VEXM_EDI), kBase + 0xFE);
}

TEST_F(StringTest, RepeCmpsStopsAtTheFirstDifference) {
  memcpy(at(kBase), "abcx", 4);
  memcpy(at(kBase + 0x100), "abcy", 4);
  reg(VEXM_ESI) = kBase;
  reg(VEXM_EDI) = kBase + 0x100;
  reg(VEXM_ECX) = 10;
  ASSERT_EQ(run(VEXM_STRING_CMPS, VEXM_REP_REPE, 1), VEXM_STRING_OK);
  // The differing element is counted too: four comparisons take ECX from 10 to 6 and move ESI four
  // bytes on.
  EXPECT_EQ(reg(VEXM_ECX), 6u);
  EXPECT_EQ(vexm_flag_zf(&cpu.flags), 0);
  EXPECT_EQ(vexm_flag_cf(&cpu.flags), 1);  // 'x' < 'y'
  EXPECT_EQ(reg(VEXM_ESI), kBase + 4);
}

TEST_F(StringTest, RepneScasFindsTheTerminator) {
  memcpy(at(kBase + 0x20), "hello\0", 6);
  // The high bytes are set so that a comparison of more than AL would miss the zero byte.
  reg(VEXM_EAX) = 0xFFFFFF00;  // AL = 0
  reg(VEXM_EDI) = kBase + 0x20;
  reg(VEXM_ECX) = 0xFFFFFFFF;
  ASSERT_EQ(run(VEXM_STRING_SCAS, VEXM_REP_REPNE, 1), VEXM_STRING_OK);
  // Five letters and the terminator make six steps, and EDI ends one byte past the terminator.
  EXPECT_EQ(reg(VEXM_ECX), 0xFFFFFFFFu - 6);
  EXPECT_EQ(reg(VEXM_EDI), kBase + 0x26);
  EXPECT_EQ(vexm_flag_zf(&cpu.flags), 1);
}

TEST_F(StringTest, FillFaultFallsBackToElementsAndStopsAtTheFault) {
  mem.page_perms = perms.data();
  mem.page_shift = 12;
  perms[1] = VEXM_ACCESS_READ;
  reg(VEXM_EAX) = 0x01020304;
  // Two dwords fit before the read-only second page. The third store faults at its start, so ECX
  // drops from 5 to 3 and EDI stays on the failing element.
  reg(VEXM_EDI) = kBase + 0x1000 - 8;
  reg(VEXM_ECX) = 5;
  uint32_t fault = 0;
  ASSERT_EQ(run(VEXM_STRING_STOS, VEXM_REP_REPE, 4, &fault), VEXM_STRING_FAULT);
  EXPECT_EQ(fault, kBase + 0x1000);
  EXPECT_EQ(reg(VEXM_ECX), 3u);
  EXPECT_EQ(reg(VEXM_EDI), kBase + 0x1000);
  EXPECT_EQ(*at(kBase + 0x1000 - 8), 0x04);
  EXPECT_EQ(*at(kBase + 0x1000 - 1), 0x01);
}

TEST_F(StringTest, MovsFaultNamesTheFailingSide) {
  reg(VEXM_ESI) = kBase;
  reg(VEXM_EDI) = 0x10;  // below the window
  uint32_t fault = 0;
  EXPECT_EQ(run(VEXM_STRING_MOVS, 0, 4, &fault), VEXM_STRING_FAULT);
  EXPECT_EQ(fault, 0x10u);
  EXPECT_EQ(reg(VEXM_ESI), kBase);  // nothing advanced
  reg(VEXM_ESI) = 0x20;
  EXPECT_EQ(run(VEXM_STRING_LODS, 0, 4, &fault), VEXM_STRING_FAULT);
  EXPECT_EQ(fault, 0x20u);
}

TEST_F(StringTest, FastPathsCoverLargeForwardRuns) {
  reg(VEXM_EAX) = 0xAB;
  reg(VEXM_EDI) = kBase;
  reg(VEXM_ECX) = 0x800;
  ASSERT_EQ(run(VEXM_STRING_STOS, VEXM_REP_REPE, 1), VEXM_STRING_OK);
  EXPECT_EQ(*at(kBase + 0x7FF), 0xAB);
  EXPECT_EQ(*at(kBase + 0x800), 0);
  EXPECT_EQ(reg(VEXM_EDI), kBase + 0x800);
  // EDI carries on from the fill, so 0x200 dwords copy the first 0x800 bytes directly behind
  // themselves without overlap.
  reg(VEXM_ESI) = kBase;
  reg(VEXM_ECX) = 0x200;
  ASSERT_EQ(run(VEXM_STRING_MOVS, VEXM_REP_REPE, 4), VEXM_STRING_OK);
  EXPECT_EQ(*at(kBase + 0x1000 - 1), 0xAB);
  EXPECT_EQ(reg(VEXM_ESI), kBase + 0x800);
  EXPECT_EQ(reg(VEXM_EDI), kBase + 0x1000);
  EXPECT_EQ(reg(VEXM_ECX), 0u);
}

TEST_F(StringTest, RunsWhatTheDecoderProduces) {
  // Operand-size prefix, REP prefix, then the STOS opcode, which together store words.
  const uint8_t rep_stosw[] = {0x66, 0xF3, 0xAB};
  VexmInsn insn{};
  ASSERT_EQ(vexm_decode(rep_stosw, sizeof rep_stosw, &insn), 3u);
  ASSERT_EQ(insn.op, VEXM_OP_STRING);
  reg(VEXM_EAX) = 0xBEEF;
  reg(VEXM_EDI) = kBase;
  reg(VEXM_ECX) = 3;
  ASSERT_EQ(vexm_string_execute(&cpu, &mem, &insn, nullptr), VEXM_STRING_OK);
  // The seventh byte proves that nothing is written past the third word.
  const uint8_t want[7] = {0xEF, 0xBE, 0xEF, 0xBE, 0xEF, 0xBE, 0x00};
  EXPECT_EQ(memcmp(at(kBase), want, sizeof want), 0);
  EXPECT_EQ(reg(VEXM_EDI), kBase + 6);
}

}  // namespace
