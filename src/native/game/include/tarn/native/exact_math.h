// Exact engine math: native bodies of the engine's matrix and skinning
// routines, the scene graph's box test and attribute-stack resets and the
// vertex path's colour swizzle and addVertex, each leaving the guest exactly
// as its own code would (result bits, the registers the caller sees, the
// x87 stack and status word, ESP); the x87 checks under which their answers
// are the guest's bits; and verify modes that run the guest's own body as
// well and stop on any difference.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

// 1 when the host FPU's control word is 0x037F, the only setting at which
// its answers are the guest's bits.
int x87_exact_host();
// 1 when the guest's control word is 0x037F and the `slots` registers the
// guest body would push next are empty (0 checks the control word only).
int x87_guest_order_applies(const VexmX87* x87, unsigned slots);
int x87_exact_for_guest(const VexmX87* x87, unsigned slots);
// The boolean runtime variable `name` (default off); on a host whose FPU is
// not at 0x037F an enabled one stops the run, as nothing could be verified.
int x87_verify_requested(const char* name);

namespace tarn::native {

inline constexpr char kMathModule[] = "dorUZOduv.dll";
inline constexpr std::uint32_t kMultiplyVa = 0x10019520;
inline constexpr std::uint32_t kInvertVa = 0x1001B540;
inline constexpr std::uint32_t kSkinBlendVa = 0x10022DF0;
inline constexpr std::uint32_t kSkinRigidVa = 0x10022E80;
// Module offsets of the pointers to the invert's success and failure codes.
inline constexpr std::uint32_t kInvertSuccessSlot = 0x29214;
inline constexpr std::uint32_t kInvertFailureSlot = 0x29218;

// --- 4x4 matrices: 16 singles, row-major, translation in row 3 -------------

// out = a x b, row vectors; out may be neither input (copy them first).
void oz_matrix44_multiply(float* out, const float* a, const float* b);
// 0 declined (a non-finite input, cofactor or output), 1 singular (out
// untouched, *cc 0x0100), 2 inverted (*cc 0x4000 when |det| is exactly the
// smallest normal, else 0).
int oz_matrix44_invert(float* out, const float* m, std::uint16_t* cc);
// 1 when no element has all exponent bits set.
int all_finite(const float* m);

// The native answers: 1 answered (result written, registers and ESP as the
// guest body leaves them), 0 declined.
int multiply_native(VexmCpu* cpu);
int invert_native(VexmCpu* cpu);
// JIT leaves: decline while their family is off or verifying.
int multiply_leaf(VexmCpu* cpu);
int invert_leaf(VexmCpu* cpu);
// The overrides: the native answer, else the guest's own body.
void tarn_override_10019520(VexmCpu* cpu);
void tarn_override_1001b540(VexmCpu* cpu);

// --- skinning: 16-byte positions, 64-byte bones, 12-byte outputs -----------

// out[c] = ((M[c] x + M[4+c] y) + M[8+c] z) + M[12+c] in single precision.
void skin_rigid_vertex(float out[3], const float p[3], std::uint8_t bone, const float* palette);
// out = sum in order of weights[i] x (bones[i]'s transform of p), from 0.
void skin_blend_vertex(float out[3], const float p[3], const std::uint8_t* bones, const float* weights, unsigned n,
                       const float* palette);
// The native answers, as multiply_native.
int skin_blend_native(VexmCpu* cpu);
int skin_rigid_native(VexmCpu* cpu);
void tarn_override_10022df0(VexmCpu* cpu);
void tarn_override_10022e80(VexmCpu* cpu);

int oz_matrix_register_overrides();
int oz_matrix_invert_register();
int skin_register_overrides();

// --- box cull: devAZEz.dll ------------------------------------------------

inline constexpr char kSceneModule[] = "devAZEz.dll";
inline constexpr std::uint32_t kBoxTestVa = 0x10047470;
inline constexpr std::uint32_t kBoxCornersVa = 0x10047570;
inline constexpr std::uint32_t kBoxClassifyVa = 0x100478E0;
// Module offsets of the corner factor f, the guard band g and its partner h
// (singles).
inline constexpr std::uint32_t kCornerFactorOffset = 0x77BA8;
inline constexpr std::uint32_t kGuardBandOffset = 0x14F4EC;
inline constexpr std::uint32_t kGuardPartnerOffset = 0x7BB0C;
// The globals (at the preferred base) holding the meta-objects of the two
// matrix attribute types the clip matrix is made from.
inline constexpr std::uint32_t kClipMetaFirst = 0x10070314;
inline constexpr std::uint32_t kClipMetaSecond = 0x10070310;
// The box-test object: its attribute state, clip matrix and the pointers to
// the two matrices the clip matrix was made from; the box's six singles.
inline constexpr std::uint32_t kBoxTestState = 0x34;
inline constexpr std::uint32_t kBoxTestClip = 0x1DC;
inline constexpr std::uint32_t kBoxTestCachedFirst = 0x21C;
inline constexpr std::uint32_t kBoxTestCachedSecond = 0x220;
inline constexpr std::uint32_t kBoxSingles = 8;

// Verdicts: every corner inside every plane; culled; straddling (the
// overrides go on to the guard band); straddling past the band; within it.
enum BoxCullVerdict : int { kBoxStraddling = 0, kBoxInside = 1, kBoxCulled = 2, kBoxPastBand = 3, kBoxInBand = 5 };
struct BoxCullGuardBand {
  float g, h;
};

// ext = max - min per axis of the six box singles, each rounded to single.
void box_cull_extent(float ext[3], const float box[6]);
// The eight corners' clip coordinates, corner k at 4k (bit 2 of k adds the
// x extent, bit 1 the y, bit 0 the z), in extended precision with the
// guest's grouping and rounding; the guest-order form makes them corner by
// corner instead of coordinate by coordinate, to the same bits.
void box_cull_corners(float out[32], const float min[3], const float ext[3], const float m[16], float f);
void box_cull_corners_guest_order(float out[32], const float min[3], const float ext[3], const float m[16], float f);
// A corner's outcode: bit 0 -w < x, 1 x < w, 2 -w < y, 3 y < w, 4 -w < z,
// 5 z < w. For finite coordinates in the order where -0 is below +0; the
// extended form takes the sign bits of f32(-w - v) and f32(v - w) as the
// x87 unit makes them, for corners with an infinite or NaN coordinate.
unsigned box_cull_corner_code(const float corner[4]);
unsigned box_cull_corner_code_extended(const float corner[4]);
// 2 when every w is negative or some plane has every corner outside, 1 when
// every corner is inside every plane, else 0.
int box_cull_classify(const float corners[32]);
// For a straddling box: 0 undecided (g, a corner or some f32(z g) not
// finite), 3 when g equals h, 5 when every corner lies within the frustum
// widened by 1/g, else 3.
int box_cull_guard_band(const float corners[32], BoxCullGuardBand band);
// The status word the guest's compare of g with h leaves.
std::uint16_t box_cull_guard_band_status(std::uint16_t status, BoxCullGuardBand band);
// For f = 0, bounds on the exact corners that decide 0, 1 or 2 before they
// are made: 1 with the verdict, or 0 undecided.
int box_cull_bounded_verdict(const float min[3], const float ext[3], const float m[16], float f,
                             BoxCullVerdict* verdict);
// Classify, then for a straddling box the guard band with g and h from the
// mapped module, *status as the guest leaves it; 0 undecided.
int classify_corners(const float corners[32], std::uint16_t* status);
// The address of the current matrix of the attribute type whose meta-object
// the global `meta_global` (at the preferred base) holds, in `state`.
std::uint32_t attribute_matrix(std::uint32_t state, std::uint32_t meta_global);
// The native answers (1 answered, 0 declined), their leaves and overrides.
int driver_native(VexmCpu* cpu);
int corners_native(VexmCpu* cpu);
int classify_native(VexmCpu* cpu);
int driver_leaf(VexmCpu* cpu);
int corners_leaf(VexmCpu* cpu);
int classify_leaf(VexmCpu* cpu);
void tarn_override_10047470(VexmCpu* cpu);
void tarn_override_10047570(VexmCpu* cpu);
void tarn_override_100478e0(VexmCpu* cpu);
int box_cull_register_overrides();

// --- attribute stacks: devAZEz.dll -----------------------------------------

inline constexpr std::uint32_t kResetStackVa = 0x10034D10;
inline constexpr std::uint32_t kResetStateVa = 0x10034D30;
inline constexpr std::uint32_t kClearLightsVa = 0x10035950;
// Stacks past this many are not snapshotted; the guest body resets them
// again.
inline constexpr unsigned kAttrVerifyStacks = 128;

// The values a reset changes, at their guest addresses (0: absent).
struct AttrStackFields {
  struct Stack {
    std::uint32_t address, count, index, current, word48;
    std::uint8_t flag32, flag40;
  };
  struct Object {
    std::uint32_t address;
    std::uint8_t bytes[12];  // from +8
  };
  std::uint32_t stacks;
  Stack stack[kAttrVerifyStacks];
  Object object[4];  // the state's +24, +28, +36 and +44
  std::uint32_t lights, lights_word;  // the state's +40 and its word at +8
  std::uint32_t last, last_word;      // the state's +64 and its word at +20
};
// The verify mode's snapshot: the function verified and its ECX, the values
// before the native ran and those it left.
struct AttrStackVerify {
  std::uint32_t va, self;
  AttrStackFields before, native;
};

// Count 0, no current index, the default current, both flags and +48 0.
void attr_stack_custom_reset(std::uint32_t stack);
// Snapshots a reset of the attribute state (of one stack), before the
// native runs.
void attr_stack_verify_begin(AttrStackVerify* v, std::uint32_t state);
void attr_stack_verify_begin_stack(AttrStackVerify* v, std::uint32_t stack);
// Keeps what the native left, puts the snapshot back, runs the guest body
// on a copy of `cpu` and compares field by field; a difference stops the
// run, else the guest body's state stands.
void attr_stack_verify_end(const VexmCpu* cpu, AttrStackVerify* v);
void override_10034d10(VexmCpu* cpu);
void override_10034d30(VexmCpu* cpu);
int register_attr_stack_overrides();

// --- the vertex path: libOZGfx.dll's colour swizzle, Brum2.exe's addVertex --

inline constexpr char kVertexGfxModule[] = "libOZGfx.dll";
inline constexpr char kVertexExeModule[] = "Brum2.exe";
inline constexpr std::uint32_t kSwizzleVa = 0x10046CE0;
inline constexpr std::uint32_t kAddVertexVa = 0x005840A0;

// c with bytes 0 and 2 exchanged.
constexpr std::uint32_t vtx_color_swizzle_word(std::uint32_t c) { return c ^ ((c ^ (c >> 16)) & 0xFF) * 0x10001; }

// The swizzle's verify snapshot: the colours' region and the flag and lock
// bytes, before the native ran and as it left them.
struct VtxSwizzleVerify {
  std::uint32_t self, descriptor, flags;
  std::uint32_t region;     // guest address of the first byte
  std::uint64_t size;       // 0: no colours change
  std::uint8_t* before;     // 2 x size bytes, the native's after the first
  std::uint8_t flag, lock;  // V+96 and V+104 before
};
// 1 when the snapshot was taken (else the call is not verified).
int vtx_swizzle_verify_begin(VtxSwizzleVerify* v, const VexmCpu* cpu);
void vtx_swizzle_verify_end(const VexmCpu* cpu, VtxSwizzleVerify* v);
// addVertex's: the count, the three write addresses and the 12, 4 and 8
// bytes at them.
struct VtxBuilderVerify {
  std::uint32_t count, position, colour, texture;
  std::uint8_t position_bytes[12], colour_bytes[4], texture_bytes[8];
};
void vtx_builder_verify_begin(VtxBuilderVerify* v, std::uint32_t builder);
void vtx_builder_verify_end(const VexmCpu* cpu, const VtxBuilderVerify* before, std::uint32_t eax);

// The addVertex work on the call's CPU: 1 answered, 0 declined (a write
// range over the builder or the arguments).
int append(VexmCpu* cpu);
bool vtx_builder_verifying();
int vertex_builder_leaf(VexmCpu* cpu);
void override_10046ce0(VexmCpu* cpu);
void override_005840a0(VexmCpu* cpu);
int vertex_color_swizzle_register();
int vertex_builder_register();

}  // namespace tarn::native
