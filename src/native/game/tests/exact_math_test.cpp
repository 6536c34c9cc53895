// Exact engine math in the guest world, on the stand-in dorUZOduv.dll (its
// routines are the guest bodies the verify modes run): the x87 checks, the
// native multiply, invert and skinning with the registers and memory they
// leave, their declines, the leaves in translated code, and each switch
// setting in a child process of its own.
#include "tarn/native/exact_math.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cmath>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "exact_calls.hpp"
#include "exact_math_frame.hpp"
#include "guest_world.hpp"
#include "math_world.hpp"
#include "math_codes.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/leaves.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;
using Matrix = std::array<float, 16>;

// Offsets must stay apart: matrices 0 to 9 end at kData + 0x280, the doubles of translated_calls
// use 0x800 to 0x927, and the result word lies above them.
constexpr std::uint32_t kCode = kScratch + 0x1000;
constexpr std::uint32_t kData = kScratch + 0x10000;
constexpr std::uint32_t kResultWord = kData + 0x0FF0;
// Bits 11 to 13, where a hardware status word has the stack top, are 0 here because VexmX87 keeps
// the top in a field of its own.
constexpr std::uint16_t kStatusIn = 0xC7FF;  // B, C3 to C0 and every flag below them

std::uint32_t mapped(std::uint32_t va) { return math_mapped(va); }
// Matrices lie 64 bytes apart with no gap, so matrix 1 starts on the byte after matrix 0 and can
// serve as the nearest neighbour that does not overlap.
std::uint32_t matrix_at(int k) { return kData + 64u * static_cast<std::uint32_t>(k); }

void put(std::uint32_t at, const Matrix& m) { guest_write_bytes(at, m.data(), 64); }
Matrix get(std::uint32_t at) {
  Matrix m;
  std::memcpy(m.data(), guest_host_ptr(at), 64);
  return m;
}
// Compares bits, not values: +0 differs from -0, and a NaN equals itself when its payload is the
// same.
bool same_bits(const Matrix& a, const Matrix& b) { return std::memcmp(a.data(), b.data(), 64) == 0; }

Matrix random_matrix(std::mt19937& rng) {
  std::uniform_real_distribution<float> value(-8.0f, 8.0f);
  Matrix m;
  for (float& f : m) f = value(rng);
  return m;
}

// Takes bit patterns rather than floats so that a case can name an exact single, including
// denormals and values one step below a power of two. 0x3F800000 is 1 and 0x40000000 is 2.
Matrix diagonal(std::uint32_t d0, std::uint32_t d1, std::uint32_t d2, std::uint32_t d3) {
  Matrix m{};
  m[0] = single(d0);
  m[5] = single(d1);
  m[10] = single(d2);
  m[15] = single(d3);
  return m;
}

// Matrix 0 a diagonal of 2s, matrix 2 the identity: answerable by both.
void plain_inputs() {
  put(matrix_at(0), diagonal(0x40000000u, 0x40000000u, 0x40000000u, 0x40000000u));
  put(matrix_at(2), diagonal(0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u));
}
// A call of the invert of matrix 0, or of matrix 0 x matrix 2, into matrix 4.
VexmCpu matrix_call(bool invert) {
  // Both take the output matrix in ECX and two stack arguments. The invert's first argument is the
  // result word; the multiply's are left, then right.
  return invert ? at_call(matrix_at(4), {kResultWord, matrix_at(0)}) : at_call(matrix_at(4), {matrix_at(0), matrix_at(2)});
}

// --- the x87 checks ----------------------------------------------------------

TEST(ExactMath, TheGuestOrderNeedsTheResetControlWordAndFreeRegisters) {
  // The table below expects x87_exact_for_guest to say yes in some rows, which needs a host whose
  // own FPU can give the guest's bits.
  EXPECT_EQ(x87_exact_host(), 1) << "this host's FPU runs at 0x037F";
  // slots is how many registers a routine is about to push. With the control word at 0x037F the
  // answer is yes when 8 - occupied is at least slots: 8 - 6 = 2 is enough for two, 8 - 7 = 1 is
  // not. The rows with another control word have registers to spare, so their refusal can come
  // from the control word alone.
  struct Case {
    const char* name;
    std::uint16_t control;
    int occupied;
    unsigned slots;
    int applies;
  } cases[] = {
      {"empty stack, all eight free", 0x037F, 0, 8, 1},
      {"six occupied leave two", 0x037F, 6, 2, 1},
      {"seven occupied leave one", 0x037F, 7, 2, 0},
      {"one occupied leaves seven", 0x037F, 1, 8, 0},
      {"a full stack, no slots asked", 0x037F, 8, 0, 1},
      {"single precision", 0x007F, 0, 0, 0},
      {"double precision", 0x027F, 0, 2, 0},
      {"rounding down", 0x077F, 0, 2, 0},
  };
  for (const Case& c : cases) {
    VexmCpu cpu = fresh_cpu();
    cpu.x87.control = c.control;
    occupy(cpu.x87, c.occupied);
    EXPECT_EQ(x87_guest_order_applies(&cpu.x87, c.slots), c.applies) << c.name;
    EXPECT_EQ(x87_exact_for_guest(&cpu.x87, c.slots), c.applies) << c.name;
  }
}

// 0 is no power of four, and 2, 8, 32 and 2^63 are powers of two with odd exponents, which a plain
// power-of-two test would let through. 2^62 is 4^31, the largest power of four in 64 bits.
TEST(ExactMath, OnlyPowersOfFourOfTheVerifiedCountLog) {
  for (std::uint64_t n : {1ull, 4ull, 16ull, 64ull, 256ull, 1ull << 62}) EXPECT_TRUE(exact::power_of_four(n)) << n;
  for (std::uint64_t n : {0ull, 2ull, 3ull, 5ull, 8ull, 32ull, 65ull, 1ull << 63}) {
    EXPECT_FALSE(exact::power_of_four(n)) << n;
  }
}

