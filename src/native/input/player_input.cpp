// Players, seats and controller ownership. At every keyboard read the pads
// and keyboard profiles of the four players are resolved (session
// assignments first, then the settings), and when anything changed they are
// written into the game's binding tables through the game's own setter;
// who may play and who joins by Start is handed to the participation
// manager, and each player's last-used device is kept for the prompts.
#include "tarn/native/player_input.h"

#include <cstring>

#include "bounded_text.hpp"
#include "tarn/config/input_assign.h"
#include "tarn/config/settings_store.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"

namespace tarn::input {

namespace {

using tarn::config::Settings;
using namespace tarn::native;

// player_input_sync drives the rest: it reads the game's own keyboard bindings once, works out a
// pad, a guest slot and a keyboard for each player, and rewrites the binding tables when the
// result differs from the last publication in g_pub. The note functions use that publication to
// track each player's last device and to turn Start presses into join requests. Those requests
// wait in g_policy until the next sync hands them to the participation code. Session assignments
// are kept apart in g_assign, identified by the pad's instance GUID.
constexpr int kPlayers = 4;
constexpr std::uint32_t kControllerArray = 0x00A68F40;
constexpr std::uint32_t kSetter = 0x006297A0;
constexpr std::uint32_t kActionToRow = 0x00619C40;
// A row is four entries of 12 bytes, and the table begins 24 bytes into the controller object.
// Device and code sit 4 bytes into an entry, so row 2, entry 1 has them at 96 + 12 + 4 = 112 from
// the table.
constexpr std::uint32_t kRowBytes = 48, kEntryBytes = 12, kTableOffset = 24;
// Buttons are one byte each from offset 48 of the gamepad state; Start is the one with index 7.
constexpr std::uint32_t kStartButtonByte = 48 + 7;

struct Row {
  const char* key;
  const char* label;
};
// The position in this array is the game's row number, so entries must not be reordered. The keys
// are handed out as storage names, which makes their spelling, "SreenGrab" included, part of the
// stored form.
constexpr Row kRows[kBindingRows] = {
    {"Forward", "Move Forward"},        {"Backward", "Move Backward"},    {"MoveLeft", "Move Left"},
    {"MoveRight", "Move Right"},        {"LowAttack", "Attack / Power 1"}, {"HighAttack", "Smash / Power 2"},
    {"Jump", "Jump / Quorva"},          {"Guard", "Use / Boost"},         {"Power", "Use Powers"},
    {"Ally", "Energy Pack"},            {"TargetLock", "Health Pack"},    {"Solo", "Call Allies"},
    {"NextHero", "Chr.Up"},             {"PreviousHero", "Chr. Down"},    {"DecreaseHeroAggr", "Chr. Left"},
    {"IncreaseHeroAggr", "Chr. Right"}, {"MapToggle", "Map Toggle"},      {"Pause", "Start / Pause"},
    {"Stats", "Stats Menu"},            {"CameraUp", "Camera Up"},        {"CameraDown", "Camera Down"},
    {"CameraLeft", "Camera Left"},      {"CameraRight", "Camera Right"},  {"SreenGrab", "Screenshot"},
    {"Talk", "Talk"},                   {"Walk", "Walk"},                 {"SwtHero", "Switch Chr."},
    {"AttackObject", "Attack Obj."},    {"RotateCamera", "Rotate Cam."},  {"BindPower", "Bind Power"},
    {"UseQuickPower", "Quick Power"},   {"QuickPower01", "Power 1"},      {"QuickPower02", "Power 2"},
    {"QuickPower03", "Power 3"},        {"QuickPower04", "Power 4"},      {"QuickPower05", "Power 5"},
    {"QuickPower06", "Power 6"},        {"QuickPower07", "Power 7"},      {"QuickPower08", "Power 8"},
    {"QuickPower09", "Power 9"},        {"QuickPower10", "Power 10"},     {"QuickPower11", "Power 11"},
};

// Pairs of row and pad button code. Rows not listed, such as 11 and those from 23 up, have no pad
// default and are published as unbound.
constexpr PadDefault kDefaults[] = {{0, 4},   {1, 3},   {2, 2},   {3, 1},   {4, 21},  {5, 22},  {6, 24},  {7, 23},
                                    {8, 6},   {9, 5},   {10, 26}, {12, 20}, {13, 19}, {14, 18}, {15, 17}, {16, 30},
                                    {17, 28}, {18, 27}, {19, 10}, {20, 9},  {21, 8},  {22, 7}};

// Device 0 with code 0 means unbound, device 1 is the keyboard, and a pad is its guest slot plus
// 3.
struct Binding {
  std::uint32_t device, code;
};

// What was last written to the game, kept so that the next sync can tell whether anything changed.
// Pad, slot and keyboard are -1 for none; last_pad says whether a pad was the player's latest
// device.
struct Published {
  bool published;
  Settings settings;
  int pad[kPlayers], slot[kPlayers], keyboard[kPlayers];
  bool last_pad[kPlayers];
};

// The four masks hold one bit per player, bit 0 for the first. Joins and leaves pile up until they
// are consumed; configured tells the first eligibility from a later change.
struct Policy {
  std::uint8_t eligible, start_held, joins, leaves;
  bool configured;
};

// The GUID decides which pad is meant; id is text to hand out. The assignment stays active while
// its pad is disconnected.
struct Assignment {
  std::uint32_t active;
  std::uint8_t guid[16];
  char id[64];
};

Published g_pub;
Binding g_base[kBindingRows];
bool g_base_read = false;
std::uint8_t g_prev_keys[256];
Policy g_policy;
bool g_policy_ready = false;
bool g_participation_synced = false;
Assignment g_assign[kPlayers];
std::uint64_t g_setter_calls = 0;

void clear_publication() {
  g_pub = Published{};
  // Index 0 is a valid pad, slot and keyboard, so zeroed fields would claim them; none has to be
  // -1.
  for (int p = 0; p < kPlayers; ++p) g_pub.pad[p] = g_pub.slot[p] = g_pub.keyboard[p] = -1;
}

[[maybe_unused]] const bool g_cleared = (clear_publication(), true);

std::uint32_t exe_address(std::uint32_t va) { return tarn::native::brum2_address(va); }

Binding pad_default(unsigned row) {
  for (const PadDefault& d : kDefaults) {
    if (d.row == row) return {0, d.code};
  }
  return {0, 0};
}

// The binding keyboard k gives row r: its profile where customised, else
// the game's own.
Binding keyboard_binding(const Settings& s, int k, unsigned r) {
  const tarn::config::KeyboardProfile& profile = s.keyboard_profiles[k];
  if (profile.customised[r]) {
    std::uint16_t code = profile.binding[r];
    // A customised row with code 0 is deliberately unbound, which differs from a row that was not
    // customised and falls back to the game's binding.
    return code ? Binding{1, code} : Binding{0, 0};
  }
  return g_base[r];
}

// Must succeed before the first publication, which overwrites entry 0 of these same tables. Rows
// gather in a local copy, so a read that fails halfway leaves g_base and its flag as they were.
bool read_base() {
  std::uint32_t table = input_bindings_object_at(0, nullptr, 0);
  if (!table) return false;
  Binding base[kBindingRows];
  for (unsigned r = 0; r < kBindingRows; ++r) {
    if (!input_bindings_read(table, r, 0, &base[r].device, &base[r].code)) return false;
  }
  std::memcpy(g_base, base, sizeof g_base);
  g_base_read = true;
  return true;
}

void sync_participation(VexmCpu* cpu, const Settings& s, const int* keyboard) {
  if (!g_policy_ready) player_participation_policy_init();
  std::uint8_t eligible = 0;
  for (int p = 0; p < kPlayers; ++p) {
    // An assignment counts even when its pad is not connected, so unplugging it does not by itself
    // make the player ineligible.
    if (keyboard[p] >= 0 || g_assign[p].active || tarn::config::settings_player_controller(&s, p)) {
      eligible = static_cast<std::uint8_t>(eligible | 1u << p);
    }
  }
  player_participation_policy_configure(eligible);
  unsigned changes = player_participation_policy_consume();
  // Joins are in the low byte and leaves in the next: 0x0402 makes the player of bit 1 join and
  // the one of bit 2 leave.
  tarn::native::player_participation_apply(cpu, static_cast<std::uint8_t>(changes & 0xFF),
                                           static_cast<std::uint8_t>(changes >> 8));
  tarn::native::player_participation_enforce_eligibility(cpu, eligible);
  g_participation_synced = true;
}

// Carries the values through the plain callback pointer of input_binding_sets_for_player; written
// counts the tables it was called for.
struct WriteCall {
  VexmCpu* cpu;
  std::uint32_t row, entry, device, code;
  int written;
};

void write_one(std::uint32_t table, void* ctx) {
  auto* w = static_cast<WriteCall*>(ctx);
  input_bindings_write(w->cpu, table, w->row, w->entry, w->device, w->code);
  ++w->written;
}

bool pad_matches_guid(int pad, const std::uint8_t* guid) {
  std::uint8_t g[16];
  return dinput_pad_instance_guid(pad, g) && std::memcmp(g, guid, 16) == 0;
}

}  // namespace

const PadDefault* xbox_default_bindings(unsigned* count) {
  if (count) *count = sizeof kDefaults / sizeof kDefaults[0];
  return kDefaults;
}

// --- the game's binding tables -------------------------------------------------

std::uint32_t input_bindings_object_at(std::uint32_t controller, char* why, std::size_t size) {
  // Callers that want no reason pass null; the text then goes, cut short, into this scratch
  // buffer, so the branches below need no test of their own.
  char scratch[8];
  if (!why || size == 0) {
    why = scratch;
    size = sizeof scratch;
  }
  std::snprintf(why, size, "(no reason recorded)");
  if (controller >= kControllers) {
    std::snprintf(why, size, "controller %u does not exist: the game keeps %u", controller, kControllers);
    return 0;
  }
  std::uint32_t array = exe_address(kControllerArray);
  if (!array) {
    std::snprintf(why, size, "Brum2.exe is not mapped, so the binding table has no address yet");
    return 0;
  }
  std::uint32_t cell = array + 4 * controller, object = 0;
  // The array holds pointers, so controller 2 is found through the cell 8 bytes in. A zero cell
  // means the object does not exist yet, and a later call may succeed.
  if (!guest_memory_try_read(cell, &object, 4) || object == 0) {
    std::snprintf(why, size, "the game has not constructed controller %u yet ([0x%08x] is 0) -- too early, not unbound",
                  controller, cell);
    return 0;
  }
  std::uint32_t table = object + kTableOffset, probe = 0;
  // The value read is discarded; this only tests that the table can be read at all.
  if (!guest_memory_try_read(table, &probe, 4)) {
    std::snprintf(why, size, "controller %u's binding object at 0x%08x is not readable guest memory", controller,
                  object);
    return 0;
  }
  return table;
}

std::uint32_t input_bindings_object(char* why, std::size_t size) { return input_bindings_object_at(0, why, size); }

int input_bindings_read(std::uint32_t table, std::uint32_t row, std::uint32_t entry, std::uint32_t* device,
                        std::uint32_t* code) {
  if (!table || row >= kBindingRows || entry > 3 || !device || !code) return 0;
  std::uint32_t words[2];
  // One 8-byte read fetches both words, so on failure neither output is touched.
  if (!guest_memory_try_read(table + kRowBytes * row + kEntryBytes * entry + 4, words, 8)) return 0;
  *device = words[0];
  *code = words[1];
  return 1;
}

void input_bindings_write(VexmCpu* cpu, std::uint32_t table, std::uint32_t row, std::uint32_t entry,
                          std::uint32_t device, std::uint32_t code) {
  std::uint32_t setter = exe_address(kSetter);
  if (!cpu || !setter || !table) return;
  ++g_setter_calls;
  // The table is the object of the call, followed by four 4-byte arguments, hence 16.
  x86_guest_thiscall_copy(*cpu, setter, table, {row, entry, device, code}, 16);
}

int input_binding_sets_for_player(unsigned player, void (*fn)(std::uint32_t table, void* ctx), void* ctx) {
  if (player >= kPlayers) return 0;
  // Each player has three sets: player 1 uses controllers 1, 5 and 13. Sets not constructed yet
  // are skipped, but the return value is still 3; input_bindings_write_player counts those really
  // reached.
  for (unsigned c : {player, player + 4, player + 12}) {
    if (std::uint32_t table = input_bindings_object_at(c, nullptr, 0)) fn(table, ctx);
  }
  return 3;
}

int input_bindings_write_player(VexmCpu* cpu, unsigned player, std::uint32_t row, std::uint32_t entry,
                                std::uint32_t device, std::uint32_t code) {
  if (player >= kPlayers) return 0;
  WriteCall w{cpu, row, entry, device, code, 0};
  input_binding_sets_for_player(player, write_one, &w);
  return w.written;
}

// Asks the game's own function for the row and takes it from EAX; -1 when the action is above 51
// or the game is not mapped.
int input_binding_row_of_action(VexmCpu* cpu, std::uint32_t action) {
  std::uint32_t entry = exe_address(kActionToRow);
  if (!cpu || !entry || action > 51) return -1;
  return static_cast<int>(x86_guest_call_copy(*cpu, entry, {action}, 0).gpr[VEXM_EAX]);
}

const char* input_binding_row_storage_key(unsigned row) { return row < kBindingRows ? kRows[row].key : nullptr; }
const char* input_binding_row_display_label(unsigned row) { return row < kBindingRows ? kRows[row].label : nullptr; }

// --- publication ---------------------------------------------------------------

void player_input_sync(VexmCpu* cpu) {
  dinput_pad_refresh();
  // Nothing is published until the game's own bindings are known; the next call tries again.
  if (!g_base_read && !read_base()) return;
  tarn::config::settings_store_init();
  const Settings& s = *tarn::config::settings_store();
  int pad[kPlayers], slot[kPlayers], keyboard[kPlayers];
  bool claimed[DINPUT_PAD_MAX] = {};
  for (int p = 0; p < kPlayers; ++p) pad[p] = -1;
  // Session assignments of all players are settled before any saved setting is looked at, so the
  // last player's assigned pad wins over the first player's saved one.
  for (int p = 0; p < kPlayers; ++p) {
    int found = transient_controller_resolve(p);
    if (found >= 0 && !claimed[found]) {
      pad[p] = found;
      claimed[found] = true;
    }
  }
  for (int p = 0; p < kPlayers; ++p) {
    // A player with a session assignment does not fall back to the saved pad, even while the
    // assigned one cannot be found.
    if (g_assign[p].active) continue;
    int found = dinput_pad_for_persistent_id(tarn::config::settings_player_controller(&s, p));
    if (found >= 0 && !claimed[found]) {
      pad[p] = found;
      claimed[found] = true;
    }
  }
  for (int p = 0; p < kPlayers; ++p) {
    slot[p] = pad[p] >= 0 ? dinput8_controller_slot_for_host_pad(pad[p]) : -1;
    keyboard[p] = tarn::config::settings_player_keyboard(&s, p);
    // The first player keeps the keyboard beside an assigned pad; the others give it up.
    if (p > 0 && g_assign[p].active) keyboard[p] = -1;
  }
  bool same = g_pub.published && std::memcmp(&g_pub.settings, &s, sizeof s) == 0 &&
              std::memcmp(g_pub.pad, pad, sizeof pad) == 0 && std::memcmp(g_pub.slot, slot, sizeof slot) == 0 &&
              std::memcmp(g_pub.keyboard, keyboard, sizeof keyboard) == 0;
  if (same) {
    // Runs even when no binding changed, because Start presses may have queued joins since the
    // last call.
    sync_participation(cpu, s, keyboard);
    return;
  }
  for (int p = 0; p < kPlayers; ++p) {
    auto player = static_cast<unsigned>(p);
    // A player whose pad or keyboard changed has Start marked as released, so a hold on the former
    // device does not swallow the first press on the new one.
    if (g_pub.published && (g_pub.pad[p] != pad[p] || g_pub.keyboard[p] != keyboard[p])) {
      player_participation_policy_note_start(player, 0);
    }
    // Every row is written, unbound ones as zeros, so nothing from an earlier owner stays behind.
    // Entry 0 takes the keyboard and entry 1 the pad.
    for (unsigned r = 0; r < kBindingRows; ++r) {
      Binding key = keyboard[p] >= 0 ? keyboard_binding(s, keyboard[p], r) : Binding{0, 0};
      input_bindings_write_player(cpu, player, r, 0, key.device, key.code);
      Binding def = pad_default(r);
      // With slot 2, row 0 becomes device 5, code 4.
      Binding button = slot[p] >= 0 && def.code ? Binding{static_cast<std::uint32_t>(slot[p]) + 3, def.code}
                                                : Binding{0, 0};
      input_bindings_write_player(cpu, player, r, 1, button.device, button.code);
    }
    // A player with a single device has it set as the last used; one with both keeps the earlier
    // answer until new input arrives.
    if (keyboard[p] >= 0 && pad[p] < 0) g_pub.last_pad[p] = false;
    if (pad[p] >= 0 && keyboard[p] < 0) g_pub.last_pad[p] = true;
  }
  g_pub.published = true;
  // Copied byte for byte, padding included, because the comparison above is a memcmp over the
  // whole structure.
  std::memcpy(&g_pub.settings, &s, sizeof s);
  std::memcpy(g_pub.pad, pad, sizeof pad);
  std::memcpy(g_pub.slot, slot, sizeof slot);
  std::memcpy(g_pub.keyboard, keyboard, sizeof keyboard);
  sync_participation(cpu, s, keyboard);
  tarn_log_error("PLAYER-INPUT: published resolved ownership for four players (host pads %d,%d,%d,%d; guest slots "
                 "%d,%d,%d,%d); each physical pad is claimed by at most one player.\n",
                 pad[0], pad[1], pad[2], pad[3], slot[0], slot[1], slot[2], slot[3]);
}

void player_input_note_keyboard_state(std::uint32_t state, std::uint32_t size) {
  if (!g_pub.published || !state) return;
  std::uint8_t keys[256] = {};
  // At most 256 keys are read; codes at or beyond n count as up.
  std::uint32_t n = size < 256 ? size : 256;
  if (!guest_memory_try_read(state, keys, n)) return;
  const Settings& s = g_pub.settings;
  auto down = [&](std::uint32_t code) { return code < n && (keys[code] & 0x80) != 0; };
  for (int p = 0; p < kPlayers; ++p) {
    int k = g_pub.keyboard[p];
    if (k < 0) continue;
    for (unsigned r = 0; r < kBindingRows; ++r) {
      Binding b = keyboard_binding(s, k, r);
      // One held key bound in the player's profile is enough. Players whose profiles share that
      // key are all marked as using the keyboard.
      if (b.device == 1 && down(b.code)) {
        g_pub.last_pad[p] = false;
        break;
      }
    }
  }
  if (g_participation_synced) {
    for (int p = 0; p < kPlayers; ++p) {
      if (g_pub.keyboard[p] < 0) continue;
      Binding start = keyboard_binding(s, g_pub.keyboard[p], kStartRow);
      if (start.device != 1 || start.code >= 256 || start.code >= size) continue;
      auto player = static_cast<unsigned>(p);
      if (!down(start.code)) {
        player_participation_policy_note_start(player, 0);
        continue;
      }
      // A press counts only when the key was up in the previous state, so a held key asks once.
      if (g_prev_keys[start.code] & 0x80) continue;
      bool shared = false;
      // When another player's keyboard has the same Start key, the press cannot tell who wants in,
      // so neither joins by it.
      for (int q = 0; q < kPlayers && !shared; ++q) {
        if (q == p || g_pub.keyboard[q] < 0) continue;
        Binding other = keyboard_binding(s, g_pub.keyboard[q], kStartRow);
        shared = other.device == 1 && other.code == start.code;
      }
      if (!shared) player_participation_policy_note_start(player, 1);
    }
  }
  // Has to follow the Start test above, which compares against the previous state.
  std::memcpy(g_prev_keys, keys, n);
}

void player_input_note_gamepad_activity(int pad) {
  for (int p = 0; p < kPlayers; ++p) {
    if (g_pub.published && g_pub.pad[p] == pad && pad >= 0 && g_pub.slot[p] >= 0) g_pub.last_pad[p] = true;
  }
}

// Passes on whether Start is down at every read without looking for the edge; the policy's
// start_held bit filters out the repeats.
void player_input_note_gamepad_state(int pad, std::uint32_t state, std::uint32_t size) {
  if (!g_pub.published || pad < 0 || !state || size <= kStartButtonByte) return;
  std::uint8_t byte = 0;
  if (!guest_memory_try_read(state + kStartButtonByte, &byte, 1)) return;
  for (int p = 0; p < kPlayers; ++p) {
    if (g_pub.pad[p] == pad) player_participation_policy_note_start(static_cast<unsigned>(p), (byte & 0x80) != 0);
  }
}

int player_input_uses_gamepad(unsigned player) {
  if (!g_pub.published || player >= kPlayers || g_pub.slot[player] < 0) return 0;
  // With a keyboard as well as a pad, the last device used decides; without a keyboard it is the
  // pad.
  return g_pub.keyboard[player] < 0 || g_pub.last_pad[player];
}

int player_input_pad_is_active_source(int pad) {
  for (unsigned p = 0; p < kPlayers; ++p) {
    if (g_pub.published && pad >= 0 && g_pub.pad[p] == pad && g_pub.slot[p] >= 0) return player_input_uses_gamepad(p);
  }
  return 0;
}

// Answers from the copy taken before publication, so it still gives the game's own binding after
// the table was overwritten.
int player_input_game_keyboard_binding(unsigned row, std::uint32_t* device, std::uint32_t* code) {
  if (row >= kBindingRows || !device || !code || !g_base_read) return 0;
  *device = g_base[row].device;
  *code = g_base[row].code;
  return 1;
}

int player_input_resolved_pad(unsigned player) {
  return g_pub.published && player < kPlayers ? g_pub.pad[player] : -1;
}

std::uint64_t player_input_setter_calls() { return g_setter_calls; }

// --- participation -------------------------------------------------------------

void player_participation_policy_init() {
  g_policy = Policy{};
  g_policy_ready = true;
}

void player_participation_policy_configure(std::uint8_t e) {
  e &= 0x0F;
  std::uint8_t changed = static_cast<std::uint8_t>(e ^ g_policy.eligible);
  // Start counts as released for each player whose eligibility changed, so the next press reported
  // for them is a new one.
  g_policy.start_held = static_cast<std::uint8_t>(g_policy.start_held & ~changed);
  g_policy.joins &= e;
  if (e != g_policy.eligible || !g_policy.configured) {
    // On the first call or a change, every player not eligible is queued to leave: eligibility
    // 0011 queues 1100.
    g_policy.leaves = static_cast<std::uint8_t>(g_policy.leaves | (~e & 0x0F));
    // The first player joins on becoming eligible, without pressing Start.
    if ((e & 1) && (!(g_policy.eligible & 1) || !g_policy.configured)) g_policy.joins |= 1;
  }
  g_policy.eligible = e;
  g_policy.configured = true;
}

void player_participation_policy_note_start(unsigned player, int pressed) {
  if (player >= kPlayers) return;
  auto bit = static_cast<std::uint8_t>(1u << player);
  if (!pressed) {
    g_policy.start_held = static_cast<std::uint8_t>(g_policy.start_held & ~bit);
    return;
  }
  // A join needs an eligible player and a fresh press. The first player is left out because
  // configuring already queues that join.
  if (player > 0 && (g_policy.eligible & bit) && !(g_policy.start_held & bit)) g_policy.joins |= bit;
  g_policy.start_held |= bit;
}

unsigned player_participation_policy_consume() {
  unsigned joins = g_policy.joins & g_policy.eligible;
  // A queued leave is dropped if the player has become eligible again by now, just as a join is
  // dropped for one who no longer is.
  unsigned leaves = g_policy.leaves & ~g_policy.eligible & 0x0Fu;
  g_policy.joins = g_policy.leaves = 0;
  return leaves << 8 | joins;
}

std::uint8_t player_seats_to_players(const PlayerSeatMap* map, std::uint8_t seat_mask) {
  if (!map) return 0;
  std::uint8_t players = 0;
  for (int p = 0; p < kPlayers; ++p) {
    std::int32_t seat = map->seat[p];
    if (seat < 0 || seat > 3) continue;
    // The player counts when their seat is both in the mask and governed. If the player of index 2
    // sits in seat 0, seat mask 1 with governed 1 gives 0100.
    if ((seat_mask >> seat & 1u) && (map->governed >> seat & 1u)) players = static_cast<std::uint8_t>(players | 1u << p);
  }
  return players;
}

std::uint8_t player_seats_governed(const PlayerSeatMap* map) { return player_seats_to_players(map, 0x0F); }

// --- session assignments -------------------------------------------------------

int transient_controller_assign(int pad, unsigned player) {
  std::uint8_t guid[16];
  if (player >= kPlayers || !dinput_pad_instance_guid(pad, guid)) return 0;
  // Copied before the loop, which may clear this very entry when the player already holds the pad.
  Assignment former = g_assign[player];
  int previous_holder = -1;
  for (int q = 0; q < kPlayers; ++q) {
    if (g_assign[q].active && std::memcmp(g_assign[q].guid, guid, 16) == 0) {
      previous_holder = q;
      g_assign[q] = Assignment{};
    }
  }
  Assignment& a = g_assign[player];
  a.active = 1;
  std::memcpy(a.guid, guid, 16);
  const char* id = dinput_pad_persistent_id(pad);
  std::snprintf(a.id, sizeof a.id, "%s", id && *id ? id : "session-controller");
  // Taking a pad from another player swaps: if player 0 holds A and player 1 holds B, giving B to
  // player 0 hands A to player 1. Without a former pad the previous holder is left with none.
  if (former.active && previous_holder >= 0 && previous_holder != static_cast<int>(player)) {
    g_assign[previous_holder] = former;
  }
  return 1;
}

int transient_controller_move(unsigned from, unsigned to) {
  // The target must be free, so an assignment is not overwritten; moving a player onto itself is
  // refused by the same test.
  if (from >= kPlayers || to >= kPlayers || !g_assign[from].active || g_assign[to].active) return 0;
  g_assign[to] = g_assign[from];
  g_assign[from] = Assignment{};
  return 1;
}

void transient_controller_clear_player(unsigned player) {
  if (player < kPlayers) g_assign[player] = Assignment{};
}

int transient_controller_has_assignment(unsigned player) { return player < kPlayers && g_assign[player].active; }

// Looks the pad up by GUID on each call, so the answer follows the present inventory; -1 when the
// player has no assignment.
int transient_controller_resolve(unsigned player) {
  if (player >= kPlayers || !g_assign[player].active) return -1;
  return dinput_pad_for_guid(g_assign[player].guid);
}

int transient_controller_player_for_pad(int pad) {
  for (int q = 0; q < kPlayers; ++q) {
    if (g_assign[q].active && pad_matches_guid(pad, g_assign[q].guid)) return q;
  }
  return -1;
}

const char* transient_controller_id(unsigned player) {
  return player < kPlayers && g_assign[player].active ? g_assign[player].id : nullptr;
}

void transient_controller_reset() {
  for (Assignment& a : g_assign) a = Assignment{};
}

// --- reports -------------------------------------------------------------------

std::size_t input_probe_lifecycle_report(char* buffer, std::size_t size) {
  dinput_pad_refresh();
  BoundedText t(buffer, size);
  t.add("controller inventory generation %llu: %d connected\n",
        static_cast<unsigned long long>(dinput_pad_generation()), dinput_pad_count());
  for (int s = 0; s < DINPUT_PAD_MAX; ++s) {
    std::uint8_t g[16];
    if (!dinput_pad_instance_guid(s, g)) continue;
    const char* id = dinput_pad_persistent_id(s);
    const char* name = dinput_pad_name(s);
    t.add("  slot %d live-guid %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x identity %s (%s) name "
          "%s\n",
          s, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15],
          id && *id ? id : "(none)", dinput_pad_persistent_id_is_stable(s) ? "stable" : "session",
          name && *name ? name : "(none)");
  }
  t.add("  resolved players:");
  for (int p = 0; p < kPlayers; ++p) {
    // Taken from the last publication, so it can lag behind the inventory refreshed above until
    // the next sync.
    int pad = player_input_resolved_pad(static_cast<unsigned>(p));
    const char* id = pad >= 0 ? dinput_pad_persistent_id(pad) : nullptr;
    t.add(" P%d=%s", p + 1, id ? id : "keyboard/none");
  }
  t.add("\n\n");
  return t.length;
}

void player_input_reset_for_test() {
  clear_publication();
  g_base_read = false;
  std::memset(g_prev_keys, 0, sizeof g_prev_keys);
  g_policy = Policy{};
  g_policy_ready = false;
  g_participation_synced = false;
  transient_controller_reset();
  g_setter_calls = 0;
}

}  // namespace tarn::input

namespace tarn::native {

std::uint32_t brum2_address(std::uint32_t va) {
  // Addresses in this code are written for an image base of 0x00400000. With the module at
  // 0x00500000, 0x006297A0 becomes 0x007297A0. Zero means the module is not mapped, and callers
  // test for it.
  std::uint32_t base = x86_module_base("Brum2.exe");
  return base ? base + va - 0x00400000u : 0;
}

}  // namespace tarn::native
