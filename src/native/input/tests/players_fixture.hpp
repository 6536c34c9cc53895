// The game's side of pad admission and ownership as synthetic guest memory:
// an input manager, sixteen controller objects with binding tables behind
// the array at Brum2.exe 0x00A68F40, a setter override at 0x006297A0 that
// records each call and stores device and code, and an enumeration routine
// at 0x00628E20 whose EnumDevices call returns to 0x00628E57 and whose
// callback admits each offered pad into the next manager slot.
#pragma once

#include <cstdint>
#include <string>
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

// The game's participation manager (getter 0x0048DE40) and controller
// manager (getter 0x00551ED0): both getters answer 0 after a reset.
inline constexpr std::uint32_t kParticipation = kScratch + 0x2E000;  // a stub manager
inline constexpr std::uint32_t kPadManager = kScratch + 0x2E100;     // a stub controller manager
inline constexpr std::uint32_t kInputObjects = kScratch + 0x2F000;   // up to three, 0x400 apart

struct SetterCall {
  std::uint32_t table, row, entry, device, code;
};

struct PlayersWorld {
  std::vector<SetterCall> setter;
  std::uint32_t joined = 0;           // the stub participation manager's players
  std::vector<std::string> manager;   // its calls: "active 1", "join 1", "leave 1", "commit"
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
// The getter at 0x0048DE40 answers the stub participation manager, whose
// players are players_world().joined.
void participation_manager_present();
// The getter at 0x00551ED0 answers a stub controller manager: each player's
// controller, the taken flag of each local controller and their count; with
// input objects, its slots 28 and 19 answer `objects` of them (object j at
// kInputObjects + 0x400 * j, 0 for a null one; slot 6 answers its logical
// mask, 0x10 + j).
void pad_manager_present(const std::int32_t seats[4], const std::uint8_t taken[4], std::uint32_t count,
                         const std::uint32_t* objects = nullptr, std::uint32_t object_count = 0);

// The virtual pad attached with the id "test-pad", which the settings give
// to player; its inventory slot.
int own_test_pad(int player);

}  // namespace ziz::host
