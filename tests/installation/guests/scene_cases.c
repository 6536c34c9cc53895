// The scene stand-in Brum2.exe and its oracle: seeded cases for devAZEz.dll's
// box test, corners and classify and its two attribute-stack resets,
// libOZGfx.dll's vertex colour swizzle and this executable's own addVertex
// (at the game's address), each called through math_shim and folded into
// one digest of what the caller can see (registers, removed stack bytes,
// condition codes and the memory the call may change; addresses as offsets
// from what they point into). The oracle is the same source with gcc -m32
// on this machine's own FPU. Each family makes 64 calls the host answers
// natively, and the box family a few it leaves to the guest body: stale
// cached matrices, non-finite guard bands and corners, NaN inputs and an
// output over an input.
#include "cases_kit.h"

#ifdef _WIN32
__declspec(dllimport) void ziz_box_test(void);
__declspec(dllimport) void ziz_box_corners(void);
__declspec(dllimport) void ziz_box_classify(void);
__declspec(dllimport) void ziz_attr_reset_stack(void);
__declspec(dllimport) void ziz_attr_reset_state(void);
__declspec(dllimport) void ziz_vertex_swizzle(void);
__declspec(dllimport) extern unsigned scene_meta_a, scene_meta_b;
__declspec(dllimport) extern unsigned scene_corner_factor, scene_guard_band, scene_guard_partner;
__declspec(dllimport) extern unsigned scene_light_calls, scene_light_ecx;
// addVertex at the game's address in this executable.
void ziz_add_vertex(void);
asm(".section .g584,\"xr\"\n.org 0xA0\n.globl _ziz_add_vertex\n_ziz_add_vertex: jmp _scene_add_vertex\n.text\n");
#define BOX_TEST ziz_box_test
#define CORNERS ziz_box_corners
#define CLASSIFY ziz_box_classify
#define RESET_STACK ziz_attr_reset_stack
#define RESET_STATE ziz_attr_reset_state
#define SWIZZLE ziz_vertex_swizzle
#define ADD_VERTEX ziz_add_vertex
#else
void scene_box_test(void), scene_box_corners(void), scene_box_classify(void);
void scene_reset_stack(void), scene_reset_state(void), scene_swizzle(void), scene_add_vertex(void);
unsigned scene_meta_a, scene_meta_b;
unsigned scene_corner_factor, scene_guard_band = 0x3E800000u, scene_guard_partner = 0x3F800000u;
unsigned scene_light_calls, scene_light_ecx;
#define BOX_TEST scene_box_test
#define CORNERS scene_box_corners
#define CLASSIFY scene_box_classify
#define RESET_STACK scene_reset_stack
#define RESET_STATE scene_reset_state
#define SWIZZLE scene_swizzle
#define ADD_VERTEX scene_add_vertex
#endif

// Singles used as bit patterns.
enum {
  kZero = 0x00000000u,
  kNegZero = 0x80000000u,
  kQuarter = 0x3E800000u,
  kEighth = 0x3E000000u,
  kOne = 0x3F800000u,
  kMinusOne = 0xBF800000u,
  kFour = 0x40800000u,
  kInf = 0x7F800000u,
  kNaN = 0x7FC01234u,
  kNegNaN = 0xFFC05678u,
};
#define NEG(x) ((x) ^ 0x80000000u)

// A single in [2^(e-127), 2^(e-126)), positive.
static unsigned positive(unsigned e) { return number(e, e) & 0x7FFFFFFFu; }

// --- the box family ----------------------------------------------------------

// Element objects: 12 bytes, then the matrix.
typedef struct Element {
  unsigned head[3], m[16];
} Element;

// An attribute stack, at the offsets the engine's has.
typedef struct Stack {
  unsigned w0, w4, count, w12, elements, fallback;
  int index;
  unsigned w28;
  unsigned char flag32, b33[3];
  unsigned current;
  unsigned char flag40, b41[7];
  unsigned w48, w52;
} Stack;

enum { kTypeA = 2, kTypeB = 5, kStateWords = 0x230 / 4, kStateAt = 0x34 / 4 };

