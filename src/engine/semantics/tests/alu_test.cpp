/*
 * Checks the integer ALU, multiply and divide functions against fixed tables of operands, results
 * and flags. Each table case seeds a fresh flag record, runs one operation, then compares the
 * returned value and the materialised flags. The multiply test instead carries one CPU through
 * several steps, so some expected registers depend on what an earlier step left behind. The death
 * tests at the end pin the fatal messages for bad widths, unknown operations and missing outputs.
 */
#include <gtest/gtest.h>

#include "vexmill/semantics.h"

namespace {

// Together these six bits make 0x8D5, the mask applied to the flags in the checks below.
constexpr uint32_t CF = 0x001, PF = 0x004, AF = 0x010, ZF = 0x040, SF = 0x080, OF = 0x800;

// Shared by the two-operand and the unary tables; the unary loop does not read b.
struct AluCase {
  const char* what;
  unsigned op;
  uint32_t a, b;
  int width;
  uint32_t flags_before;  // EXPLICIT word before the operation
  uint32_t result;
  uint32_t flags_after;   // arithmetic bits of vexm_eflags afterwards
};

TEST(Alu, EdgeCases) {
  // The shift rows cover counts at and past the width. SHL 8-bit by 9 has pushed everything out,
  // so even CF is 0. RCL and RCR rotate through CF, which makes a full turn 9 steps for 8 bits and
  // 17 for 16 bits. A count of 32 is masked to 0 and must leave the flags exactly as seeded.
  const AluCase cases[] = {
      {"ADD FF+1", VEXM_ALU_ADD, 0xFF, 0x01, 1, 0, 0x00, CF | PF | AF | ZF},
      {"ADD masks operands", VEXM_ALU_ADD, 0x1FF, 0x101, 1, 0, 0x00, CF | PF | AF | ZF},
      {"SUB borrow", VEXM_ALU_SUB, 1, 2, 2, 0, 0xFFFF, CF | PF | AF | SF},
      {"CMP returns the difference", VEXM_ALU_CMP, 5, 5, 4, 0, 0, PF | ZF},
      {"XOR clears", VEXM_ALU_XOR, 0xDEAD, 0xDEAD, 2, CF | OF, 0, PF | ZF},
      {"TEST sign", VEXM_ALU_TEST, 0x80000000, 0xFFFFFFFF, 4, 0, 0x80000000, PF | SF},
      {"ADC with carry in", VEXM_ALU_ADC, 0xFFFF, 0, 2, CF, 0, CF | PF | AF | ZF},
      {"SBB with borrow in", VEXM_ALU_SBB, 0, 0, 4, CF, 0xFFFFFFFF, CF | PF | AF | SF},
      {"SHL by 0 leaves value and flags", VEXM_ALU_SHL, 0x81, 0, 1, CF | ZF | OF, 0x81, CF | ZF | OF},
      {"SHL by 32 counts as 0", VEXM_ALU_SHL, 0x81, 32, 1, SF, 0x81, SF},
      {"SHL out of the top", VEXM_ALU_SHL, 0x81, 1, 1, 0, 0x02, CF | AF | OF},
      {"SHL 8-bit by 9", VEXM_ALU_SHL, 0xFF, 9, 1, 0, 0x00, PF | AF | ZF},
      {"SHR 16-bit by 17", VEXM_ALU_SHR, 0xFFFF, 17, 2, 0, 0, PF | AF | ZF},
      {"SAR negative by 31", VEXM_ALU_SAR, 0x80000000, 31, 4, 0, 0xFFFFFFFF, PF | AF | SF},
      {"SAR 8-bit by 12", VEXM_ALU_SAR, 0x80, 12, 1, 0, 0xFF, CF | PF | AF | SF},
      {"ROL 0x81 by 8", VEXM_ALU_ROL, 0x81, 8, 1, ZF, 0x81, CF | ZF},
      {"ROL 0x81 by 1", VEXM_ALU_ROL, 0x81, 1, 1, 0, 0x03, CF | OF},
      {"ROR 0x01 by 1 keeps the others", VEXM_ALU_ROR, 0x01, 1, 1, PF | ZF, 0x80, CF | PF | ZF | OF},
      {"ROL by 0 leaves flags", VEXM_ALU_ROL, 0x12, 0, 1, OF, 0x12, OF},
      {"RCR 0x01 by 1, CF 0", VEXM_ALU_RCR, 0x01, 1, 1, 0, 0x00, CF},
      {"RCL 0x80 by 1, CF 1", VEXM_ALU_RCL, 0x80, 1, 1, CF, 0x01, CF | OF},
      {"RCL 8-bit by 9 is a full turn", VEXM_ALU_RCL, 0x5A, 9, 1, CF, 0x5A, CF | OF},
      {"RCR 16-bit by 17 is a full turn", VEXM_ALU_RCR, 0x1234, 17, 2, 0, 0x1234, 0},
      {"RCL 32-bit by 31", VEXM_ALU_RCL, 0x00000001, 31, 4, 0, 0x80000000, OF},
  };
  for (const AluCase& c : cases) {
    VexmFlags f{};
    // Seeding matters for ADC, SBB, RCL and RCR, which read CF, and for the rows that expect flags
    // to be preserved.
    vexm_flags_set_explicit(&f, c.flags_before);
    EXPECT_EQ(vexm_alu(c.op, c.a, c.b, c.width, &f), c.result) << c.what;
    // The mask drops the bits of the word that are not arithmetic flags.
    EXPECT_EQ(vexm_eflags(&f) & 0x8D5, c.flags_after) << c.what;
  }
}

TEST(Alu, Unary) {
  // NEG sets CF for any non-zero operand, and 0x80 negates to itself at width 1, hence OF. INC and
  // DEC keep the seeded CF, so several rows start with it set.
  const AluCase cases[] = {
      {"NOT writes no flags", VEXM_UNARY_NOT, 0x0F, 0, 1, CF | OF, 0xF0, CF | OF},
      {"NEG 0", VEXM_UNARY_NEG, 0, 0, 4, CF, 0, PF | ZF},
      {"NEG 0x80", VEXM_UNARY_NEG, 0x80, 0, 1, 0, 0x80, CF | SF | OF},
      {"NEG 1", VEXM_UNARY_NEG, 1, 0, 2, 0, 0xFFFF, CF | PF | AF | SF},
      {"INC keeps CF", VEXM_UNARY_INC, 0xFF, 0, 1, CF, 0x00, CF | PF | AF | ZF},
      {"INC to min signed", VEXM_UNARY_INC, 0x7FFF, 0, 2, 0, 0x8000, PF | AF | SF | OF},
      {"DEC from min signed", VEXM_UNARY_DEC, 0x80000000, 0, 4, CF, 0x7FFFFFFF, CF | PF | AF | OF},
  };
  for (const AluCase& c : cases) {
    VexmFlags f{};
    vexm_flags_set_explicit(&f, c.flags_before);
    EXPECT_EQ(vexm_alu_unary(c.op, c.a, c.width, &f), c.result) << c.what;
    EXPECT_EQ(vexm_eflags(&f) & 0x8D5, c.flags_after) << c.what;
  }
}

TEST(Alu, MultiplyAndFlags) {
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  // AL is 0x80, and 0x80 * 2 = 0x100 goes to AX. The upper half 0xAABB must survive, while the
  // 0xCC in AH is overwritten.
  cpu.gpr[VEXM_EAX] = 0xAABBCC80;
  EXPECT_EQ(vexm_multiply_accumulator(&cpu, 0x02, 0, 1), 0x00u);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0xAABB0100u);  // AX = 0x0100
  EXPECT_EQ(vexm_eflags(&cpu.flags) & (CF | OF), CF | OF);

