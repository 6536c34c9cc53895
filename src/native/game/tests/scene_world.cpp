/*
 * Maps the two scene DLLs beside the game image once per process, then builds guest objects at
 * fixed addresses for the routines under test. bring_up_scene has to run first, because the box
 * test's setup writes into the mapped devAZEz.dll as well as into scratch memory. Each world
 * function lays its objects out again in its own region, so a second call replaces what the first
 * one left. The objects are linked by guest addresses: a state points to a holder, the holder to a
 * list, and the list to the stacks.
 */
#include "scene_world.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarn/native/exact_math.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/pe_image.h"

namespace ziz::host {
namespace {

// The registered module keeps a pointer to this struct's own base, so an Image must not move or
// die once map_dll has run.
struct Image {
  PeImage image{};
  std::uint32_t base = 0;
  X86Module module{};
};
Image g_scene, g_gfx;

// Registered after the world's blank one of the same name, so found first.
void map_dll(Image& m, const char* name, const char* path) {
  // Going on without the image would make the later worlds write to meaningless addresses, so a
  // failed mapping ends the process.
  if (pe_map(path, &m.image) != 0) {
    std::fprintf(stderr, "scene world: %s could not be mapped\n", path);
    std::abort();
  }
  m.base = m.image.base;
  // The record takes the address of base, not its value, so a later change to base shows through
  // the registered module.
  m.module = {name, &m.base, m.image.preferred_base, m.image.size, nullptr};
  x86_module_register(&m.module);
}

// With a preferred base of 0x10000000, 0x10070400 becomes the real base plus 0x70400. It uses
// image.base rather than base, so addresses still translate after scene_unmap.
std::uint32_t mapped(const Image& m, std::uint32_t va) { return va - m.image.preferred_base + m.image.base; }

}  // namespace

// Repeated calls return at once, so they do not restore a base that scene_unmap has cleared.
void bring_up_scene() {
  static bool done = false;
  if (done) return;
  done = true;
  bring_up_memory_with_exe(ZIZ_SCENE_EXE_IMAGE);
  map_dll(g_scene, tarn::native::kSceneModule, ZIZ_SCENE_DLL_IMAGE);
  map_dll(g_gfx, tarn::native::kVertexGfxModule, ZIZ_SCENE_GFX_IMAGE);
  start_engine(true);
}

std::uint32_t scene_mapped(std::uint32_t va) { return mapped(g_scene, va); }
std::uint32_t gfx_mapped(std::uint32_t va) { return mapped(g_gfx, va); }
void scene_unmap() { g_scene.base = 0; }

std::uint32_t scene_light_calls() { return guest_read32(scene_mapped(0x10070400)); }
std::uint32_t scene_light_ecx() { return guest_read32(scene_mapped(0x10070404)); }

// --- the box test ----------------------------------------------------------------

namespace {

// Per type: five elements of 12 bytes and a matrix (the fifth the default),
// their address list, the stack and the meta-object whose word at +8 is the
// type's index.
constexpr std::uint32_t kElementsA = kTester + 0x600, kElementsB = kTester + 0x800;
// 12 bytes of header and 64 of matrix make 76, rounded up to 80. Five elements take 0x190 bytes,
// which fits the 0x200 between kElementsA and kElementsB.
constexpr std::uint32_t kElementBytes = 0x50;
constexpr std::uint32_t kListA = kTester + 0xA00, kListB = kTester + 0xA20;
constexpr std::uint32_t kStackA = kTester + 0xA40, kStackB = kTester + 0xA80;
constexpr std::uint32_t kBoxStackList = kTester + 0xAC0, kBoxListHolder = kTester + 0xAD0;
constexpr std::uint32_t kMetaA = kTester + 0xB00, kMetaB = kTester + 0xB10;
// These differ from the stacks' places in the list, 0 and 1, so a type has to go through the index
// table that box_world fills.
constexpr std::uint32_t kTypeA = 2, kTypeB = 5;
constexpr std::uint32_t kPreferred = 0x10000000;

void put_words(std::uint32_t at, std::initializer_list<std::uint32_t> words) {
  for (std::uint32_t w : words) {
    guest_write32(at, w);
    at += 4;
  }
}

// The fifth element is left out of the list and is reached through the default pointer at +20. The
// matrices are all identity, so elements of a type differ by address and by their first word.
void type_world(std::uint32_t elements, std::uint32_t list, std::uint32_t stack, std::uint32_t meta,
                std::uint32_t type, Current current) {
  static constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (unsigned i = 0; i < 5; ++i) {
    std::uint32_t e = elements + kElementBytes * i;
    put_words(e, {0xE0E0E000u + i, 0, 0});
    guest_write_bytes(e + 12, kIdentity, sizeof kIdentity);
    if (i < 4) guest_write32(list + 4 * i, e);
  }
  guest_fill_bytes(stack, 0, 56);
  guest_write32(stack + 8, current.count);
  guest_write32(stack + 16, list);
  guest_write32(stack + 20, elements + kElementBytes * 4);
  // A negative index is stored as its two's complement word: -1 becomes 0xFFFFFFFF.
  guest_write32(stack + 24, static_cast<std::uint32_t>(current.index));
  put_words(meta, {0, 0, type, 0});
}

}  // namespace

std::uint32_t element_a(unsigned i) { return kElementsA + kElementBytes * i; }
std::uint32_t element_b(unsigned i) { return kElementsB + kElementBytes * i; }

void box_world(Current a, Current b, bool fresh) {
  type_world(kElementsA, kListA, kStackA, kMetaA, kTypeA, a);
  type_world(kElementsB, kListB, kStackB, kMetaB, kTypeB, b);
  // This must precede the writes into the tester below. It ends where kBox begins, so a box or
  // corner inputs set earlier survive.
  guest_fill_bytes(kTester, 0, 0x300);
  put_words(kBoxStackList, {kStackA, kStackB});
  guest_write32(kBoxListHolder + 16, kBoxStackList);
  std::uint32_t state = kTester + tarn::native::kBoxTestState;
  guest_write32(state + 16, kBoxListHolder);
  // Type 2 maps to slot 0 and type 5 to slot 1, the order of the stacks in kBoxStackList.
  guest_write32(state + 68 + 4 * kTypeA, 0);
  guest_write32(state + 68 + 4 * kTypeB, 1);
  guest_write32(scene_mapped(tarn::native::kClipMetaFirst), kMetaA);
  guest_write32(scene_mapped(tarn::native::kClipMetaSecond), kMetaB);
  guest_write_bytes(kTester + tarn::native::kBoxTestClip, kPerspective.data(), 64);
  // Stale: the other element of each type.
  std::uint32_t first = element_a(fresh ? a.expected : (a.expected + 1) % 5) + 12;
  // The + 12 steps over the header to the matrix. When stale, an expected element 4 wraps to 0,
  // and 0 becomes 1, so the pointer is always a different element's.
  std::uint32_t second = element_b(fresh ? b.expected : (b.expected + 1) % 5) + 12;
  guest_write32(kTester + tarn::native::kBoxTestCachedFirst, first);
  guest_write32(kTester + tarn::native::kBoxTestCachedSecond, second);
  // These singles live in the DLL's image, not in scratch memory, so a value set by one test lasts
  // until it is written again, as here.
  set_module_single(tarn::native::kCornerFactorOffset, 0);
  set_band(0.25f, 1);
}

void default_world() { box_world({0, 0, 0}, {0, 0, 0}); }

// Taking the array by reference keeps sizeof at 24 bytes; a pointer parameter would give the size
// of a pointer.
void set_box(const float (&box)[6]) { guest_write_bytes(kBox + tarn::native::kBoxSingles, box, sizeof box); }

void set_corner_inputs(const float (&min)[3], const float (&ext)[3]) {
  guest_write_bytes(kMin, min, sizeof min);
  guest_write_bytes(kExt, ext, sizeof ext);
  guest_write_bytes(kMatrix, kPerspective.data(), 64);
}

void set_module_single(std::uint32_t offset, float value) {
  guest_write_bytes(scene_mapped(kPreferred + offset), &value, 4);
}

void set_band(float g, float h) {
  set_module_single(tarn::native::kGuardBandOffset, g);
  set_module_single(tarn::native::kGuardPartnerOffset, h);
}

// --- the attribute state -----------------------------------------------------------

namespace {

// The gaps between these areas leave room for 320 stacks: 0x5000 / 64, 0x1400 / 16 and 0x500 / 4.
// Raising kStacks past that makes them overlap.
constexpr std::uint32_t kStackArea = kScratch + 0x22000;
constexpr std::uint32_t kStackBytes = 64;
constexpr std::uint32_t kPool = kStackArea + 0x5000;  // 16 bytes per stack
constexpr std::uint32_t kStateList = kStackArea + 0x6400;
constexpr std::uint32_t kStateListHolder = kStackArea + 0x6900;
constexpr std::uint32_t kObjects = kStackArea + 0x6B00;

}  // namespace

std::uint32_t stack_at(unsigned i) { return kStackArea + kStackBytes * i; }
std::uint32_t default_of(unsigned i) { return kPool + 16 * i; }
std::uint32_t object_at(unsigned k) { return kObjects + 32 * k; }

void scramble_stack(unsigned i) {
  std::uint32_t s = stack_at(i);
  guest_fill_bytes(s, 0x77, kStackBytes);
  put_words(s + 8, {3, 0x77777777u, kPool, default_of(i), 1});
  guest_write32(s + 36, default_of(i) + 4);
  guest_write32(s + 48, 0x12345678u);
  guest_write32(s + 52, 0x5A5A5A5Au);
}

// The list holds all the stacks whatever n is, so a reset running past n would reach real stacks
// and change them visibly. n itself is not checked against kStacks.
void state_world(std::uint32_t n, unsigned absent) {
  for (unsigned i = 0; i < kStacks; ++i) {
    scramble_stack(i);
    guest_write32(kStateList + 4 * i, stack_at(i));
  }
  guest_fill_bytes(kState, 0, 0x80);
  guest_write32(kState + 12, n);
  guest_write32(kState + 16, kStateListHolder);
  guest_write32(kStateListHolder + 16, kStateList);
  for (unsigned k = 0; k < 6; ++k) {
    guest_fill_bytes(object_at(k), static_cast<std::uint8_t>(0xA0 + k), 32);
    // The shift binds tighter than the mask: absent = 4 clears the pointer for k = 2, at offset
    // 36.
    guest_write32(kState + kObjectAt[k], absent >> k & 1 ? 0 : object_at(k));
  }
}

// --- the colour swizzle ----------------------------------------------------------

void swizzle_world(std::uint32_t kind, std::uint32_t first, std::uint32_t count, std::uint8_t stride,
                   std::uint8_t offset) {
  constexpr std::uint32_t kBuffer = kDesc + 0x100;
  // The 0x1000 words fill the space up to kArray exactly. Rewriting them undoes the swaps of an
  // earlier call; word 1, for example, is 0x00A50112 again.
  for (unsigned i = 0; i < 0x1000; ++i) guest_write32(kVertexData + 4 * i, colour(i));
  guest_fill_bytes(kArray, 0, 112);
  guest_write32(kArray + 8, kBuffer);
  guest_write32(kBuffer + 80, kVertexData);
  guest_fill_bytes(kArray + 56, stride, 1);
  guest_fill_bytes(kArray + 59, offset, 1);
  guest_fill_bytes(kArray + 96, 0x40, 1);
  guest_fill_bytes(kArray + 104, 3, 1);
  put_words(kDesc, {0, kind, first, count});
}

// --- addVertex ---------------------------------------------------------------------

void builder_world(std::uint32_t base, std::uint32_t count, std::uint32_t capacity, std::uint32_t flag) {
  static constexpr float kVertex[5] = {1.5f, -2.25f, 3, 0.5f, 0.75f};
  guest_fill_bytes(kBuilder, 0, 0x100);
  guest_write32(kBuilder + 12, capacity);
  guest_write32(kBuilder + 20, base);
  // The write addresses do not depend on count, so a caller starting with a nonzero count still
  // finds the first vertex written at the start of each area.
  put_words(kBuilder + 32, {count, flag, kPositionAt, kColourAt, kTextureAt});
  guest_write32(kBuilder + 72, 12);
  guest_write32(kBuilder + 100, 4);
  guest_write32(kBuilder + 128, 8);
  guest_write_bytes(kSources, kVertex, sizeof kVertex);
  // 0xC0 bytes cover the three 0x40-byte output areas, so a write outside the expected bytes shows
  // against the 0xA5.
  guest_fill_bytes(kPositionAt, 0xA5, 0xC0);
}

}  // namespace ziz::host
