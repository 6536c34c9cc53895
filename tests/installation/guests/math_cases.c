// The math stand-in Brum2.exe and its oracle: seeded cases for dorUZOduv.dll's
// multiply, invert and skinning, each called through math_shim, folded into
// one digest of what the caller can see (registers, removed stack bytes,
// condition codes, argument words and output bytes). Addresses are folded
// as offsets from what they point into, so the stand-in under the host and
// the oracle (the same source with gcc -m32, on this machine's own FPU)
// print the same digest. Inputs are made from integer bit patterns only.
// Each family makes 64 calls the host answers natively and a few it
// declines; none passes an unaligned position array or palette, which
// faults on a real CPU.
#include "cases_kit.h"
#include "math_codes.h"

#ifdef _WIN32
__declspec(dllimport) void ziz_matrix_multiply(void);
__declspec(dllimport) void ziz_matrix_invert(void);
__declspec(dllimport) void ziz_skin_blend(void);
__declspec(dllimport) void ziz_skin_rigid(void);
__declspec(dllimport) extern const unsigned* const oz_invert_codes[2];
#define MULTIPLY ziz_matrix_multiply
#define INVERT ziz_matrix_invert
#define BLEND ziz_skin_blend
#define RIGID ziz_skin_rigid
#else
void oz_multiply(void), oz_invert(void), oz_skin_blend(void), oz_skin_rigid(void);
const unsigned oz_success_code = ZIZ_MATH_SUCCESS_CODE, oz_failure_code = ZIZ_MATH_FAILURE_CODE;
const unsigned* const oz_invert_codes[2] = {&oz_success_code, &oz_failure_code};
#define MULTIPLY oz_multiply
#define INVERT oz_invert
#define BLEND oz_skin_blend
#define RIGID oz_skin_rigid
#endif

enum { kVertices = 1000, kBones = 16 };

static unsigned matrices[6][16] ALIGNED;
static unsigned result_word;
static unsigned positions[kVertices * 4] ALIGNED;
static unsigned weights[kVertices * 4];
static unsigned char indices[kVertices * 4];
static unsigned palette[kBones * 16] ALIGNED;
static unsigned outputs[kVertices * 8 + 8] ALIGNED;

// --- multiply --------------------------------------------------------------

static void multiply(unsigned out, unsigned left, unsigned right) {
  prepare(MULTIPLY, out, 2);
  call.args[0] = left;
  call.args[1] = right;
  finish();
  if (out == left || out == right) {
    mix(call.eax);
    mix(call.edx);
  } else {
    mix(call.eax - left);
    mix(call.edx - right);
  }
  mix(call.ecx_out - out);
  mix_words((const unsigned*)out, 16);
}

static void multiply_cases(void) {
  unsigned* a = matrices[0];
  unsigned* b = matrices[2];
  unsigned* out = matrices[4];
  for (int i = 0; i < 36; ++i) {
    fill(a, 16, 120, 134);
    fill(b, 16, 120, 134);
    multiply(ADDR(out), ADDR(a), ADDR(b));
  }
  // Row by row, sums that come out 0 only in that row's own order: its
  // products are 1, 0, 2^-64 (half an extended ulp of 1) and -1.
  static const int kOrder[4][4] = {{3, 2, 0, 1}, {3, 1, 2, 0}, {2, 0, 1, 3}, {3, 1, 2, 0}};
  for (int row = 0; row < 4; ++row) {
    const int* k = kOrder[row];
    fill(a, 16, 120, 134);
    fill(b, 16, 120, 134);
    a[4 * row + k[0]] = 0x3F800000u;
    a[4 * row + k[1]] = 0;
    a[4 * row + k[2]] = 0x2F800000u;
    a[4 * row + k[3]] = 0xBF800000u;
    set_words(b + 4 * k[0], 4, 0x3F800000u);
    set_words(b + 4 * k[2], 4, 0x2F800000u);
    set_words(b + 4 * k[3], 4, 0x3F800000u);
    multiply(ADDR(out), ADDR(a), ADDR(b));
  }
  // Products and sums past single range both ways.
  for (int i = 0; i < 8; ++i) {
    fill(a, 16, 60, 190);
    fill(b, 16, 60, 190);
    multiply(ADDR(out), ADDR(a), ADDR(b));
  }
  for (int i = 0; i < 4; ++i) {
    fill(a, 16, 0, 2);
    fill(b, 16, 120, 140);
    b[next() % 16] = number(0, 0);
    multiply(ADDR(out), ADDR(a), ADDR(b));
  }
  // Infinities and NaNs, two NaNs meeting in one product.
  for (int i = 0; i < 4; ++i) {
    fill(a, 16, 120, 134);
    fill(b, 16, 120, 134);
    a[next() % 16] = 0x7F800000u | (next() & 0x80000000u);
    b[next() % 16] = 0;
    a[4 * i + 3] = 0x7FC01234u + (unsigned)i;
    b[12 + i] = 0xFFC56789u;
    multiply(ADDR(out), ADDR(a), ADDR(b));
  }
  // The output is the left or the right input.
  for (int i = 0; i < 8; ++i) {
    fill(a, 16, 120, 134);
    fill(b, 16, 120, 134);
    multiply(i & 1 ? ADDR(b) : ADDR(a), ADDR(a), ADDR(b));
  }
  // Overlapping outputs that are neither input: the guest body answers.
  fill(a, 32, 120, 134);
  fill(b, 16, 120, 134);
  multiply(ADDR(a) + 16, ADDR(a), ADDR(b));
  multiply(ADDR(b) - 16, ADDR(a), ADDR(b));
}

