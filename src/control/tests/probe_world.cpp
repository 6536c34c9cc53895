/*
 * Stands up the input state the probe reads as small x86 routines at fixed guest addresses, backed
 * by plain data in scratch memory. The routines load their answer from that data on each call, so
 * most setters here only write a word or a byte and the next guest call sees it. Two setters place
 * new code instead: the skip masks and the pad code function without a value. probe_world_reset
 * has to run first, because it maps the pages and places the routines that everything else relies
 * on.
 */
#include "probe_world.hpp"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/player_input.h"

namespace ziz::host {

namespace {

using namespace tarn::native;

constexpr std::uint32_t kObjects = kScratch + 0x10000;  // 16 x 0x800
// A table of 42 rows of 48 bytes is 2016 bytes; with the 24 before it that makes 2040, which just
// fits the 2048 of one object.
constexpr std::uint32_t kObjectBytes = 0x800, kTableOffset = 24;
constexpr std::uint32_t kWrapperBytes = 0x12A10;
constexpr std::uint32_t kMisc = kScratch + 0x34000;
constexpr std::uint32_t kSingletonCell = kMisc, kManagerCell = kMisc + 4;
constexpr std::uint32_t kSingleton = kMisc + 0x10, kManager = kMisc + 0x40;
constexpr std::uint32_t kVtable = kMisc + 0x100;  // 0x144 bytes
constexpr std::uint32_t kDown = kMisc + 0x300, kRows = kMisc + 0x340;  // 52 bytes each
constexpr std::uint32_t kPadValues = kMisc + 0x400;                    // 53 floats
constexpr std::uint32_t kActors = kMisc + 0x500;                       // 16 words
// Code starts at kMisc + 0x800, exactly where the reset's zero fill of kMisc ends, so clearing the
// data leaves these routines alone.
constexpr std::uint32_t kStateMethod = kMisc + 0x800, kMaskMethods = kMisc + 0x880;  // 16 bytes each
constexpr std::uint32_t kFmvMaskSlot = 75, kCinematicMaskSlot = 80;

void map_or_fail(std::uint32_t addr, std::uint32_t size) {
  if (guest_memory_map_fixed(addr, size, PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "probe world: could not map guest 0x%08x\n", addr);
    std::abort();
  }
}

// Takes two stack arguments and reads the second. The float goes back in st(0), not eax, and ret 8
// pops both arguments.
void assemble_pad_code_value() {
  Asm(kPadCodeValue)
      .bytes({0x8B, 0x44, 0x24, 0x08})        // mov eax, [esp+8]: the code
      .bytes({0xD9, 0x04, 0x85}).imm32(kPadValues)  // fld dword [eax*4 + values]
      .ret_n(8)
      .place();
}

void assemble() {
  Asm(0x005D8920).bytes({0xA1}).imm32(kSingletonCell).ret().place();  // mov eax, [cell]
  Asm(0x00551ED0).bytes({0xA1}).imm32(kManagerCell).ret().place();
  // No participation manager: xor eax, eax; ret.
  Asm(0x0048DE40).bytes({0x31, 0xC0}).ret().place();
  // Action to row: the byte of the action in the row table; the caller pops.
  Asm(0x00619C40).bytes({0x8B, 0x44, 0x24, 0x04, 0x0F, 0xB6, 0x80}).imm32(kRows).ret().place();
  // The state method: the action's byte in the down table; pops its argument.
  Asm(kStateMethod).bytes({0x8B, 0x44, 0x24, 0x04, 0x0F, 0xB6, 0x80}).imm32(kDown).ret_n(4).place();
  // The resolver: this = the handle's address; the actor of its low nibble.
  Asm(0x004654B0).bytes({0x8B, 0x01, 0x83, 0xE0, 0x0F, 0x8B, 0x04, 0x85}).imm32(kActors).ret().place();
  // The binding setter: this = the table; row, entry, device, code; pops 16.
  Asm(0x006297A0)
      .bytes({0x8B, 0x44, 0x24, 0x04, 0x6B, 0xC0, 0x30, 0x01, 0xC8})  // eax = this + 48 * row
      .bytes({0x8B, 0x54, 0x24, 0x08, 0x6B, 0xD2, 0x0C, 0x01, 0xD0})  // eax += 12 * entry
      .bytes({0x8B, 0x54, 0x24, 0x0C, 0x89, 0x50, 0x04})              // [eax+4] = device
      .bytes({0x8B, 0x54, 0x24, 0x10, 0x89, 0x50, 0x08})              // [eax+8] = code
      .ret_n(16)
      .place();
  // Placed again on every reset, which undoes probe_pad_code_leaves_no_value.
  assemble_pad_code_value();
}

}  // namespace

void probe_world_reset() {
  static bool up = false;
  if (!up) {
    up = true;
    bring_up_memory();
    for (std::uint32_t page : {0x00465000u, 0x0048D000u, 0x00551000u, 0x005D8000u, 0x00619000u, 0x00627000u, 0x00629000u,
                               0x0070B000u, 0x00729000u}) {
      map_or_fail(page, 0x1000);
    }
    // Three pages in one mapping: the prompt label and controller array lie in the first, the
    // wrapper cell in the last.
    map_or_fail(0x00A68000, 0x3000);
    bring_up();
  }
  tarn::input::player_input_reset_for_test();
  guest_fill_bytes(kObjects, 0, 16 * kObjectBytes);
  guest_fill_bytes(kWrapper, 0, kWrapperBytes);
  // Clears the cells, vtable, down table, row table, pad values and actors together, so the row
  // and vtable writes below must come after it.
  guest_fill_bytes(kMisc, 0, 0x800);
  guest_fill_bytes(kControllerArray, 0, 64);
  guest_fill_bytes(kWrapperCell, 0, 4);
  guest_fill_bytes(kPromptLabel, 0, 64);
  guest_fill_bytes(kHeroHandles, 0, 16);
  guest_fill_bytes(kFallbackHandle, 0, 4);
  // Actions 42 to 51 wrap round and share rows 0 to 9: action 45 gets row 3.
  for (unsigned a = 0; a < 52; ++a) probe_action_row(a, static_cast<std::uint8_t>(a % 42));
  guest_write32(kSingleton, kVtable);
  guest_write32(kVtable + 0x138, kStateMethod);
  assemble();
}

std::uint32_t probe_table(unsigned c) { return kObjects + kObjectBytes * c + kTableOffset; }

// Writes only the array's pointer. The rows are empty because the reset zeroed the object;
// bindings made since then stay.
std::uint32_t probe_construct_controller(unsigned c) {
  guest_write32(kControllerArray + 4 * c, kObjects + kObjectBytes * c);
  return probe_table(c);
}

// Same layout as the binding setter in assemble: row 2, slot 3 is 96 + 36 = 132 bytes into the
// table, so device goes to 136 and code to 140.
void probe_bind(unsigned c, unsigned row, unsigned slot, std::uint32_t device, std::uint32_t code) {
  std::uint32_t at = probe_table(c) + 48 * row + 12 * slot;
  guest_write32(at + 4, device);
  guest_write32(at + 8, code);
}

void probe_action_row(unsigned action, std::uint8_t row) { guest_fill_bytes(kRows + action, row, 1); }

void probe_singleton(bool on) { guest_write32(kSingletonCell, on ? kSingleton : 0); }

void probe_action_down(unsigned action, bool down) { guest_fill_bytes(kDown + action, down ? 1 : 0, 1); }

// The masks are immediates inside the code, so new values mean placing both methods again. Slots
// 75 and 80 are offsets 0x12C and 0x140, either side of the state method at 0x138.
void probe_skip_masks(std::uint32_t fmv, std::uint32_t cinematic) {
  std::uint32_t slot[] = {kFmvMaskSlot, kCinematicMaskSlot}, mask[] = {fmv, cinematic};
  for (int i = 0; i < 2; ++i) {
    std::uint32_t method = Asm(kMaskMethods + 16 * i).mov_eax(mask[i]).ret().place();
    guest_write32(kVtable + 4 * slot[i], method);
  }
}

void probe_wrapper(bool on) { guest_write32(kWrapperCell, on ? kWrapper : 0); }

void probe_pad_code_value(unsigned code, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  guest_write32(kPadValues + 4 * code, bits);
}

// Still pops both arguments, so the caller's stack stays balanced while st(0) gets nothing.
void probe_pad_code_leaves_no_value() { Asm(kPadCodeValue).ret_n(8).place(); }

void probe_pad_manager(bool on, std::uint32_t index) {
  guest_write32(kManager + 0x34, index);
  guest_write32(kManagerCell, on ? kManager : 0);
}

// Only the low four bits choose the entry, as in the resolver: handles 0x13 and 0x23 both reach
// entry 3.
void probe_actor(std::uint32_t handle, std::uint32_t actor) { guest_write32(kActors + 4 * (handle & 15), actor); }

// The fill removes the tail of a longer earlier label and supplies the terminating zero, so text
// can have at most 63 characters.
void probe_label(const char* text) {
  guest_fill_bytes(kPromptLabel, 0, 64);
  guest_write_bytes(kPromptLabel, text, static_cast<std::uint32_t>(std::strlen(text)));
}

VexmCpu probe_cpu() { return fresh_cpu(); }

}  // namespace ziz::host
