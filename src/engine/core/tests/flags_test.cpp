/*
 * Checks the lazy flag record: an operation stores its kind, operands, result and width, and the
 * readers work out EFLAGS bits from them on demand. Some tests fill a record by hand, others let
 * the ALU routines write it, and the expected words are spelled out bit by bit. In those words
 * 0x202 is the fixed part, and 0x01, 0x04, 0x10, 0x40, 0x80 and 0x800 are CF, PF, AF, ZF, SF and
 * OF. Add and subtract with carry go through separate functions that return the whole word at
 * once.
 */
#include <gtest/gtest.h>

#include "vexmill/cpu.h"
#include "vexmill/semantics.h"

namespace {

struct FlagCase {
  const char* what;
  unsigned kind;
  uint32_t a, b, result;
  int width;
  uint8_t saved_carry;
  uint32_t eflags;  // expected vexm_eflags
};

VexmFlags make(const FlagCase& c) {
  VexmFlags f{};
  // Writing the fields directly lets a case choose saved_carry and store kinds such as NONE.
  f.saved_carry = c.saved_carry;  // as the record before would have left it
  f.kind = (uint8_t)c.kind;
  f.a = c.a;
  f.b = c.b;
  f.result = c.result;
  f.width = (uint8_t)c.width;
  return f;
}

TEST(Flags, RulesPerKind) {
  // LOGIC and NONE are given a saved carry of 1 and must ignore it, while INC must return it as
  // CF. Shift counts may pass the operand width: SHR of 0xFF by 9 has run out of bits, so CF is 0,
  // but SAR of 0x80 by 9 keeps shifting out copies of the sign, so CF is 1. For SHL of 0x01 by 8,
  // CF is 1 and the result's top bit is 0; they differ, so OF is set.
  const FlagCase cases[] = {
      {"ADD carry and zero", VEXM_FLAGS_ADD, 0xFF, 0x01, 0x00, 1, 0, 0x202 | 0x01 | 0x04 | 0x10 | 0x40},
      {"ADD signed overflow", VEXM_FLAGS_ADD, 0x7F, 0x01, 0x80, 1, 0, 0x202 | 0x10 | 0x80 | 0x800},
      {"ADD 16-bit no carry", VEXM_FLAGS_ADD, 0x00FF, 0x0001, 0x0100, 2, 0, 0x202 | 0x04 | 0x10},
      {"SUB borrow", VEXM_FLAGS_SUB, 0, 1, 0xFFFFFFFF, 4, 0, 0x202 | 0x01 | 0x04 | 0x10 | 0x80},
      {"SUB overflow", VEXM_FLAGS_SUB, 0x80000000, 1, 0x7FFFFFFF, 4, 0, 0x202 | 0x04 | 0x10 | 0x800},
      {"LOGIC", VEXM_FLAGS_LOGIC, 0xF0, 0x0F, 0, 1, 1, 0x202 | 0x04 | 0x40},
      {"INC keeps CF", VEXM_FLAGS_INC, 0x7FFF, 1, 0x8000, 2, 1, 0x202 | 0x01 | 0x04 | 0x10 | 0x80 | 0x800},
      {"DEC of min signed", VEXM_FLAGS_DEC, 0x80, 1, 0x7F, 1, 0, 0x202 | 0x10 | 0x800},
      {"SHL 8-bit by 8: CF = bit 0", VEXM_FLAGS_SHL, 0x01, 8, 0x00, 1, 0, 0x202 | 0x01 | 0x04 | 0x10 | 0x40 | 0x800},
      {"SHR 8-bit by 9: CF 0", VEXM_FLAGS_SHR, 0xFF, 9, 0x00, 1, 0, 0x202 | 0x04 | 0x10 | 0x40},
      {"SAR 0x80 by 9: CF 1", VEXM_FLAGS_SAR, 0x80, 9, 0xFF, 1, 0, 0x202 | 0x01 | 0x04 | 0x10 | 0x80},
      {"SHR 0x80000000 by 1: OF 1", VEXM_FLAGS_SHR, 0x80000000, 1, 0x40000000, 4, 0, 0x202 | 0x04 | 0x10 | 0x800},
      {"SHR 0x80000000 by 2: OF 0", VEXM_FLAGS_SHR, 0x80000000, 2, 0x20000000, 4, 0, 0x202 | 0x04 | 0x10},
      {"EXPLICIT all ones", VEXM_FLAGS_EXPLICIT, 0xFFFFFFFF, 0, 0, 4, 1, 0xAD7},
      {"NONE", VEXM_FLAGS_NONE, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 4, 1, 0x202},
  };
  for (const FlagCase& c : cases) {
    const VexmFlags f = make(c);
    EXPECT_EQ(vexm_eflags(&f), c.eflags) << c.what;
    // The single-flag readers must agree with the full word, where CF is bit 0 and OF is bit 11.
    EXPECT_EQ(vexm_flag_cf(&f), (int)(c.eflags & 1)) << c.what;
    EXPECT_EQ(vexm_flag_of(&f), (int)((c.eflags >> 11) & 1)) << c.what;
  }
}

TEST(Flags, ResetCpuReadsFixedBitsOnly) {
  VexmCpu cpu;
  // cpu is declared without an initializer, so the values read below depend on reset having set
  // them.
  vexm_cpu_reset(&cpu);
  EXPECT_EQ(vexm_eflags(&cpu.flags), 0x202u);
  EXPECT_EQ(vexm_cpu_eflags(&cpu), 0x202u);
  for (auto reader : {vexm_flag_cf, vexm_flag_pf, vexm_flag_af, vexm_flag_zf, vexm_flag_sf,
                      vexm_flag_of})
    EXPECT_EQ(reader(&cpu.flags), 0);
  EXPECT_EQ(vexm_eflags(nullptr), 0x202u);
  EXPECT_EQ(vexm_flag_cf(nullptr), 0);
}

TEST(Flags, IncCarriesCarryForwardAcrossRecords) {
  VexmFlags f{};
  vexm_alu(VEXM_ALU_ADD, 0xFFFFFFFF, 1, 4, &f);
  ASSERT_EQ(vexm_flag_cf(&f), 1);
  vexm_alu_unary(VEXM_UNARY_INC, 5, 4, &f);
  EXPECT_EQ(vexm_flag_cf(&f), 1);
  // The second INC follows an INC record, whose carry is itself a saved one, so the value has to
  // be handed on from record to record.
  vexm_alu_unary(VEXM_UNARY_INC, 6, 4, &f);
  EXPECT_EQ(vexm_flag_cf(&f), 1);
  EXPECT_EQ(vexm_flags_carry_in_is_live(VEXM_FLAGS_INC), 1);
  EXPECT_EQ(vexm_flags_carry_in_is_live(VEXM_FLAGS_DEC), 1);
  EXPECT_EQ(vexm_flags_carry_in_is_live(VEXM_FLAGS_ADD), 0);
}

TEST(Flags, ExplicitRecordKeepsOnlyArithmeticBits) {
  VexmFlags f{};
  // 0x0F01 is 0x0801 (OF and CF) plus 0x0700, which is dropped. Bit 0x200 shows up again below
  // only because it is one of the fixed bits.
  vexm_flags_set_explicit(&f, 0x0F01);  // CF, DF, IF-free junk, OF
  EXPECT_EQ(f.kind, VEXM_FLAGS_EXPLICIT);
  EXPECT_EQ(f.width, 4);
  EXPECT_EQ(f.saved_carry, 1);
  EXPECT_EQ(vexm_eflags(&f), 0x0801u | 0x202u);
}

TEST(Flags, AdcSbbWords) {
  // The carry-in matters for CF: 0xFFFFFFFF + 0xFFFFFFFF + 1 gives 0xFFFFFFFF again, so a plain
  // test for a result below a would miss the carry. Likewise 0x8000 - 0 - 1 is 0x7FFF, a signed
  // overflow caused by the borrow alone.
  struct Case {
    bool sbb;
    uint32_t a, b, c;
    int width;
    uint32_t want;
  } cases[] = {
      {false, 0xFF, 0x00, 1, 1, 0x202 | 0x01 | 0x04 | 0x10 | 0x40},   // FF + 0 + 1 = 0 carry
      {false, 0x7F, 0x00, 1, 1, 0x202 | 0x10 | 0x80 | 0x800},         // overflow via carry
      {false, 0xFFFFFFFF, 0xFFFFFFFF, 1, 4, 0x202 | 0x01 | 0x10 | 0x80 | 0x04},
      {true, 0x00, 0x00, 1, 1, 0x202 | 0x01 | 0x04 | 0x10 | 0x80},    // 0 - 0 - 1
      {true, 0x8000, 0x0000, 1, 2, 0x202 | 0x04 | 0x10 | 0x800},      // -32768 - 1
      {true, 5, 3, 0, 4, 0x202},
  };
  for (const Case& c : cases) {
    const uint32_t m = vexm_width_mask(c.width);
    // The result is cut to the operand width before the call: at width 1, 0xFF + 0 + 1 is 0x100
    // and becomes 0.
    const uint32_t r = c.sbb ? (c.a - c.b - c.c) & m : (c.a + c.b + c.c) & m;
    const uint32_t got = c.sbb ? vexm_flags_sbb(c.a, c.b, c.c, r, c.width)
                               : vexm_flags_adc(c.a, c.b, c.c, r, c.width);
    EXPECT_EQ(got, c.want) << (c.sbb ? "sbb " : "adc ") << c.a << " " << c.b << " " << c.c;
  }
}

TEST(Flags, WidthMask) {
  EXPECT_EQ(vexm_width_mask(1), 0xFFu);
  EXPECT_EQ(vexm_width_mask(2), 0xFFFFu);
  EXPECT_EQ(vexm_width_mask(4), 0xFFFFFFFFu);
  // An unsupported width yields an empty mask here, while vexm_flags_set treats it as fatal.
  EXPECT_EQ(vexm_width_mask(3), 0u);
  EXPECT_EQ(vexm_width_mask(8), 0u);
}

TEST(FlagsDeath, ContractViolationsAreFatal) {
  VexmFlags f{};
  // The expected message is a regular expression, so its square brackets are escaped.
  EXPECT_DEATH(vexm_flags_set(&f, VEXM_FLAGS_ADD, 1, 2, 3, 3),
               "vexmill\\[flags:fatal\\]: vexm_flags_set: operand width 3 is not 1, 2 or 4");
  // Ten kinds numbered from 0 make 10 the first invalid value.
  EXPECT_DEATH(vexm_flags_set(&f, 10, 1, 2, 3, 4),
               "vexm_flags_set: flag kind 10 is not one of the 10 this build knows");
  EXPECT_DEATH(vexm_flags_set(&f, VEXM_FLAGS_SHL, 1, 0, 1, 4),
               "vexm_flags_set: a shift by zero writes no flags; the caller must not record one");
  f.kind = VEXM_FLAGS_ADD;
  // Setting the width by hand bypasses the check in vexm_flags_set, so this exercises the reader's
  // own check.
  f.width = 3;
  EXPECT_DEATH(vexm_flag_of(&f), "vexm_flag_of: operand width 3 is not 1, 2 or 4");
}

}  // namespace