// --- invert ----------------------------------------------------------------

static void invert(unsigned out, unsigned source) {
  result_word = 0x12345678u;
  prepare(INVERT, out, 2);
  call.args[0] = ADDR(&result_word);
  call.args[1] = source;
  finish();
  mix(result_word);
  mix(call.eax - ADDR(&result_word));
  if (result_word == ZIZ_MATH_SUCCESS_CODE) {
    mix(call.ecx_out);
    mix(call.edx - (call.entry_esp - 64 - out));
  } else if (result_word == ZIZ_MATH_FAILURE_CODE) {
    mix(call.ecx_out - ADDR(oz_invert_codes[1]));
    mix(call.edx);
  } else {
    mix(call.ecx_out);
    mix(call.edx);
  }
  mix_words((const unsigned*)out, 16);
}

static void diagonal(unsigned* m, unsigned d0, unsigned d1, unsigned d2, unsigned d3) {
  set_words(m, 16, 0);
  m[0] = d0;
  m[5] = d1;
  m[10] = d2;
  m[15] = d3;
}

static void invert_cases(void) {
  unsigned* m = matrices[0];
  unsigned* out = matrices[2];
  for (int i = 0; i < 42; ++i) {
    fill(m, 16, 124, 130);
    set_words(out, 16, 0xA5A5A5A5u);
    invert(ADDR(out), ADDR(m));
  }
  // Near-singular: the last row is the first moved by an ulp or two.
  for (int i = 0; i < 8; ++i) {
    fill(m, 16, 124, 130);
    copy_words(m + 12, m, 4);
    m[12 + i % 4] += 1 + (unsigned)(i & 1);
    invert(ADDR(out), ADDR(m));
  }
  // Singular: zero, two equal rows, a zero row.
  set_words(m, 16, 0);
  invert(ADDR(out), ADDR(m));
  fill(m, 16, 124, 130);
  copy_words(m + 4, m, 4);
  invert(ADDR(out), ADDR(m));
  fill(m, 16, 124, 130);
  set_words(m + 8, 4, 0);
  invert(ADDR(out), ADDR(m));
  // |d| at the smallest normal (inverted, C3) and just below it (singular).
  diagonal(m, 0x20000000u, 0x20000000u, 0x3F800000u, 0x3F800000u);
  invert(ADDR(out), ADDR(m));
  diagonal(m, 0x20000000u, 0x20000000u, 0x3F800000u, 0x3F7FFFFEu);
  invert(ADDR(out), ADDR(m));
  diagonal(m, 0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u);
  invert(ADDR(out), ADDR(m));
  for (int i = 0; i < 4; ++i) {
    fill(m, 16, 124, 130);
    m[next() % 16] = number(0, 0);
    m[next() % 16] = number(0, 0);
    invert(ADDR(out), ADDR(m));
  }
  // In place.
  for (int i = 0; i < 4; ++i) {
    fill(m, 16, 124, 130);
    invert(ADDR(m), ADDR(m));
  }
  // Declined: an infinity, a NaN, a cofactor past single range, an output
  // past it.
  fill(m, 16, 124, 130);
  m[6] = 0xFF800000u;
  invert(ADDR(out), ADDR(m));
  m[6] = 0x7FC00042u;
  invert(ADDR(out), ADDR(m));
  diagonal(m, 0x58800000u, 0x58800000u, 0x58800000u, 0x58800000u);
  invert(ADDR(out), ADDR(m));
  diagonal(m, 0x00100000u, 0x44800000u, 0x3F800000u, 0x3F800000u);
  invert(ADDR(out), ADDR(m));
}

