// Players, seats and controller ownership: which host pad and keyboard
// profile each of the four players owns (settings, overridden by session
// assignments), published into the game's own binding tables through the
// game's setter; who may play and who joins by Start; and access to the
// game's binding tables for the overlay and the probes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::input {

inline constexpr unsigned kBindingRows = 42;
inline constexpr unsigned kControllers = 16;
inline constexpr unsigned kStartRow = 17;

struct PlayerSeatMap {
  std::int32_t seat[4];  // 0..3 a seat, anything else none
  std::uint8_t governed;
};

struct PadDefault {
  std::uint8_t row;
  std::uint8_t code;
};
// The pad bindings of an Xbox layout; their number in *count.
const PadDefault* xbox_default_bindings(unsigned* count);

// --- publication and notes -----------------------------------------------------

void player_input_sync(VexmCpu* cpu);
void player_input_note_keyboard_state(std::uint32_t state, std::uint32_t size);
void player_input_note_gamepad_activity(int pad);
void player_input_note_gamepad_state(int pad, std::uint32_t state, std::uint32_t size);
int player_input_uses_gamepad(unsigned player);
int player_input_pad_is_active_source(int pad);
int player_input_game_keyboard_binding(unsigned row, std::uint32_t* device, std::uint32_t* code);
int player_input_resolved_pad(unsigned player);
// How many setter calls the publications made; for benchmarks and tests.
std::uint64_t player_input_setter_calls();

// --- participation -------------------------------------------------------------

void player_participation_policy_init();
void player_participation_policy_configure(std::uint8_t eligible);
void player_participation_policy_note_start(unsigned player, int pressed);
// (leaves << 8) | joins, bit n = seat n.
unsigned player_participation_policy_consume();
std::uint8_t player_seats_to_players(const PlayerSeatMap* map, std::uint8_t seat_mask);
std::uint8_t player_seats_governed(const PlayerSeatMap* map);

// --- session assignments -------------------------------------------------------

int transient_controller_assign(int pad, unsigned player);
int transient_controller_move(unsigned from, unsigned to);
void transient_controller_clear_player(unsigned player);
int transient_controller_has_assignment(unsigned player);
int transient_controller_resolve(unsigned player);
int transient_controller_player_for_pad(int pad);
const char* transient_controller_id(unsigned player);
void transient_controller_reset();

// --- the game's binding tables -------------------------------------------------

std::uint32_t input_bindings_object_at(std::uint32_t controller, char* why, std::size_t size);
std::uint32_t input_bindings_object(char* why, std::size_t size);
int input_bindings_read(std::uint32_t table, std::uint32_t row, std::uint32_t entry, std::uint32_t* device,
                        std::uint32_t* code);
void input_bindings_write(VexmCpu* cpu, std::uint32_t table, std::uint32_t row, std::uint32_t entry,
                          std::uint32_t device, std::uint32_t code);
int input_bindings_write_player(VexmCpu* cpu, unsigned player, std::uint32_t row, std::uint32_t entry,
                                std::uint32_t device, std::uint32_t code);
// fn for the tables of controllers p, p + 4 and p + 12 that exist; 3.
int input_binding_sets_for_player(unsigned player, void (*fn)(std::uint32_t table, void* ctx), void* ctx);
int input_binding_row_of_action(VexmCpu* cpu, std::uint32_t action);
const char* input_binding_row_storage_key(unsigned row);
const char* input_binding_row_display_label(unsigned row);

std::size_t input_probe_lifecycle_report(char* buffer, std::size_t size);

// Tests: forget the publication, the policy, the assignments and the base.
void player_input_reset_for_test();

}  // namespace tarn::input

namespace tarn::native {

// A Brum2.exe address at its preferred base as mapped now; 0 while the
// executable is not mapped.
std::uint32_t brum2_address(std::uint32_t va);

// The game's participation manager told of the seats that join and leave
// (bit n = seat n), through its own methods; nothing without a usable
// manager. Enforcing eligibility makes every governed player off an eligible
// seat leave.
void player_participation_apply(VexmCpu* cpu, std::uint8_t joining_seats, std::uint8_t leaving_seats);
void player_participation_enforce_eligibility(VexmCpu* cpu, std::uint8_t eligible_seats);
// Both sides of participation for the input probe, appended into buffer; the
// length written, 0 for a null CPU or buffer or a size of 0.
std::size_t player_participation_probe_report(VexmCpu* cpu, char* buffer, std::size_t size);

}  // namespace tarn::native