// A range covers n bytes from a, counted modulo 2^32. Eight bytes from 0xFFFFFFFC are the last
// four of the space and then 0 to 3, so they meet a range at 0; four bytes from there stop just
// short of it. The last row has starts 0x80000000 apart, where a signed difference would change
// sign.
TEST(ExactMath, RangesMeetAtTheirEdgesAndAcrossTheWrap) {
  const struct {
    const char* name;
    std::uint32_t a, n, b, m;
    bool meet;
  } cases[] = {
      {"a ends where b starts", 0x1000, 16, 0x1010, 4, false},
      {"a's last byte on b's first", 0x1000, 16, 0x100F, 4, true},
      {"b ends where a starts", 0x1010, 4, 0x1000, 16, false},
      {"a's first byte on b's last", 0x100F, 4, 0x1000, 16, true},
      {"a inside b", 0x1004, 1, 0x1000, 16, true},
      {"b inside a", 0x1000, 132, 0x1040, 12, true},
      {"one byte each, the same", 5, 1, 5, 1, true},
      {"one byte each, neighbours", 5, 1, 6, 1, false},
      {"a across the wrap onto b at 0", 0xFFFFFFFCu, 8, 0, 4, true},
      {"a up to the wrap, b at 0", 0xFFFFFFFCu, 4, 0, 4, false},
      {"b across the wrap onto a at 0", 0, 4, 0xFFFFFFFEu, 4, true},
      {"half the space apart", 0, 12, 0x80000000u, 132, false},
  };
  for (const auto& c : cases) EXPECT_EQ(exact::ranges_meet(c.a, c.n, c.b, c.m), c.meet) << c.name;
}

// --- multiply ------------------------------------------------------------

// Row r's products are 1, 0, 2^-64 and -1 in the guest's order for that
// row: 1 + 2^-64 rounds back to 1 (half an extended ulp, to even), so only
// that order sums to 0; any other leaves 2^-64.
TEST(OzMatrix, EachRowSumsInTheGuestsOrder) {
  // The columns of the left matrix in the order in which their products are added: row 0 adds
  // columns 3, 2, 0 and 1.
  constexpr int kOrder[4][4] = {{3, 2, 0, 1}, {3, 1, 2, 0}, {2, 0, 1, 3}, {3, 1, 2, 0}};
  std::mt19937 rng(7);
  for (int row = 0; row < 4; ++row) {
    const int* k = kOrder[row];
    Matrix a = random_matrix(rng), b = random_matrix(rng), out;
    a[4 * row + k[0]] = 1.0f;
    a[4 * row + k[1]] = 0.0f;
    a[4 * row + k[2]] = 0x1p-32f;
    a[4 * row + k[3]] = -1.0f;
    // 2^-32 in both matrices gives the 2^-64 product. Row k[1] of b can stay random, since a holds
    // 0 there and a finite factor leaves a zero.
    for (int j = 0; j < 4; ++j) {
      b[4 * k[0] + j] = 1.0f;
      b[4 * k[2] + j] = 0x1p-32f;
      b[4 * k[3] + j] = 1.0f;
    }
    oz_matrix44_multiply(out.data(), a.data(), b.data());
    // Checks the prepared row alone, as the other rows are random. The expected bits are those of
    // +0, which 1 - 1 gives when rounding to nearest.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(bits(out[4 * row + j]), 0u) << "row " << row << " column " << j;
  }
}

// Inputs of one kind, from integer bit patterns: a sign, a biased exponent
// in [lo, hi] (0: denormal) and a random mantissa.
Matrix patterned(std::mt19937& rng, unsigned lo, unsigned hi) {
  Matrix m;
  for (float& f : m) {
    std::uint32_t r = rng();
    // The first draw supplies sign and mantissa, a second one the exponent. With lo 120 and hi 134
    // the magnitudes run from 2^-7 to just under 2^8. hi must stay below 255, or infinities and
    // NaNs would appear.
    f = single((r & 0x80000000u) | ((lo + rng() % (hi - lo + 1)) << 23) | (r & 0x007FFFFFu));
  }
  return m;
}

// Rows of rotations about random axes scaled and moved, as a scene has them.
Matrix placement(std::mt19937& rng) {
  std::uniform_real_distribution<float> angle(-3.2f, 3.2f), scale(0.25f, 4.0f), offset(-100.0f, 100.0f);
  float a = angle(rng), b = angle(rng), s = scale(rng);
  float ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
  // The first three rows are a rotation times s, and the last row holds the offset. A braced list
  // is evaluated from left to right, so the three draws of offset keep their order and a seed
  // gives the same matrix again.
  return {s * ca * cb, s * sa, -s * ca * sb, 0, -s * sa * cb, s * ca, s * sa * sb, 0,
          s * sb,      0,      s * cb,       0, offset(rng),  offset(rng), offset(rng), 1};
}