  // -1 * 5 = -5 fits in 32 bits, so EDX is pure sign extension and both flags are clear. The old
  // EDX value shows that it really gets written.
  cpu.gpr[VEXM_EAX] = 0xFFFFFFFF;  // -1
  cpu.gpr[VEXM_EDX] = 0x12345678;
  vexm_multiply_accumulator(&cpu, 5, 1, 4);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0xFFFFFFFBu);
  EXPECT_EQ(cpu.gpr[VEXM_EDX], 0xFFFFFFFFu);
  EXPECT_EQ(vexm_eflags(&cpu.flags) & (CF | OF), 0u);

  // The upper halves of both registers are filled to show that a 16-bit multiply writes only AX
  // and DX.
  cpu.gpr[VEXM_EDX] = 0xAAAA0000;
  cpu.gpr[VEXM_EAX] = 0x5555FFFF;
  vexm_multiply_accumulator(&cpu, 0xFFFF, 0, 2);  // 0xFFFF * 0xFFFF = 0xFFFE0001
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0x55550001u);
  EXPECT_EQ(cpu.gpr[VEXM_EDX], 0xAAAAFFFEu);

  // The product is 2^31, one more than the largest signed 32-bit value, so CF and OF are set.
  vexm_imul_to_register(&cpu, 0x40000000, 2, VEXM_ECX, 4);
  EXPECT_EQ(cpu.gpr[VEXM_ECX], 0x80000000u);
  EXPECT_EQ(vexm_eflags(&cpu.flags) & (CF | OF), CF | OF);
  // This relies on the step above: only CX is written, so the 0x8000 left in the upper half of ECX
  // remains in the expected 0x80000001.
  vexm_imul_to_register(&cpu, 0xFFFF, 0xFFFF, VEXM_ECX, 2);  // -1 * -1
  EXPECT_EQ(cpu.gpr[VEXM_ECX], 0x80000001u);
  EXPECT_EQ(vexm_eflags(&cpu.flags) & (CF | OF), 0u);
}