static Element elements_a[4], elements_b[4], fallback_a, fallback_b;
static unsigned element_list_a[4], element_list_b[4];
static Stack box_stacks[2];
static unsigned box_stack_list[2], box_list_holder[8];
static unsigned meta_a[4], meta_b[4];
static unsigned tester[kStateWords];  // the box-test object
static unsigned box[8];
static unsigned corners[32 + 16] ALIGNED;
static unsigned corner_in[8] ALIGNED;  // minimum, then extent
static unsigned clip[16];

static unsigned* state_word(unsigned offset) { return tester + kStateAt + offset / 4; }

// The driver's current matrices: element i of each type's elements.
static void identity(unsigned* m) {
  set_words(m, 16, 0);
  m[0] = m[5] = m[10] = m[15] = kOne;
}

// x' = sx x, y' = sy y, z' = z - 1, w = z.
static void perspective(unsigned* m, unsigned sx, unsigned sy) {
  set_words(m, 16, 0);
  m[0] = sx;
  m[5] = sy;
  m[10] = kOne;
  m[11] = kOne;
  m[14] = kMinusOne;
}

static void box_world(void) {
  for (int i = 0; i < 4; ++i) {
    perspective(elements_a[i].m, kOne, kOne);
    identity(elements_b[i].m);
    element_list_a[i] = ADDR(&elements_a[i]);
    element_list_b[i] = ADDR(&elements_b[i]);
  }
  perspective(fallback_a.m, kOne, kOne);
  identity(fallback_b.m);
  box_stacks[0].elements = ADDR(element_list_a);
  box_stacks[0].fallback = ADDR(&fallback_a);
  box_stacks[1].elements = ADDR(element_list_b);
  box_stacks[1].fallback = ADDR(&fallback_b);
  box_stack_list[0] = ADDR(&box_stacks[0]);
  box_stack_list[1] = ADDR(&box_stacks[1]);
  box_list_holder[4] = ADDR(box_stack_list);
  *state_word(16) = ADDR(box_list_holder);
  *state_word(68 + 4 * kTypeA) = 0;
  *state_word(68 + 4 * kTypeB) = 1;
  meta_a[2] = kTypeA;
  meta_b[2] = kTypeB;
  scene_meta_a = ADDR(meta_a);
  scene_meta_b = ADDR(meta_b);
}

// Which element is current: the index when not negative, else the last of
// count, else the default.
static void current(Stack* s, int index, unsigned count) {
  s->index = index;
  s->count = count;
}

static void box_call(void (*fn)(void), unsigned nargs) {
  prepare(fn, 0, nargs);
  finish();
  mix(call.eax);
  mix(call.ecx_out);
  mix(call.edx);
}

// A cached matrix pointer as an offset into its type's elements.
static unsigned cached(unsigned pointer) {
  unsigned a = pointer - ADDR(elements_a), b = pointer - ADDR(elements_b);
  unsigned fa = pointer - ADDR(&fallback_a), fb = pointer - ADDR(&fallback_b);
  return a < sizeof elements_a ? a : b < sizeof elements_b ? 0x1000 + b : fa < 76 ? 0x2000 + fa : 0x3000 + fb;
}

static void box_test(void) {
  call.args[0] = ADDR(tester);
  call.args[1] = ADDR(box);
  box_call(BOX_TEST, 2);
  mix_words(tester + 0x1DC / 4, 16);
  mix(cached(tester[0x21C / 4]));
  mix(cached(tester[0x220 / 4]));
}

static void corner_call(unsigned out, unsigned matrix) {
  call.args[0] = out;
  call.args[1] = ADDR(corner_in);
  call.args[2] = ADDR(corner_in + 4);
  call.args[3] = matrix;
  box_call(CORNERS, 4);
  mix_words(corners, 48);
}

static void classify(void) {
  call.args[0] = ADDR(corners);
  box_call(CLASSIFY, 1);
}

