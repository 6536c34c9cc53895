// The Continue stand-in (src/native/guests/brum2_continue.c) as Brum2.exe of
// the guest world, over a save directory of the test's own: the game's calls
// as its menus, save manager and frames make them, the log of what its
// functions received, the save folder's files, and a party standing on
// synthetic entity tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "continue_stand_in.h"
#include "vexmill/cpu.h"

namespace ziz::cont {

// The world once (the save directory a fresh temporary one); then a fresh
// stand-in with an empty log, every runtime here as at start, no LAN label,
// the settings at their defaults, the revive prompt cleared.
void reset();
ContinueStandIn& world();
// The guest address of a place in the stand-in's world.
inline std::uint32_t at(std::size_t offset) { return CONTINUE_STAND_IN_AT + static_cast<std::uint32_t>(offset); }
#define ZIZ_WORLD_AT(field) ::ziz::cont::at(offsetof(ContinueStandIn, field))
// Element i of an array field.
#define ZIZ_WORLD_AT_I(field, i) \
  (ZIZ_WORLD_AT(field) + static_cast<std::uint32_t>(i) * static_cast<std::uint32_t>(sizeof(ContinueStandIn{}.field[0])))

std::filesystem::path save_folder();
// A save file as the game and the host write them: the 128-byte header
// holding name, the payload's length and the payload; modified `age`
// seconds ago.
void save_file(const std::string& leaf, const std::string& name, int age);
void clear_save_folder();

// The log, oldest first; the calls of one function.
std::vector<ContinueCall> calls();
std::vector<ContinueCall> calls_of(std::uint32_t callee);
void clear_log();

VexmCpu cpu();
// The game's calls: a method (ECX, removing its arguments) or a plain
// function at entry; EAX.
std::uint32_t call_method(std::uint32_t entry, std::uint32_t self, std::initializer_list<std::uint32_t> args);
std::uint32_t call_function(std::uint32_t entry, std::initializer_list<std::uint32_t> args);

// The game's entry points the overrides take.
void menu_show();
std::uint32_t continue_handler(std::uint32_t arg);
void manager_update();
void file_count();
void page_built();
void page_input();
// The choose-file command with integer argument n.
void choose_file(std::int32_t n);
void get_up_end(std::uint32_t entity, float health);

// The load page's current page in the popup.
std::uint32_t page();
std::string page_text(unsigned column, unsigned row);

// The entity tables at the game's places: slots 0 to mask, with the party's
// entities in slots 0 to 4 and a pad (definition "xtraction_point") at each
// of pads in the slots after them.
struct Pad {
  float x, y, z;
  const char* definition = "xtraction_point_a";
};
void lay_out_entities(std::uint32_t mask, const std::vector<Pad>& pads);
void place_hero(unsigned index, float x, float y, float z);

}  // namespace ziz::cont
