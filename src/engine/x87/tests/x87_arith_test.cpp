// Arithmetic, compares, narrowing stores and integer conversions against the
// host x87 unit under every precision and rounding control.
#include <gtest/gtest.h>

#include "host_x87.h"
#include "vexmill/x87_ops.h"

using namespace x87test;

namespace {


bool is_nan(long double v) { return v != v; }

// Results are compared through bits() because == would treat -0.0 as 0.0 and fail on equal NaNs.
// The numbers 0 to 3 mean add, subtract, multiply and divide in host_arith too.
TEST(X87Arith, EveryOperationMatchesTheHostBitForBit) {
  const auto values = operand_classes();
  int checked = 0;
  for (uint16_t cw : control_words()) {
    for (unsigned op = 0; op < 4; op++) {
      for (long double a : values) {
        for (long double b : values) {
          for (int reversed = 0; reversed < 2; reversed++) {
            // ST(1) is the destination so the index path is exercised too.
            VexmX87 x87 = unit_with(cw, {a, 0.0L});
            ASSERT_EQ(vexm_x87_arith(&x87, op, 1, reversed, b), 1);
            long double got;
            ASSERT_EQ(vexm_x87_get(&x87, 1, &got), 1);
            // Reversed makes the register the right-hand operand, so the host is asked for b op a.
            long double want = reversed ? host_arith(cw, op, b, a) : host_arith(cw, op, a, b);
            ASSERT_EQ(bits(got), bits(want))
                << "cw " << std::hex << cw << " op " << op << " reversed " << reversed << " a "
                << bits(a) << " b " << bits(b);
            // Precision, underflow, overflow, denormal and NaN-operand
            // exceptions are never recorded; only ZE is.
            ASSERT_EQ(x87.status & ~VEXM_X87_SW_ZE, 0) << bits(a) << " " << bits(b);
            checked++;
          }
        }
      }
    }
  }
  // Guards against loops that silently run empty: 12 control words, 4 operations, 60 x 60 operand
  // pairs and 2 directions make 345600 checks.
  EXPECT_GT(checked, 100000);
}

// 0x0C7F asks for 24-bit precision and rounding toward zero, so a word left behind by the helper
// would show up as a difference from the usual host setting.
TEST(X87Arith, HostControlWordIsRestored) {
  uint16_t before = host_cw();
  VexmX87 x87 = unit_with(0x0C7F, {1.0L});
  vexm_x87_arith(&x87, VEXM_X87_DIV, 0, 0, 3.0L);
  EXPECT_EQ(host_cw(), before);
}

// ZE needs a zero divisor and a dividend that is neither zero nor NaN. The later blocks cover the
// reversed form and the calls that must be refused.
TEST(X87Arith, ZeroDivideStatusAndRefusals) {
  struct Row {
    long double dividend, divisor;
    bool ze;
  } rows[] = {
      {1.0L, 0.0L, true},     {-3.0L, -0.0L, true},  {0.0L, 0.0L, false},
      {make(0xC000000000000000ull, 0x7FFF), 0.0L, false},  // NaN dividend
      {make(0x8000000000000000ull, 0x7FFF), 0.0L, true},   // infinity counts as nonzero
      {1.0L, 2.0L, false},
  };
  for (const Row& r : rows) {
    VexmX87 x87 = unit_with(0x037F, {r.dividend});
    ASSERT_EQ(vexm_x87_arith(&x87, VEXM_X87_DIV, 0, 0, r.divisor), 1);
    EXPECT_EQ((x87.status & VEXM_X87_SW_ZE) != 0, r.ze) << bits(r.dividend);
    EXPECT_EQ(x87.status & ~VEXM_X87_SW_ZE, 0);  // no other flag is ever recorded
  }
  // Reversed: the divisor is the register.
  VexmX87 x87 = unit_with(0x037F, {0.0L});
  // Computes 5.0 / 0.0 with the divisor in the register, which gives positive infinity and ZE.
  vexm_x87_arith(&x87, VEXM_X87_DIV, 0, 1, 5.0L);
  EXPECT_EQ(x87.status, VEXM_X87_SW_ZE);
  long double v;
  vexm_x87_get(&x87, 0, &v);
  EXPECT_EQ(bits(v), bits(make(0x8000000000000000ull, 0x7FFF)));
  // 0/0 gives a NaN without ZE.
  x87 = unit_with(0x037F, {0.0L});
  vexm_x87_arith(&x87, VEXM_X87_DIV, 0, 0, 0.0L);
  vexm_x87_get(&x87, 0, &v);
  EXPECT_TRUE(is_nan(v));
  EXPECT_EQ(x87.status, 0);

  // Empty destination or index above 7: IE and SF, nothing written.
  x87 = unit_with(0x037F, {1.0L});
  // One value was pushed, so ST(1) is empty. The expected 0x41 is IE (0x01) plus SF (0x40).
  EXPECT_EQ(vexm_x87_arith(&x87, VEXM_X87_ADD, 1, 0, 1.0L), 0);
  EXPECT_EQ(x87.status, 0x41);
  EXPECT_EQ(vexm_x87_depth(&x87), 1);
  // Status flags are sticky, so they are cleared here to prove that the next refusal sets them by
  // itself.
  x87.status = 0;
  EXPECT_EQ(vexm_x87_arith(&x87, VEXM_X87_ADD, 8, 0, 1.0L), 0);
  EXPECT_EQ(x87.status, 0x41);
  // An unknown operation changes nothing.
  x87.status = 0;
  // ST(0) is present, so the refusal can only come from operation number 4, and no stack fault may
  // be recorded.
  EXPECT_EQ(vexm_x87_arith_raw(&x87, 4, 0, 0, 1.0L), 0);
  EXPECT_EQ(x87.status, 0);
  vexm_x87_get(&x87, 0, &v);
  EXPECT_EQ(v, 1.0L);
}

// At 24 bits the quotient is already rounded up to a float ending in AB, and the store is exact.
// At 64 bits toward zero, both the division and the store cut off the tail, which leaves AA.
TEST(X87Arith, FloatStoreOfOneThirdUnderPrecisionAndRounding) {
  VexmX87 x87 = unit_with(0x007F, {1.0L});  // 24-bit precision
  vexm_x87_arith(&x87, VEXM_X87_DIV, 0, 0, 3.0L);
  long double v;
  vexm_x87_get(&x87, 0, &v);
  EXPECT_EQ(vexm_x87_to_f32(&x87, v), 0x3EAAAAABu);
  x87 = unit_with(0x0F7F, {1.0L});  // 64-bit precision, toward zero
  vexm_x87_arith(&x87, VEXM_X87_DIV, 0, 0, 3.0L);
  vexm_x87_get(&x87, 0, &v);
  EXPECT_EQ(vexm_x87_to_f32(&x87, v), 0x3EAAAAAAu);
}

TEST(X87Convert, NarrowingStoresMatchTheHost) {
  for (uint16_t cw : control_words()) {
    // The unit stays empty, as the value is passed as an argument; only its control and status
    // words matter.
    VexmX87 x87 = unit_with(cw, {});
    for (long double v : operand_classes()) {
      EXPECT_EQ(vexm_x87_to_f32(&x87, v), host_to_f32(cw, v)) << std::hex << cw << " " << bits(v);
      EXPECT_EQ(vexm_x87_reg_to_f64_bits(&x87, v), host_to_f64(cw, v))
          << std::hex << cw << " " << bits(v);
    }
    EXPECT_EQ(x87.status, 0);  // rounding, overflow and underflow leave no trace
  }
  // A NULL unit rounds under the reset word.
  long double third = make(0xAAAAAAAAAAAAAAABull, 0x3FFD);
  EXPECT_EQ(vexm_x87_reg_to_f32_bits(nullptr, third), host_to_f32(0x037F, third));
}

TEST(X87Convert, WideningAndTheTenByteForm) {
  EXPECT_EQ(vexm_x87_from_f32(0x3F800000u), 1.0L);
  EXPECT_EQ(vexm_x87_reg_from_f64_bits(0xC000000000000000ull), -2.0L);
  // Float denormals widen exactly to normal 80-bit values.
  EXPECT_EQ(vexm_x87_from_f32(0x00000001u), 0x1p-149L);
  // The smallest double denormal is 2^-1074, well inside the normal range of the 80-bit format.
  EXPECT_EQ(vexm_x87_from_f64(0x0000000000000001ull), 0x1p-1074L);
  // A signalling NaN comes out quieted, as the guest's FLD gives it.
  EXPECT_EQ(bits(vexm_x87_from_f32(0x7F800001u)), bits(make(0xC000010000000000ull, 0x7FFF)));
  uint8_t bytes[10];
  // A negative signalling NaN with a payload shows that the ten-byte form copies bits without
  // quieting, unlike the float load above.
  long double v = make(0x8000000000005678ull, 0xFFFF);
  vexm_x87_to_f80(bytes, v);
  EXPECT_EQ(bits(vexm_x87_reg_from_f80(bytes)), bits(v));
  EXPECT_EQ(bits(vexm_x87_from_f80(nullptr)), bits(0.0L));
  vexm_x87_reg_to_f80(nullptr, v);  // ignored
  EXPECT_EQ(vexm_x87_reg_to_long_double(vexm_x87_reg_from_long_double(2.5L)), 2.5L);
}

TEST(X87Convert, IntegerValuesAndEncodings) {
  // Only the low 16 bits count, and 0x8000 is sign-extended to -32768. The next check does the
  // same with 32 bits, ignoring the bit above them.
  EXPECT_EQ(vexm_x87_integer_value(0xFFFF8000ull, 2), -32768.0L);
  EXPECT_EQ(vexm_x87_integer_value(0x1FFFFFFFFull, 4), -1.0L);
  EXPECT_EQ(vexm_x87_reg_from_integer_bits(0x8000000000000000ull, 8), -0x1p63L);
  // Size 3 is taken as a full 64-bit integer: all 63 value bits survive.
  EXPECT_EQ(vexm_x87_reg_from_integer_bits(0x7FFFFFFFFFFFFFFFull, 3), 9223372036854775807.0L);
  // The encodings follow from the bias 0x3FFF: 3 is 1.5 x 2^1, giving 0x4000. INT64_MIN is -2^63,
  // so 0x403E plus the sign bit makes 0xC03E, and INT64_MAX has 63 significant bits, shifted left
  // once, with exponent 0x403D.
  struct Row {
    int64_t v;
    uint64_t significand;
    uint16_t sign_exp;
  } rows[] = {
      {0, 0, 0},
      {1, 0x8000000000000000ull, 0x3FFF},
      {-1, 0x8000000000000000ull, 0xBFFF},
      {3, 0xC000000000000000ull, 0x4000},
      {INT64_MIN, 0x8000000000000000ull, 0xC03E},
      {INT64_MAX, 0xFFFFFFFFFFFFFFFEull, 0x403D},
  };
  for (const Row& r : rows) {
    VexmExt80 e = vexm_ext80_from_int(r.v);
    EXPECT_EQ(e.significand, r.significand) << r.v;
    EXPECT_EQ(e.sign_exp, r.sign_exp) << r.v;
    // Checks the table itself against the compiler's own conversion, so a wrong row cannot go
    // unnoticed.
    EXPECT_EQ(bits(make(e.significand, e.sign_exp)), bits((long double)r.v)) << r.v;
  }
}

TEST(X87Convert, FistMatchesTheHostForEverySizeAndRounding) {
  auto values = operand_classes();
  for (long double extra : {0.4999999L, 0.5000001L, -0.5L, -0.75L, 1.5L, -1.5L, 32767.4L,
                            -32768.4L, 2147483646.5L, -2147483647.5L, 0x1p63L, -0x1p63L})
    values.push_back(extra);
  // Arithmetic does not produce these two encodings: an integer bit that is clear under a nonzero
  // exponent, and one that is set under a zero exponent. The conversion must still agree with the
  // host on both.
  values.push_back(make(0x4000000000000000ull, 0x3FFF));  // unnormal
  values.push_back(make(0x8000000000000000ull, 0x0000));  // pseudo-denormal
  for (uint16_t cw : control_words()) {
    for (int size : {2, 4, 8}) {
      for (long double v : values) {
        // A fresh unit for each value keeps a sticky IE from one conversion out of the next check.
        VexmX87 x87 = unit_with(cw, {});
        bool host_ie;
        uint64_t want = host_fist(cw, size, v, &host_ie);
        uint64_t got = vexm_x87_reg_to_integer_bits(&x87, size, v);
        ASSERT_EQ(got, want) << "cw " << std::hex << cw << " size " << size << " " << bits(v);
        ASSERT_EQ((x87.status & VEXM_X87_SW_IE) != 0, host_ie) << bits(v);
      }
    }
  }
}

// 0x037F rounds to nearest with ties to even (2.5 to 2, 3.5 to 4), 0x077F down, 0x0B7F up and
// 0x0F7F toward zero. 2^31 does not fit and yields INT32_MIN, the same bits as the valid -2^31, so
// only the status tells them apart.
TEST(X87Convert, FistTableOfRoundingCases) {
  struct Row {
    uint16_t cw;
    long double v;
    int32_t want;
    bool ok;
  } rows[] = {
      {0x037F, 2.5L, 2, true},   {0x037F, 3.5L, 4, true},
      {0x037F, -2.5L, -2, true}, {0x037F, 0.5L, 0, true},
      {0x037F, 0.75L, 1, true},  {0x077F, -2.5L, -3, true},
      {0x077F, -0.25L, -1, true}, {0x0B7F, 0.25L, 1, true},
      {0x0F7F, -0.99L, 0, true}, {0x037F, 2147483648.0L, INT32_MIN, false},
      {0x037F, -2147483648.0L, INT32_MIN, true},
  };
  for (const Row& r : rows) {
    VexmX87 x87 = unit_with(r.cw, {});
    EXPECT_EQ(vexm_x87_to_i32(&x87, r.v), r.want) << (double)r.v;
    EXPECT_EQ(x87.status == 0, r.ok) << (double)r.v;
    // 77 is a marker that no row expects, so any write on failure is visible.
    uint64_t out = 77;
    EXPECT_EQ(vexm_x87_to_int(&x87, 4, &out, r.v), r.ok ? 1 : 0);
    if (!r.ok) {
      EXPECT_EQ(out, 77u);  // untouched on failure
    }
  }
  VexmX87 x87 = unit_with(0x037F, {});
  EXPECT_EQ(vexm_x87_to_i16(&x87, 40000.0L), INT16_MIN);
  EXPECT_EQ(vexm_x87_to_i64(&x87, make(0xC000000000000000ull, 0x7FFF)), INT64_MIN);
  uint64_t out = 0;
  // Here size 3 is refused, whereas vexm_x87_integer_value accepts it as eight bytes.
  EXPECT_EQ(vexm_ext80_to_int(0x037F, 0x8000000000000000ull, 0x3FFF, 3, &out), 0);  // size
  EXPECT_EQ(vexm_x87_reg_to_int(0x037F, 8, nullptr, 1.0L), 0);
}

TEST(X87Compare, ConditionBitsMatchHostFcom) {
  const auto values = operand_classes();
  for (long double a : values) {
    for (long double b : values) {
      uint16_t host_sw;
      // b is loaded first, so a is in ST(0) and b in ST(1), the same layout unit_with builds
      // below. The two final pops leave the host stack as it was.
      asm volatile(
          "fldt %2\n\tfldt %1\n\tfcom %%st(1)\n\tfnstsw %%ax\n\tfstp %%st(0)\n\tfstp %%st(0)"
          : "=a"(host_sw)
          : "m"(a), "m"(b));
      VexmX87 x87 = unit_with(0x037F, {b, a});
      x87.status = VEXM_X87_SW_C1;  // cleared by the compare
      ASSERT_EQ(vexm_x87_compare_register(&x87, 1, 0), 1);
      uint16_t sw = vexm_x87_status(&x87);
      ASSERT_EQ(sw & 0x7F00, host_sw & 0x7F00) << bits(a) << " vs " << bits(b);  // C0-C3, TOP
      // 0x4500 is C3, C2 and C0 together, the pattern for operands that cannot be ordered because
      // one is a NaN.
      bool unordered = (host_sw & 0x4500) == 0x4500;
      EXPECT_EQ((sw & VEXM_X87_SW_IE) != 0, unordered);
      // The memory form (vexm_x87_compare) agrees with the register form.
      VexmX87 y = unit_with(0x037F, {a});
      ASSERT_EQ(vexm_x87_compare(&y, b), 1);
      // The mask covers C0-C3, IE, ZE and SF but not TOP, since the two units hold different
      // numbers of values.
      EXPECT_EQ(y.status & 0x4745, sw & 0x4745);
    }
  }
}

TEST(X87Compare, EmptyStackAndPops) {
  VexmX87 x87 = unit_with(0x037F, {});
  // The memory form records a stack fault on an empty ST(0); the register form further down
  // returns 0 and leaves the status alone.
  EXPECT_EQ(vexm_x87_compare(&x87, 1.0L), 0);
  EXPECT_EQ(x87.status, 0x41);
  x87 = unit_with(0x037F, {1.0L, 2.0L});
  EXPECT_EQ(vexm_x87_compare_register(&x87, 1, 2), 1);  // FCOMPP
  EXPECT_EQ(vexm_x87_depth(&x87), 0);
  EXPECT_EQ(x87.status & 0x4700, 0);  // 2 > 1: C bits clear
  x87 = unit_with(0x037F, {1.0L});
  // C3 and C0 are set beforehand so that a compare that ran anyway would show in the status.
  x87.status = 0x4100;
  EXPECT_EQ(vexm_x87_compare_register(&x87, 1, 1), 0);  // ST(1) empty: nothing changes
  EXPECT_EQ(x87.status, 0x4100);
  EXPECT_EQ(vexm_x87_depth(&x87), 1);
}

TEST(X87Portable, RoundingMatchesHostPrecisionControl) {
  // Adding +0 under PC 24/53 makes the host round a value to that precision.
  for (uint16_t cw : control_words()) {
    VexmX87 x87 = unit_with(cw, {});
    for (long double v : operand_classes()) {
      // Zeros and NaNs are skipped because the host addition can change more than precision: -0.0
      // + 0.0 is +0.0 when rounding to nearest, and a signalling NaN is quieted.
      if (v == 0 || is_nan(v)) continue;
      long double want = host_arith(cw, VEXM_X87_ADD, v, 0.0L);
      EXPECT_EQ(bits(vexm_x87_round(&x87, v)), bits(want)) << std::hex << cw << " " << bits(v);
    }
  }
  // Unnormals and pseudo-denormals pass unchanged.
  VexmX87 x87 = unit_with(0x007F, {});
  long double unnormal = make(0x4000000000000001ull, 0x3FFF);
  EXPECT_EQ(bits(vexm_x87_round(&x87, unnormal)), bits(unnormal));
  long double third = make(0xAAAAAAAAAAAAAAABull, 0x3FFD);
  // Dividing at 24-bit precision must equal the 64-bit third rounded to 24 bits, which the host
  // does by adding zero.
  EXPECT_EQ(bits(vexm_x87_arith_portable(0x007F, VEXM_X87_DIV, 1.0L, 3.0L)),
            bits(host_arith(0x007F, VEXM_X87_ADD, third, 0.0L)));
  // An unknown operation number yields +0.0.
  EXPECT_EQ(bits(vexm_x87_arith_portable(0x037F, 4, 1.0L, 3.0L)), bits(0.0L));
}

}  // namespace
