// The box test, attribute-stack, colour swizzle and addVertex overrides in
// the guest world, on the scene stand-ins (their routines are the guest
// bodies the verify modes run): verdicts, condition codes and declines of
// the box family, the bounded verdict against the exact corners over a
// million boxes, the resets and their verify mode, the swizzle and
// addVertex with what they leave, and the leaves in translated code; each
// switch setting and each stop in a child process of its own.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "exact_calls.hpp"
#include "scene_world.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"
#include "tarn/native/exact_math.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/leaves.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;
using Corners = std::array<float, 32>;
using Matrix = std::array<float, 16>;

constexpr std::uint32_t kCode = kScratch + 0x1000;
constexpr std::uint32_t kData = kScratch + 0x10000;
// The stack-top field, bits 11 to 13, is zero in this word; the tests check the top through
// x87.top instead. With every condition code set on entry, a routine that clears one, or that
// should have left them all alone, shows up in the comparison.
constexpr std::uint16_t kStatusIn = 0xC7FF;  // B, C3 to C0 and every flag below them

// The count is in floats, not bytes: n = 32 writes 128 bytes, the eight corners of four floats.
void put_floats(std::uint32_t at, const float* v, unsigned n) { guest_write_bytes(at, v, 4 * n); }
Corners get_corners(std::uint32_t at) {
  Corners c;
  std::memcpy(c.data(), guest_host_ptr(at), sizeof c);
  return c;
}
std::uint8_t byte_at(std::uint32_t at) { return *static_cast<const std::uint8_t*>(guest_host_ptr(at)); }

// --- the box family's world --------------------------------------------------

VexmCpu driver_call() { return at_call(0xECECECECu, {kTester, kBox}); }
// The first value goes in ECX, and the list holds the stack arguments with the first one first,
// the reverse of the order in which guest code pushes them. The box routines take nothing in ECX,
// so it carries a filler that the driver's test expects to find unchanged.
VexmCpu corners_call(std::uint32_t out = kCorners) { return at_call(0xECECECECu, {out, kMin, kExt, kMatrix}); }
VexmCpu classify_call() { return at_call(0xECECECECu, {kCorners}); }

// Each pair's first value is an index and its second a count. Index 2 selects element 2, index -1
// with a count of 3 selects element 2 as the last, and index -1 with a count of 0 falls back to
// the default, numbered 4 here. The two stacks must resolve independently of each other.
TEST(BoxCull, TheCurrentMatrixOfEachBranch) {
  bring_up_scene();
  struct Case {
    const char* name;
    Current a, b;
  } cases[] = {
      {"current indices", {2, 3, 2}, {0, 0, 0}},
      {"the last of a count", {-1, 3, 2}, {-1, 1, 0}},
      {"the defaults", {-1, 0, 4}, {-1, 0, 4}},
  };
  for (const Case& c : cases) {
    box_world(c.a, c.b);
    // The lookup returns the address of the matrix itself, which starts 12 bytes into its element,
    // so the element's own address would not match.
    EXPECT_EQ(attribute_matrix(kTester + kBoxTestState, kClipMetaFirst), element_a(c.a.expected) + 12) << c.name;
    EXPECT_EQ(attribute_matrix(kTester + kBoxTestState, kClipMetaSecond), element_b(c.b.expected) + 12) << c.name;
    // The driver answers only with those as its cached pointers.
    VexmCpu cpu = driver_call();
    // The call carries only the box's address, so a box written after the call is built is still
    // the one the driver reads.
    set_box({-0.1f, -0.1f, 2, 0.1f, 0.1f, 4});
    EXPECT_EQ(driver_native(&cpu), 1) << c.name;
  }
}

// Boxes through the perspective with the band g = 1/4 below h = 1.
TEST(BoxCull, VerdictsAndConditionCodesOfTheDriver) {
  // Here w equals z, so the planes can be traced by hand. The box from x = 16 to 32 has w of at
  // most 4, so every corner is past x = w. For the box reaching x = 12 at w = 4, 12 / 4 = 3 is
  // below 4 and within the band; at x = 20, 20 / 4 = 5 is past it. Behind the eye every w is
  // negative.
  bring_up_scene();
  default_world();
  struct Case {
    const char* name;
    float box[6];
    int verdict;
  } cases[] = {
      {"behind the eye", {-0.1f, -0.1f, -8, 0.1f, 0.1f, -4}, kBoxCulled},
      {"inside", {-0.1f, -0.1f, 2, 0.1f, 0.1f, 4}, kBoxInside},
      {"past the right plane", {16, -0.1f, 2, 32, 0.1f, 4}, kBoxCulled},
      {"across the right plane, within the band", {-1, -0.1f, 4, 12, 0.1f, 8}, kBoxInBand},
      {"across it, past the band", {-1, -0.1f, 4, 20, 0.1f, 8}, kBoxPastBand},
      {"a corner on the plane x = w", {0, -0.1f, 4, 4, 0.1f, 8}, kBoxInBand},
      {"across the near plane", {-0.1f, -0.1f, 0.25f, 0.1f, 0.1f, 2}, kBoxInBand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_box(c.box);
    VexmCpu cpu = driver_call();
    cpu.x87.status = kStatusIn;
    // Taken after the status word is set and before the native call, so the register checks below
    // compare against the true entry state.
    VexmCpu entry = cpu;
    ASSERT_EQ(driver_native(&cpu), 1);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], static_cast<std::uint32_t>(c.verdict));
    // Only the return address is popped. The two arguments stay for the caller to remove, as cdecl
    // requires; popping them here as well would unbalance the caller's stack.
    EXPECT_EQ(cpu.gpr[VEXM_ESP], entry.gpr[VEXM_ESP] + 4);
    EXPECT_EQ(cpu.gpr[VEXM_ECX], entry.gpr[VEXM_ECX]);
    EXPECT_EQ(cpu.gpr[VEXM_EDX], entry.gpr[VEXM_EDX]);
    // 1 and 2 leave the status word; the band's compare of g < h leaves C0.
    bool band = c.verdict == kBoxInBand || c.verdict == kBoxPastBand;
    // The mask 0x4700 covers C3, C2, C1 and C0. For a band verdict 0xC7FF becomes 0x80FF, and C0
    // makes it 0x81FF; the other status bits must survive.
    EXPECT_EQ(cpu.x87.status, band ? (kStatusIn & ~0x4700) | 0x0100 : kStatusIn);
    EXPECT_EQ(cpu.x87.top, entry.x87.top);
  }
}

