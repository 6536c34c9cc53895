// The guest world with the scene stand-ins (tests/installation) mapped and
// registered: the scene Brum2.exe at its preferred base (addVertex at the
// game's address), devAZEz.dll and libOZGfx.dll relocated, so that the box
// test, attribute-stack, swizzle and addVertex overrides bind to their
// routines and their verify modes and the benchmark run them as the guest's
// own bodies.
#pragma once

#include <array>
#include <cstdint>

#include "guest_world.hpp"

namespace ziz::host {

// Once per process.
void bring_up_scene();
// The mapped address of a devAZEz.dll (libOZGfx.dll) address at its
// preferred base.
std::uint32_t scene_mapped(std::uint32_t va);
std::uint32_t gfx_mapped(std::uint32_t va);
// Forgets devAZEz.dll's base, as if it were unmapped.
void scene_unmap();

// The stand-in devAZEz.dll's light handles' clear: its count of calls and
// the ECX of the last.
std::uint32_t scene_light_calls();
std::uint32_t scene_light_ecx();

// --- the box test's world, in scratch memory ----------------------------------

// The box-test object, the box, the corners' inputs (minimum, extent, matrix)
// and their output.
inline constexpr std::uint32_t kTester = kScratch + 0x20000;
inline constexpr std::uint32_t kBox = kTester + 0x300;
inline constexpr std::uint32_t kMin = kTester + 0x400;
inline constexpr std::uint32_t kExt = kTester + 0x440;
inline constexpr std::uint32_t kMatrix = kTester + 0x480;
inline constexpr std::uint32_t kCorners = kTester + 0x500;
// x' = x, y' = y, z' = z - 1, w = z: the frustum |x|, |y|, |z - 1| < z.
inline constexpr std::array<float, 16> kPerspective = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, -1, 0};

// Which element of an attribute stack is current: the index when not
// negative, else the last of the count, else the default; `expected` is the
// element that gives (4: the default).
struct Current {
  int index;
  std::uint32_t count;
  unsigned expected;
};
// The two matrix attribute types' stacks of four elements and a default,
// the clip matrix kPerspective, f = 0, the band g = 1/4 and h = 1; fresh:
// the cached pointers are the current matrices, else they are stale.
void box_world(Current a, Current b, bool fresh = true);
// box_world with each stack's first element current.
void default_world();
// Element i (4: the default) of the first (second) type's stack.
std::uint32_t element_a(unsigned i);
std::uint32_t element_b(unsigned i);
// The box's six singles: minimum, then maximum.
void set_box(const float (&box)[6]);
// The corners' minimum and extent at kMin and kExt, kPerspective at
// kMatrix.
void set_corner_inputs(const float (&min)[3], const float (&ext)[3]);
// A single of devAZEz.dll at a module offset; the guard band's g and h.
void set_module_single(std::uint32_t offset, float value);
void set_band(float g, float h);

// --- the attribute state's world -----------------------------------------------

inline constexpr unsigned kStacks = 300;
inline constexpr std::uint32_t kState = kScratch + 0x28A00;
// The state's cached objects, by the offset of their pointer in it.
inline constexpr std::uint32_t kObjectAt[6] = {24, 28, 36, 40, 44, 64};
std::uint32_t stack_at(unsigned i);
std::uint32_t default_of(unsigned i);
// Object k of kObjectAt, 32 bytes of the word 0x01010101 x (0xA0 + k).
std::uint32_t object_at(unsigned k);
// Every field a reset changes set otherwise; the word at +52, which none
// does, 0x5A5A5A5A.
void scramble_stack(unsigned i);
// All kStacks stacks scrambled; the state holds the first n (its word at
// +12) and its cached objects but those whose bit k is set in `absent`.
void state_world(std::uint32_t n, unsigned absent);

// --- the colour swizzle's world -----------------------------------------------

inline constexpr std::uint32_t kVertexData = kScratch + 0x2A000;  // 0x1000 words
inline constexpr std::uint32_t kArray = kVertexData + 0x4000;
inline constexpr std::uint32_t kDesc = kArray + 0x100;
// Word i of the vertex data before a call: bytes 0 and 2 differ, and no two
// words are alike.
constexpr std::uint32_t colour(unsigned i) { return (i << 8) ^ 0x00A50012u; }
// The vertex array (flag byte 0x40, lock count 3) over the data and the
// descriptor.
void swizzle_world(std::uint32_t kind, std::uint32_t first, std::uint32_t count, std::uint8_t stride,
                   std::uint8_t offset);

// --- addVertex's world ----------------------------------------------------------

inline constexpr std::uint32_t kBuilder = kScratch + 0x2F000;
// A position's 3 singles, then a texture coordinate's 2.
inline constexpr std::uint32_t kSources = kBuilder + 0x100;
// The write addresses, over bytes 0xA5; strides 12, 4 and 8.
inline constexpr std::uint32_t kPositionAt = kBuilder + 0x200;
inline constexpr std::uint32_t kColourAt = kBuilder + 0x240;
inline constexpr std::uint32_t kTextureAt = kBuilder + 0x280;
void builder_world(std::uint32_t base, std::uint32_t count, std::uint32_t capacity, std::uint32_t flag);

}  // namespace ziz::host