TEST(Alu, Division) {
  // The dividend is hi:lo at twice the width. 0x00:0x80 is therefore +128, and dividing it by -1
  // gives -128, which fits, while 0xFF:0x80 is -128 and its quotient 128 does not. In the unsigned
  // row 0x1234 / 0x20, 4660 / 32 is 145 (0x91) with remainder 20 (0x14). Signed remainders take
  // the sign of the dividend.
  struct Case {
    bool is_signed;
    uint32_t hi, lo, divisor;
    int width;
    int ok;
    uint32_t quot, rem;
  } cases[] = {
      {true, 0xFFFFFFFF, 0xFFFFFFF6, 3, 4, 1, 0xFFFFFFFD, 0xFFFFFFFF},  // -10 / 3
      {true, 0xFFFFFFFF, 0x80000000, 0xFFFFFFFF, 4, 0, 0, 0},           // INT_MIN / -1
      {true, 0x80000000, 0x00000000, 0xFFFFFFFF, 4, 0, 0, 0},           // 64-bit min / -1
      {true, 0, 0x7F, 0xFF, 1, 1, 0x81, 0},                             // 127 / -1 = -127
      {true, 0, 0x80, 0xFF, 1, 1, 0x80, 0},                             // 128 / -1 = -128
      {true, 0xFF, 0x80, 0xFF, 1, 0, 0, 0},                             // -128 / -1 overflows
      {false, 5, 0, 5, 4, 0, 0, 0},                                      // hi >= divisor
      {false, 4, 0, 5, 4, 1, 0xCCCCCCCC, 4},
      {false, 0, 9, 0, 2, 0, 0, 0},                                      // by zero
      {false, 0x12, 0x34, 0x20, 1, 1, 0x91, 0x14},
      {true, 0xFFFF, 0xFFF9, 2, 2, 1, 0xFFFD, 0xFFFF},                  // -7 / 2
  };
  for (const Case& c : cases) {
    VexmFlags f{};
    // Marker values, so that a failed division that wrote an output anyway would be noticed.
    uint32_t q = 0xDEAD, r = 0xBEEF;
    const int ok = c.is_signed ? vexm_alu_idiv(c.hi, c.lo, c.divisor, c.width, &q, &r, &f)
                               : vexm_alu_div(c.hi, c.lo, c.divisor, c.width, &q, &r, &f);
    EXPECT_EQ(ok, c.ok) << c.hi << ":" << c.lo << " / " << c.divisor;
    if (c.ok) {
      EXPECT_EQ(q, c.quot) << c.hi << ":" << c.lo << " / " << c.divisor;
      EXPECT_EQ(r, c.rem) << c.hi << ":" << c.lo << " / " << c.divisor;
    } else {
      EXPECT_EQ(q, 0xDEADu);
      EXPECT_EQ(r, 0xBEEFu);
    }
    // The record was value-initialised, so any flag update would have changed its kind.
    EXPECT_EQ(f.kind, VEXM_FLAGS_NONE);  // division leaves the flags alone
  }
}

// Each statement runs in a child process that has to die, and its error output is matched against
// a regular expression. That is why the brackets in the first pattern are escaped.
TEST(AluDeath, ContractViolations) {
  VexmFlags f{};
  uint32_t lo, hi;
  EXPECT_DEATH(vexm_alu(VEXM_ALU_ADD, 1, 2, 3, &f), "vexmill\\[alu:fatal\\]: vexm_alu: operand width 3 is not 1, 2 or 4");
  EXPECT_DEATH(vexm_alu(VEXM_ALU_ADD, 1, 2, 4, nullptr), "vexm_alu: no flag state; every operation here writes flags");
  // 16 is the first number past the last operation, so this tests the exact edge of the range
  // check. The unary check below does the same with 4.
  EXPECT_DEATH(vexm_alu(16, 1, 2, 4, &f), "vexm_alu: operation 16 is not one of the 16 this build knows");
  EXPECT_DEATH(vexm_alu_unary(4, 1, 4, &f), "vexm_alu_unary: operation 4 is not one of the 4 this build knows");
  EXPECT_DEATH(vexm_alu_unary(0, 1, 4, nullptr), "vexm_alu_unary: no flag state");
  EXPECT_DEATH(vexm_alu_mul(1, 2, 4, &lo, nullptr, &f), "vexm_alu_mul: lo, hi and flags are all required outputs");
  EXPECT_DEATH(vexm_alu_imul(1, 2, 4, nullptr, &hi, &f), "vexm_alu_imul: lo, hi and flags are all required outputs");
  EXPECT_DEATH(vexm_alu_div(0, 1, 2, 4, &lo, &hi, nullptr), "vexm_alu_div: quot, rem and flags are all required outputs");
  EXPECT_DEATH(vexm_alu_idiv(0, 1, 2, 2, nullptr, &hi, &f), "vexm_alu_idiv: quot, rem and flags are all required outputs");
  // Width counts bytes, so 8 would be a 64-bit operand, which is rejected.
  EXPECT_DEATH(vexm_alu_mul(1, 2, 8, &lo, &hi, &f), "vexm_alu_mul: operand width 8 is not 1, 2 or 4");
}

}  // namespace
