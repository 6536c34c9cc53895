/*
 * Checks the engine's small helpers against fixed expectations, without running anything on the
 * processor. Condition tests compare the evaluator for flag records with the one for plain EFLAGS
 * words, first on explicit words and then on records left by ALU operations. The bit and
 * double-shift tests preload outputs and flags, so that both missing and unwanted writes show. The
 * remaining tests pin CPUID answers, the time stamp step and the name tables, including what
 * out-of-range numbers and null pointers give.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vexmill/names.h"
#include "vexmill/semantics.h"

namespace {

constexpr uint32_t CF = 0x001, PF = 0x004, AF = 0x010, ZF = 0x040, SF = 0x080, OF = 0x800;

TEST(Cond, ReadsLazyRecordsAndWords) {
  // Every combination of the five flags the conditions read.
  for (uint32_t word = 0; word < 0x1000; ++word) {
    // OF is the highest bit used, so counting to FFF reaches every combination; the filter leaves
    // 32 words, with AF clear in each.
    if (word & ~(CF | PF | ZF | SF | OF)) continue;
    const int cf = word & CF ? 1 : 0, pf = word & PF ? 1 : 0, zf = word & ZF ? 1 : 0;
    const int sf = word & SF ? 1 : 0, of = word & OF ? 1 : 0;
    // One entry per condition pair; the odd member of a pair is the negation of the even one.
    // Condition 13 (GE) thus uses entry 6 and holds when SF equals OF.
    const int even[8] = {of, cf, zf, cf || zf, sf, pf, sf != of, zf || sf != of};
    VexmFlags f{};
    vexm_flags_set_explicit(&f, word);
    for (unsigned c = 0; c < 16; ++c) {
      const int want = (c & 1) ? !even[c >> 1] : even[c >> 1];
      EXPECT_EQ(vexm_cond_eflags(c, word), want) << vexm_cond_name(c) << " " << word;
      EXPECT_EQ(vexm_cond(c, &f), want) << vexm_cond_name(c) << " " << word;
    }
  }
  // Numbers past 15 are false, even odd ones such as 99. A null record acts like a word with all
  // flags clear: even conditions fail and odd ones hold.
  EXPECT_EQ(vexm_cond(16, nullptr), 0);
  EXPECT_EQ(vexm_cond_eflags(99, 0xFFFFFFFF), 0);
  for (unsigned c = 0; c < 16; ++c) EXPECT_EQ(vexm_cond(c, nullptr), (int)(c & 1));
}

TEST(Cond, LazyRecordsAgreeWithTheirMaterialisedWord) {
  VexmFlags f{};
  const uint32_t values[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  for (unsigned op : {VEXM_ALU_ADD, VEXM_ALU_SUB, VEXM_ALU_AND, VEXM_ALU_SHL, VEXM_ALU_SHR, VEXM_ALU_SAR})
    for (int width : {1, 2, 4})
      for (uint32_t a : values)
        for (uint32_t b : {0u, 1u, 7u, 8u, 0x80u, 0xFFFFFFFFu}) {
          // A shift by 0 leaves the flags as they were, so without this reset such a case would
          // depend on the iteration before it.
          vexm_flags_set_explicit(&f, 0);
          vexm_alu(op, a, b, width, &f);
          const uint32_t word = vexm_eflags(&f);
          for (unsigned c = 0; c < 16; ++c)
            ASSERT_EQ(vexm_cond(c, &f), vexm_cond_eflags(c, word))
                << vexm_alu_name(op) << " " << a << "," << b << " w" << width << " " << vexm_cond_name(c);
        }
}

TEST(Bits, BitApply) {
  struct Case {
    unsigned op;
    uint32_t value, bit, result, cf;
  } cases[] = {
      {VEXM_BIT_BT, 0x8, 3, 0x8, 1},         {VEXM_BIT_BT, 0x8, 35, 0x8, 1},  // mod 32
      {VEXM_BIT_BTS, 0x0, 31, 0x80000000, 0}, {VEXM_BIT_BTR, 0xFF, 0, 0xFE, 1},
      {VEXM_BIT_BTC, 0xF0, 4, 0xE0, 1},       {VEXM_BIT_BTC, 0xF0, 0, 0xF1, 0},
  };
  for (const Case& c : cases) {
    // CF starts opposite to the expected value, so it has to be written, and 8D4 sets the other
    // five arithmetic flags, which must survive. CF receives the bit's old value: BTC of bit 4 in
    // F0 gives E0 with CF 1.
    uint32_t eflags = 0x8D4 | (c.cf ? 0 : 1);  // opposite CF, other bits set
    EXPECT_EQ(vexm_bit_apply(c.op, c.value, c.bit, &eflags), c.result) << vexm_bit_op_name(c.op);
    EXPECT_EQ(eflags, 0x8D4 | c.cf) << vexm_bit_op_name(c.op);
  }
}

// changed and defined are separate answers. At width 2 a count of 17 survives masking but exceeds
// the operand, so nothing is written and defined is 0; a count of 32 masks to 0, so nothing is
// written but defined is 1.
TEST(Bits, DoubleShift) {
  struct Case {
    int left;
    uint32_t dst, src, count;
    int width;
    int changed, defined;
    uint32_t out, flags;  // arithmetic bits of the word
  } cases[] = {
      {1, 0x80000000, 0xFFFFFFFF, 1, 4, 1, 1, 0x00000001, CF | AF | OF},
      {1, 0x12345678, 0x9ABCDEF0, 8, 4, 1, 1, 0x3456789A, PF | AF},
      {0, 0x12345678, 0x9ABCDEF0, 8, 4, 1, 1, 0xF0123456, PF | AF | SF},
      {0, 0x00000001, 0x00000000, 1, 4, 1, 1, 0x00000000, CF | PF | AF | ZF},
      {1, 0x1234, 0xABCD, 16, 2, 1, 1, 0xABCD, AF | SF | OF},
      {1, 0x1234, 0xABCD, 17, 2, 0, 0, 0, 0},     // beyond the width: undefined, nothing
      {1, 0x1234, 0xABCD, 32, 4, 0, 1, 0, 0},     // count 0 after masking
  };
  for (const Case& c : cases) {
    // These start values must come through untouched when nothing changes, while defined starts at
    // -1 because it has to be written in either case.
    uint32_t out = 0xDEAD, eflags = 0x202;
    int defined = -1;
    EXPECT_EQ(vexm_double_shift(c.left, c.dst, c.src, c.count, c.width, &out, &eflags, &defined),
              c.changed);
    EXPECT_EQ(defined, c.defined);
    if (c.changed) {
      EXPECT_EQ(out, c.out) << c.dst << " by " << c.count;
      EXPECT_EQ(eflags & 0x8D5, c.flags) << c.dst << " by " << c.count;
    } else {
      EXPECT_EQ(out, 0xDEADu);
      EXPECT_EQ(eflags, 0x202u);
    }
  }
}

TEST(Cpuid, Leaves) {
  uint32_t r[4];
  vexm_cpuid(0, 0, r);
  // The text runs through EBX, EDX, ECX, hence the order 1, 3, 2; the zeroed thirteenth byte ends
  // the string.
  char vendor[13] = {};
  memcpy(vendor, &r[1], 4);
  memcpy(vendor + 4, &r[3], 4);
  memcpy(vendor + 8, &r[2], 4);
  EXPECT_STREQ(vendor, "vexmill CPU ");
  vexm_cpuid(1, 7, r);
  EXPECT_EQ(r[0], 0x681u);
  EXPECT_EQ(r[3], 0x02808011u);
  vexm_cpuid(0x80000000u, 0, r);
  EXPECT_EQ(r[0], 0x80000004u);
  // Three leaves of 16 bytes each, plus a terminator.
  char brand[49] = {};
  for (uint32_t leaf = 0; leaf < 3; ++leaf) {
    vexm_cpuid(0x80000002u + leaf, 0, r);
    memcpy(brand + 16 * leaf, r, 16);
  }
  EXPECT_STREQ(brand, "vexmill dynamic recompiler");
  // Unanswered leaves return four zeros, and this includes 2 and 80000001, which lie within the
  // ranges that are otherwise served.
  for (uint32_t leaf : {2u, 0x80000001u, 0x80000005u, 0xFFFFFFFFu}) {
    vexm_cpuid(leaf, 0, r);
    EXPECT_EQ(r[0] | r[1] | r[2] | r[3], 0u) << leaf;
  }
  // The counter belongs to the caller and moves on by 1000 a call; without one the result is 0.
  uint64_t tsc = 0;
  EXPECT_EQ(vexm_rdtsc_next(&tsc), 1000u);
  EXPECT_EQ(vexm_rdtsc_next(&tsc), 2000u);
  EXPECT_EQ(vexm_rdtsc_next(nullptr), 0u);
}

TEST(Names, Vocabularies) {
  EXPECT_STREQ(vexm_alu_name(15), "RCR");
  EXPECT_STREQ(vexm_alu_name(16), "unknown");
  EXPECT_STREQ(vexm_alu_unary_name(1), "NEG");
  EXPECT_STREQ(vexm_cond_name(13), "GE");
  EXPECT_STREQ(vexm_cond_name(16), "??");
  EXPECT_STREQ(vexm_string_op_name(4), "cmps");
  EXPECT_STREQ(vexm_string_op_name(5), "?");
  EXPECT_STREQ(vexm_string_status_name(2), "undefined repeat prefix");
  EXPECT_STREQ(vexm_string_status_name(3), "?");
  EXPECT_STREQ(vexm_bit_op_name(3), "BTC");
  EXPECT_STREQ(vexm_bit_op_name(4), "unknown");
  // The sum is 2 only if the results are usable as plain 0 or 1 values; rotates do not count as
  // shifts.
  EXPECT_EQ(vexm_alu_is_shift(VEXM_ALU_SHL) + vexm_alu_is_shift(VEXM_ALU_SAR), 2);
  EXPECT_EQ(vexm_alu_is_shift(VEXM_ALU_ROL), 0);
}

TEST(Names, SimdAnd3dnowTables) {
  int id = -1;
  EXPECT_TRUE(vexm_simd_parse("MOVDQU", &id));
  EXPECT_EQ(id, 2);
  EXPECT_FALSE(vexm_simd_parse("ADDSD", &id));
  EXPECT_FALSE(vexm_simd_parse("movdqu", &id));  // upper case only
  EXPECT_FALSE(vexm_simd_parse(nullptr, &id));
  EXPECT_TRUE(vexm_simd_parse("FEMMS", &id));
  EXPECT_EQ(id, 100);
  // Names and ids are not one to one: MOVDQU parses to 2, yet 2 prints as MOVAPS, so a name need
  // not survive the round trip.
  EXPECT_STREQ(vexm_simd_op_name(2), "MOVAPS");
  EXPECT_STREQ(vexm_simd_op_name(104), "PREFETCH");
  EXPECT_STREQ(vexm_simd_op_name(99), "?");
  EXPECT_STREQ(vexm_simd_op_name(200), "?");
  EXPECT_EQ(vexm_simd_is_implemented(104), 1);
  EXPECT_EQ(vexm_simd_is_implemented(105), 0);
  EXPECT_STREQ(vexm_simd_status_name(2), "named but not implemented");
  // Unlike the SIMD parser above, this one accepts any of the letter cases tried here.
  EXPECT_TRUE(vexm_3dnow_parse("pfsqrt", &id));
  EXPECT_EQ(id, 20);
  EXPECT_TRUE(vexm_3dnow_parse("PFCPIT1", &id));
  EXPECT_EQ(id, 21);
  EXPECT_TRUE(vexm_3dnow_parse("PfMul", &id));
  EXPECT_EQ(id, 3);
  EXPECT_FALSE(vexm_3dnow_parse("PFFOO", &id));
  EXPECT_STREQ(vexm_3dnow_name(23), "PFRSQIT1");
  EXPECT_STREQ(vexm_3dnow_name(24), "unknown");
  // Having an id does not imply an implementation: 19 reports 0 although named ids run on to 23.
  EXPECT_EQ(vexm_3dnow_implemented(18), 1);
  EXPECT_EQ(vexm_3dnow_implemented(19), 0);
  EXPECT_STREQ(vexm_x87_fn_name(15), "FCHS");
  EXPECT_STREQ(vexm_x87_fn_name(16), "?");
  EXPECT_STREQ(vexm_x87_insn_name(28), "frstor");
  EXPECT_STREQ(vexm_x87_insn_name(29), "unknown");
  EXPECT_STREQ(vexm_x87_op_name(3), "div");
  EXPECT_STREQ(vexm_x87_op_name(4), "unknown");
}

}  // namespace