// Boxes seen through perspective(1, 1): y in a small band, the rest by
// kind. The box's six singles from (x0, y0, z0) to (x1, y1, z1); each drawn
// in its own statement, as the order of a call's arguments is the
// compiler's.
enum BoxKind { kInside, kCulled, kBehind, kBand, kPastBand, kOnPlane, kRandom, kKinds };
static void make_box(enum BoxKind kind) {
  unsigned* b = box + 2;
  unsigned y = positive(123);
  b[1] = NEG(y);
  b[4] = y;
  switch (kind) {
    case kInside:  // |x| < 1/8, z from [2, 4) to [4, 8)
      b[0] = NEG(positive(124));
      b[3] = positive(124);
      b[2] = positive(128);
      b[5] = positive(129);
      break;
    case kCulled:  // x beyond w everywhere
      b[0] = positive(131);
      b[3] = positive(132);
      b[2] = positive(128);
      b[5] = positive(129);
      break;
    case kBehind:  // z, so w, negative
      b[0] = NEG(positive(124));
      b[3] = positive(124);
      b[2] = NEG(positive(129));
      b[5] = NEG(positive(128));
      break;
    case kBand:  // x to [8, 16) at w from [4, 8): within four times the frustum
      b[0] = NEG(positive(127));
      b[3] = positive(130);
      b[2] = positive(129);
      b[5] = positive(130);
      break;
    case kPastBand:  // x to [64, 128)
      b[0] = NEG(positive(127));
      b[3] = positive(133);
      b[2] = positive(129);
      b[5] = positive(130);
      break;
    case kOnPlane:  // x from 0 by an extent of 4 reaches w = 4 at the near z
      b[0] = kZero;
      b[3] = kFour;
      b[2] = kFour;
      b[5] = positive(130);
      break;
    default:
      for (int i = 0; i < 6; ++i) b[i] = number(120, i % 3 == 2 ? 130 : 131);
      break;
  }
}

// The minimum and extent the corners are made from.
static void corner_inputs(unsigned lo, unsigned hi) {
  fill(corner_in, 3, lo, hi);
  fill(corner_in + 4, 3, lo, hi);
}

static void corner_cases(void) {
  unsigned* m = clip;
  // Boxes of each kind through the perspective, each then classified.
  for (int kind = 0; kind < kKinds; ++kind) {
    make_box((enum BoxKind)kind);
    // The box's maximum as the extent will do.
    copy_words(corner_in, box + 2, 3);
    copy_words(corner_in + 4, box + 5, 3);
    perspective(m, kOne, kOne);
    corner_call(ADDR(corners), ADDR(m));
    classify();
  }
  corner_inputs(120, 131);
  fill(m, 16, 120, 131);
  corner_call(ADDR(corners), ADDR(m));
  classify();
  // A nonzero corner factor changes every corner but 0 and 7.
  for (int i = 0; i < 4; ++i) {
    scene_corner_factor = number(120, 126) & 0x7FFFFFFFu;
    corner_inputs(120, 131);
    fill(m, 16, 120, 131);
    corner_call(ADDR(corners), ADDR(m));
    classify();
  }
  // Infinities make infinite and NaN corners; f = 0 keeps them.
  corner_inputs(120, 131);
  fill(m, 16, 120, 131);
  m[5] = kInf;
  corner_call(ADDR(corners), ADDR(m));
  scene_corner_factor = 0;
  m[8] = NEG(kInf);
  corner_call(ADDR(corners), ADDR(m));
  // A zero base: -0 plus the zero products.
  set_words(corner_in, 3, kNegZero);
  fill(corner_in + 4, 3, 120, 131);
  fill(m, 16, 120, 131);
  m[12] = m[13] = kNegZero;
  m[15] = kZero;
  corner_call(ADDR(corners), ADDR(m));
  // Denormal inputs.
  corner_inputs(0, 2);
  fill(m, 16, 0, 140);
  corner_call(ADDR(corners), ADDR(m));
  // Declined: a NaN minimum, and an output over the matrix.
  corner_in[1] = kNaN;
  corner_call(ADDR(corners), ADDR(m));
  corner_inputs(120, 131);
  copy_words(corners + 8, m, 16);
  corner_call(ADDR(corners), ADDR(corners + 8));
}