// Wherever the double lanes vouch for an answer it is the extended one, bit
// for bit; and they vouch for nearly every matrix a scene has, so that the
// fast way is the one that runs.
TEST(ExactMath, TheLanesAgreeWithExtendedPrecisionWheneverTheyVouch) {
  if (!exact::lanes_available()) GTEST_SKIP() << "this host has no AVX2; only the extended way runs";
  std::mt19937 rng(29);
  struct Kind {
    const char* name;
    std::function<Matrix()> make;
    // With 4000 cases, 0.98 asks for at least 3920 answers from the multiply and as many from the
    // invert. A share of 0.0 asks for no answers and checks just that those given are right.
    double vouched;  // the least share of answers the lanes must give
  } kinds[] = {
      {"uniform", [&] { return random_matrix(rng); }, 0.98},
      {"placements", [&] { return placement(rng); }, 0.98},
      {"moderate exponents", [&] { return patterned(rng, 120, 134); }, 0.98},
      {"wide exponents", [&] { return patterned(rng, 60, 190); }, 0.0},
      {"denormals", [&] { return patterned(rng, 0, 3); }, 0.0},
      // Exact cancellation to 0 is left to extended precision.
      {"small integers", [&] {
         Matrix m;
         for (float& f : m) f = static_cast<float>(static_cast<int>(rng() % 9) - 4);
         return m;
       }, 0.0},
      {"near-singular", [&] {
         Matrix m = random_matrix(rng);
         // Makes the last row the first row moved by 0 to 2 units in the last place. The
         // determinant then nearly or fully cancels, which is where rounding differences would
         // show most.
         for (int c = 0; c < 4; ++c) m[12 + c] = single(bits(m[c]) + rng() % 3);
         return m;
       }, 0.0},
  };
  for (const Kind& k : kinds) {
    int multiplies = 0, inverts = 0, agreed = 0;
    constexpr int kCases = 4000;
    for (int n = 0; n < kCases; ++n) {
      Matrix a = k.make(), b = k.make(), lanes, extended;
      // A false return means the lanes do not vouch for the result, so the output is not looked at
      // and the case counts for nothing.
      if (exact::multiply_in_lanes(lanes.data(), a.data(), b.data())) {
        ++multiplies;
        exact::multiply_extended(extended.data(), a.data(), b.data());
        agreed += same_bits(lanes, extended);
      }
      std::uint16_t lanes_cc = 0xFFFF, extended_cc = 0xFFFF;
      // The invert returns 0 when it does not vouch, 1 for a singular matrix and 2 for an inverse.
      // Return value and condition codes must match in both answered cases; the matrices are
      // compared for 2 alone, since a singular input produces no inverse.
      if (int how = exact::invert_in_lanes(lanes.data(), a.data(), &lanes_cc)) {
        ++inverts;
        bool same = exact::invert_extended(extended.data(), a.data(), &extended_cc) == how && lanes_cc == extended_cc;
        agreed += same && (how == 1 || same_bits(lanes, extended));
      }
    }
    // One wrong answer among those given makes agreed fall short, so this is the check on bits;
    // the two below it guard the speed by asking how often the lanes answered.
    EXPECT_EQ(agreed, multiplies + inverts) << k.name;
    EXPECT_GE(multiplies, k.vouched * kCases) << k.name;
    EXPECT_GE(inverts, k.vouched * kCases) << k.name;
  }
}

// 1 + 2^-24 lies halfway between two singles: the extended sum is exact and
// rounds to even, and the lanes, whose band spans the midpoint, leave it to
// extended precision.
TEST(OzMatrix, ATieIsLeftToExtendedPrecision) {
  Matrix a{}, b{}, out;
  // Element 0 of the product is a[3] * b[12] + a[2] * b[8], which is 1 + 2^-12 * 2^-12 = 1 +
  // 2^-24. The neighbours are 1 and 1 + 2^-23, and the even one is 1.
  a[3] = 1.0f;
  a[2] = 0x1p-12f;
  b[12] = 1.0f;
  b[8] = 0x1p-12f;
  // Also holds on a host without the lanes, where the multiply in lanes is not called.
  EXPECT_FALSE(exact::lanes_available() && exact::multiply_in_lanes(out.data(), a.data(), b.data()));
  oz_matrix44_multiply(out.data(), a.data(), b.data());
  EXPECT_EQ(bits(out[0]), bits(1.0f));
}

