// Stack, registers, constants, MMX aliasing, capabilities and the census.
#include <gtest/gtest.h>

#include "host_x87.h"
#include "vexmill/decode.h"
#include "vexmill/x87_ops.h"

using namespace x87test;

namespace {

// Fills the unit with junk before the reset, so a field the reset fails to set does not pass as a
// lucky zero.
VexmX87 fresh() {
  VexmX87 x87;
  memset(&x87, 0x5A, sizeof x87);
  vexm_x87_reset(&x87);
  return x87;
}

TEST(X87Stack, ResetStateAndPopOfAnEmptyStack) {
  VexmX87 x87 = fresh();
  EXPECT_EQ(vexm_x87_depth(&x87), 0);
  EXPECT_EQ(vexm_x87_status(&x87), 0);
  EXPECT_EQ(x87.control, 0x037F);
  long double out = 42.0L;
  EXPECT_EQ(vexm_x87_pop(&x87, &out), 0);
  // IE and the stack-fault flag, with C1 clear to mark underflow. The output and TOP stay as they
  // were.
  EXPECT_EQ(x87.status, 0x0041);
  EXPECT_EQ(out, 42.0L);
  EXPECT_EQ(x87.top, 0);
  // Underflow clears C1 and keeps the other condition bits.
  x87.status = 0x4700;
  EXPECT_EQ(vexm_x87_pop(&x87, nullptr), 0);
  // 0x4700 loses C1 (0x0200) and gains 0x0041.
  EXPECT_EQ(x87.status, 0x4541);
}

TEST(X87Stack, NinthPushOverflowsAndKeepsTheEightValues) {
  VexmX87 x87 = fresh();
  for (int k = 0; k < 8; k++) ASSERT_EQ(vexm_x87_push(&x87, (long double)k), 1);
  EXPECT_EQ(vexm_x87_depth(&x87), 8);
  EXPECT_EQ(vexm_x87_status(&x87) & VEXM_X87_SW_TOP, 0);  // TOP wrapped to 0
  EXPECT_EQ(vexm_x87_push(&x87, 99.0L), 0);
  // The same two flags as an underflow, but with C1 set to mark overflow.
  EXPECT_EQ(x87.status, 0x0241);
  for (int i = 0; i < 8; i++) {
    long double v;
    ASSERT_EQ(vexm_x87_get(&x87, i, &v), 1);
    EXPECT_EQ(v, (long double)(7 - i));
  }
  // Popping in exact reverse order shows that the refused push moved neither TOP nor a value.
  for (int k = 7; k >= 0; k--) {
    long double v;
    ASSERT_EQ(vexm_x87_pop(&x87, &v), 1);
    EXPECT_EQ(v, (long double)k);
  }
  EXPECT_EQ(vexm_x87_depth(&x87), 0);
}

TEST(X87Stack, RegisterAccessAndRefusals) {
  VexmX87 x87 = fresh();
  long double v = 7.0L;
  EXPECT_EQ(vexm_x87_get(&x87, 0, &v), 0);  // empty: status unchanged
  EXPECT_EQ(x87.status, 0);
  EXPECT_EQ(vexm_x87_get(&x87, 8, &v), 0);
  EXPECT_EQ(vexm_x87_set(&x87, 8, 1.0L), 0);
  EXPECT_EQ(vexm_x87_set(&x87, 3, 3.0L), 1);  // marks ST(3) valid
  // TOP is still 0, so depth counts the registers tagged as in use, not the distance TOP has
  // moved.
  EXPECT_EQ(vexm_x87_depth(&x87), 1);
  ASSERT_EQ(vexm_x87_get_raw(&x87, 3, &v), 1);
  EXPECT_EQ(v, 3.0L);
  // With TOP at 0, ST(3) is also physical register 3, which is how the tags are indexed.
  EXPECT_EQ(x87.tags[3], VEXM_X87_TAG_VALID);
  EXPECT_EQ(vexm_x87_push(nullptr, 1.0L), 0);
  EXPECT_EQ(vexm_x87_pop(nullptr, nullptr), 0);
  EXPECT_EQ(vexm_x87_get(nullptr, 0, &v), 0);
  EXPECT_EQ(vexm_x87_depth(nullptr), 0);
  EXPECT_EQ(vexm_x87_status(nullptr), 0);
  // The 80-bit value survives bit for bit, NaN payloads included.
  long double snan = make(0x8000000000005678ull, 0x7FFF);
  ASSERT_EQ(vexm_x87_push_raw(&x87, snan), 1);
  ASSERT_EQ(vexm_x87_pop_raw(&x87, &v), 1);
  EXPECT_EQ(bits(v), bits(snan));
}

TEST(X87Stack, StatusCarriesTopAndFnclexKeepsConditionBits) {
  VexmX87 x87 = fresh();
  vexm_x87_push(&x87, 1.0L);
  vexm_x87_push(&x87, 2.0L);
  x87.status = 0xFFFF;  // stale TOP bits in the stored word are replaced
  // Two pushes put TOP at 6, so the word read is 0xF7FF, although the stored one has all three TOP
  // bits set.
  EXPECT_EQ(vexm_x87_status(&x87), (0xFFFF & ~0x3800) | (6 << 11));
  vexm_x87_clear_exceptions(&x87);
  // Bits 0 to 7 and the busy bit, 15, are cleared. Bits 8 to 14 stay.
  EXPECT_EQ(x87.status, 0x7F00);
}

TEST(X87Stack, ConstantsMatchTheHostUnit) {
  struct Row {
    unsigned op;
    long double host;
  } rows[] = {
      {VEXM_X87_FLDZ, 0}, {VEXM_X87_FLD1, 0}, {VEXM_X87_FLDPI, 0}, {VEXM_X87_FLDL2E, 0},
      {VEXM_X87_FLDL2T, 0}, {VEXM_X87_FLDLN2, 0}, {VEXM_X87_FLDLG2, 0},
  };
  // The zeros in the table are replaced here by what the host unit loads, so the expected bits are
  // not typed in by hand.
  asm volatile("fldz" : "=t"(rows[0].host));
  asm volatile("fld1" : "=t"(rows[1].host));
  asm volatile("fldpi" : "=t"(rows[2].host));
  asm volatile("fldl2e" : "=t"(rows[3].host));
  asm volatile("fldl2t" : "=t"(rows[4].host));
  asm volatile("fldln2" : "=t"(rows[5].host));
  asm volatile("fldlg2" : "=t"(rows[6].host));
  for (const Row& r : rows) {
    VexmX87 x87 = fresh();
    ASSERT_EQ(vexm_x87_push_constant(&x87, r.op), 1) << r.op;
    long double v;
    ASSERT_EQ(vexm_x87_get(&x87, 0, &v), 1);
    EXPECT_EQ(bits(v), bits(r.host)) << "constant of op " << r.op;
  }
  VexmX87 x87 = fresh();
  // A known operation that loads no constant is refused just like an unknown number, and neither
  // pushes anything.
  EXPECT_EQ(vexm_x87_push_constant(&x87, VEXM_X87_FLD), 0);
  EXPECT_EQ(vexm_x87_push_constant(&x87, 99), 0);
  EXPECT_EQ(vexm_x87_depth(&x87), 0);
}

TEST(X87Mmx, WriteAliasesThePhysicalRegister) {
  VexmX87 x87 = fresh();
  vexm_x87_push(&x87, 5.0L);  // TOP 7: MM numbering ignores TOP
  // With TOP at 7, ST(3) would be physical register 2, but MM3 is register 3.
  ASSERT_EQ(vexm_x87_mmx_write(&x87, 3, 0x1122334455667788ull), 1);
  uint64_t v = 0;
  ASSERT_EQ(vexm_x87_mmx_read(&x87, 3, &v), 1);
  EXPECT_EQ(v, 0x1122334455667788ull);
  // One MMX write marks all eight registers as in use, not just the one written.
  for (int p = 0; p < 8; p++) EXPECT_EQ(x87.tags[p], VEXM_X87_TAG_VALID);
  uint16_t sign_exp;
  memcpy(&sign_exp, x87.regs[3] + 8, 2);
  // The sign and exponent become all ones, so the register reads as a NaN or infinity to x87 code.
  // The padding bytes are filled as well.
  EXPECT_EQ(sign_exp, 0xFFFF);
  for (int b = 8; b < 16; b++) EXPECT_EQ(x87.regs[3][b], 0xFF);
  vexm_x87_emms(&x87);
  EXPECT_EQ(vexm_x87_depth(&x87), 0);
  EXPECT_EQ(vexm_x87_mmx_write(&x87, 8, 1), 0);
  EXPECT_EQ(vexm_x87_mmx_read(&x87, 8, &v), 0);
}

TEST(X87Modes, CapabilitiesAndTheBinary64Switch) {
  EXPECT_EQ(vexm_x87_precision_is_exact(), 1);
  EXPECT_EQ(vexm_x87_values_are_supported(), 1);
  EXPECT_EQ(vexm_x87_double_arith_available(), 0);
  EXPECT_EQ(vexm_x87_ext80_of_st(), 0);
  EXPECT_EQ(vexm_x87_arith_ext80_fast(), 0);
  VexmX87 x87 = fresh();
  x87.binary64 = 0;
  // Turning the mode on is refused, in line with the capability reported above, and leaves the
  // field alone. Turning it off succeeds.
  EXPECT_EQ(vexm_x87_set_double_arith(&x87, 1), 0);
  EXPECT_EQ(x87.binary64, 0);
  EXPECT_EQ(vexm_x87_set_double_arith(&x87, 0), 1);
  EXPECT_EQ(vexm_x87_set_double_arith(nullptr, 0), 0);
}

TEST(X87Census, CountsOperationsByPrecisionAndRounding) {
  VexmX87Census census = {};
  VexmX87 x87 = fresh();
  vexm_x87_set_op_census(&x87, &census);
  vexm_x87_push(&x87, 1.0L);
  // Bits 8-9 hold the precision and bits 10-11 the rounding: 0x0E7F gives indexes 2 and 3, and
  // 0x007F gives 0 and 0.
  x87.control = 0x0E7F;  // 53-bit, toward zero
  vexm_x87_arith(&x87, VEXM_X87_MUL, 0, 0, 3.0L);
  vexm_x87_arith(&x87, VEXM_X87_MUL, 0, 0, 3.0L);
  x87.control = 0x007F;  // 24-bit, nearest
  vexm_x87_arith(&x87, VEXM_X87_DIV, 0, 0, 3.0L);
  // Counts as an operation under the current control word, so with the division it brings
  // precision[0] and rounding[0] to 2.
  vexm_x87_census_note_ext80(&x87, VEXM_X87_ADD);
  EXPECT_EQ(census.ops[VEXM_X87_MUL], 2u);
  EXPECT_EQ(census.ops[VEXM_X87_DIV], 1u);
  EXPECT_EQ(census.ops[VEXM_X87_ADD], 1u);
  EXPECT_EQ(census.precision[2], 2u);
  EXPECT_EQ(census.precision[0], 2u);
  EXPECT_EQ(census.rounding[3], 2u);
  EXPECT_EQ(census.rounding[0], 2u);
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(census.rule_taken[k], 0u);
    EXPECT_EQ(census.refused_control[k], 0u);
    EXPECT_EQ(census.refused_special[k], 0u);
  }
  EXPECT_EQ(census.ext80, 0u);
  // A refused operation is not counted; a detached census stops counting.
  vexm_x87_arith(&x87, VEXM_X87_ADD, 5, 0, 1.0L);
  vexm_x87_set_op_census(&x87, nullptr);
  vexm_x87_arith(&x87, VEXM_X87_ADD, 0, 0, 1.0L);
  // The single count is the noted addition. The one on empty ST(5) and the one after detaching add
  // nothing.
  EXPECT_EQ(census.ops[VEXM_X87_ADD], 1u);
}

}  // namespace
