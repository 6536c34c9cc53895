// x87 function instructions and register forms against the host unit.
#include <gtest/gtest.h>

#include "host_x87.h"
#include "vexmill/decode.h"
#include "vexmill/names.h"
#include "vexmill/x87_ops.h"

using namespace x87test;

namespace {

// What the host stack holds after an instruction run on ST(0) = a, ST(1) = b.
struct HostStack {
  // The stores are 16 bytes apart, the size of a long double in the x86-64 ABI. No instruction
  // here leaves more than three values, so one element stays zero.
  long double r[4];  // r[0] is ST(0)
  // Taken from how far TOP moved, not from a table: 2 for fsqrt (result and untouched b), 3 for
  // fsincos, 1 for fpatan.
  int n;
  // The whole host word read right after the instruction, before the results are popped. It
  // includes TOP and the exception flags, so callers mask it.
  uint16_t sw;
};

// Loads b and then a, so a is ST(0), and reads the status word before the loads and after the
// instruction. TOP counts down on a push, so the old TOP minus the new one, modulo 8, is the
// number of values left: 0 and 6 give 2. The mask with 7 also drops the busy bit that the shift
// leaves above TOP. The loop pops before it tests, so an instruction must leave at least one
// value. Popping them all leaves the host stack balanced for the compiler, which is told of no x87
// clobbers.
#define HOST_FN_CASE(fn, insn)                                                               \
  case fn:                                                                                   \
    asm volatile("fnstsw %[sw0]\n\tfldt %[b]\n\tfldt %[a]\n\t" insn                          \
                 "\n\tfnstsw %[sw]\n\tmovzwl %[sw0], %%eax\n\tmovzwl %[sw], %%ecx\n\t"       \
                 "shrl $11, %%eax\n\tshrl $11, %%ecx\n\tsubl %%ecx, %%eax\n\tandl $7, %%eax\n\t" \
                 "movl %%eax, %[n]\n\tleaq %[r], %%rdx\n"                                     \
                 "1:\n\tfstpt (%%rdx)\n\taddq $16, %%rdx\n\tdecl %%eax\n\tjnz 1b"            \
                 : [sw0] "=m"(sw0), [sw] "=m"(out.sw), [n] "=m"(out.n), [r] "=m"(out.r)     \
                 : [a] "m"(a), [b] "m"(b)                                                    \
                 : "rax", "rcx", "rdx", "memory");                                           \
    break

// Runs one instruction on the host unit with cw passed to with_cw. One-operand instructions still
// get b beneath a, so callers can also check that ST(1) survives. A number without a case returns
// an all-zero result with n = 0.
HostStack host_fn(unsigned fn, uint16_t cw, long double a, long double b) {
  HostStack out = {};
  uint16_t sw0 = 0;
  with_cw(cw, [&] {
    switch (fn) {
      HOST_FN_CASE(VEXM_X87_FN_FSQRT, "fsqrt");
      HOST_FN_CASE(VEXM_X87_FN_FSIN, "fsin");
      HOST_FN_CASE(VEXM_X87_FN_FCOS, "fcos");
      HOST_FN_CASE(VEXM_X87_FN_FSINCOS, "fsincos");
      HOST_FN_CASE(VEXM_X87_FN_FPTAN, "fptan");
      HOST_FN_CASE(VEXM_X87_FN_FPATAN, "fpatan");
      HOST_FN_CASE(VEXM_X87_FN_FYL2X, "fyl2x");
      HOST_FN_CASE(VEXM_X87_FN_FYL2XP1, "fyl2xp1");
      HOST_FN_CASE(VEXM_X87_FN_F2XM1, "f2xm1");
      HOST_FN_CASE(VEXM_X87_FN_FSCALE, "fscale");
      HOST_FN_CASE(VEXM_X87_FN_FRNDINT, "frndint");
      HOST_FN_CASE(VEXM_X87_FN_FXTRACT, "fxtract");
      HOST_FN_CASE(VEXM_X87_FN_FPREM, "fprem");
      HOST_FN_CASE(VEXM_X87_FN_FPREM1, "fprem1");
      HOST_FN_CASE(VEXM_X87_FN_FABS, "fabs");
      HOST_FN_CASE(VEXM_X87_FN_FCHS, "fchs");
      default: break;
    }
  });
  return out;
}

// The condition bits each instruction defines; the others are undefined on
// the processor and are not compared.
uint16_t defined_bits(unsigned fn) {
  // 0x4700 is C0, C1, C2 and C3 together: the remainder instructions report three quotient bits
  // and, in C2, an unfinished reduction. The trigonometric ones use C2 for an operand out of
  // range. For the rest only C1 is compared.
  switch (fn) {
    case VEXM_X87_FN_FPREM: case VEXM_X87_FN_FPREM1: return 0x4700;
    case VEXM_X87_FN_FSIN: case VEXM_X87_FN_FCOS: case VEXM_X87_FN_FSINCOS:
    case VEXM_X87_FN_FPTAN: return VEXM_X87_SW_C1 | VEXM_X87_SW_C2;
    default: return VEXM_X87_SW_C1;
  }
}


// The encoded values at the end are a pseudo-denormal (integer bit set with a zero exponent),
// positive infinity, a quiet NaN with a payload, and one third rounded to 64 bits (1.333... times
// 2 to the -2).
std::vector<long double> second_operands() {
  return {0.0L, -0.0L, 1.0L, -1.0L, 0.5L, 3.0L, -7.25L, 1e-30L, 1e30L, 0x1p70L, 100.0L,
          make(0x8000000000000001ull, 0x0000), make(0x8000000000000000ull, 0x7FFF),
          make(0xC000000000001234ull, 0x7FFF), make(0xAAAAAAAAAAAAAAABull, 0x3FFD)};
}

TEST(X87Fn, EveryFunctionMatchesTheHost) {
  auto firsts = operand_classes();
  // 2^63 and -2^64 lie at and past the limit of the trigonometric instructions, so the C2 path is
  // compared too.
  for (long double extra : {0x1p63L, -0x1p64L, 0.3L, -0.9L, 1e-5L, 3.14159L, 1e18L})
    firsts.push_back(extra);
  const auto seconds = second_operands();
  long checked = 0;
  for (uint16_t cw : control_words()) {
    for (unsigned fn = 0; fn < VEXM_X87_FN_COUNT; fn++) {
      for (long double a : firsts) {
        for (long double b : seconds) {
          HostStack want = host_fn(fn, cw, a, b);
          // unit_with pushes in list order, so the last value, a, becomes ST(0), as in host_fn.
          VexmX87 x87 = unit_with(cw, {b, a});
          ASSERT_EQ(vexm_x87_apply_fn(&x87, fn), 1);
          std::string where = std::string(vexm_x87_fn_name(fn)) + " cw " + std::to_string(cw) +
                              " a " + bits(a) + " b " + bits(b);
          ASSERT_EQ(vexm_x87_depth(&x87), want.n) << where;
          for (int i = 0; i < want.n; i++) {
            long double got;
            ASSERT_EQ(vexm_x87_get(&x87, i, &got), 1) << where;
            // Comparing encodings rather than values tells -0 from +0 and lets NaNs match by
            // payload.
            ASSERT_EQ(bits(got), bits(want.r[i])) << where << " ST(" << i << ")";
          }
          uint16_t mask = defined_bits(fn);
          ASSERT_EQ(x87.status & mask, want.sw & mask) << where;
          ASSERT_EQ(x87.status & ~0x4700, 0) << where;  // only condition bits are copied
          // TOP starts at 0 and drops by one for each value held, so three results give TOP 5.
          ASSERT_EQ(vexm_x87_status(&x87) & VEXM_X87_SW_TOP, (8 - want.n) << 11) << where;
          checked++;
        }
      }
    }
  }
  // Guards against a sweep that passes because its operand or control-word lists have become
  // nearly empty.
  EXPECT_GT(checked, 100000);
}

// Repeats the partial remainder as a guest loop would, comparing each round with the host. For 10
// and 3 the quotient is 3, so the final round sets C3 and C1 for its two low bits and leaves C0
// clear.
TEST(X87Fn, FpremLoopGivesHostRemainderAndQuotientBits) {
  struct Row {
    long double a, b;
  } rows[] = {{10.0L, 3.0L}, {-10.0L, 3.0L}, {0x1p200L, 3.0L}, {1e4000L, 0.7L},
              {7.0L, -2.0L}, {5.5L, 0.5L},  {3.0L, 10.0L}};
  for (const Row& r : rows) {
    // The two differ in how they round the quotient: 7 and -2 leave 1 with FPREM, which truncates,
    // and -1 with FPREM1, which takes the nearest even quotient.
    for (unsigned fn : {VEXM_X87_FN_FPREM, VEXM_X87_FN_FPREM1}) {
      VexmX87 x87 = unit_with(0x037F, {r.b, r.a});
      long double a = r.a;
      int rounds = 0;
      HostStack want;
      do {
        // The host restarts from its own last remainder, while the emulated unit carries its
        // remainder in ST(0) and keeps b in ST(1).
        want = host_fn(fn, 0x037F, a, r.b);
        ASSERT_EQ(vexm_x87_apply_fn(&x87, fn), 1);
        long double got;
        vexm_x87_get(&x87, 0, &got);
        ASSERT_EQ(bits(got), bits(want.r[0])) << (double)r.a << " round " << rounds;
        ASSERT_EQ(x87.status & 0x4700, want.sw & 0x4700) << (double)r.a << " round " << rounds;
        a = want.r[0];
      } while ((want.sw & VEXM_X87_SW_C2) && ++rounds < 1000);
      // Fails if the loop ended on the round limit instead of a finished reduction.
      EXPECT_FALSE(want.sw & VEXM_X87_SW_C2);
    }
  }
}

TEST(X87Fn, SinCosTanLeaveTheirPairs) {
  VexmX87 x87 = unit_with(0x037F, {0.5L});
  ASSERT_EQ(vexm_x87_apply_fn(&x87, VEXM_X87_FN_FSINCOS), 1);
  long double st0, st1;
  vexm_x87_get(&x87, 0, &st0);
  vexm_x87_get(&x87, 1, &st1);
  // FSINCOS puts the sine where the operand was and pushes the cosine, so ST(0) is the cosine.
  // Both must equal the bits of the separate instructions.
  EXPECT_EQ(bits(st0), bits(host_fn(VEXM_X87_FN_FCOS, 0x037F, 0.5L, 0).r[0]));
  EXPECT_EQ(bits(st1), bits(host_fn(VEXM_X87_FN_FSIN, 0x037F, 0.5L, 0).r[0]));
  x87 = unit_with(0x037F, {0.5L});
  ASSERT_EQ(vexm_x87_apply_fn(&x87, VEXM_X87_FN_FPTAN), 1);
  vexm_x87_get(&x87, 0, &st0);
  // FPTAN pushes 1.0 above the tangent.
  EXPECT_EQ(st0, 1.0L);
  // Out of range: C2 set, nothing pushed, the operand kept.
  x87 = unit_with(0x037F, {0x1p64L});
  ASSERT_EQ(vexm_x87_apply_fn(&x87, VEXM_X87_FN_FSINCOS), 1);
  EXPECT_EQ(vexm_x87_depth(&x87), 1);
  EXPECT_TRUE(x87.status & VEXM_X87_SW_C2);
  vexm_x87_get(&x87, 0, &st0);
  EXPECT_EQ(st0, 0x1p64L);
}

TEST(X87Fn, EmptyOperandsChangeNothingAndSucceed) {
  VexmX87 x87 = unit_with(0x037F, {2.0L});
  // C0 is set beforehand so that any write to the status word would show.
  x87.status = 0x0100;
  // FPATAN needs ST(1), which is empty here. The call still returns 1 and records no stack fault.
  EXPECT_EQ(vexm_x87_apply_fn(&x87, VEXM_X87_FN_FPATAN), 1);
  EXPECT_EQ(x87.status, 0x0100);
  EXPECT_EQ(vexm_x87_depth(&x87), 1);
  long double v;
  vexm_x87_get(&x87, 0, &v);
  EXPECT_EQ(v, 2.0L);
  x87 = unit_with(0x037F, {});
  EXPECT_EQ(vexm_x87_apply_fn(&x87, VEXM_X87_FN_FSQRT), 1);
  EXPECT_EQ(x87.status, 0);
  EXPECT_EQ(vexm_x87_depth(&x87), 0);
  // Zero is kept for an unknown function number or a null unit, unlike the empty operands above.
  EXPECT_EQ(vexm_x87_apply_fn(&x87, 16), 0);
  EXPECT_EQ(vexm_x87_apply_fn(nullptr, 0), 0);
}

TEST(X87Fn, SqrtCopiesOnlyC1) {
  VexmX87 x87 = unit_with(0x037F, {2.0L});
  // C3, C2 and C0 set with C1 clear: the first three must survive, and C1 must come from the host.
  x87.status = 0x4500;
  HostStack want = host_fn(VEXM_X87_FN_FSQRT, 0x037F, 2.0L, 0.0L);
  ASSERT_EQ(vexm_x87_apply_fn(&x87, VEXM_X87_FN_FSQRT), 1);
  EXPECT_EQ(x87.status, 0x4500 | (want.sw & VEXM_X87_SW_C1));
}

TEST(X87Fn, DirectCallAndRefusals) {
  long double result = 0, second = 0;
  // Starts at a value no call reports, so a count that was never written would fail the check
  // below.
  int pushes = -1;
  uint16_t status = 0;
  ASSERT_EQ(vexm_x87_fn(VEXM_X87_FN_FXTRACT, 0x037F, &result, &second, &pushes, &status, 12.0L,
                        0.0L),
            1);
  // 12 is 1.5 times 2^3.
  EXPECT_EQ(result, 3.0L);   // exponent, ends in ST(1)
  EXPECT_EQ(second, 1.5L);   // significand, ends in ST(0)
  EXPECT_EQ(pushes, 1);
  // FSCALE pushes nothing, so the second result and the status may be null. It computes 3 times
  // 2^2.
  ASSERT_EQ(vexm_x87_fn(VEXM_X87_FN_FSCALE, 0x037F, &result, nullptr, &pushes, nullptr, 3.0L,
                        2.0L),
            1);
  EXPECT_EQ(result, 12.0L);
  EXPECT_EQ(pushes, 0);
  EXPECT_EQ(vexm_x87_fn(16, 0x037F, &result, nullptr, &pushes, nullptr, 1, 1), 0);
  // The result and push-count pointers are both required, even for a valid function number.
  EXPECT_EQ(vexm_x87_fn(0, 0x037F, nullptr, nullptr, &pushes, nullptr, 1, 1), 0);
  EXPECT_EQ(vexm_x87_fn(0, 0x037F, &result, nullptr, nullptr, nullptr, 1, 1), 0);
  EXPECT_EQ(vexm_x87_fn_available(), 1);
  EXPECT_EQ(vexm_x87_double_fn(), 0);
}

TEST(X87Register, ExchangeSignAndFree) {
  VexmX87 x87 = unit_with(0x037F, {1.0L, 2.0L, 3.0L});
  // ST(0) to ST(2) hold 3, 2, 1 before the exchange and 1, 2, 3 after it.
  ASSERT_EQ(vexm_x87_exchange(&x87, 2), 1);
  long double v;
  vexm_x87_get(&x87, 0, &v);
  EXPECT_EQ(v, 1.0L);
  vexm_x87_get(&x87, 2, &v);
  EXPECT_EQ(v, 3.0L);
  EXPECT_EQ(vexm_x87_exchange(&x87, 3), 0);  // ST(3) empty
  vexm_x87_get(&x87, 0, &v);
  EXPECT_EQ(v, 1.0L);

  for (long double a : operand_classes()) {
    long double neg, abs_;
    asm("fchs" : "=t"(neg) : "0"(a));
    asm("fabs" : "=t"(abs_) : "0"(a));
    VexmX87 y = unit_with(0x037F, {a});
    // Operation 0 flips the sign and 1 clears it. The second call works on the negated value,
    // which has the same magnitude as a.
    ASSERT_EQ(vexm_x87_sign(&y, 0), 1);
    vexm_x87_get(&y, 0, &v);
    EXPECT_EQ(bits(v), bits(neg));
    ASSERT_EQ(vexm_x87_sign(&y, 1), 1);
    vexm_x87_get(&y, 0, &v);
    EXPECT_EQ(bits(v), bits(abs_));
    EXPECT_EQ(y.status, 0);
  }
  VexmX87 empty = unit_with(0x037F, {});
  EXPECT_EQ(vexm_x87_sign(&empty, 0), 0);
  EXPECT_EQ(vexm_x87_sign(&x87, 2), 0);

  // Freeing empties the register without moving TOP, so depth falls to 2 while ST(2) stays in
  // place.
  vexm_x87_free(&x87, 1);
  EXPECT_EQ(vexm_x87_get(&x87, 1, &v), 0);
  EXPECT_EQ(vexm_x87_depth(&x87), 2);
  vexm_x87_free(&x87, 8);  // ignored
  vexm_x87_free(nullptr, 0);
  EXPECT_EQ(vexm_x87_depth(&x87), 2);
}

TEST(X87Register, FtstTable) {
  struct Row {
    long double v;
    uint16_t bits;
  } rows[] = {
      {1.0L, 0},
      {-1.0L, VEXM_X87_SW_C0},
      {0.0L, VEXM_X87_SW_C3},
      {-0.0L, VEXM_X87_SW_C3},
      {make(1, 0x8000), VEXM_X87_SW_C0},  // negative denormal
      {make(0x8000000000000000ull, 0xFFFF), VEXM_X87_SW_C0},
      {make(0xC000000000000000ull, 0x7FFF), VEXM_X87_SW_C3 | VEXM_X87_SW_C2 | VEXM_X87_SW_C0},
  };
  for (const Row& r : rows) {
    VexmX87 x87 = unit_with(0x037F, {r.v});
    // For -1 the word goes from 0x4701 to 0x0101.
    x87.status = 0x4701;  // every condition bit replaced, IE kept
    ASSERT_EQ(vexm_x87_test(&x87), 1);
    EXPECT_EQ(x87.status, r.bits | 0x0001) << bits(r.v);
  }
  VexmX87 empty = unit_with(0x037F, {});
  EXPECT_EQ(vexm_x87_test(&empty), 0);
  EXPECT_EQ(empty.status, 0);
}

TEST(X87Register, FcomiMatchesHostEflags) {
  const auto values = operand_classes();
  for (long double a : values) {
    for (long double b : second_operands()) {
      uint64_t rflags;
      // Compares a in ST(0) with b in ST(1) and copies the flags out before the pops.
      asm volatile("fldt %2\n\tfldt %1\n\tfucomi %%st(1), %%st\n\tpushfq\n\tpopq %0\n\t"
                   "fstp %%st(0)\n\tfstp %%st(0)"
                   : "=r"(rflags)
                   : "m"(a), "m"(b)
                   : "cc");
      VexmX87 x87 = unit_with(0x037F, {b, a});
      x87.status = VEXM_X87_SW_C1;
      VexmFlags flags = {};
      ASSERT_EQ(vexm_x87_compare_flags(&x87, &flags, 1), 1);
      // 0x45 selects CF, PF and ZF, the flags the comparison sets.
      EXPECT_EQ(vexm_eflags(&flags) & 0x45, rflags & 0x45) << bits(a) << " " << bits(b);
      // The remaining flags must read as bit 1 and IF only, so OF, SF and AF are clear.
      EXPECT_EQ(vexm_eflags(&flags) & ~0x45u, 0x202u);
      EXPECT_EQ(x87.status, 0);
    }
  }
  VexmX87 x87 = unit_with(0x037F, {1.0L});
  VexmFlags flags = {};
  vexm_flags_set_explicit(&flags, 0x202);
  // ST(1) is empty, so the comparison is refused and the flags set above stay.
  EXPECT_EQ(vexm_x87_compare_flags(&x87, &flags, 1), 0);
  EXPECT_EQ(vexm_eflags(&flags), 0x202u);
}

TEST(X87Register, FnstswAfterCompareShowsConditionAndTop) {
  // ST(0) and ST(1) are 1 and ST(2) is 2, with TOP at 5. The popping compare moves TOP to 6 and
  // replaces C3 with C0.
  VexmX87 x87 = unit_with(0x037F, {2.0L, 1.0L, 1.0L});
  ASSERT_EQ(vexm_x87_compare_register(&x87, 1, 0), 1);  // equal
  EXPECT_EQ(vexm_x87_status(&x87), VEXM_X87_SW_C3 | (5 << 11));
  ASSERT_EQ(vexm_x87_compare_register(&x87, 2, 1), 1);  // 1 < 2, pops
  EXPECT_EQ(vexm_x87_status(&x87), VEXM_X87_SW_C0 | (6 << 11));
}

}  // namespace