TEST(OzMatrix, MultiplyLeavesTheGuestsRegistersAndDeclinesOverlaps) {
  bring_up_math();
  std::mt19937 rng(11);
  // An output that is exactly one of the inputs is answered, even when it partly overlaps the
  // other one. An output that equals neither but shares bytes with one is declined: 16 bytes past
  // the left covers bytes 16 to 79 of a matrix that spans 0 to 63.
  struct Case {
    const char* name;
    std::uint32_t out, left, right;
    bool answered;
  } cases[] = {
      {"apart", matrix_at(8), matrix_at(0), matrix_at(2), true},
      {"out is the left", matrix_at(0), matrix_at(0), matrix_at(2), true},
      {"out is the right", matrix_at(2), matrix_at(0), matrix_at(2), true},
      {"out is the left, which overlaps the right", matrix_at(0), matrix_at(0), matrix_at(0) + 16, true},
      {"16 bytes past the left", matrix_at(0) + 16, matrix_at(0), matrix_at(4), false},
      {"16 bytes before the right", matrix_at(4) - 16, matrix_at(0), matrix_at(4), false},
      {"a whole matrix past the left", matrix_at(1), matrix_at(0), matrix_at(4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case, because the answered cases before it wrote over some of these
    // matrices.
    for (int k = 0; k < 10; ++k) put(matrix_at(k), random_matrix(rng));
    // Copies taken before the call. For an in-place case the guest memory holds the product
    // afterwards, so the expected value could no longer be worked out from it.
    Matrix a = get(c.left), b = get(c.right), product;
    oz_matrix44_multiply(product.data(), a.data(), b.data());
    Matrix before = get(c.out);
    VexmCpu cpu = at_call(c.out, {c.left, c.right});
    cpu.x87.status = kStatusIn;
    VexmCpu entry = cpu;
    ASSERT_EQ(multiply_native(&cpu), c.answered ? 1 : 0);
    if (!c.answered) {
      EXPECT_EQ(std::memcmp(&cpu, &entry, sizeof cpu), 0) << "nothing changed";
      EXPECT_TRUE(same_bits(get(c.out), before));
      continue;
    }
    EXPECT_TRUE(same_bits(get(c.out), product)) << "the product of the inputs as they were";
    bool in_place = c.out == c.left || c.out == c.right;
    // The registers left behind depend on the path: in place, EAX and EDX hold the last two
    // elements of the product; otherwise they hold the left's address and that of the right's last
    // row, 48 bytes in.
    EXPECT_EQ(cpu.gpr[VEXM_EAX], in_place ? bits(product[15]) : c.left);
    EXPECT_EQ(cpu.gpr[VEXM_EDX], in_place ? bits(product[14]) : c.right + 48);
    EXPECT_EQ(cpu.gpr[VEXM_ECX], c.out);
    // 12 is the return address and two arguments of 4 bytes each, which the routine takes off
    // itself.
    EXPECT_EQ(cpu.gpr[VEXM_ESP], entry.gpr[VEXM_ESP] + 12);
    EXPECT_TRUE(exact::same_x87(cpu.x87, entry.x87)) << "the status word is left alone";
  }
}

// Multiply pushes two registers, invert eight.
TEST(ExactMath, TheX87StackAndControlWordDecideWhoAnswers) {
  bring_up_math();
  // Both routines can answer these inputs, so a refusal below can come from the x87 state alone.
  plain_inputs();
  struct Case {
    const char* name;
    int (*native)(VexmCpu*);
    int occupied;
    std::uint16_t control;
    int answered;
  } cases[] = {
      {"multiply, six occupied", multiply_native, 6, 0x037F, 1},
      {"multiply, seven occupied", multiply_native, 7, 0x037F, 0},
      {"multiply, double precision", multiply_native, 0, 0x027F, 0},
      {"invert, empty", invert_native, 0, 0x037F, 1},
      {"invert, one occupied", invert_native, 1, 0x037F, 0},
      {"invert, double precision", invert_native, 0, 0x027F, 0},
  };
  for (const Case& c : cases) {
    VexmCpu cpu = matrix_call(c.native == invert_native);
    cpu.x87.control = c.control;
    occupy(cpu.x87, c.occupied);
    EXPECT_EQ(c.native(&cpu), c.answered) << c.name;
  }
}

// --- invert ----------------------------------------------------------------

TEST(OzMatrixInvert, ResultCodesStatusAndOutput) {
  bring_up_math();
  enum Outcome { kInverted, kSingular, kDeclined };
  // nan copies the identity before inf[6] is written, so each of the two matrices has a single bad
  // element.
  Matrix inf = diagonal(0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u), nan = inf;
  inf[6] = single(0xFF800000u);
  nan[9] = single(0x7FC00042u);
  // The last two declines stem from range: 0x58800000 is 2^50, and a cofactor of three of them is
  // 2^150, past the single limit of 2^128. 0x00100000 is the denormal 2^-129, whose inverse 2^129
  // is too large although the determinant, 2^-129 * 2^10 = 2^-119, is fine.
  struct Case {
    const char* name;
    Matrix m;
    Outcome outcome;
    // Condition codes from comparing |d| with the smallest normal, 2^-126: 0 for above, C3
    // (0x4000) for equal, C0 (0x0100) for below. 0x20000000 is 2^-63, so two of them give exactly
    // 2^-126, which still inverts; the factor 0x3F7FFFFE, or 1 - 2^-23, takes d just below and
    // makes the matrix singular.
    std::uint16_t cc;
    Matrix inverse;
  } cases[] = {
      {"identity", diagonal(0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u), kInverted, 0,
       diagonal(0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u)},
      {"diagonal 2, 4, -0.5, 8", diagonal(0x40000000u, 0x40800000u, 0xBF000000u, 0x41000000u), kInverted, 0,
       diagonal(0x3F000000u, 0x3E800000u, 0xC0000000u, 0x3E000000u)},
      {"|d| exactly the smallest normal", diagonal(0x20000000u, 0x20000000u, 0x3F800000u, 0x3F800000u), kInverted,
       0x4000, diagonal(0x5F000000u, 0x5F000000u, 0x3F800000u, 0x3F800000u)},
      {"|d| just below it", diagonal(0x20000000u, 0x20000000u, 0x3F800000u, 0x3F7FFFFEu), kSingular, 0x0100, {}},
      {"zero", Matrix{}, kSingular, 0x0100, {}},
      {"an infinity", inf, kDeclined, 0, {}},
      {"a NaN", nan, kDeclined, 0, {}},
      {"a cofactor past single range", diagonal(0x58800000u, 0x58800000u, 0x58800000u, 0x58800000u), kDeclined, 0,
       {}},
      {"an output past single range", diagonal(0x00100000u, 0x44800000u, 0x3F800000u, 0x3F800000u), kDeclined, 0,
       {}},
  };
  const Matrix pattern = diagonal(0x12345678u, 0x12345678u, 0x12345678u, 0x12345678u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t cc = 0xFFFF;
    Matrix host = pattern;
    // The host function reports 2, 1 or 0 for inverted, singular or declined, while the native
    // override below reports 1 for both of the first two and 0 for a decline.
    EXPECT_EQ(oz_matrix44_invert(host.data(), c.m.data(), &cc), c.outcome == kInverted ? 2 : c.outcome == kSingular);
    put(matrix_at(0), c.m);
    put(matrix_at(1), pattern);
    guest_write32(kResultWord, 0xA5A5A5A5u);
    VexmCpu cpu = at_call(matrix_at(1), {kResultWord, matrix_at(0)});
    cpu.x87.status = kStatusIn;
    VexmCpu entry = cpu;
    ASSERT_EQ(invert_native(&cpu), c.outcome == kDeclined ? 0 : 1);
    // A decline must leave CPU and memory as they were, because the guest body then has to run
    // from the same entry state.
    if (c.outcome == kDeclined) {
      EXPECT_EQ(std::memcmp(&cpu, &entry, sizeof cpu), 0);
      EXPECT_EQ(guest_read32(kResultWord), 0xA5A5A5A5u);
      EXPECT_TRUE(same_bits(get(matrix_at(1)), pattern));
      continue;
    }
    EXPECT_EQ(cc, c.cc);
    // The mask 0xB8FF clears C0 to C3, which were all set on entry: 0xC7FF becomes 0x80FF, and the
    // case of |d| equal to the limit ends at 0xC0FF.
    EXPECT_EQ(cpu.x87.status, (kStatusIn & 0xB8FF) | c.cc) << "C0 to C3 from the compare, every other bit kept";
    EXPECT_EQ(cpu.gpr[VEXM_EAX], kResultWord);
    EXPECT_EQ(cpu.gpr[VEXM_ESP], entry.gpr[VEXM_ESP] + 12);
    EXPECT_EQ(cpu.x87.top, entry.x87.top);
    if (c.outcome == kInverted) {
      Matrix out = get(matrix_at(1));
      // Indices divisible by 5 are the diagonal: 0, 5, 10 and 15.
      for (int k = 0; k < 16; ++k) {
        // The adjugate's signs make some of the zeros negative.
        if (k % 5 == 0) EXPECT_EQ(bits(out[k]), bits(c.inverse[k])) << k;
        else EXPECT_EQ(bits(out[k]) & 0x7FFFFFFFu, 0u) << k;
      }
      EXPECT_EQ(guest_read32(kResultWord), ZIZ_MATH_SUCCESS_CODE);
      EXPECT_EQ(cpu.gpr[VEXM_ECX], ZIZ_MATH_SUCCESS_CODE);
      // EDX is the distance from the output to the 64 bytes just under the entry stack pointer, so
      // it changes with both addresses.
      EXPECT_EQ(cpu.gpr[VEXM_EDX], entry.gpr[VEXM_ESP] - 64 - matrix_at(1));
    } else {
      EXPECT_TRUE(same_bits(get(matrix_at(1)), pattern)) << "a singular matrix leaves the output alone";
      EXPECT_EQ(guest_read32(kResultWord), ZIZ_MATH_FAILURE_CODE);
      EXPECT_EQ(guest_read32(cpu.gpr[VEXM_ECX]), ZIZ_MATH_FAILURE_CODE) << "ECX points at the failure code";
      EXPECT_EQ(cpu.gpr[VEXM_EDX], ZIZ_MATH_FAILURE_CODE);
    }
  }
}

TEST(ExactMath, AnArmedWriteWatchFiresOnceOnAWatchedStore) {
  bring_up_math();
  plain_inputs();
  struct Case {
    const char* name;
    bool invert;
    std::uint32_t watched;
  } cases[] = {
      {"the invert's result word", true, kResultWord},
      {"a word inside the inverse", true, matrix_at(4) + 8},
      {"the product's last word", false, matrix_at(4) + 60},
  };
  for (const Case& c : cases) {
    VexmCpu cpu = matrix_call(c.invert);
    // Armed after the inputs are written and disarmed right after the call, so the stores of the
    // test itself do not count. The hit counter runs on between cases, hence the difference.
    tarn_write_watch_addr = c.watched;
    std::uint64_t hits = x86_write_watch_hits();
    EXPECT_EQ((c.invert ? invert_native : multiply_native)(&cpu), 1) << c.name;
    tarn_write_watch_addr = 0;
    EXPECT_EQ(x86_write_watch_hits(), hits + 1) << c.name;
  }
}

// --- skinning --------------------------------------------------------------

constexpr std::uint32_t kPositions = kScratch + 0x20000;
constexpr std::uint32_t kWeights = kScratch + 0x21000;
constexpr std::uint32_t kIndices = kScratch + 0x22000;
constexpr std::uint32_t kPalette = kScratch + 0x23000;
constexpr std::uint32_t kOutputs = kScratch + 0x24000;
// Sixteen vertices with up to four bones need 256 bytes each for positions and weights and 64 for
// indices, and eight bones of 64 bytes make a palette of 512, so each array fits in the 0x1000
// bytes given to it.
constexpr int kVertices = 16, kBones = 8;

void skin_inputs(std::mt19937& rng) {
  std::uniform_real_distribution<float> value(-4.0f, 4.0f), weight(0.0f, 1.0f);
  for (int i = 0; i < 4 * kVertices; ++i) {
    float p = value(rng), w = weight(rng);
    guest_write_bytes(kPositions + 4 * i, &p, 4);
    guest_write_bytes(kWeights + 4 * i, &w, 4);
    // Kept below kBones so that a lookup stays inside the palette.
    std::uint8_t bone = static_cast<std::uint8_t>(rng() % kBones);
    guest_write_bytes(kIndices + i, &bone, 1);
  }
  for (int i = 0; i < 16 * kBones; ++i) {
    float m = value(rng);
    guest_write_bytes(kPalette + 4 * i, &m, 4);
  }
  // A known fill, by which a declined call can be seen to have written no output.
  guest_fill_bytes(kOutputs, 0x5A, 0x1000);
}

const float* guest_floats(std::uint32_t at) { return static_cast<const float*>(guest_host_ptr(at)); }
const std::uint8_t* guest_bytes(std::uint32_t at) { return static_cast<const std::uint8_t*>(guest_host_ptr(at)); }

// (positions, count, weights, indices, bones per vertex, palette, output,
// stride); rigid skinning reads the fifth as the index stride.
VexmCpu skin_call(std::uint32_t count, std::uint32_t per_vertex, std::uint32_t output, std::uint32_t stride,
                  std::uint32_t positions = kPositions, std::uint32_t palette = kPalette) {
  // Everything is passed on the stack; ECX gets a filler because the routines take no object
  // pointer.
  return at_call(0xECECECECu, {positions, count, kWeights, kIndices, per_vertex, palette, output, stride});
}

TEST(Skin, DeclinesWithoutVerticesAlignmentOrBones) {
  bring_up_math();
  std::mt19937 rng(3);
  skin_inputs(rng);
  // Each row breaks one condition and keeps the others valid: a count of 0, no bones, or an array
  // whose address is not a multiple of 16. Zero bones are refused for the blend; for rigid
  // skinning the same argument is a stride.
  struct Case {
    const char* name;
    int (*native)(VexmCpu*);
    std::uint32_t count, per_vertex, positions, palette;
  } cases[] = {
      {"blend of no vertices", skin_blend_native, 0, 2, kPositions, kPalette},
      {"rigid of no vertices", skin_rigid_native, 0, 1, kPositions, kPalette},
      {"blend of no bones", skin_blend_native, 3, 0, kPositions, kPalette},
      {"blend, positions off 16", skin_blend_native, 3, 2, kPositions + 4, kPalette},
      {"rigid, positions off 16", skin_rigid_native, 3, 1, kPositions + 8, kPalette},
      {"blend, palette off 16", skin_blend_native, 3, 2, kPositions, kPalette + 4},
      {"rigid, palette off 16", skin_rigid_native, 3, 1, kPositions, kPalette + 12},
  };
  for (const Case& c : cases) {
    VexmCpu cpu = skin_call(c.count, c.per_vertex, kOutputs, 12, c.positions, c.palette), entry = cpu;
    EXPECT_EQ(c.native(&cpu), 0) << c.name;
    EXPECT_EQ(std::memcmp(&cpu, &entry, sizeof entry), 0) << c.name;
    EXPECT_EQ(*guest_bytes(kOutputs), 0x5A) << c.name;
  }
}

TEST(Skin, TheLoopsLeaveTheSlotsRegistersAndOutputsAsTheGuestDoes) {
  bring_up_math();
  std::mt19937 rng(5);
  // 12 packs the vertices, 16 leaves a gap after each, and 0 sends them to one place.
  for (std::uint32_t stride : {12u, 16u, 0u}) {
    SCOPED_TRACE(stride);
    constexpr std::uint32_t n = 5;
    skin_inputs(rng);
    VexmCpu blend = skin_call(n, 3, kOutputs, stride);
    // ESP points at the return address, so argument k, from 0, lies at ESP + 4 + 4k: the count at
    // +8 and the output at +28. The loops use these slots as variables, which the guest can see
    // afterwards. The same value serves the rigid call below, whose stack is laid out alike.
    std::uint32_t esp = blend.gpr[VEXM_ESP];
    ASSERT_EQ(skin_blend_native(&blend), 1);
    EXPECT_EQ(guest_read32(esp + 8), 0u) << "the count slot runs down";
    EXPECT_EQ(guest_read32(esp + 28), kOutputs + n * stride) << "the output slot moves past the last vertex";
    EXPECT_EQ(blend.gpr[VEXM_EAX], kIndices + n * 3);
    EXPECT_EQ(blend.gpr[VEXM_ECX], 0u);
    EXPECT_EQ(blend.gpr[VEXM_EDX], kOutputs + n * stride);
    // Just the return address is gone; the eight arguments are left for the caller to remove.
    EXPECT_EQ(blend.gpr[VEXM_ESP], esp + 4);
    // Stride 0 keeps the last vertex; 12 packs them.
    for (std::uint32_t v = stride ? 0 : n - 1; v < n; ++v) {
      float want[3];
      // Three bones per vertex mean 3 index bytes and 12 weight bytes each, while a position takes
      // 16 bytes whatever the output stride is.
      skin_blend_vertex(want, guest_floats(kPositions + 16 * v), guest_bytes(kIndices + 3 * v),
                        guest_floats(kWeights + 12 * v), 3, guest_floats(kPalette));
      EXPECT_EQ(std::memcmp(want, guest_host_ptr(kOutputs + v * stride), 12), 0) << "vertex " << v;
    }
    // Here the 2 is the index stride: vertex v takes its one bone from byte 2v, and the bytes
    // between are skipped.
    VexmCpu rigid = skin_call(n, 2, kOutputs, stride);
    ASSERT_EQ(skin_rigid_native(&rigid), 1);
    EXPECT_EQ(guest_read32(esp + 8), 0u);
    EXPECT_EQ(guest_read32(esp + 28), kOutputs) << "rigid skinning leaves the output slot";
    EXPECT_EQ(rigid.gpr[VEXM_EAX], kIndices + n * 2);
    EXPECT_EQ(rigid.gpr[VEXM_ECX], 2u);
    // The byte offset of the last vertex's bone in the palette, 64 to a matrix: bone 3 would leave
    // 192.
    EXPECT_EQ(rigid.gpr[VEXM_EDX], 64u * *guest_bytes(kIndices + 2 * (n - 1)));
    for (std::uint32_t v = stride ? 0 : n - 1; v < n; ++v) {
      float want[3];
      skin_rigid_vertex(want, guest_floats(kPositions + 16 * v), *guest_bytes(kIndices + 2 * v),
                        guest_floats(kPalette));
      EXPECT_EQ(std::memcmp(want, guest_host_ptr(kOutputs + v * stride), 12), 0) << "vertex " << v;
    }
  }
}

// 0 + -0 is +0: a blend of one bone of weight 1 is the rigid result with
// its negative zeros made positive.
TEST(Skin, OneBoneOfWeightOneIsRigidButForNegativeZero) {
  const float p[3] = {-0.0f, -0.0f, -0.0f}, q[3] = {1.5f, -2.0f, 0.25f};
  // With p at -0 and positive elements, each product in columns 0 and 1 is -0, and so is the
  // translation, so the rigid sum stays -0. Column 2 moves by 3 and has no zero to lose.
  float bone[16] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, -0.0f, -0.0f, 3, 1};
  const std::uint8_t index = 0;
  const float one = 1.0f;
  for (const float* position : {p, q}) {
    float rigid[3], blend[3];
    skin_rigid_vertex(rigid, position, index, bone);
    skin_blend_vertex(blend, position, &index, &one, 1, bone);
    for (int c = 0; c < 3; ++c) {
      std::uint32_t r = bits(rigid[c]);
      EXPECT_EQ(bits(blend[c]), r == 0x80000000u ? 0u : r) << "lane " << c;
    }
  }
  float rigid[3];
  skin_rigid_vertex(rigid, p, index, bone);
  EXPECT_EQ(bits(rigid[0]), 0x80000000u) << "the case has a negative zero to lose";
  float none[3];
  // With no bones the sum keeps its starting value. The native override declines such a call, so
  // this is reached by calling the vertex function directly.
  skin_blend_vertex(none, q, &index, &one, 0, bone);
  EXPECT_EQ(bits(none[0]) | bits(none[1]) | bits(none[2]), 0u) << "no bones blend to +0";
}

// With two NaN operands the first one's payload survives, as in the guest's
// MULPS and ADDPS: the matrix element before the coordinate, the weight
// before the transform.
TEST(Skin, TwoNaNsKeepTheGuestsFirstOperand) {
  // These NaNs are quiet, so an operation passes their bits on unchanged. In lane 0 the rigid
  // product keeps the matrix element, 0xFFC56789; the blend then multiplies that by the weight and
  // keeps the weight, 0x7FC0ABCD.
  const float p[3] = {single(0x7FC01234u), 1.0f, 1.0f};
  float bone[16] = {single(0xFFC56789u), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const std::uint8_t index = 0;
  const float weight = single(0x7FC0ABCDu);
  float rigid[3], blend[3];
  skin_rigid_vertex(rigid, p, index, bone);
  skin_blend_vertex(blend, p, &index, &weight, 1, bone);
  EXPECT_EQ(bits(rigid[0]), 0xFFC56789u);
  EXPECT_EQ(bits(blend[0]), 0x7FC0ABCDu);
}

// In place (the outputs overwrite their own positions) and stride 0 (every
// vertex to one place): the guest body runs on what the native found.
TEST(Skin, InPlaceAndStrideZeroPassVerify) {
  zt::ChildResult r = zt::run_child(
      [] {
        bring_up_math();
        std::mt19937 rng(9);
        skin_inputs(rng);
        struct Call {
          std::uint32_t per_vertex, output, stride;
        } calls[] = {{2, kPositions, 16}, {1, kPositions, 16}, {4, kOutputs, 0}, {3, kOutputs, 0}};
        // Even calls blend and odd ones are rigid, so the in-place layout and stride 0 are tried
        // with both. That gives the counts expected below: blend 1, rigid 0 after the first call
        // and 2 of each after the fourth.
        for (int i = 0; i < 4; ++i) {
          VexmCpu cpu = skin_call(kVertices, calls[i].per_vertex, calls[i].output, calls[i].stride);
          (i % 2 ? tarn_override_10022e80 : tarn_override_10022df0)(&cpu);
        }
        return 0;
      },
      {"TARN_MATH_SKIN_VERIFY=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "math.skin_verify: 1 native answers match the guest body (blend 1, rigid 0)")) << r.err;
  EXPECT_TRUE(has(r.err, "math.skin_verify: 4 native answers match the guest body (blend 2, rigid 2)")) << r.err;
}

TEST(Skin, VerifyWithoutMemoryForItsCopiesStops) {
  zt::ChildResult r = zt::run_child(
      [] {
        bring_up_math();
        // Just past what the process holds: the copies of 2^22 vertices
        // (96 MiB) cannot be had.
        std::ifstream status("/proc/self/status");
        unsigned long long kb = 0;
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("VmSize:", 0) == 0) kb = std::strtoull(line.c_str() + 7, nullptr, 10);
        }
        // VmSize is in kB, so this allows 32 MiB more address space than is in use now, well short
        // of the 96 MiB needed. It must be measured after the world is mapped, or bringing that up
        // would use part of the allowance.
        rlimit limit{(kb + 32 * 1024) * 1024, RLIM_INFINITY};
        // Exit code 10 tells a limit that could not be set from the expected abort.
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 10;
        VexmCpu cpu = skin_call(1u << 22, 1, kOutputs, 0);
        tarn_override_10022e80(&cpu);
        return 0;
      },
      {"TARN_MATH_SKIN_VERIFY=1"});
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_TRUE(has(r.err, "math.skin_verify: no memory for 4194304 vertices; not continuing.")) << r.err;
}

// --- switches, leaves and stops, each in a child -------------------------------

// Every call of each family, made once through its native function and its
// leaf; the child's exit code says which answered.
int answers_of_each() {
  bring_up_math();
  std::mt19937 rng(13);
  skin_inputs(rng);
  // The calls below read matrices 0 and 2 and write matrix 4, so no call spoils another's input
  // and their order does not matter.
  put(matrix_at(0), random_matrix(rng));
  put(matrix_at(2), random_matrix(rng));
  // Each call's stack is built right before it: they share one.
  auto multiply = [](int (*fn)(VexmCpu*)) {
    VexmCpu cpu = matrix_call(false);
    return fn(&cpu);
  };
  auto invert = [](int (*fn)(VexmCpu*)) {
    VexmCpu cpu = matrix_call(true);
    return fn(&cpu);
  };
  auto skin = [](int (*fn)(VexmCpu*), std::uint32_t per_vertex) {
    VexmCpu cpu = skin_call(3, per_vertex, kOutputs, 12);
    return fn(&cpu);
  };
  // Each function answers 0 or 1, and the shift places that answer at its own bit. The six bits
  // fit in an exit code.
  return multiply(multiply_native) | multiply(multiply_leaf) << 1 | invert(invert_native) << 2 |
         invert(invert_leaf) << 3 | skin(skin_blend_native, 2) << 4 | skin(skin_rigid_native, 1) << 5;
}

// TARN_MATH_MATRIX=0 clears bits 0 and 1, giving 0x3C; the invert's switch clears bits 2 and 3,
// the skinning switch bits 4 and 5. A verify switch takes away just the leaf: 0x3D lacks bit 1, as
// the native multiply still answers but its leaf declines. Skinning has no leaf here, so its
// verify switch leaves 0x3F.
TEST(ExactMath, EachSwitchSettingInAChildOfItsOwn) {
  struct Case {
    const char* setting;
    int answered;  // bits: multiply, its leaf, invert, its leaf, blend, rigid
  } cases[] = {
      {"TARN_MATH_MATRIX=1", 0x3F},        {"TARN_MATH_MATRIX=0", 0x3C}, {"TARN_MATH_INVERT=0", 0x33},
      {"TARN_MATH_SKIN=0", 0x0F},          {"TARN_MATH_MATRIX_VERIFY=1", 0x3D},
      {"TARN_MATH_INVERT_VERIFY=1", 0x37}, {"TARN_MATH_SKIN_VERIFY=1", 0x3F},
  };
  for (const Case& c : cases) {
    zt::ChildResult r = zt::run_child(answers_of_each, {c.setting});
    EXPECT_EQ(r.exit_code, c.answered) << c.setting << "\n" << r.err;
  }
}

// A verify switch's info line after the 1st and 4th verified answer only.
TEST(ExactMath, VerifyRunsTheGuestBodyAndCountsInPowersOfFour) {
  zt::ChildResult r = zt::run_child(
      [] {
        bring_up_math();
        std::mt19937 rng(17);
        // Five rounds go one past the line at 4, so that silence at 5 is tested and not merely
        // unreached.
        for (int k = 0; k < 5; ++k) {
          put(matrix_at(0), random_matrix(rng));
          put(matrix_at(2), random_matrix(rng));
          VexmCpu m = at_call(matrix_at(4), {matrix_at(0), matrix_at(2)});
          VexmCpu i = at_call(matrix_at(5), {kResultWord, matrix_at(0)});
          tarn_override_10019520(&m);
          tarn_override_1001b540(&i);
        }
        return 0;
      },
      {"TARN_MATH_MATRIX_VERIFY=1", "TARN_MATH_INVERT_VERIFY=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* family : {"math.matrix_verify", "math.invert_verify"}) {
    for (int n : {1, 4}) {
      EXPECT_TRUE(has(r.err, std::string(family) + ": " + std::to_string(n) + " native answers match")) << r.err;
    }
    for (int n : {2, 3, 5}) {
      EXPECT_FALSE(has(r.err, std::string(family) + ": " + std::to_string(n) + " native answers")) << r.err;
    }
  }
}

// Runs in a child because it changes the real FPU's control word, which would stay changed for the
// tests that follow, and because the expected end is an abort.
TEST(ExactMath, AVerifySwitchOnAHostOffTheGuestsControlWordStops) {
  zt::ChildResult r = zt::run_child(
      [] {
        bring_up_math();
        const std::uint16_t double_precision = 0x027F;
        // Puts the host's own FPU at double precision; the guest CPU made on the next line is a
        // separate state.
        asm volatile("fldcw %0" : : "m"(double_precision));
        VexmCpu cpu = matrix_call(false);
        return multiply_leaf(&cpu);
      },
      {"TARN_MATH_MATRIX_VERIFY=1"});
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_TRUE(has(r.err, "math.matrix_verify: this host's native answers are not the guest's bits (long double is not "
                         "the x87 format, or the FPU is not at the guest's control word), so they cannot be verified "
                         "against the guest body here; not continuing."))
      << r.err;
}

TEST(OzMatrixInvert, AnUnmappedModuleStops) {
  zt::ChildResult r = zt::run_child([] {
    bring_up_math();
    plain_inputs();
    // Unmapped once the world and the inputs are ready. The matrix is a plain diagonal of 2s, so
    // the input gives the invert no reason to stop.
    math_unmap();
    VexmCpu cpu = matrix_call(true);
    return invert_native(&cpu);
  });
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_TRUE(has(r.err, "oz_matrix_invert: dorUZOduv.dll is not mapped, yet its invert override ran; not continuing."))
      << r.err;
}

// Guest code holding five x87 values multiplies, inverts the product and
// multiplies again, then stores its five values; with leaves on, every call
// completes in its leaf.
int translated_calls() {
  // The exit code names what went wrong: 10 when the host finds the product singular or declines
  // it, 11 for the first product or the inverse, 12 for the second product, 13 for a held x87
  // value that changed.
  bring_up_math();
  std::mt19937 rng(19);
  Matrix a = random_matrix(rng), b = random_matrix(rng), ab, inverse, again;
  put(matrix_at(0), a);
  put(matrix_at(2), b);
  const double held[5] = {1.5, -2.25, 1e300, 0.0, 7.0};
  guest_write_bytes(kData + 0x800, held, sizeof held);
  Asm code(kCode);
  // Five loaded values leave three registers free, enough for the two that the multiply pushes.
  for (int k = 0; k < 5; ++k) code.fld_m64(kData + 0x800 + 8 * k);
  // Arguments are pushed from the last to the first, so the right matrix goes before the left, and
  // in the invert below the matrix goes before the result word.
  code.mov_ecx(matrix_at(4)).push_imm(matrix_at(2)).push_imm(matrix_at(0)).call(mapped(kMultiplyVa));
  // The values are stored and popped here, between the first multiply and the invert. The invert
  // needs all eight registers, and one value still held would make its leaf decline.
  for (int k = 0; k < 5; ++k) code.bytes({0xDD, 0x1D}).imm32(kData + 0x900 + 8 * k);  // fstp qword
  code.mov_ecx(matrix_at(6)).push_imm(matrix_at(4)).push_imm(kResultWord).call(mapped(kInvertVa));
  code.mov_ecx(matrix_at(8)).push_imm(matrix_at(6)).push_imm(matrix_at(4)).call(mapped(kMultiplyVa)).ret().place();
  VexmCpu cpu = fresh_cpu();
  // The return address that the code's final ret pops, ending the run started by engine_call.
  push(cpu, kEngineReturnAddress);
  tarn::native::engine_call(kCode, &cpu);
  oz_matrix44_multiply(ab.data(), a.data(), b.data());
  std::uint16_t cc;
  if (oz_matrix44_invert(inverse.data(), ab.data(), &cc) != 2) return 10;
  oz_matrix44_multiply(again.data(), ab.data(), inverse.data());
  if (!same_bits(get(matrix_at(4)), ab) || !same_bits(get(matrix_at(6)), inverse)) return 11;
  if (!same_bits(get(matrix_at(8)), again)) return 12;
  for (int k = 0; k < 5; ++k) {
    double kept;
    std::memcpy(&kept, guest_host_ptr(kData + 0x900 + 8 * k), 8);
    // The x87 registers are a stack, so the last value loaded is the first stored: slot 0 holds
    // held[4], which is 7.0.
    if (kept != held[4 - k]) return 13;
  }
  x86_override_leaves_report();
  return 0;
}

// The two numbers are the calls a leaf completed and the calls that reached it. With leaves
// switched off none are reached; with the invert verified its leaf is reached once and passes the
// call on. The exit code must be 0 in each setting, so the results are the same whichever way
// answers.
TEST(ExactMath, TranslatedCallsCompleteInTheLeaves) {
  struct Case {
    const char* setting;
    const char* multiply;
    const char* invert;
  } cases[] = {
      {"TARN_JIT_LEAVES=1", "dorUZOduv.dll!0x10019520 2 of 2", "dorUZOduv.dll!0x1001b540 1 of 1"},
      {"TARN_JIT_LEAVES=0", "dorUZOduv.dll!0x10019520 0 of 0", "dorUZOduv.dll!0x1001b540 0 of 0"},
      {"TARN_MATH_INVERT_VERIFY=1", "dorUZOduv.dll!0x10019520 2 of 2", "dorUZOduv.dll!0x1001b540 0 of 1"},
  };
  for (const Case& c : cases) {
    zt::ChildResult r = zt::run_child(translated_calls, {c.setting});
    EXPECT_EQ(r.exit_code, 0) << c.setting << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.multiply)) << c.setting << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.invert)) << c.setting << "\n" << r.err;
  }
}

}  // namespace