// Each corner from a list of rows: corner k is (x, y, z, w) of row k % n.
Corners corner_rows(std::initializer_list<std::array<float, 4>> rows) {
  // An initializer_list has no subscript, so the rows are copied to a vector for the modulo
  // lookup. One row fills all eight corners; two rows alternate between even and odd ones.
  std::vector<std::array<float, 4>> r(rows);
  Corners c;
  for (int k = 0; k < 8; ++k) std::memcpy(c.data() + 4 * k, r[k % r.size()].data(), 16);
  return c;
}

// Signs decide here, not ordinary float comparison, which would call -0 equal to +0 and put every
// NaN outside. With x = +0 and w = +0, -w is -0 and lies below x, but x is not below w, so one
// plane has no corner inside and the box is culled. A NaN with its sign bit set counts as inside
// both planes, one without it as outside both.
TEST(BoxCull, ClassifyOrdersZerosAndTakesSignsOfNonFiniteDifferences) {
  const float inf = __builtin_inff(), nan = __builtin_nanf(""), neg_nan = -__builtin_nanf("");
  struct Case {
    const char* name;
    Corners corners;
    int verdict;
  } cases[] = {
      {"every w negative, without a plane test", corner_rows({{0, 0, 0, -1}, {5, 5, 5, -0.0f}}), kBoxCulled},
      {"every corner on x = w: outside", corner_rows({{4, 0, 1, 4}}), kBoxCulled},
      {"half the corners on x = w", corner_rows({{4, 0, 1, 4}, {1, 0, 1, 4}}), kBoxStraddling},
      {"x = +0 at w = +0: inside -w < x only", corner_rows({{0.0f, 0, 0, 0}}), kBoxCulled},
      {"-0 below +0 on both planes", corner_rows({{-0.0f, 0.0f, -0.0f, 0.0f}}), kBoxCulled},
      {"inside", corner_rows({{0.5f, -0.5f, 0.25f, 1}}), kBoxInside},
      {"+NaN x: outside both x planes", corner_rows({{nan, 0, 0, 1}}), kBoxCulled},
      {"-NaN x: inside both", corner_rows({{neg_nan, 0, 0, 1}}), kBoxInside},
      {"+inf x: inside -w < x only", corner_rows({{inf, 0, 0, 1}}), kBoxCulled},
      {"w = +inf holds every finite corner", corner_rows({{1, 1, 1, inf}}), kBoxInside},
      {"a NaN corner among inside ones", corner_rows({{nan, 0, 0, 1}, {0, 0, 0, 1}}), kBoxStraddling},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(box_cull_classify(c.corners.data()), c.verdict) << c.name;
    // The same from the outcode helpers.
    unsigned any = 0, all = 63, w = ~0u;
    // The verdict is rebuilt from one six-bit code per corner, one bit for each plane the corner
    // is inside. The starting values are the neutral ones for OR and AND, so the first corner
    // alone determines the state after one pass.
    for (int k = 0; k < 8; ++k) {
      const float* corner = c.corners.data() + 4 * k;
      bool finite = true;
      for (int j = 0; j < 4; ++j) finite = finite && __builtin_isfinite(corner[j]);
      // The plain helper is used only for corners whose four values are all finite; a corner
      // holding an infinity or NaN goes to the extended one.
      unsigned code = finite ? box_cull_corner_code(corner) : box_cull_corner_code_extended(corner);
      any |= code;
      all &= code;
      // ANDing the raw bits leaves bit 31 set only if all eight w have their sign bit set, and
      // that includes -0, which a test for w < 0 would miss.
      w &= bits(corner[3]);
    }
    // The order of the tests matters. All-negative w culls before the planes are considered; a bit
    // missing from `any` means that no corner is inside that plane; all six bits in `all` mean
    // that every corner is inside every plane. What remains straddles.
    int helpers = w >> 31 || any != 63 ? kBoxCulled : all == 63 ? kBoxInside : kBoxStraddling;
    EXPECT_EQ(helpers, c.verdict) << c.name;
  }
}

// The band scales a corner by g and compares strictly with w. Corner 0 has x = 2 and w = 1: g =
// 0.25 gives 0.5, within the band, and g = 0.75 gives 1.5, past it. When g equals h the verdict is
// kBoxPastBand, although 0.5 alone would be within. A verdict of 0 means that the native code does
// not decide.
TEST(BoxCull, TheGuardBandAndTheConditionCodesOfItsCompare) {
  const float inf = __builtin_inff(), nan = __builtin_nanf("");
  // Inside but for corner 0, whose x = 2 is past w = 1.
  Corners straddling = corner_rows({{0.25f, -0.25f, 0.5f, 1}});
  straddling[0] = 2;
  Corners on_band = straddling, overflow = straddling, not_finite = straddling;
  on_band[0] = -4;  // -w = x g exactly: outside the band
  // These corners have z = 2^127 and w at the largest finite single. Every value is finite, but
  // with g = 4 the product z g is 2^129, beyond single range, so the band must decline instead of
  // comparing an overflowed number.
  for (int k = 0; k < 8; ++k) {
    overflow[4 * k + 2] = 0x1p127f;
    overflow[4 * k + 3] = 0x1.fffffep127f;
  }
  // With z equal to w, corner 0 fails the strict z < w, which makes the box straddle; without it
  // the band would not be reached.
  overflow[2] = overflow[3];  // corner 0 on z = w
  // Index 5 is the y of corner 1, so the infinity sits in a different corner from the one that
  // leaves the planes.
  not_finite[5] = inf;
  struct Case {
    const char* name;
    const Corners* corners;
    BoxCullGuardBand band;
    int verdict;
    std::uint16_t cc;
  } cases[] = {
      {"within, g < h", &straddling, {0.25f, 1}, kBoxInBand, 0x0100},
      {"within, g > h", &straddling, {0.25f, 0.125f}, kBoxInBand, 0},
      {"within, h NaN", &straddling, {0.25f, nan}, kBoxInBand, 0},
      {"g = h", &straddling, {0.25f, 0.25f}, kBoxPastBand, 0x4000},
      {"past it", &straddling, {0.75f, 1}, kBoxPastBand, 0x0100},
      {"on its edge", &on_band, {0.25f, 1}, kBoxPastBand, 0x0100},
      {"g infinite", &straddling, {inf, 1}, 0, 0},
      {"g NaN", &straddling, {nan, 1}, 0, 0},
      {"a corner infinite", &not_finite, {0.25f, 1}, 0, 0},
      {"z g past single range", &overflow, {4, 1}, 0, 0},
  };
  for (const Case& c : cases) {
    // The band is asked only about straddling boxes, so each input is first shown to be one.
    EXPECT_EQ(box_cull_classify(c.corners->data()), kBoxStraddling) << c.name;
    EXPECT_EQ(box_cull_guard_band(c.corners->data(), c.band), c.verdict) << c.name;
    // An undecided band leaves no status word to check. For the others the expected codes are
    // those of comparing g with h: C0 for less, C3 for equal and none for greater, with a NaN h
    // expecting none as well.
    if (c.verdict) {
      EXPECT_EQ(box_cull_guard_band_status(kStatusIn, c.band), (kStatusIn & ~0x4700) | c.cc) << c.name;
    }
  }
}

