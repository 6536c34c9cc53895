// The overlay's guest side in the native tests' guest world: Brum2.exe at
// its preferred base with the pages its overrides read mapped, the game's
// bodies as small stubs at the overridden addresses (run through
// x86_guest_body), its registry context and reader as test-only overrides
// that record what they were given, a private save directory, and font
// records in a mapped area of their own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "guest_world.hpp"

namespace ziz::ui {

// Brum2.exe's title display state, at its preferred base 0x00400000.
inline constexpr std::uint32_t kTitleWidth = 0x00A09FFC, kTitleHeight = 0x00A0A000, kTitle = 0x00A0A138;
inline constexpr std::uint32_t kTitleType = 0x006A3A9C;
// The reader's buffer and the byte that picks the registry key.
inline constexpr std::uint32_t kReaderBuffer = 0x00A68D9C, kKeySwitch = 0x006F3C2D;
// Font records: the font table at kFonts, room for 72 records.
inline constexpr std::uint32_t kFonts = 0x24000000, kFontsSize = 0x80000;
// Words the stubs read or write.
inline constexpr std::uint32_t kWords = ziz::host::kScratch + 0x30000;
inline constexpr std::uint32_t kLoaderResult = kWords;       // the font loader stub's EAX
inline constexpr std::uint32_t kTierResult = kWords + 4;     // the font tier stub's EAX
inline constexpr std::uint32_t kDialogSeen = kWords + 0x10;  // the two scales the dialog stub was given
inline constexpr std::uint32_t kMatrixWord = kWords + 0x20;  // where compute-matrix stores the matrix address
inline constexpr std::uint32_t kMatrixAt = kWords + 0x24;    // the address the stub stores there
inline constexpr std::uint32_t kMatrices = kWords + 0x100;   // matrices the tests lay out, 64 bytes each

// The text writer's stand-ins. The string draw at Brum2.exe 0x005EE780
// (string, sink; pops 8) walks the string and, for every unit below 256
// other than tab and space, calls the glyph emitter at 0x005EE400 on the
// sink with the corners of that unit's row of kPromptCorners (x0, y0, x1,
// y1 floats, 16 bytes a unit, the unit's index picks the row). The emitter
// (thiscall; pops 16) logs the corners it was given to the next row of
// kPromptEmitted, counts the call in kPromptEmitCount and moves its
// writer's vertex offset (+32) on by 4.
inline constexpr std::uint32_t kPromptArea = ziz::host::kScratch + 0x10000, kPromptAreaSize = 0xE000;
inline constexpr std::uint32_t kPromptString = kPromptArea;             // UTF-16, room for 2047 units
inline constexpr std::uint32_t kPromptCorners = kPromptArea + 0x1000;   // 1024 rows
inline constexpr std::uint32_t kPromptEmitted = kPromptArea + 0x5000;   // 2048 rows
inline constexpr std::uint32_t kPromptSink = kPromptArea + 0xD000;      // {writer, _, colour}
inline constexpr std::uint32_t kPromptWriter = kPromptArea + 0xD100;    // {vtable, arrays[3], index, base, ..., offset}
inline constexpr std::uint32_t kPromptContext = kPromptArea + 0xD200;   // vertex array id at +0x1F0
inline constexpr std::uint32_t kPromptEmitCount = kPromptArea + 0xD400;
inline constexpr std::uint32_t kPromptToken = kPromptArea + 0xD404;     // what the token resolver answers
// The engine's non-indexed draw at libOZGfx.dll 0x100352D0 (type,
// primitives, start; pops 12) calls the context state update at
// 0x10034E60 (a plain return) on its own ECX.
inline constexpr std::uint32_t kTextBatchVtable = 0x0069C904;

// What the fake registry context and reader saw, and what they answer.
struct RegistryFakes {
  std::uint32_t context_ecx, context_args[2], context_answer;  // answer 0: ECX
  std::uint32_t reader_ecx, reader_args[4];
  std::string reader_writes;  // into the buffer argument; empty: the registry's value
  int context_calls, reader_calls;
};
RegistryFakes& registry_fakes();

// The world once per process (its save directory is new), then every
// counter of the overlay's guest side, the settings, the registry fakes and
// the stubs' words back to their start.
void ui_world_reset();

// A body on a fresh stack of its arguments under ret, with ECX; the CPU after.
VexmCpu ui_call(void (*body)(VexmCpu*), std::uint32_t ecx, std::initializer_list<std::uint32_t> args,
                std::uint32_t ret = 0x00401234);
// The save directory of this process.
const std::string& ui_save_dir();

std::uint32_t bits(float f);
float from_bits(std::uint32_t b);
float guest_float(std::uint32_t addr);
void put_float(std::uint32_t addr, float f);

}  // namespace ziz::ui