// Eight corners from the rows given, corner k's coordinates at 4k.
static void set_corners(unsigned x, unsigned y, unsigned z, unsigned w) {
  for (int k = 0; k < 8; ++k) {
    corners[4 * k] = x;
    corners[4 * k + 1] = y;
    corners[4 * k + 2] = z;
    corners[4 * k + 3] = w;
  }
}

// Corners inside but for corner 0, past x = w by a kind of margin.
static void straddling(unsigned corner0_x) {
  unsigned x = positive(124);
  unsigned y = NEG(positive(124));
  set_corners(x, y, positive(126), kOne);
  corners[0] = corner0_x;
}

static void classify_cases(void) {
  // Every corner on the plane x = w: outside it.
  set_corners(kFour, kZero, kOne, kFour);
  classify();
  // Signed zeros: -0 sorts below +0.
  set_corners(kZero, kNegZero, kZero, kZero);
  classify();
  set_corners(kNegZero, kZero, kNegZero, kZero);
  for (int k = 0; k < 4; ++k) corners[4 * k + 3] = kNegZero;
  classify();
  // Infinite and NaN corners decide by the signs of the differences.
  set_corners(kNaN, kZero, kZero, kOne);
  classify();
  set_corners(kNegNaN, kZero, kZero, kOne);
  classify();
  set_corners(kInf, kZero, kZero, kOne);
  classify();
  set_corners(kOne, kOne, kOne, kInf);
  classify();
  // The guard band's partner: equal (3), a NaN, below g, above it.
  straddling(positive(128));
  scene_guard_partner = scene_guard_band;
  classify();
  scene_guard_partner = kNaN;
  classify();
  scene_guard_partner = kEighth;
  classify();
  scene_guard_partner = kOne;
  classify();
  // -w = x g exactly fails the band.
  straddling(NEG(0x40800000u));
  classify();
  // Left to the guest body: a non-finite g, a NaN corner, an infinite z g.
  straddling(positive(128));
  scene_guard_band = kInf;
  classify();
  scene_guard_band = kQuarter;
  straddling(positive(128));
  corners[5] = kNaN;
  classify();
  straddling(positive(128));
  for (int k = 0; k < 8; ++k) {
    corners[4 * k] = positive(124);
    corners[4 * k + 2] = 0x7F000000u;
    corners[4 * k + 3] = 0x7F7FFFFFu;
  }
  corners[2] = 0x7F7FFFFFu;  // corner 0 on the plane z = w
  scene_guard_band = kFour;
  classify();
  scene_guard_band = kQuarter;
}

// The first box test after the current matrices change finds its cached
// pointers stale and recomposes the clip matrix; the guest body answers.
static void recompose(void) {
  make_box(kInside);
  box_test();
}

static void driver_cases(void) {
  box_world();
  // Each branch of the current matrix in turn, a stale test first, then
  // eight answered: a current index (and the last of a count) ...
  current(&box_stacks[0], 1, 0);
  current(&box_stacks[1], -1, 2);
  recompose();
  for (int kind = 0; kind < kKinds; ++kind) {
    make_box((enum BoxKind)kind);
    box_test();
  }
  make_box(kRandom);
  box_test();
  // ... the default (and a current index), with and without a corner
  // factor ...
  current(&box_stacks[0], -1, 0);
  current(&box_stacks[1], 0, 0);
  recompose();
  for (int i = 0; i < 8; ++i) {
    scene_corner_factor = i < 4 ? number(118, 124) & 0x7FFFFFFFu : 0;
    make_box(kRandom);
    box_test();
  }
  // ... the last of a count, under another perspective.
  current(&box_stacks[0], -1, 3);
  current(&box_stacks[1], -1, 0);
  elements_a[2].m[0] = positive(127);
  elements_a[2].m[5] = positive(126);
  recompose();
  for (int i = 0; i < 6; ++i) {
    make_box(kRandom);
    box_test();
  }
  make_box(kOnPlane);
  box_test();
  // Left to the guest body: a non-finite g for a box in the band, a NaN in
  // the box.
  make_box(kBand);
  scene_guard_band = kInf;
  box_test();
  scene_guard_band = kQuarter;
  make_box(kInside);
  box[4] = kNaN;
  box_test();
  // A clip matrix of the test's own under fresh pointers.
  fill(tester + 0x1DC / 4, 16, 122, 130);
  make_box(kRandom);
  box_test();
}

