// The game's side of pad admission and ownership as synthetic guest memory:
// an input manager, sixteen controller objects with binding tables behind
// the array at Brum2.exe 0x00A68F40, a setter override at 0x006297A0 that
// records each call and stores device and code, and an enumeration routine
// at 0x00628E20 whose EnumDevices call returns to 0x00628E57 and whose
// callback admits each offered pad into the next manager slot.
#pragma once

#include <cstdint>
#include <vector>

#include "guest_world.hpp"

namespace ziz::host {

inline constexpr std::uint32_t kManager = kScratch + 0x10000;  // 76240 bytes
inline constexpr std::uint32_t kObjects = kScratch + 0x24000;  // 16 x 0x800
inline constexpr std::uint32_t kDi8Cell = kScratch + 0x2C000;
inline constexpr std::uint32_t kRoutineCalls = kScratch + 0x2C004;
inline constexpr std::uint32_t kRoutineEcx = kScratch + 0x2C008;
inline constexpr std::uint32_t kRoutineArg = kScratch + 0x2C00C;
inline constexpr std::uint32_t kControllerArray = 0x00A68F40;
inline constexpr std::uint32_t kRoutine = 0x00628E20;

struct SetterCall {
  std::uint32_t table, row, entry, device, code;
};

struct PlayersWorld {
  std::vector<SetterCall> setter;
  bool admit = true;          // the callback fills manager slots
  bool nested_read = false;   // the callback runs the keyboard read's pump once
  int nested_reads = 0;
};
PlayersWorld& players_world();

// The world once, then a clean manager, no constructed controller and the
// routine assembled; every input module reset.
void players_world_reset();
// Controller c constructed (its table's 42 rows: entry 0 keyboard 0x10 + row).
void construct_controller(unsigned c);
// The table of controller c.
std::uint32_t controller_table(unsigned c);
// The game's first enumeration, from its routine; a fresh IDirectInput8.
void game_enumerates();
// The keyboard read's pump on a fresh CPU.
void keyboard_read();
std::uint32_t routine_calls();
// The virtual pad attached with the id "test-pad", which the settings give
// to player; its inventory slot.
int own_test_pad(int player);

}  // namespace ziz::host
