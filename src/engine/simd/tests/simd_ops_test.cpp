// Every lane operation of the vocabulary against the host's own MMX, SSE and
// SSE2 instructions on random vectors (NaN, infinity and denormals
// included), bit-exact under MXCSR 0x1F80; 3DNow! against a hand table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simd_support.h"
#include "vexmill/names.h"
#include "vexmill/x87_ops.h"

using namespace simdtest;

namespace {

using HostFn = void (*)(const uint8_t* a, const uint8_t* b, uint8_t* out);

// Pairs an operation id with host routines that run the real instruction. check_row picks one of
// the two pointers, so a row must be run in a form it has.
struct Row {
  int id;
  // Labels failures and, in the immediate rows, also carries the immediate after a dollar sign,
  // where imm_of finds it.
  const char* name;
  HostFn mmx;  // NULL when the operation has no MMX form
  // Null in the rows built by IMM_MMX.
  HostFn xmm;
};

// In AT&T order the source comes first, so a is the destination operand and b the source, matching
// the executor's operand order. The mnemonic is pasted into the asm text at compile time, which is
// why there is one lambda per instruction. The closing emms empties the x87 tags, so that later
// x87 code in the process finds free registers.
#define MMX_FORM(insn)                                                                    \
  [](const uint8_t* a, const uint8_t* b, uint8_t* o) {                                    \
    asm volatile("movq (%1), %%mm0\n\tmovq (%2), %%mm1\n\t" insn                          \
                 " %%mm1, %%mm0\n\tmovq %%mm0, (%0)\n\temms"                              \
                 : : "r"(o), "r"(a), "r"(b) : "mm0", "mm1", "memory");                    \
  }
// The unaligned moves are needed because the byte arrays passed in carry no 16-byte alignment.
// They copy raw bits, so the same wrapper serves integer and float instructions without altering
// NaN patterns.
#define XMM_FORM(insn)                                                                     \
  [](const uint8_t* a, const uint8_t* b, uint8_t* o) {                                     \
    asm volatile("movdqu (%1), %%xmm0\n\tmovdqu (%2), %%xmm1\n\t" insn                     \
                 " %%xmm1, %%xmm0\n\tmovdqu %%xmm0, (%0)"                                  \
                 : : "r"(o), "r"(a), "r"(b) : "xmm0", "xmm1", "memory");                   \
  }
#define BOTH(id, insn) {id, insn, MMX_FORM(insn), XMM_FORM(insn)}
// Leaves the MMX pointer null; these rows are run with mmx_form false.
#define XMM_ONLY(id, insn) {id, insn, nullptr, XMM_FORM(insn)}

// These run at both widths. Some MMX forms, such as paddq and psubq, arrived with SSE2, so the
// host needs it even for the 8-byte runs.
const Row kIntRows[] = {
    BOTH(VEXM_SIMD_PAND, "pand"), BOTH(VEXM_SIMD_PANDN, "pandn"), BOTH(VEXM_SIMD_POR, "por"),
    BOTH(VEXM_SIMD_PXOR, "pxor"), BOTH(VEXM_SIMD_PADDB, "paddb"), BOTH(VEXM_SIMD_PADDW, "paddw"),
    BOTH(VEXM_SIMD_PADDD, "paddd"), BOTH(VEXM_SIMD_PADDQ, "paddq"),
    BOTH(VEXM_SIMD_PADDSB, "paddsb"), BOTH(VEXM_SIMD_PADDSW, "paddsw"),
    BOTH(VEXM_SIMD_PADDUSB, "paddusb"), BOTH(VEXM_SIMD_PADDUSW, "paddusw"),
    BOTH(VEXM_SIMD_PSUBB, "psubb"), BOTH(VEXM_SIMD_PSUBW, "psubw"),
    BOTH(VEXM_SIMD_PSUBD, "psubd"), BOTH(VEXM_SIMD_PSUBQ, "psubq"),
    BOTH(VEXM_SIMD_PSUBSB, "psubsb"), BOTH(VEXM_SIMD_PSUBSW, "psubsw"),
    BOTH(VEXM_SIMD_PSUBUSB, "psubusb"), BOTH(VEXM_SIMD_PSUBUSW, "psubusw"),
    BOTH(VEXM_SIMD_PCMPEQB, "pcmpeqb"), BOTH(VEXM_SIMD_PCMPEQW, "pcmpeqw"),
    BOTH(VEXM_SIMD_PCMPEQD, "pcmpeqd"), BOTH(VEXM_SIMD_PCMPGTB, "pcmpgtb"),
    BOTH(VEXM_SIMD_PCMPGTW, "pcmpgtw"), BOTH(VEXM_SIMD_PCMPGTD, "pcmpgtd"),
    BOTH(VEXM_SIMD_PUNPCKLBW, "punpcklbw"), BOTH(VEXM_SIMD_PUNPCKLWD, "punpcklwd"),
    BOTH(VEXM_SIMD_PUNPCKLDQ, "punpckldq"), BOTH(VEXM_SIMD_PUNPCKHBW, "punpckhbw"),
    BOTH(VEXM_SIMD_PUNPCKHWD, "punpckhwd"), BOTH(VEXM_SIMD_PUNPCKHDQ, "punpckhdq"),
    BOTH(VEXM_SIMD_PACKUSWB, "packuswb"), BOTH(VEXM_SIMD_PACKSSWB, "packsswb"),
    BOTH(VEXM_SIMD_PACKSSDW, "packssdw"), BOTH(VEXM_SIMD_PMULLW, "pmullw"),
    BOTH(VEXM_SIMD_PMULHW, "pmulhw"), BOTH(VEXM_SIMD_PMULHUW, "pmulhuw"),
    BOTH(VEXM_SIMD_PMADDWD, "pmaddwd"), BOTH(VEXM_SIMD_PAVGB, "pavgb"),
    BOTH(VEXM_SIMD_PAVGW, "pavgw"), BOTH(VEXM_SIMD_PMINUB, "pminub"),
    BOTH(VEXM_SIMD_PMAXUB, "pmaxub"), BOTH(VEXM_SIMD_PMINSW, "pminsw"),
    BOTH(VEXM_SIMD_PMAXSW, "pmaxsw"), BOTH(VEXM_SIMD_PSADBW, "psadbw"),
};

// Kept apart from the integer rows because the second operand is a count: a random 64-bit value
// would nearly always exceed the lane width and exercise just the overflow path.
const Row kShiftRows[] = {
    BOTH(VEXM_SIMD_PSLLW, "psllw"), BOTH(VEXM_SIMD_PSLLD, "pslld"),
    BOTH(VEXM_SIMD_PSLLQ, "psllq"), BOTH(VEXM_SIMD_PSRLW, "psrlw"),
    BOTH(VEXM_SIMD_PSRLD, "psrld"), BOTH(VEXM_SIMD_PSRLQ, "psrlq"),
    BOTH(VEXM_SIMD_PSRAW, "psraw"), BOTH(VEXM_SIMD_PSRAD, "psrad"),
};

// The scalar rows are compared over all 16 bytes too, so they also check that lanes 1-3 keep the
// destination's values.
const Row kFloatRows[] = {
    XMM_ONLY(VEXM_SIMD_ADDPS, "addps"), XMM_ONLY(VEXM_SIMD_SUBPS, "subps"),
    XMM_ONLY(VEXM_SIMD_MULPS, "mulps"), XMM_ONLY(VEXM_SIMD_DIVPS, "divps"),
    XMM_ONLY(VEXM_SIMD_MINPS, "minps"), XMM_ONLY(VEXM_SIMD_MAXPS, "maxps"),
    XMM_ONLY(VEXM_SIMD_SQRTPS, "sqrtps"), XMM_ONLY(VEXM_SIMD_ADDSS, "addss"),
    XMM_ONLY(VEXM_SIMD_SUBSS, "subss"), XMM_ONLY(VEXM_SIMD_MULSS, "mulss"),
    XMM_ONLY(VEXM_SIMD_DIVSS, "divss"), XMM_ONLY(VEXM_SIMD_MINSS, "minss"),
    XMM_ONLY(VEXM_SIMD_MAXSS, "maxss"), XMM_ONLY(VEXM_SIMD_SQRTSS, "sqrtss"),
    XMM_ONLY(VEXM_SIMD_ANDPS, "andps"), XMM_ONLY(VEXM_SIMD_ANDNPS, "andnps"),
    XMM_ONLY(VEXM_SIMD_ORPS, "orps"), XMM_ONLY(VEXM_SIMD_XORPS, "xorps"),
    XMM_ONLY(VEXM_SIMD_UNPCKLPS, "unpcklps"), XMM_ONLY(VEXM_SIMD_UNPCKHPS, "unpckhps"),
};

// Immediate forms: one host routine per immediate used.
#define IMM_XMM(id, insn, k) {id, insn " $" #k, nullptr, XMM_FORM(insn " $" #k ",")}
// The immediate goes before the registers, as AT&T order requires. The same k is turned into text
// for both the name and the instruction, so the two agree. It must be written in decimal, because
// imm_of reads it back with atoi.
#define IMM_MMX(id, insn, k) {id, insn " $" #k, MMX_FORM(insn " $" #k ","), nullptr}

// CMPPS runs with all eight predicates. The shuffle values mix patterns: 27 reverses the lanes,
// 228 (11 10 01 00) picks them in their own order, 0 repeats lane 0, and 114 (01 11 00 10) picks
// 2, 0, 3, 1.
const Row kImmRows[] = {
    IMM_XMM(VEXM_SIMD_CMPPS, "cmpps", 0), IMM_XMM(VEXM_SIMD_CMPPS, "cmpps", 1),
    IMM_XMM(VEXM_SIMD_CMPPS, "cmpps", 2), IMM_XMM(VEXM_SIMD_CMPPS, "cmpps", 3),
    IMM_XMM(VEXM_SIMD_CMPPS, "cmpps", 4), IMM_XMM(VEXM_SIMD_CMPPS, "cmpps", 5),
    IMM_XMM(VEXM_SIMD_CMPPS, "cmpps", 6), IMM_XMM(VEXM_SIMD_CMPPS, "cmpps", 7),
    IMM_XMM(VEXM_SIMD_CMPSS, "cmpss", 0), IMM_XMM(VEXM_SIMD_CMPSS, "cmpss", 1),
    IMM_XMM(VEXM_SIMD_CMPSS, "cmpss", 3), IMM_XMM(VEXM_SIMD_CMPSS, "cmpss", 6),
    IMM_XMM(VEXM_SIMD_SHUFPS, "shufps", 0), IMM_XMM(VEXM_SIMD_SHUFPS, "shufps", 27),
    IMM_XMM(VEXM_SIMD_SHUFPS, "shufps", 228), IMM_XMM(VEXM_SIMD_SHUFPS, "shufps", 177),
    IMM_XMM(VEXM_SIMD_PSHUFD, "pshufd", 27), IMM_XMM(VEXM_SIMD_PSHUFD, "pshufd", 0),
    IMM_XMM(VEXM_SIMD_PSHUFD, "pshufd", 201), IMM_MMX(VEXM_SIMD_PSHUFW, "pshufw", 27),
    IMM_MMX(VEXM_SIMD_PSHUFW, "pshufw", 0), IMM_MMX(VEXM_SIMD_PSHUFW, "pshufw", 114),
};

// "cmpps $3" gives 3. A name without a dollar sign gives 0, the same as "$0", so check_row looks
// for the sign itself to decide whether to pass an immediate operand.
uint8_t imm_of(const char* name) {
  const char* dollar = strchr(name, '$');
  return dollar ? (uint8_t)atoi(dollar + 1) : 0;
}

std::string hex(const uint8_t* p, int n) {
  std::string s;
  char b[4];
  // Prints from the highest byte down, so the text reads like a register value with lane 0 at the
  // right.
  for (int i = n - 1; i >= 0; i--) {
    snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

// Runs one row through vexm_simd_execute with register operands and
// compares the destination with the host instruction's.
void check_row(const Row& row, bool mmx_form, const std::array<uint8_t, 16>& a,
               const std::array<uint8_t, 16>& b) {
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  uint8_t want[16] = {}, got[16] = {};
  const uint8_t imm8 = imm_of(row.name);
  VexmInsn in;
  if (mmx_form) {
    uint64_t x, y;
    memcpy(&x, a.data(), 8);
    memcpy(&y, b.data(), 8);
    // Registers 2 and 5, and 1 and 6 in the XMM branch, are neither 0 nor equal, so mixing up or
    // ignoring the operand numbers would change the result.
    vexm_x87_mmx_write(&cpu.x87, 2, x);
    vexm_x87_mmx_write(&cpu.x87, 5, y);
    in = imm8 || strchr(row.name, '$') ? insn(row.id, {mmx(2), mmx(5), imm(imm8)})
                                       : insn(row.id, {mmx(2), mmx(5)});
    row.mmx(a.data(), b.data(), want);
  } else {
    memcpy(cpu.xmm[1], a.data(), 16);
    memcpy(cpu.xmm[6], b.data(), 16);
    in = strchr(row.name, '$') ? insn(row.id, {xmm(1), xmm(6), imm(imm8)})
                               : insn(row.id, {xmm(1), xmm(6)});
    row.xmm(a.data(), b.data(), want);
  }
  // A failed ASSERT leaves check_row but not the test that called it, so the remaining vectors and
  // rows still run. The memory view is null, as the operands are registers or immediates.
  ASSERT_EQ(vexm_simd_execute(&cpu, nullptr, &in, nullptr), VEXM_SIMD_OK) << row.name;
  int n = mmx_form ? 8 : 16;
  if (mmx_form) {
    uint64_t r;
    vexm_x87_mmx_read(&cpu.x87, 2, &r);
    memcpy(got, &r, 8);
  } else {
    memcpy(got, cpu.xmm[1], 16);
  }
  // Comparing text instead of raw memory makes a failure print both values. Just the n bytes of
  // the form under test take part.
  ASSERT_EQ(hex(got, n), hex(want, n))
      << row.name << (mmx_form ? " mm" : " xmm") << " a " << hex(a.data(), n) << " b "
      << hex(b.data(), n);
}

class SimdOps : public ::testing::Test {
 protected:
  // 0x1F80 means exceptions masked, rounding to nearest, and neither flush-to-zero nor
  // denormals-are-zero. The float comparisons depend on the host and the executor working under
  // the same settings.
  Mxcsr mxcsr_{0x1F80};
};

TEST_F(SimdOps, IntegerOperationsMatchTheHost) {
  // The seed is fixed, and each test uses its own.
  Lcg g{11};
  for (const Row& row : kIntRows) {
    for (int k = 0; k < 300; k++) {
      // Both forms get the same pair; the MMX run uses just the low 8 bytes of each vector.
      auto a = int_vector(g), b = int_vector(g);
      check_row(row, true, a, b);
      check_row(row, false, a, b);
    }
  }
}

TEST_F(SimdOps, ShiftsByEveryCountMatchTheHost) {
  Lcg g{12};
  for (const Row& row : kShiftRows) {
    // The counts sit around the lane widths 16, 32 and 64. 0x100000000 has its low 32 bits clear,
    // so an implementation that cut the count to 32 bits would shift by 0 instead of treating it
    // as oversized.
    for (uint64_t count : {0ull, 1ull, 7ull, 8ull, 15ull, 16ull, 31ull, 32ull, 40ull, 63ull, 64ull,
                           65ull, 0x100000000ull, ~0ull}) {
      auto a = int_vector(g);
      std::array<uint8_t, 16> b = {};
      // The count goes in the low 8 bytes, the part of the second operand that shifts read; the
      // upper 8 bytes stay zero.
      memcpy(b.data(), &count, 8);
      check_row(row, true, a, b);
      check_row(row, false, a, b);
    }
  }
}

TEST_F(SimdOps, ShiftByImmediateCount) {
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  vexm_x87_mmx_write(&cpu.x87, 0, 0x8000400020001000ull);
  // The count is an immediate operand in place of the second register. Each word moves right by 4
  // with its sign: 0x8000 becomes 0xF800 and 0x4000 becomes 0x0400.
  VexmInsn in = insn(VEXM_SIMD_PSRAW, {mmx(0), imm(4)});
  ASSERT_EQ(vexm_simd_execute(&cpu, nullptr, &in, nullptr), VEXM_SIMD_OK);
  uint64_t r;
  vexm_x87_mmx_read(&cpu.x87, 0, &r);
  EXPECT_EQ(r, 0xF800040002000100ull);
}

TEST_F(SimdOps, FloatOperationsMatchTheHost) {
  Lcg g{13};
  for (const Row& row : kFloatRows) {
    // C++ does not fix which of the two arguments is generated first, so the pairing can differ
    // between compilers. The check still holds, because host and executor receive the same a and
    // b.
    for (int k = 0; k < 400; k++) check_row(row, false, float_vector(g), float_vector(g));
  }
}

TEST_F(SimdOps, ImmediateFormsMatchTheHost) {
  Lcg g{14};
  for (const Row& row : kImmRows) {
    for (int k = 0; k < 300; k++) {
      // An immediate row has one form, so whether xmm is set decides the kind of input, and
      // whether mmx is set decides the register file.
      auto a = row.xmm ? float_vector(g) : int_vector(g);
      auto b = row.xmm ? float_vector(g) : int_vector(g);
      check_row(row, row.mmx != nullptr, a, b);
    }
  }
}

// COMISS/UCOMISS EFLAGS and the conversions, against the host.
TEST_F(SimdOps, CompareFlagsAndConversionsMatchTheHost) {
  Lcg g{15};
  for (int k = 0; k < 2000; k++) {
    auto a = float_vector(g), b = float_vector(g);
    for (int id : {VEXM_SIMD_COMISS, VEXM_SIMD_UCOMISS}) {
      uint64_t rflags;
      // The asm text must be a literal, so the two instructions need separate blocks. The flags
      // are pushed directly after the compare, before other code can change them.
      if (id == VEXM_SIMD_COMISS)
        asm volatile("movups (%1), %%xmm0\n\tmovups (%2), %%xmm1\n\tcomiss %%xmm1, %%xmm0\n\t"
                     "pushfq\n\tpopq %0"
                     : "=r"(rflags) : "r"(a.data()), "r"(b.data()) : "xmm0", "xmm1", "cc");
      else
        asm volatile("movups (%1), %%xmm0\n\tmovups (%2), %%xmm1\n\tucomiss %%xmm1, %%xmm0\n\t"
                     "pushfq\n\tpopq %0"
                     : "=r"(rflags) : "r"(a.data()), "r"(b.data()) : "xmm0", "xmm1", "cc");
      VexmCpu cpu;
      vexm_cpu_reset(&cpu);
      memcpy(cpu.xmm[0], a.data(), 16);
      memcpy(cpu.xmm[1], b.data(), 16);
      VexmInsn in = insn(id, {xmm(0), xmm(1)});
      ASSERT_EQ(vexm_simd_execute(&cpu, nullptr, &in, nullptr), VEXM_SIMD_OK);
      // 0x45 keeps CF, PF and ZF, the flags that report the outcome. 0x202 is the interrupt flag
      // and the fixed bit 1; matching the whole value also requires OF, SF and AF to be clear.
      EXPECT_EQ(vexm_eflags(&cpu.flags), 0x202u | (uint32_t)(rflags & 0x45));
      EXPECT_EQ(memcmp(cpu.xmm[0], a.data(), 16), 0);  // destination unchanged
    }
    // Scalar and packed conversions to integers.
    int32_t host_cvt, host_cvtt;
    // cvtss2si rounds by the MXCSR mode and cvttss2si truncates, so the two differ on inputs such
    // as 3.5: 4 against 3.
    asm volatile("movups (%2), %%xmm0\n\tcvtss2si %%xmm0, %0\n\tcvttss2si %%xmm0, %1"
                 : "=&r"(host_cvt), "=r"(host_cvtt) : "r"(a.data()) : "xmm0");
    uint64_t host_pi, host_tpi;
    asm volatile("movups (%2), %%xmm0\n\tcvtps2pi %%xmm0, %%mm0\n\tmovq %%mm0, %0\n\t"
                 "cvttps2pi %%xmm0, %%mm0\n\tmovq %%mm0, %1\n\temms"
                 : "=&r"(host_pi), "=r"(host_tpi) : "r"(a.data()) : "xmm0", "mm0");
    VexmCpu cpu;
    vexm_cpu_reset(&cpu);
    memcpy(cpu.xmm[2], a.data(), 16);
    // The four conversions share XMM2 as source and write to four different registers, so they can
    // run on one CPU record and be checked together.
    VexmInsn cvt = insn(VEXM_SIMD_CVTSS2SI, {gpr(VEXM_EAX), xmm(2)});
    VexmInsn cvtt = insn(VEXM_SIMD_CVTTSS2SI, {gpr(VEXM_ECX), xmm(2)});
    VexmInsn pi = insn(VEXM_SIMD_CVTPS2PI, {mmx(1), xmm(2)});
    VexmInsn tpi = insn(VEXM_SIMD_CVTTPS2PI, {mmx(3), xmm(2)});
    for (VexmInsn* in : {&cvt, &cvtt, &pi, &tpi})
      ASSERT_EQ(vexm_simd_execute(&cpu, nullptr, in, nullptr), VEXM_SIMD_OK);
    uint64_t mm1, mm3;
    vexm_x87_mmx_read(&cpu.x87, 1, &mm1);
    vexm_x87_mmx_read(&cpu.x87, 3, &mm3);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], (uint32_t)host_cvt) << hex(a.data(), 4);
    EXPECT_EQ(cpu.gpr[VEXM_ECX], (uint32_t)host_cvtt) << hex(a.data(), 4);
    EXPECT_EQ(mm1, host_pi) << hex(a.data(), 8);
    EXPECT_EQ(mm3, host_tpi) << hex(a.data(), 8);

    // Integers to floats.
    uint32_t i32;
    memcpy(&i32, b.data(), 4);
    uint8_t want_si[16], want_pi[16];
    // XMM0 is loaded with a first because the conversion replaces lane 0 alone, so the expected
    // bytes include a's upper lanes. cvtpi2ps below replaces lanes 0 and 1 in the same way.
    asm volatile("movups (%1), %%xmm0\n\tcvtsi2ss %2, %%xmm0\n\tmovups %%xmm0, (%0)"
                 : : "r"(want_si), "r"(a.data()), "r"(i32) : "xmm0", "memory");
    asm volatile("movups (%1), %%xmm0\n\tmovq (%2), %%mm0\n\tcvtpi2ps %%mm0, %%xmm0\n\t"
                 "movups %%xmm0, (%0)\n\temms"
                 : : "r"(want_pi), "r"(a.data()), "r"(b.data()) : "xmm0", "mm0", "memory");
    // The guest destinations start from the same a, so the 16-byte comparisons also cover the
    // lanes that must be kept.
    memcpy(cpu.xmm[4], a.data(), 16);
    memcpy(cpu.xmm[5], a.data(), 16);
    cpu.gpr[VEXM_EDX] = i32;
    uint64_t pair;
    memcpy(&pair, b.data(), 8);
    vexm_x87_mmx_write(&cpu.x87, 6, pair);
    VexmInsn si = insn(VEXM_SIMD_CVTSI2SS, {xmm(4), gpr(VEXM_EDX)});
    VexmInsn ps = insn(VEXM_SIMD_CVTPI2PS, {xmm(5), mmx(6)});
    ASSERT_EQ(vexm_simd_execute(&cpu, nullptr, &si, nullptr), VEXM_SIMD_OK);
    ASSERT_EQ(vexm_simd_execute(&cpu, nullptr, &ps, nullptr), VEXM_SIMD_OK);
    EXPECT_EQ(hex(cpu.xmm[4], 16), hex(want_si, 16));
    EXPECT_EQ(hex(cpu.xmm[5], 16), hex(want_pi, 16));
  }
}

TEST_F(SimdOps, FloatEdgeCases) {
  // a and b are bit patterns for lane 0; the other lanes are zero. SQRTPS takes its input from b,
  // so its a is just 0.
  struct Case {
    int id;
    uint32_t a, b, want;
  } cases[] = {
      {VEXM_SIMD_ADDPS, 0x7F800001, 0x3F800000, 0x7FC00001},  // SNaN quieted
      {VEXM_SIMD_ADDPS, 0x3F800000, 0xFF800001, 0xFFC00001},  // second operand's NaN
      {VEXM_SIMD_ADDPS, 0x7FC00002, 0x7F800003, 0x7FC00002},  // first NaN wins
      {VEXM_SIMD_ADDPS, 0x7F800000, 0xFF800000, 0xFFC00000},  // inf + -inf
      {VEXM_SIMD_SQRTPS, 0, 0xBF800000, 0xFFC00000},          // sqrt(-1)
      {VEXM_SIMD_MINPS, 0x00000000, 0x80000000, 0x80000000},  // (+0, -0): second
      {VEXM_SIMD_MINPS, 0x7FC00000, 0x3F800000, 0x3F800000},  // (NaN, 1): second
      {VEXM_SIMD_MAXPS, 0x3F800000, 0x7FC00000, 0x7FC00000},
  };
  for (const Case& c : cases) {
    // Calls the float evaluator directly, without the executor or a CPU record.
    VexmSimdVec a = {}, b = {}, out = {};
    a.width = b.width = 16;
    memcpy(a.bytes, &c.a, 4);
    memcpy(b.bytes, &c.b, 4);
    ASSERT_EQ(vexm_simd_float(c.id, &a, &b, 0, &out, nullptr), 1);
    uint32_t r;
    memcpy(&r, out.bytes, 4);
    EXPECT_EQ(r, c.want) << vexm_simd_op_name(c.id) << std::hex << " " << c.a << " " << c.b;
  }
  uint32_t x[4] = {0x7F800001, 0x3F800000, 0x40000000, 0x7F800000};
  const uint32_t y[4] = {0x3F800000, 0x3F800000, 0x40000000, 0xFF800000};
  // The helper works in place on x. Lane 0 shows a signaling NaN being quieted: 0x7F800001 with
  // bit 22 set is 0x7FC00001. Lane 3 adds infinities of opposite sign and gets the default NaN.
  vexm_simd_addps(x, y);
  EXPECT_EQ(x[0], 0x7FC00001u);
  EXPECT_EQ(x[1], 0x40000000u);
  EXPECT_EQ(x[2], 0x40800000u);
  EXPECT_EQ(x[3], 0xFFC00000u);
  uint32_t d[4] = {0x3F800000, 0, 0x40400000, 0x3F800000};
  const uint32_t e[4] = {0, 0, 0x3F800000, 0x40000000};
  vexm_simd_divps(d, e);
  EXPECT_EQ(d[0], 0x7F800000u);  // 1/0
  EXPECT_EQ(d[1], 0xFFC00000u);  // 0/0
  // Overwrites d, so the division results have to be checked before this. Lane 2 goes from 3 / 1 =
  // 3 to 2 here, and the multiplication by 1 leaves it at 2.
  vexm_simd_subps(d, e);
  vexm_simd_mulps(d, e);
  EXPECT_EQ(d[2], 0x40000000u);  // (3 - 1) * 1
  // Read as float bits, 1 and 2 are tiny denormals and not NaNs, so the third argument comes back
  // unchanged.
  EXPECT_EQ(vexm_sse_nan_result(1, 2, 3), 3u);

  // Conversions: truncation, ties to even and the integer indefinite.
  struct Cvt {
    int id;
    uint32_t in, want;
  } cvts[] = {
      {VEXM_SIMD_CVTTSS2SI, 0x4F000000, 0x80000000}, {VEXM_SIMD_CVTSS2SI, 0x40200000, 2},
      {VEXM_SIMD_CVTSS2SI, 0x40600000, 4},           {VEXM_SIMD_CVTSS2SI, 0xC0200000, 0xFFFFFFFE},
      {VEXM_SIMD_CVTTSS2SI, 0xC0600000, 0xFFFFFFFD}, {VEXM_SIMD_CVTSS2SI, 0xCF000000, 0x80000000},
      {VEXM_SIMD_CVTSS2SI, 0x7FC00000, 0x80000000},  {VEXM_SIMD_CVTTSS2SI, 0xFF800000, 0x80000000},
  };
  for (const Cvt& c : cvts) {
    VexmSimdVec a = {}, b = {}, out = {};
    a.width = b.width = 16;
    // The conversion source is the second operand, so the input goes into b.
    memcpy(b.bytes, &c.in, 4);
    ASSERT_EQ(vexm_simd_float(c.id, &a, &b, 0, &out, nullptr), 1);
    uint32_t r;
    memcpy(&r, out.bytes, 4);
    EXPECT_EQ(r, c.want) << std::hex << c.in;
    EXPECT_EQ(out.width, 4u);
  }
  VexmSimdVec a = {}, out = {};
  // The float and integer evaluators turn down each other's ids by returning 0. PEXTRW is refused
  // by the integer one as well, although the executor does run it.
  EXPECT_EQ(vexm_simd_float(VEXM_SIMD_PAND, &a, &a, 0, &out, nullptr), 0);
  EXPECT_EQ(vexm_simd_int(VEXM_SIMD_ADDPS, &a, &a, 0, &out), 0);
  EXPECT_EQ(vexm_simd_int(VEXM_SIMD_PEXTRW, &a, &a, 0, &out), 0);
}

TEST_F(SimdOps, ShiftEdgeRows) {
  VexmSimdVec a = {}, b = {}, out = {};
  a.width = b.width = 8;
  uint64_t words = 0x8001'7FFF'0001'FFFFull;
  memcpy(a.bytes, &words, 8);
  // A count equal to the lane width is the first that must clear a logical shift. Masking it to 4
  // bits would make it 0 and return the input.
  uint64_t count = 16;
  memcpy(b.bytes, &count, 8);
  ASSERT_EQ(vexm_simd_int(VEXM_SIMD_PSRLW, &a, &b, 0, &out), 1);
  uint64_t r;
  memcpy(&r, out.bytes, 8);
  EXPECT_EQ(r, 0u);
  // For the arithmetic shift an oversized count leaves copies of the sign: 0x8001 and 0xFFFF
  // become 0xFFFF, and 0x7FFF and 0x0001 become 0.
  count = 40;
  memcpy(b.bytes, &count, 8);
  ASSERT_EQ(vexm_simd_int(VEXM_SIMD_PSRAW, &a, &b, 0, &out), 1);
  memcpy(&r, out.bytes, 8);
  EXPECT_EQ(r, 0xFFFF'0000'0000'FFFFull);
}

// 3DNow! is absent on this host: a hand table of expected lanes.
TEST(Simd3dnow, HandTable) {
  auto pack = [](uint32_t lo, uint32_t hi) { return (uint64_t)hi << 32 | lo; };
  const uint32_t one = 0x3F800000, two = 0x40000000, three = 0x40400000, half = 0x3F000000;
  // The smallest exponent with a nonzero fraction, in both signs. 3DNow! treats such inputs as
  // zero, so adding the two gives 0, and the positive one does not compare greater than 0.
  const uint32_t denorm = 0x00000005, neg_denorm = 0x80000005;
  // a and b are the two 64-bit operands; lo and hi are the expected 32-bit lanes, as float bits,
  // integers, masks or packed bytes and words depending on the operation. Rows with a set to 0 are
  // one-source operations that read b.
  struct Case {
    int id;
    uint64_t a, b;
    uint32_t lo, hi;
  } cases[] = {
      {VEXM_3DNOW_PFADD, pack(one, two), pack(two, half), three, 0x40200000},
      {VEXM_3DNOW_PFADD, pack(denorm, one), pack(neg_denorm, 0), 0, one},  // flushed inputs
      {VEXM_3DNOW_PFSUB, pack(three, one), pack(one, two), two, 0xBF800000},
      {VEXM_3DNOW_PFSUBR, pack(three, one), pack(one, two), 0xC0000000, one},
      {VEXM_3DNOW_PFMUL, pack(two, half), pack(three, two), 0x40C00000, one},
      {VEXM_3DNOW_PFACC, pack(one, two), pack(half, half), three, one},
      {VEXM_3DNOW_PFNACC, pack(three, one), pack(one, two), two, 0xBF800000},
      {VEXM_3DNOW_PFPNACC, pack(three, one), pack(one, two), two, three},
      {VEXM_3DNOW_PFMAX, pack(two, 0x7FC00000), pack(one, one), two, one},
      {VEXM_3DNOW_PFMIN, pack(two, 0x80000000), pack(one, 0), one, 0},
      {VEXM_3DNOW_PFCMPEQ, pack(two, 0), pack(two, 0x80000000), 0xFFFFFFFF, 0xFFFFFFFF},
      {VEXM_3DNOW_PFCMPGE, pack(one, one), pack(one, two), 0xFFFFFFFF, 0},
      {VEXM_3DNOW_PFCMPGT, pack(two, denorm), pack(one, 0), 0xFFFFFFFF, 0},
      {VEXM_3DNOW_PI2FD, 0, pack(3, 0xFFFFFFFE), three, 0xC0000000},
      {VEXM_3DNOW_PI2FW, 0, pack(0x12340002, 0x0000FFFF), two, 0xBF800000},
      {VEXM_3DNOW_PF2ID, 0, pack(0x40600000, 0xC0600000), 3, 0xFFFFFFFD},
      {VEXM_3DNOW_PF2ID, 0, pack(0x4F000000, 0xCF800000), 0x7FFFFFFF, 0x80000000},
      {VEXM_3DNOW_PF2ID, 0, pack(0x7FC00000, 0x7F800000), 0, 0x7FFFFFFF},
      {VEXM_3DNOW_PF2IW, 0, pack(0x47800000, 0xC7800000), 0x7FFF, 0xFFFF8000},  // +-65536
      {VEXM_3DNOW_PF2IW, 0, pack(0xC0600000, 0x42F60000), 0xFFFFFFFD, 123},
      {VEXM_3DNOW_PSWAPD, 0, pack(1, 2), 2, 1},
      {VEXM_3DNOW_PAVGUSB, pack(0x00FF0102, 0xFFFFFFFF), pack(0x01FF0203, 0), 0x01FF0203,
       0x80808080},
      {VEXM_3DNOW_PMULHRW, pack(0x7FFF4000, 0x8000FFFF), pack(0x7FFF4000, 0x80000001),
       0x3FFF1000, 0x40000000},
  };
  for (const Case& c : cases) {
    // Filled with junk first, so a lane that the evaluator does not write cannot match by luck.
    uint32_t out[2] = {0xDEAD, 0xBEEF};
    ASSERT_EQ(vexm_3dnow_eval(c.id, c.a, c.b, out), 1) << vexm_3dnow_name(c.id);
    EXPECT_EQ(out[0], c.lo) << vexm_3dnow_name(c.id) << std::hex << " lo " << out[0];
    EXPECT_EQ(out[1], c.hi) << vexm_3dnow_name(c.id) << std::hex << " hi " << out[1];
  }
  uint32_t out[2];
  EXPECT_EQ(vexm_3dnow_eval(19, 0, 0, out), 0);  // PFRCP: named only
  EXPECT_EQ(vexm_3dnow_eval(-1, 0, 0, out), 0);
  // The largest negative denormal is flushed to -0, keeping its sign. The next line passes the
  // smallest normal number, which must come back unchanged.
  EXPECT_EQ(vexm_pf_daz(0x807FFFFF), 0x80000000u);
  EXPECT_EQ(vexm_pf_daz(0x00800000), 0x00800000u);
}

}  // namespace
