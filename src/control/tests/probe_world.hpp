// The game's input side as synthetic guest memory for the input probe, at
// the game's addresses in the guest world's Brum2.exe: the controller array
// with sixteen objects to construct, the action map, the input singleton and
// its state method and its skip action masks, the DirectInput wrapper, the pad code values, the pad
// manager, the hero handles with their resolver, the prompt label, and the
// binding setter the host publishes through.
#pragma once

#include <cstdint>

#include "guest_world.hpp"

namespace ziz::host {

inline constexpr std::uint32_t kControllerArray = 0x00A68F40;
inline constexpr std::uint32_t kWrapperCell = 0x00A6AAFC;
inline constexpr std::uint32_t kPromptLabel = 0x00A68C18;
inline constexpr std::uint32_t kHeroHandles = 0x0070B814;  // four, then the fallback
inline constexpr std::uint32_t kFallbackHandle = 0x0072988C;
inline constexpr std::uint32_t kPadCodeValue = 0x00627650;
inline constexpr std::uint32_t kWrapper = kScratch + 0x20000;  // 0x12A10 bytes
inline constexpr std::uint32_t kUnresolvedRow = 0xFF;

// Once the world, then everything absent: no controller, the action map
// a -> a % 42, no singleton, no wrapper, no pad manager, handles 0 and an
// empty label; pad code values 0 and every action up.
void probe_world_reset();
// Controller c with its 42 rows empty; the table's address.
std::uint32_t probe_construct_controller(unsigned c);
std::uint32_t probe_table(unsigned c);
void probe_bind(unsigned c, unsigned row, unsigned slot, std::uint32_t device, std::uint32_t code);
void probe_action_row(unsigned action, std::uint8_t row);
// The singleton getter answers an object whose slot 0x138 reads the down
// table; 0 again with false.
void probe_singleton(bool on);
void probe_action_down(unsigned action, bool down);
// The singleton's slots 75 and 80 answer these action masks (a reset leaves
// both slots empty).
void probe_skip_masks(std::uint32_t fmv, std::uint32_t cinematic);
// The wrapper behind its cell (zeroed), or 0 in the cell.
void probe_wrapper(bool on);
void probe_pad_code_value(unsigned code, float value);
// The pad code function returning without an x87 value.
void probe_pad_code_leaves_no_value();
// The pad manager with current player index, or none.
void probe_pad_manager(bool on, std::uint32_t index = 0);
// Handle h resolves to actor (0: unresolved).
void probe_actor(std::uint32_t handle, std::uint32_t actor);
void probe_label(const char* text);
// A copy of the guest's CPU at the keyboard poll.
VexmCpu probe_cpu();

}  // namespace ziz::host
