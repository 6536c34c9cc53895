// The game's functions the prompt and stick-axis overrides call, as fakes
// on the players' world: test-only overrides for the asset reader, the
// input object and the value function, a host callback as the input
// object's slot method, and stubs at the overridden addresses that the
// deferring paths run as the game's own bodies.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "players_fixture.hpp"
#include "tarn/ui/prompt_quads.h"

namespace ziz::host {

inline constexpr std::uint32_t kStubName = 0x11110001, kStubRow = 0x11110002, kStubLookup = 0x11110003;
inline constexpr std::uint32_t kStubResolve = 0x11110005;
inline constexpr std::uint32_t kLabelCell = kScratch + 0x2F000, kLabel = kScratch + 0x2F010;
inline constexpr std::uint32_t kOuts = kScratch + 0x2F200, kFlags = kScratch + 0x2F300, kValues = kScratch + 0x2F310;
inline constexpr std::uint32_t kPlayerId = kScratch + 0x2F400, kInputObject = kScratch + 0x2F500;
inline constexpr std::uint32_t kVtable = kScratch + 0x2F600;
inline constexpr std::uint32_t kReturn = 0x00401234;  // some code in the executable

// What the fake game functions saw and answer.
struct Fakes {
  std::uint32_t reader_ecx, reader_args[2];
  bool reader_pops_wrong;
  std::uint32_t slot_answer, slot_arg, value_ecx, value_arg;
  bool value_answers;
  float raw;
};
Fakes& fakes();

// Key-cap art for any name.
const tarn::native::tarn_keycap_art* any_art(const std::uint16_t*, std::uint32_t);
// Art for no name.
const tarn::native::tarn_keycap_art* no_art(const std::uint16_t*, std::uint32_t);

// The players' world reset, prompts on, fakes cleared, stubs in place.
void prompts_world_reset();
// The virtual pad admitted to manager slot 0, owned by player 0, who last
// used it.
void prompts_pad_player();
// The input object, its slot method answering 2, player id 5, set 1 and
// controller 6 (set 1, slot 2) constructed.
void prompts_stick_world();

// A body on a stack of its arguments under ret, with ECX; the CPU after.
VexmCpu prompts_call(void (*body)(VexmCpu*), std::uint32_t ecx, std::initializer_list<std::uint32_t> args,
                     std::uint32_t ret = kReturn);
// The bytes the body took off the stack prompts_call built.
std::uint32_t prompts_popped(const VexmCpu& cpu, std::size_t args);
// The stick-axis call with its index, scale and the value stored before.
VexmCpu prompts_resolve(std::uint32_t index, float scale, float stored = 0);

}  // namespace ziz::host