TEST(BoxCull, ANonzeroCornerFactorMovesEveryCornerButTheFirstAndLast) {
  const float mn[3] = {-1.5f, 0.25f, 2}, ext[3] = {3, 0.75f, 5};
  Matrix m = {0.9f, 0.1f, -0.2f, 0.05f, -0.3f, 1.1f, 0.4f, 0.02f, 0.2f, -0.1f, 1.3f, 1, 0.5f, -0.25f, -1, 0.1f};
  Corners flat, factored, guest_order;
  box_cull_corners(flat.data(), mn, ext, m.data(), 0);
  box_cull_corners(factored.data(), mn, ext, m.data(), 0.5f);
  box_cull_corners_guest_order(guest_order.data(), mn, ext, m.data(), 0.5f);
  // Compared byte for byte, so even a last-bit rounding difference or a zero of the other sign
  // between the two ways of making corners fails.
  EXPECT_EQ(std::memcmp(factored.data(), guest_order.data(), sizeof factored), 0);
  for (int k = 0; k < 8; ++k) {
    bool same = std::memcmp(flat.data() + 4 * k, factored.data() + 4 * k, 16) == 0;
    // Corners 0 and 7 have none or all of the extents added, and the factor must leave them alone;
    // the six mixed corners must each change.
    EXPECT_EQ(same, k == 0 || k == 7) << "corner " << k;
  }
  // With f = 0 a corner is the minimum plus its extents.
  for (int k = 0; k < 8; ++k) {
    // The bits of k choose the extents: 4 adds x, 2 adds y and 1 adds z. Corner 5 is therefore
    // (-1.5 + 3, 0.25, 2 + 5) = (1.5, 0.25, 7). The point is then multiplied as a row vector, with
    // the translation in m[12] to m[15].
    float p[3] = {mn[0] + (k & 4 ? ext[0] : 0), mn[1] + (k & 2 ? ext[1] : 0), mn[2] + (k & 1 ? ext[2] : 0)};
    for (int c = 0; c < 4; ++c) {
      float exact = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + m[12 + c];
      // The check formula rounds in its own order, so it is held to a tolerance; bit equality is
      // asked only of the two corner routines.
      EXPECT_NEAR(flat[4 * k + c], exact, 1e-5f) << k << " " << c;
    }
  }
  // A box well inside the perspective: decided without f, not with it.
  const float in_min[3] = {-0.1f, -0.1f, 2}, in_ext[3] = {0.2f, 0.2f, 2};
  // Starts as a verdict this box cannot have, so the final check passes only if the deciding call
  // wrote its result.
  BoxCullVerdict v = kBoxStraddling;
  EXPECT_EQ(box_cull_bounded_verdict(in_min, in_ext, kPerspective.data(), 0.5f, &v), 0);
  ASSERT_EQ(box_cull_bounded_verdict(in_min, in_ext, kPerspective.data(), 0, &v), 1);
  EXPECT_EQ(v, kBoxInside);
}

// The bounded verdict, whenever it decides, is the classification of the
// corners made exactly; it decides nearly every box of a scene. The corners
// made in lanes are the extended ones, bit for bit.
TEST(BoxCull, TheBoundedVerdictAgreesWithTheExactCornersWheneverItDecides) {
  // The fixed seed gives the same boxes on each run, so a failing count can be reproduced.
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> unit(-1, 1), spread(-4, 4);
  struct Kind {
    const char* name;
    int boxes;
    float scale;      // of the matrix and box
    float near;       // > 0: boxes within this of the planes x = +-w
    double decided;   // the least share it must decide
  } kinds[] = {
      {"scenes", 1000000, 1, 0, 0.9},
      {"near the planes", 20000, 1, 1e-6f, 0},
      {"near 2^100", 20000, 0x1p48f, 0, 0},
      {"subnormal", 20000, 0x1p-72f, 0, 0},
  };
  // Scaling both matrix and box multiplies the products by the square of the scale. With 2^48 they
  // reach the region of 2^96 and above; with 2^-72 they fall near 2^-144, under the smallest
  // normal single of 2^-126. Both ends stress the error bound behind the verdict.
  for (const Kind& kind : kinds) {
    int decided = 0, disagree = 0, differ = 0;
    for (int n = 0; n < kind.boxes; ++n) {
      Matrix m;
      for (float& e : m) e = unit(rng) * kind.scale;
      float mn[3], ext[3];
      for (int i = 0; i < 3; ++i) {
        mn[i] = spread(rng) * kind.scale;
        // Shifted to the range 0 to 2, so no extent is negative and the minimum really is the
        // lower corner.
        ext[i] = (unit(rng) + 1) * kind.scale;
      }
      if (kind.near > 0) {
        // A perspective whose box touches x = w to within `near`.
        m = kPerspective;
        mn[2] = 2 + spread(rng);
        // Even n puts the box's minimum x at about w; odd n subtracts the extent so that its
        // maximum x lands there instead. The offset is at most one part in a million, where
        // rounding could flip a plane test.
        mn[0] = mn[2] * (1 + unit(rng) * kind.near) - (n % 2 ? ext[0] : 0);
      }
      // The corners in lanes where they can be, and in extended precision.
      Corners c, extended;
      box_cull_corners(c.data(), mn, ext, m.data(), 0);
      box_cull_corners_guest_order(extended.data(), mn, ext, m.data(), 0);
      // Counts whole boxes with any differing bit, not corners.
      differ += std::memcmp(c.data(), extended.data(), sizeof c) != 0;
      BoxCullVerdict v;
      // An undecided box is not an error, only a box for the slower path, and the verdict is not
      // read for it because it may never have been written.
      if (!box_cull_bounded_verdict(mn, ext, m.data(), 0, &v)) continue;
      ++decided;
      disagree += v != box_cull_classify(c.data());
    }
    EXPECT_EQ(differ, 0) << kind.name;
    EXPECT_EQ(disagree, 0) << kind.name;
    // The floor for scenes is 0.9 of 1,000,000, so 900,000 decided boxes. It keeps a routine that
    // declines everything from passing; the other kinds have a floor of 0 and check agreement
    // alone.
    EXPECT_GE(decided, kind.decided * kind.boxes) << kind.name;
  }
}

