// Exact engine math: native bodies of the engine's matrix and skinning
// routines that leave the guest exactly as its own code would (result bits,
// the registers the caller sees, the x87 stack and status word, ESP), the
// x87 checks under which their answers are the guest's bits, and verify
// modes that run the guest's own body as well and stop on any difference.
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

}  // namespace tarn::native