// --- attribute stacks --------------------------------------------------------

enum { kStacks = 300 };

static Stack stacks[kStacks];
static unsigned stack_list[kStacks], list_holder[8];
static unsigned state[32];
static unsigned cached_objects[6][8];
static unsigned element_pool[64];

static unsigned in_pool(unsigned address) { return address - ADDR(element_pool); }

static void mix_stack(const Stack* s) {
  mix(s->count);
  mix((unsigned)s->index);
  mix(in_pool(s->current));
  mix(s->flag32 | s->flag40 << 8);
  mix(s->w48);
  mix(s->w52);
}

static void scramble(Stack* s) {
  s->count = next() % 5;
  s->index = (int)(next() % 4) - 2;
  s->fallback = ADDR(element_pool + next() % 64);
  s->current = ADDR(element_pool + next() % 64);
  s->flag32 = (unsigned char)next();
  s->flag40 = (unsigned char)next();
  s->w48 = next();
  s->w52 = next();
}

static void reset_stack(Stack* s) {
  scramble(s);
  prepare(RESET_STACK, ADDR(s), 0);
  finish();
  mix(call.eax);
  mix(call.ecx_out - ADDR(s));
  mix(call.edx);
  mix_stack(s);
}

// The state's cached objects, each present unless its bit in `absent`.
static void reset_state(unsigned n, unsigned absent) {
  static const unsigned kAt[6] = {24, 28, 36, 40, 44, 64};
  for (unsigned i = 0; i < kStacks; ++i) scramble(&stacks[i]);
  for (int i = 0; i < 6; ++i) {
    set_words(cached_objects[i], 8, next());
    state[kAt[i] / 4] = absent >> i & 1 ? 0 : ADDR(cached_objects[i]);
  }
  state[3] = n;
  state[4] = ADDR(list_holder);
  list_holder[4] = ADDR(stack_list);
  prepare(RESET_STATE, ADDR(state), 0);
  finish();
  mix(call.eax);
  mix(call.ecx_out - ADDR(state));
  mix(call.edx);
  for (unsigned i = 0; i < kStacks; ++i) mix_stack(&stacks[i]);
  mix_words(cached_objects[0], 48);
}

static void attr_cases(void) {
  for (unsigned i = 0; i < kStacks; ++i) stack_list[i] = ADDR(&stacks[i]);
  for (int i = 0; i < 24; ++i) reset_stack(&stacks[next() % kStacks]);
  // No stacks, one, 300; every cached object absent, each alone absent.
  static const unsigned kCounts[] = {0, 1, kStacks, 2, 17, 128, 129, 0};
  for (int i = 0; i < 8; ++i) reset_state(kCounts[i], 0);
  for (int i = 0; i < 6; ++i) reset_state(3, 1u << i);
  reset_state(0, 0x3F);
  reset_state(kStacks, 0x3F);
  // A negative count resets none.
  reset_state(0xFFFFFFFFu, 0);
  for (int i = 0; i < 23; ++i) {
    unsigned n = next() % 40;
    reset_state(n, next() & 0x3F);
  }
}

// --- the vertex colour swizzle -----------------------------------------------

static unsigned vertex_data[1024];
static unsigned vertex_array_words[28];
#define vertex_array ((unsigned char*)vertex_array_words)
static unsigned buffer_object[24];
static unsigned descriptor[4];

static void swizzle(unsigned kind, unsigned first, unsigned count, unsigned stride, unsigned offset,
                    unsigned flags) {
  for (int i = 0; i < 1024; ++i) vertex_data[i] = next();
  for (int i = 0; i < 112; ++i) vertex_array[i] = (unsigned char)next();
  buffer_object[20] = ADDR(vertex_data);
  unsigned v = ADDR(vertex_array_words);
  vertex_array_words[2] = ADDR(buffer_object);
  vertex_array[56] = (unsigned char)stride;
  vertex_array[59] = (unsigned char)offset;
  descriptor[1] = kind;
  descriptor[2] = first;
  descriptor[3] = count;
  prepare(SWIZZLE, v, 2);
  call.args[0] = ADDR(descriptor);
  call.args[1] = flags;
  finish();
  mix(call.eax);
  mix(call.ecx_out - v);
  mix(call.edx);
  mix_words(vertex_data, 1024);
  mix(vertex_array[96] | vertex_array[104] << 8);
}