// There are eight x87 registers, so 2 occupied leaves 6 free. The driver and the corners answer
// with 6 free and decline with 5; the classification answers with 3 and declines with 2. Control
// word 0x037F selects extended precision and 0x027F double, under which the driver must decline.
TEST(BoxCull, FreeX87RegistersAndTheControlWordDecideWhoAnswers) {
  bring_up_scene();
  default_world();
  set_box({-0.1f, -0.1f, 2, 0.1f, 0.1f, 4});
  const float mn[3] = {0, 0, 1}, ext[3] = {1, 1, 1};
  set_corner_inputs(mn, ext);
  put_floats(kCorners, corner_rows({{0.5f, 0.5f, 0.5f, 1}}).data(), 32);
  struct Case {
    const char* name;
    int (*native)(VexmCpu*);
    VexmCpu (*call)();
    int occupied;
    std::uint16_t control;
    int answered;
  } cases[] = {
      {"driver, 6 free", driver_native, driver_call, 2, 0x037F, 1},
      {"driver, 5 free", driver_native, driver_call, 3, 0x037F, 0},
      {"driver, double precision", driver_native, driver_call, 0, 0x027F, 0},
      {"corners, 6 free", corners_native, [] { return corners_call(); }, 2, 0x037F, 1},
      {"corners, 5 free", corners_native, [] { return corners_call(); }, 3, 0x037F, 0},
      {"classify, 3 free", classify_native, classify_call, 5, 0x037F, 1},
      {"classify, 2 free", classify_native, classify_call, 6, 0x037F, 0},
  };
  for (const Case& c : cases) {
    VexmCpu cpu = c.call();
    cpu.x87.control = c.control;
    occupy(cpu.x87, c.occupied);
    VexmCpu entry = cpu;
    // Declining must leave the CPU state exactly as it came, because the guest body then starts
    // from that same state.
    EXPECT_EQ(c.native(&cpu), c.answered) << c.name;
    if (!c.answered) {
      EXPECT_EQ(std::memcmp(&cpu, &entry, sizeof cpu), 0) << c.name;
    }
  }
}