// --- skinning --------------------------------------------------------------

static unsigned output_words(unsigned count, unsigned stride) {
  return count ? ((count - 1) * stride + 12) / 4 : 0;
}

static void skin_result(unsigned output, unsigned count, unsigned stride, unsigned index_base) {
  mix(call.eax - index_base);
  mix(call.ecx_out);
  mix(call.words[1]);
  mix(call.words[6] - output);
  mix_words((const unsigned*)output, output_words(count, stride) + 4);
}

static void blend(unsigned count, unsigned bones, unsigned output, unsigned stride) {
  if (output == ADDR(outputs)) set_words(outputs, kVertices * 8 + 8, 0x5A5A5A5Au);
  prepare(BLEND, 0, 8);
  unsigned args[8] = {ADDR(positions), count, ADDR(weights), ADDR(indices), bones, ADDR(palette), output, stride};
  copy_words(call.args, args, 8);
  finish();
  mix(call.edx - output);
  skin_result(output, count, stride, ADDR(indices));
}

static void rigid(unsigned count, unsigned index_stride, unsigned output, unsigned stride) {
  if (output == ADDR(outputs)) set_words(outputs, kVertices * 8 + 8, 0x5A5A5A5Au);
  prepare(RIGID, 0, 8);
  unsigned args[8] = {ADDR(positions), count, 0x0BAD0BADu, ADDR(indices), index_stride, ADDR(palette), output, stride};
  copy_words(call.args, args, 8);
  finish();
  mix(call.edx);
  skin_result(output, count, stride, ADDR(indices));
}

static void skin_inputs(void) {
  fill(positions, kVertices * 4, 122, 130);
  fill(weights, kVertices * 4, 118, 126);
  for (unsigned i = 0; i < kVertices * 4; ++i) indices[i] = (unsigned char)(next() % (kBones - 1));
  fill(palette, kBones * 16, 120, 128);
}

static const unsigned kStrides[4] = {12, 16, 0, 32};

static void skin_cases(void) {
  unsigned out = ADDR(outputs);
  skin_inputs();
  for (unsigned bones = 1; bones <= 4; ++bones) blend(1, bones, out, 12);
  for (int i = 0; i < 4; ++i) blend(kVertices, 4, out, kStrides[i]);
  rigid(1, 1, out, 12);
  rigid(1, 4, out, 16);
  rigid(kVertices, 1, out, 12);
  rigid(kVertices, 2, out, 0);
  rigid(kVertices, 0, out, 12);
  rigid(kVertices, 4, out, 32);
  for (int i = 0; i < 21; ++i) {
    blend(1 + next() % 50, 1 + next() % 4, out, kStrides[next() % 4]);
    rigid(1 + next() % 50, next() % 5, out, kStrides[next() % 4]);
  }
  rigid(kVertices / 4, 4, out, 16);
  rigid(kVertices / 2, 3, out, 0);
  // One bone of weight 1.0 on negative zeros: blended 0 + -0 is +0, rigid
  // keeps -0. Bone 15's rows are positive with a -0 translation.
  fill(palette + 15 * 16, 12, 120, 128);
  for (int i = 0; i < 12; ++i) palette[15 * 16 + i] &= 0x7FFFFFFFu;
  set_words(palette + 15 * 16 + 12, 4, 0x80000000u);
  for (int v = 0; v < 4; ++v) {
    set_words(positions + 4 * v, 3, 0x80000000u);
    weights[v] = 0x3F800000u;
    indices[v] = kBones - 1;
  }
  blend(4, 1, out, 12);
  rigid(4, 1, out, 12);
  // Two NaNs in one product: the first operand's payload wins.
  skin_inputs();
  positions[0] = 0x7FC01234u;
  palette[16 * indices[0]] = 0xFFC56789u;
  weights[1] = 0x7FC0ABCDu;
  blend(2, 2, out, 12);
  rigid(2, 1, out, 12);
  // In place: each vertex overwrites its own position.
  blend(100, 2, ADDR(positions), 16);
  rigid(100, 1, ADDR(positions), 16);
  // Declined: no vertices, no bones.
  blend(0, 2, out, 12);
  rigid(0, 1, out, 12);
  blend(3, 0, out, 12);
}

int main_cases(void) {
  multiply_cases();
  invert_cases();
  skin_cases();
  return report("math");
}