static void swizzle_cases(void) {
  // Kinds, no vertices, each flag, stride 0.
  swizzle(2, 0, 16, 12, 8, 0);
  swizzle(3, 0, 16, 12, 8, 0);
  swizzle(2, 3, 0, 12, 8, 0);
  swizzle(3, 3, 0, 12, 8, 1);
  for (unsigned flags = 0; flags < 4; ++flags) swizzle(2, 1, 20, 16, 12, flags);
  swizzle(2, 5, 7, 0, 4, 0);
  swizzle(2, 5, 8, 0, 4, 2);
  // Colour offsets past the stride, overlapping colours, odd strides.
  swizzle(2, 2, 30, 4, 40, 0);
  swizzle(2, 0, 40, 3, 1, 1);
  swizzle(2, 9, 25, 32, 28, 2);
  swizzle(2, 0, 1, 255, 255, 0);
  for (int i = 0; i < 50; ++i) {
    unsigned kind = next() % 4 ? 2 : next() % 5;
    unsigned first = next() % 8;
    unsigned count = next() % 60;
    unsigned stride = next() % 40;
    unsigned offset = next() % (stride + 1);
    swizzle(kind, first, count, stride, offset, next() % 4);
  }
}

// --- addVertex -----------------------------------------------------------------

static unsigned builder[40];
static unsigned targets[256];
static unsigned vertex_in[5];

static unsigned in_targets(unsigned address) { return address - ADDR(targets); }

// The builder holds `count` of `capacity` from `base`; flag positive: it
// has texture coordinates.
static void add_vertex(unsigned base, unsigned count, unsigned capacity, unsigned flag) {
  for (int i = 0; i < 256; ++i) targets[i] = 0xA5A5A5A5u;
  fill(vertex_in, 5, 120, 130);
  builder[3] = capacity;
  builder[5] = base;
  builder[8] = count;
  builder[9] = flag;
  builder[10] = ADDR(targets + next() % 16);
  builder[11] = ADDR(targets + 64 + next() % 16);
  builder[12] = ADDR(targets + 128 + next() % 16);
  builder[18] = 4 * (next() % 6);
  builder[25] = 4 * (next() % 3);
  builder[32] = 4 * (next() % 4);
  prepare(ADD_VERTEX, ADDR(builder), 3);
  call.args[0] = ADDR(vertex_in);
  call.args[1] = ADDR(vertex_in + 3);
  call.args[2] = next();
  finish();
  mix(call.eax);
  mix(call.ecx_out - ADDR(builder));
  mix(call.edx);
  mix(builder[8]);
  mix(in_targets(builder[10]));
  mix(in_targets(builder[11]));
  mix(in_targets(builder[12]));
  mix_words(targets, 256);
}

static void builder_cases(void) {
  // With and without texture coordinates, full, one short of full.
  add_vertex(0, 0, 8, 1);
  add_vertex(0, 0, 8, 0);
  add_vertex(0, 0, 8, 0xFFFFFFFFu);
  add_vertex(2, 6, 8, 1);
  add_vertex(2, 5, 8, 1);
  add_vertex(2, 4, 8, 0);
  add_vertex(3, 5, 8, 1);
  // The sum wraps past 2^31: negative, below any capacity.
  add_vertex(0x7FFFFFFFu, 5, 8, 1);
  add_vertex(0xFFFFFFF0u, 2, 0, 1);
  for (int i = 0; i < 55; ++i) {
    unsigned base = next() % 16;
    unsigned count = next() % 24;
    unsigned capacity = next() % 32;
    add_vertex(base, count, capacity, next() % 3 - 1);
  }
}

int main_cases(void) {
  seed = 0x5CE4E0C5u;
  corner_cases();
  classify_cases();
  driver_cases();
  attr_cases();
  swizzle_cases();
  builder_cases();
  return report("scene");
}