// The output is 32 floats, 128 bytes. Starting at kMatrix - 64, its second half covers the whole
// 64-byte matrix; starting at kMin - 124, only its last float lands on the minimum's x. With such
// an overlap the result depends on the order of loads and stores, so the native code leaves the
// call alone.
TEST(BoxCull, DeclinesStaleMatricesNaNsAndOutputsOverInputs) {
  bring_up_scene();
  struct Case {
    const char* name;
    bool fresh;
    std::uint32_t out;
    int nan_at;  // index into the box (driver) and minimum (corners), or -1
  } cases[] = {
      {"stale cached matrices", false, kCorners, -1},
      {"a NaN in the box", true, kCorners, 1},
      {"corners over the matrix", true, kMatrix - 64, -1},
      {"corners over the minimum", true, kMin - 124, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    box_world({1, 0, 1}, {-1, 2, 1}, c.fresh);
    float b[6] = {-0.1f, -0.1f, 2, 0.1f, 0.1f, 4}, mn[3] = {0, 0, 1}, ext[3] = {1, 1, 1};
    // One index serves both inputs, because a box begins with its minimum: index 1 is the lower y
    // in each.
    if (c.nan_at >= 0) b[c.nan_at] = mn[c.nan_at] = __builtin_nanf("");
    set_box(b);
    set_corner_inputs(mn, ext);
    bool driver_declines = !c.fresh || c.nan_at >= 0;
    // Each call's stack is built right before it: they share one.
    VexmCpu d = driver_call();
    EXPECT_EQ(driver_native(&d), driver_declines ? 0 : 1);
    VexmCpu k = corners_call(c.out);
    // The corners take their matrix as an argument, so stale cached pointers, which make the
    // driver decline, do not matter to them.
    EXPECT_EQ(corners_native(&k), c.out == kCorners && c.nan_at < 0 ? 1 : 0) << "whatever the matrices";
  }
}

// The native answers of each case above under verify, from a status word
// with every condition code set: the guest body agrees on each.
TEST(BoxCull, VerifyAgreesOnEveryVerdictAndCountsByKind) {
  zt::ChildResult r = zt::run_child(
      [] {
        bring_up_scene();
        default_world();
        const float boxes[][6] = {{-0.1f, -0.1f, -8, 0.1f, 0.1f, -4}, {-0.1f, -0.1f, 2, 0.1f, 0.1f, 4},
                                  {-1, -0.1f, 4, 12, 0.1f, 8},         {-1, -0.1f, 4, 20, 0.1f, 8},
                                  {0, -0.1f, 4, 4, 0.1f, 8}};
        for (const auto& b : boxes) {
          set_box(b);
          VexmCpu cpu = driver_call();
          cpu.x87.status = kStatusIn;
          tarn_override_10047470(&cpu);
          // The corners take a minimum and extents where the driver takes two opposite points, so
          // the extents are the differences.
          const float mn[3] = {b[0], b[1], b[2]}, ext[3] = {b[3] - b[0], b[4] - b[1], b[5] - b[2]};
          set_corner_inputs(mn, ext);
          // The nonzero factor is set only around the corners call. It must be 0 again before the
          // next box, since the bounded verdict does not decide with a nonzero factor.
          set_module_single(kCornerFactorOffset, 0.375f);
          VexmCpu k = corners_call();
          k.x87.status = kStatusIn;
          tarn_override_10047570(&k);
          set_module_single(kCornerFactorOffset, 0);
          // With g at 0.25, these four h make the compare of g with h come out less, equal,
          // greater and unordered, so each condition-code result meets the guest body.
          for (float h : {1.0f, 0.25f, 0.125f, __builtin_nanf("")}) {
            set_band(0.25f, h);
            VexmCpu c = classify_call();
            c.x87.status = kStatusIn;
            tarn_override_100478e0(&c);
          }
          // The loop ends with a NaN h, and the next box's driver reads the same band, so the
          // ordinary one is put back.
          set_band(0.25f, 1);
        }
        // Undecided: stale matrices.
        box_world({1, 0, 1}, {-1, 2, 1}, false);
        VexmCpu stale = driver_call();
        tarn_override_10047470(&stale);
        return 0;
      },
      {"TARN_SG_BOX_CULL_VERIFY=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "sg.box_cull_verify: 1 native answers match the guest body (corners 0, classify 0, driver 1; "
                         "0 calls undecided or recomposing, run as guest body)"))
      << r.err;
  // Each box gives six answers: one driver, one corners and four classifications. Two boxes make
  // 12; the third box's driver and corners make 14, and two of its classifications 16. That yields
  // driver 3, corners 3 and classify 10, so a call that declined would shift these numbers.
  EXPECT_TRUE(has(r.err, "sg.box_cull_verify: 16 native answers match the guest body (corners 3, classify 10, driver 3;"))
      << r.err;
  EXPECT_FALSE(has(r.err, "sg.box_cull_verify: 2 native")) << r.err;
}

TEST(BoxCull, AnUnmappedModuleStops) {
  // The return value matters only if the override fails to stop: the child would then exit
  // normally and the signal check would fail.
  zt::ChildResult r = zt::run_child([] {
    bring_up_scene();
    scene_unmap();
    VexmCpu cpu = driver_call();
    return driver_native(&cpu);
  });
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_TRUE(has(r.err, "box_cull: devAZEz.dll is not mapped, yet its box-test override ran; not continuing."))
      << r.err;
}

// --- attribute stacks ----------------------------------------------------------

bool is_reset(unsigned i) {
  // The word at +52 must still hold the 0x5A filler, so a reset that writes beyond its own fields
  // is rejected as well as one that misses a field.
  std::uint32_t s = stack_at(i);
  return guest_read32(s + 8) == 0 && guest_read32(s + 24) == 0xFFFFFFFFu && guest_read32(s + 36) == default_of(i) &&
         byte_at(s + 32) == 0 && byte_at(s + 40) == 0 && guest_read32(s + 48) == 0 && guest_read32(s + 52) == 0x5A5A5A5Au;
}

TEST(AttrStack, OneStackResetsToItsDefault) {
  bring_up_scene();
  scramble_stack(7);
  VexmCpu cpu = at_call(stack_at(7), {}), entry = cpu;
  // Set after the entry copy is made, so EAX is checked against the literal and not against
  // `entry`.
  cpu.gpr[VEXM_EAX] = 0x12345678u;
  override_10034d10(&cpu);
  EXPECT_TRUE(is_reset(7));
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0x12345678u) << "EAX as it came";
  EXPECT_EQ(cpu.gpr[VEXM_ECX], entry.gpr[VEXM_ECX]);
  EXPECT_EQ(cpu.gpr[VEXM_ESP], entry.gpr[VEXM_ESP] + 4);
}

TEST(AttrStack, TheStateResetsEveryStackAndItsCachedObjects) {
  bring_up_scene();
  struct Case {
    const char* name;
    std::uint32_t n;
    unsigned absent;
  } cases[] = {
      {"no stacks", 0, 0},         {"one stack", 1, 0},        {"300 stacks", kStacks, 0},
      {"a negative count", 0xFFFFFFFFu, 0}, {"every cached object null", 5, 0x3F}, {"+24 and +64 null", 5, 0x21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_world(c.n, c.absent);
    std::uint32_t calls = scene_light_calls();
    VexmCpu cpu = at_call(kState, {}), entry = cpu;
    override_10034d30(&cpu);
    // The count is signed: 0xFFFFFFFF is -1 and resets nothing, where an unsigned loop would run
    // far past the stacks.
    unsigned resets = static_cast<std::int32_t>(c.n) > 0 ? c.n : 0;
    for (unsigned i = 0; i < kStacks; ++i) {
      // Checked over all the stacks in both directions: those below the count must be reset, and
      // those from it on must not be.
      if (is_reset(i) != (i < resets)) ADD_FAILURE() << "stack " << i;
    }
    // +24, +28, +44 lose their word at +8, +64 its word at +20; the light
    // handles' clear bumps +36's and clears +40's; none of the absent ones.
    const std::uint32_t cleared[6] = {8, 8, 0, 0, 8, 20};
    // Bit k of the mask marks object k as null, so 0x21 removes objects 0 and 5. Each object has
    // its own fill, 0xA2A2A2A2 for object 2 for example, so a clear that hits the wrong object is
    // noticed. The two zeros in the offset table are never used, because those objects take the
    // other branches.
    for (int k = 0; k < 6; ++k) {
      std::uint32_t at8 = guest_read32(object_at(k) + 8), pattern = 0x01010101u * (0xA0 + k);
      bool present = !(c.absent >> k & 1);
      if (kObjectAt[k] == 36) {
        EXPECT_EQ(at8, present ? pattern + 1 : pattern) << k;
      } else if (kObjectAt[k] == 40) {
        EXPECT_EQ(at8, present ? 0 : pattern) << k;
      } else {
        EXPECT_EQ(guest_read32(object_at(k) + cleared[k]), present ? 0 : pattern) << k;
      }
    }
    // The clear is called once whatever the count, so also with no stacks and with every cached
    // object null.
    EXPECT_EQ(scene_light_calls(), calls + 1) << "the light handles' clear, once";
    EXPECT_EQ(scene_light_ecx(), kState);
    EXPECT_EQ(cpu.gpr[VEXM_ESP], entry.gpr[VEXM_ESP] + 4);
    EXPECT_EQ(std::memcmp(cpu.gpr, entry.gpr, 4 * VEXM_ESP), 0) << "EAX, ECX, EDX, EBX as they came";
  }
}

// A guest body at the entry that counts its calls and runs the stand-in's
// own after them; or one that runs it and then sets the first stack's count
// to 7.
void patch_state_body(bool wrong) {
  std::uint32_t entry = scene_mapped(kResetStateVa), body = jmp_target(entry);
  Asm code(kCode);
  if (wrong) {
    // C7 05 stores an immediate at an absolute address. The body is called, not jumped to, because
    // the store has to come after its work to survive it.
    code.call(body).bytes({0xC7, 0x05}).imm32(stack_at(0) + 8).imm32(7).ret();
  } else {
    // A jump leaves the stack as the caller made it, so the body returns straight to that caller.
    code.inc_mem(kData + 0xFF00).jmp(body);
  }
  code.place();
  Asm(entry).jmp(kCode).place();
}

TEST(AttrStack, VerifyPutsTheNativeWorkBackAndTheGuestBodysStateStands) {
  struct Case {
    const char* name;
    const char* setting;
    bool wrong;
    std::uint32_t n;
  } cases[] = {
      {"verify", "TARN_SG_ATTR_STACK_VERIFY=1", false, 5},
      {"verify past 128 stacks", "TARN_SG_ATTR_STACK_VERIFY=1", false, kStacks},
      {"switched off", "TARN_SG_ATTR_STACK=0", false, 5},
      {"native only", "TARN_SG_ATTR_STACK=1", false, 5},
  };
  // The child's exit code carries the result: 10 for a stack not reset, 11 for a light-handle
  // clear whose work did not count exactly once, and otherwise the number of guest body runs.
  for (const Case& c : cases) {
    zt::ChildResult r = zt::run_child(
        [&c] {
          bring_up_scene();
          patch_state_body(c.wrong);
          state_world(c.n, 0);
          VexmCpu cpu = at_call(kState, {});
          override_10034d30(&cpu);
          for (unsigned i = 0; i < c.n; ++i) {
            if (!is_reset(i)) return 10;
          }
          // The light handles' clear ran twice under verify, its work once.
          if (guest_read32(object_at(2) + 8) != 0xA2A2A2A2u + 1) return 11;
          return static_cast<int>(guest_read32(kData + 0xFF00));
        },
        {c.setting});
    // Verify runs the guest body to compare with it and the off switch runs it in place of the
    // native code, so both expect one run; only the native setting expects none.
    bool guest_body = std::string(c.setting) != "TARN_SG_ATTR_STACK=1";
    EXPECT_EQ(r.exit_code, guest_body ? 1 : 0) << c.name << "\n" << r.err;
  }
}

// The patched body finishes its reset and then puts 7 in stack 0's word at +8, where the native
// reset leaves 0. The message shows the pair as native/guest, 00000000/00000007, and the process
// must abort before the override returns.
TEST(AttrStack, VerifyStopsWhereTheGuestBodyDisagrees) {
  zt::ChildResult r = zt::run_child(
      [] {
        bring_up_scene();
        patch_state_body(true);
        state_world(3, 0);
        VexmCpu cpu = at_call(kState, {});
        override_10034d30(&cpu);
        return 0;
      },
      {"TARN_SG_ATTR_STACK_VERIFY=1"});
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "sg.attr_stack_verify: the native devAZEz.dll!0x10034d30 disagrees with the guest body: stack 0 "
                "(0x%08x) +8 00000000/00000007. attr_stack is wrong; not continuing.",
                stack_at(0));
  EXPECT_TRUE(has(r.err, expected)) << r.err;
}

// --- the colour swizzle ---------------------------------------------------------

VexmCpu swizzle_call(std::uint32_t flags) { return at_call(kArray, {kDesc, flags}); }

TEST(Swizzle, TheWordSwapsBytesZeroAndTwo) {
  // From the low end the bytes are DD, CC, BB, AA; exchanging the first and third gives BB, CC,
  // DD, AA, which is 0xAADDCCBB. Doing it twice restores the word, which is what the case of
  // stride 0 with an even count relies on.
  EXPECT_EQ(vtx_color_swizzle_word(0xAABBCCDDu), 0xAADDCCBBu);
  EXPECT_EQ(vtx_color_swizzle_word(0x00FF0000u), 0x000000FFu);
  EXPECT_EQ(vtx_color_swizzle_word(vtx_color_swizzle_word(0x12345678u)), 0x12345678u);
}

TEST(Swizzle, ColoursLockCountAndFlagByte) {
  bring_up_scene();
  struct Case {
    const char* name;
    std::uint32_t kind, first, count;
    std::uint8_t stride, offset;
    std::uint32_t flags;
    std::uint8_t flag_byte;
    unsigned swapped;  // colours swapped, of those the count names
  } cases[] = {
      {"16 colours", 2, 1, 16, 16, 8, 0, 0x41, 16},
      {"another kind: no colour", 3, 1, 16, 16, 8, 0, 0x41, 0},
      {"no vertices", 2, 1, 0, 16, 8, 0, 0x41, 0},
      {"flags 1: the lock count only", 2, 1, 16, 16, 8, 1, 0x40, 16},
      {"flags 2", 2, 1, 16, 16, 8, 2, 0x42, 16},
      {"flags 3", 2, 1, 16, 16, 8, 3, 0x40, 16},
      {"stride 0, odd count: one colour swapped", 2, 5, 7, 0, 4, 0, 0x41, 1},
      {"stride 0, even count: swapped back", 2, 5, 8, 0, 4, 0, 0x41, 0},
  };
  // With stride 0 each vertex names the same word, so 7 swaps leave it swapped and 8 bring it
  // back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    swizzle_world(c.kind, c.first, c.count, c.stride, c.offset);
    VexmCpu cpu = swizzle_call(c.flags), entry = cpu;
    override_10046ce0(&cpu);
    EXPECT_EQ(byte_at(kArray + 104), 2) << "the lock count drops";
    EXPECT_EQ(byte_at(kArray + 96), c.flag_byte);
    // Four bytes for the return address and eight for the two stack arguments: this routine
    // removes its own arguments, unlike the box family.
    EXPECT_EQ(cpu.gpr[VEXM_ESP], entry.gpr[VEXM_ESP] + 12);
    EXPECT_EQ(std::memcmp(cpu.gpr, entry.gpr, 4 * VEXM_ESP), 0);
    unsigned swapped = 0, changed = 0;
    // Scans 4,096 words, not just the colours. One tally counts words that moved from their fill,
    // the other words equal to their fill's swap; both matching the expected number means that
    // each changed word was swapped correctly and no other was touched.
    for (unsigned i = 0; i < 0x1000; ++i) {
      std::uint32_t now = guest_read32(kVertexData + 4 * i);
      changed += now != colour(i);
      swapped += now == vtx_color_swizzle_word(colour(i));
    }
    EXPECT_EQ(changed, c.swapped) << "only the colours";
    EXPECT_EQ(swapped, c.swapped);
  }
  // The lock count wraps.
  swizzle_world(3, 0, 0, 4, 0);
  // Overrides the lock count the world was given. A kind without colours and no vertices leave the
  // count as the thing under test: 0 less 1 is 0xFF in a byte.
  guest_fill_bytes(kArray + 104, 0, 1);
  VexmCpu cpu = swizzle_call(0);
  override_10046ce0(&cpu);
  EXPECT_EQ(byte_at(kArray + 104), 0xFF);
}

TEST(Swizzle, AnArmedWriteWatchFiresOnceWithTheSwappedWord) {
  bring_up_scene();
  swizzle_world(2, 0, 8, 12, 4);
  // Vertex 3 at stride 12 with its colour at offset 4 is byte 40, so word 10 of the vertex data;
  // that is why the expected log line swaps colour(10). The other seven colours must not fire the
  // watch.
  std::uint32_t watched = kVertexData + 4 + 3 * 12;
  zt::CaptureLog log;
  tarn_write_watch_addr = watched;
  std::uint64_t hits = x86_write_watch_hits();
  VexmCpu cpu = swizzle_call(0);
  override_10046ce0(&cpu);
  // Disarmed before the checks, so no later guest write can trigger it.
  tarn_write_watch_addr = 0;
  EXPECT_EQ(x86_write_watch_hits(), hits + 1);
  char line[64];
  std::snprintf(line, sizeof line, "to 0x%08x = 0x%08x", watched, vtx_color_swizzle_word(colour(10)));
  EXPECT_TRUE(has(log.all(), line)) << log.all();
}

// Colour offsets past the stride reach beyond n x stride bytes of the
// first vertex; the snapshot holds them, so verify passes.
TEST(Swizzle, VerifyHoldsColoursPastTheStride) {
  zt::ChildResult r = zt::run_child(
      [] {
        bring_up_scene();
        const struct {
          std::uint32_t first, count;
          std::uint8_t stride, offset;
        } calls[] = {{5, 7, 0, 40}, {2, 30, 4, 40}, {0, 40, 3, 1}, {9, 25, 32, 28}};
        // In the second call the first vertex is at byte 8 and 30 strides of 4 end at byte 128,
        // but the colours run from byte 48 to byte 168. In the third, stride 3 makes neighbouring
        // colours overlap by a byte, so each swap works on what the one before it wrote.
        for (const auto& c : calls) {
          swizzle_world(2, c.first, c.count, c.stride, c.offset);
          VexmCpu cpu = swizzle_call(0);
          override_10046ce0(&cpu);
        }
        return 0;
      },
      {"TARN_GFX_VTX_SWIZZLE_VERIFY=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "gfx.vtx_swizzle_verify: 4 native answers match the guest body")) << r.err;
}

// --- addVertex --------------------------------------------------------------------

VexmCpu add_vertex_call() { return at_call(kBuilder, {kSources, kSources + 12, 0xFF804020u}); }

// A vertex is added only while base plus count is below capacity less one: 2 + 5 = 7 of 8 already
// adds nothing. The sum is compared as signed, so 0x7FFFFFFF + 5 wraps negative and passes. EAX
// returns the count when nothing is added, and the flag when the vertex has no texture
// coordinates.
TEST(AddVertex, AVertexWithAndWithoutTextureCoordinatesAndAFullBuilder) {
  bring_up_scene();
  struct Case {
    const char* name;
    std::uint32_t base, count, capacity, flag;
    bool added;
    std::uint32_t eax;
  } cases[] = {
      {"with texture coordinates", 0, 0, 8, 1, true, 8},
      {"without", 2, 3, 8, 0, true, 0},
      {"a negative flag: without", 2, 3, 8, 0xFFFFFFFFu, true, 0xFFFFFFFFu},
      {"one short of full: nothing", 2, 5, 8, 1, false, 5},
      {"full", 3, 5, 8, 1, false, 5},
      {"the sum wraps below any capacity", 0x7FFFFFFFu, 5, 8, 1, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder_world(c.base, c.count, c.capacity, c.flag);
    VexmCpu cpu = add_vertex_call(), entry = cpu;
    ASSERT_EQ(append(&cpu), 1);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], c.eax);
    // The return address and three stack arguments, 16 bytes in all, are removed by the routine
    // itself.
    EXPECT_EQ(cpu.gpr[VEXM_ESP], entry.gpr[VEXM_ESP] + 16);
    EXPECT_EQ(cpu.gpr[VEXM_ECX], entry.gpr[VEXM_ECX]);
    EXPECT_EQ(cpu.gpr[VEXM_EDX], entry.gpr[VEXM_EDX]);
    // The flag is tested as a signed number, so 0xFFFFFFFF means no texture coordinates just as 0
    // does.
    bool textured = c.added && static_cast<std::int32_t>(c.flag) > 0;
    EXPECT_EQ(guest_read32(kBuilder + 32), c.count + (c.added ? 1 : 0));
    EXPECT_EQ(guest_read32(kBuilder + 40), kPositionAt + (c.added ? 12 : 0));
    EXPECT_EQ(guest_read32(kBuilder + 44), kColourAt + (c.added ? 4 : 0));
    EXPECT_EQ(guest_read32(kBuilder + 48), kTextureAt + (textured ? 8 : 0));
    // Equality is compared with the expected outcome, so a full builder must leave the destination
    // different from the source, not merely leave the count alone.
    EXPECT_EQ(std::memcmp(guest_host_ptr(kPositionAt), guest_host_ptr(kSources), 12) == 0, c.added);
    EXPECT_EQ(guest_read32(kColourAt), c.added ? 0xFF804020u : 0xA5A5A5A5u);
    EXPECT_EQ(std::memcmp(guest_host_ptr(kTextureAt), guest_host_ptr(kSources + 12), 8) == 0, textured);
  }
}

TEST(AddVertex, DeclinesStoresOverTheBuilderOrItsArguments) {
  bring_up_scene();
  // The position store is 12 bytes long. From the builder less 8 it runs into the builder's first
  // four bytes, and from +120 it starts within it; either could change fields the call still
  // depends on.
  for (std::uint32_t at : {kBuilder + 120, kBuilder - 8}) {
    builder_world(0, 0, 8, 1);
    guest_write32(kBuilder + 40, at);
    VexmCpu cpu = add_vertex_call(), entry = cpu;
    EXPECT_EQ(append(&cpu), 0) << std::hex << at;
    EXPECT_EQ(std::memcmp(&cpu, &entry, sizeof cpu), 0);
  }
  builder_world(0, 0, 8, 1);
  VexmCpu cpu = add_vertex_call();
  // The call is built first because the address depends on its ESP. The return address is at ESP
  // and the position argument at +4, so +8 holds the texture-coordinate pointer, which a colour
  // stored there would replace.
  guest_write32(kBuilder + 44, cpu.gpr[VEXM_ESP] + 8);
  EXPECT_EQ(append(&cpu), 0) << "a colour over the texture-coordinate argument";
}

TEST(AddVertex, VerifyAgreesOnEveryCase) {
  constexpr std::uint32_t kNowhere = 0x1000;  // never mapped
  ASSERT_FALSE(guest_memory_is_readable(kNowhere, 12));
  zt::ChildResult r = zt::run_child(
      [] {
        bring_up_scene();
        const std::uint32_t builders[][4] = {{0, 0, 8, 1}, {2, 3, 8, 0}, {2, 5, 8, 1}, {0x7FFFFFFFu, 5, 8, 1}};
        for (const auto& b : builders) {
          builder_world(b[0], b[1], b[2], b[3]);
          VexmCpu cpu = add_vertex_call();
          override_005840a0(&cpu);
        }
        // Write addresses that lead nowhere, where the call writes nothing:
        // no texture coordinates, and a full builder.
        builder_world(2, 3, 8, 0);
        guest_write32(kBuilder + 48, kNowhere);
        VexmCpu plain = add_vertex_call();
        override_005840a0(&plain);
        // 2 + 6 reaches the capacity of 8, so nothing is stored and all three write pointers may
        // be unusable. Verify must not touch them either.
        builder_world(2, 6, 8, 1);
        for (std::uint32_t at : {40u, 44u, 48u}) guest_write32(kBuilder + at, kNowhere);
        VexmCpu full = add_vertex_call();
        override_005840a0(&full);
        return 0;
      },
      {"TARN_GFX_VTX_BUILDER_VERIFY=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Six calls are made and this line reports the fourth answer; the later ones are covered by the
  // child's clean exit.
  EXPECT_TRUE(has(r.err, "gfx.vtx_builder_verify: 4 native answers match the guest body")) << r.err;
}

// --- switches and leaves, each in a child -------------------------------------------

// Guest code calling each leaf's entry once: the box test, the corners, the
// classification and addVertex.
int translated_calls() {
  bring_up_scene();
  default_world();
  set_box({-0.1f, -0.1f, 2, 0.1f, 0.1f, 4});
  const float mn[3] = {0, 0, 1}, ext[3] = {0.5f, 0.5f, 1};
  set_corner_inputs(mn, ext);
  builder_world(0, 0, 8, 1);
  Asm code(kCode);
  // Arguments are pushed last to first, and 83 C4 08 adds 8 to ESP to drop them after the call. A3
  // on the next line stores EAX at an absolute address, which saves the verdict before another
  // call overwrites it.
  code.push_imm(kBox).push_imm(kTester).call(scene_mapped(kBoxTestVa)).bytes({0x83, 0xC4, 0x08});
  code.bytes({0xA3}).imm32(kData + 0xFF10);  // mov [verdict], eax
  code.push_imm(kMatrix).push_imm(kExt).push_imm(kMin).push_imm(kCorners).call(scene_mapped(kBoxCornersVa));
  code.bytes({0x83, 0xC4, 0x10});
  // Reads the corners that the call just before wrote, so the order of these two calls matters.
  code.push_imm(kCorners).call(scene_mapped(kBoxClassifyVa)).bytes({0x83, 0xC4, 0x04});
  code.bytes({0xA3}).imm32(kData + 0xFF14);
  // No stack adjustment follows this call, because addVertex removes its own three arguments.
  code.mov_ecx(kBuilder).push_imm(0xFF804020u).push_imm(kSources + 12).push_imm(kSources).call(kAddVertexVa);
  code.ret().place();
  VexmCpu cpu = fresh_cpu();
  // The return address must be on the stack before the engine starts, since the generated code's
  // final ret takes it to leave the engine.
  push(cpu, kEngineReturnAddress);
  engine_call(kCode, &cpu);
  Corners want;
  box_cull_corners(want.data(), mn, ext, kPerspective.data(), 0);
  if (guest_read32(kData + 0xFF10) != kBoxInside || guest_read32(kData + 0xFF14) != kBoxInside) return 10;
  if (get_corners(kCorners) != want) return 11;
  if (guest_read32(kBuilder + 32) != 1 || guest_read32(kColourAt) != 0xFF804020u) return 12;
  // Printed after the result checks, for the parent to read the leaf counts from the child's
  // output.
  x86_override_leaves_report();
  return 0;
}

TEST(SceneOverrides, TranslatedCallsCompleteInTheLeaves) {
  struct Case {
    const char* setting;
    const char* box;  // each box leaf's count
    const char* builder;
  } cases[] = {
      {"TARN_JIT_LEAVES=1", "1 of 1", "1 of 1"},
      {"TARN_JIT_LEAVES=0", "0 of 0", "0 of 0"},
      {"TARN_SG_BOX_CULL_VERIFY=1", "0 of 1", "1 of 1"},
      {"TARN_SG_BOX_CULL=0", "0 of 1", "1 of 1"},
      {"TARN_GFX_VTX_BUILDER_VERIFY=1", "1 of 1", "0 of 1"},
  };
  // The counts read as calls completed in the leaf out of calls that reached it. Switching off or
  // verifying one family turns its count to 0 of 1 and leaves the other at 1 of 1, while disabling
  // leaves altogether gives 0 of 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    zt::ChildResult r = zt::run_child(translated_calls, {c.setting});
    // The child checks its results under each setting, so exit code 0 shows that the answers are
    // the same whoever computes them.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char* va : {"0x10047470", "0x10047570", "0x100478e0"}) {
      EXPECT_TRUE(has(r.err, std::string("devAZEz.dll!") + va + " " + c.box)) << va << "\n" << r.err;
    }
    EXPECT_TRUE(has(r.err, std::string("Brum2.exe!0x005840a0 ") + c.builder)) << r.err;
  }
}

}  // namespace
