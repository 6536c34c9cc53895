/*
 * Builds in guest memory the parts of the game that the player input code calls: a binding setter,
 * the pad enumeration routine, and the participation and controller managers, whose vtable slots
 * lead to host functions. Those stubs share one world object, which sets how they answer and keeps
 * a log of what they were asked. players_world_reset() has to run first, as it maps the memory the
 * other functions write to, and it leaves both managers absent until a test places them.
 * Enumeration runs as real guest code: game_enumerates() calls the assembled routine, which calls
 * DirectInput, which calls admit_pad back for each pad offered.
 */
#include "players_fixture.hpp"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pad_fixture.hpp"
#include "pellum/cvar.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/dinput.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"
#include "tarn/native/quillon_controller_bridge.h"
#include "tarn/native/thunks.h"
#include "tarn/native/win32_body.hpp"
#include "tarn/ui/ui.h"

namespace ziz::host {

namespace {

using namespace tarn::native;

// Reset assigns a new value in place, so a reference from players_world() stays valid but its
// contents start over.
PlayersWorld g_world;

// The setter: (this = table; row, entry, device, code), callee pops 16.
void fake_setter(VexmCpu* cpu) {
  // On entry ESP points at the return address, so the arguments start at ESP + 4.
  std::uint32_t esp = cpu->gpr[VEXM_ESP];
  SetterCall c{cpu->gpr[VEXM_ECX], guest_read32(esp + 4), guest_read32(esp + 8), guest_read32(esp + 12),
               guest_read32(esp + 16)};
  g_world.setter.push_back(c);
  // Rows are 48 bytes and hold four entries of 12. Row 2, entry 1 lies at 96 + 12 = 108, so its
  // device goes to table + 112 and its code to table + 116.
  std::uint32_t at = c.table + 48 * c.row + 12 * c.entry;
  guest_write32(at + 4, c.device);
  guest_write32(at + 8, c.code);
  // Four bytes of return address and the 16 bytes of arguments.
  cpu->gpr[VEXM_ESP] += 20;
}

// Action to row: twice the action, the caller pops.
void fake_action_row(VexmCpu* cpu) {
  cpu->gpr[VEXM_EAX] = 2 * guest_read32(cpu->gpr[VEXM_ESP] + 4);
  cpu->gpr[VEXM_ESP] += 4;
}

// Registration happens during static initialisation, before any world is reset; the sum exists
// only to run both calls from one initialiser.
[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", 0x006297A0, fake_setter) +
                                          x86_register_override("Brum2.exe", 0x00619C40, fake_action_row);

// The enumeration callback: admits the offered pad into the next slot.
std::uint32_t admit_pad(VexmCpu* cpu) {
  std::uint32_t instance = win32::arg(cpu, 0), manager = win32::arg(cpu, 1);
  // Runs the pump from inside an enumeration, once per world. The counter is raised before the
  // call so that an enumeration started by the nested pump does not nest again, and the pump works
  // on a copy of the registers, leaving the caller's alone.
  if (g_world.nested_read && g_world.nested_reads == 0) {
    ++g_world.nested_reads;
    VexmCpu nested = *cpu;
    dinput8_hotplug_pump(&nested);
  }
  if (!g_world.admit) return 1;
  // Takes the first of ten slots whose attached flag is clear. The handle is a made-up value,
  // 0x1000 plus the slot, and the 16 bytes at instance + 4 are the instance GUID, which follows
  // the size field. With all ten taken nothing is stored, and enumeration still continues.
  for (std::uint32_t slot = 0; slot < 10; ++slot) {
    std::uint8_t flag = *static_cast<std::uint8_t*>(guest_host_ptr(manager + 1252 + slot));
    if (flag) continue;
    guest_write32(manager + 12 + 4 * slot, 0x1000 + slot);
    *static_cast<std::uint8_t*>(guest_host_ptr(manager + 1252 + slot)) = 1;
    guest_write_bytes(manager + 10216 + 16 * slot, guest_host_ptr(instance + 4), 16);
    break;
  }
  return 1;
}

std::uint32_t g_callback = 0;
std::uint32_t g_manager_slots[4] = {};  // active, join, leave, commit
std::uint32_t g_pad_slots[3] = {};      // object count, object, logical mask

constexpr std::uint32_t kParticipationGetter = 0x0048DE40;
constexpr std::uint32_t kPadManagerGetter = 0x00551ED0;

std::uint32_t arg0(VexmCpu* cpu) { return guest_read32(cpu->gpr[VEXM_ESP] + 4); }

std::uint32_t manager_active(VexmCpu* cpu) {
  std::uint32_t p = arg0(cpu);
  g_world.manager.push_back("active " + std::to_string(p));
  return g_world.joined >> p & 1u;
}
std::uint32_t manager_join(VexmCpu* cpu) {
  std::uint32_t p = arg0(cpu);
  g_world.manager.push_back("join " + std::to_string(p));
  g_world.joined |= 1u << p;
  return 0;
}
std::uint32_t manager_leave(VexmCpu* cpu) {
  std::uint32_t p = arg0(cpu);
  g_world.manager.push_back("leave " + std::to_string(p));
  g_world.joined &= ~(1u << p);
  return 0;
}
// Only logs: join and leave have already changed the joined mask by the time this is called.
std::uint32_t manager_commit(VexmCpu*) {
  g_world.manager.push_back("commit");
  return 0;
}
std::uint32_t pad_object_count(VexmCpu* cpu) { return guest_read32(cpu->gpr[VEXM_ECX] + 0x80); }
// The index is not checked against the count, so the caller has to stay below pad_object_count().
std::uint32_t pad_object(VexmCpu* cpu) { return guest_read32(cpu->gpr[VEXM_ECX] + 0x84 + 4 * arg0(cpu)); }
std::uint32_t object_mask(VexmCpu* cpu) { return 0x10 + (cpu->gpr[VEXM_ECX] - kInputObjects) / 0x400; }

// A getter answering `value`: mov eax, value; ret.
void place_getter(std::uint32_t at, std::uint32_t value) { Asm(at).mov_eax(value).ret().place(); }

// The routine: records ECX and its argument, empties the manager's table,
// enumerates GAMECTRL with pvRef = the manager, pops its argument.
void assemble_routine() {
  // The call instruction is three bytes long, so it must start here for its return address to be
  // 0x00628E57.
  constexpr std::uint32_t kCall = 0x00628E57 - 3;
  Asm body(kScratch + 0x2C100);
  body.bytes({0x89, 0x0D}).imm32(kRoutineEcx);                   // mov [ecx_cell], ecx
  body.bytes({0x8B, 0x44, 0x24, 0x04, 0xA3}).imm32(kRoutineArg);  // mov eax, [esp+4]; mov [arg_cell], eax
  body.inc_mem(kRoutineCalls);
  body.bytes({0x56, 0x8B, 0xF1});                                 // push esi; mov esi, ecx
  // ESI holds the manager. Two 4-byte stores and one 2-byte store clear exactly bytes 1252 to
  // 1261, so each enumeration fills the slots again from 0.
  body.bytes({0xC7, 0x86}).imm32(1252).imm32(0);                  // the ten attached flags cleared
  body.bytes({0xC7, 0x86}).imm32(1256).imm32(0);
  body.bytes({0x66, 0xC7, 0x86}).imm32(1260).bytes({0, 0});
  // Arguments go on the stack from last to first. The callback address is built into the code, so
  // g_callback must be set before this runs.
  body.bytes({0x6A, 0x01, 0x56}).push_imm(g_callback);            // flags 1, pvRef, callback
  body.bytes({0x6A, 0x04, 0xA1}).imm32(kDi8Cell);                 // class 4; mov eax, [di8]
  body.bytes({0x50, 0x8B, 0x00});                                 // push eax; mov eax, [eax]
  body.jmp(kCall);
  std::uint32_t prologue = body.place();
  Asm a(kRoutine);
  // The body lives in scratch memory and jumps back to kCall; the entry holds only this jump, and
  // no-ops fill the gap up to the call.
  a.jmp(prologue);
  while (a.here() < kCall) a.bytes({0x90});
  a.bytes({0xFF, 0x50, 0x10});  // call [eax+16]: EnumDevices, returning to 0x00628E57
  a.bytes({0x5E}).ret_n(4);     // pop esi; ret 4
  a.place();
}

void map_or_fail(std::uint32_t addr, std::uint32_t size) {
  if (guest_memory_map_fixed(addr, size, PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "players world: could not map guest 0x%08x\n", addr);
    std::abort();
  }
}

}  // namespace

PlayersWorld& players_world() { return g_world; }

void players_world_reset() {
  static bool up = false;
  // Mapping, bring-up and the callbacks are done once per process; everything after this block
  // runs at each reset. The pages are mapped before bring_up().
  if (!up) {
    up = true;
    bring_up_memory();
    map_or_fail(0x00619000, 0x2000);
    map_or_fail(0x00628000, 0x2000);
    map_or_fail(kControllerArray & ~0xFFFu, 0x3000);
    map_or_fail(kParticipationGetter & ~0xFFFu, 0x1000);
    map_or_fail(kPadManagerGetter & ~0xFFFu, 0x1000);
    bring_up();
    bring_up_heap();
    dinput_pad_subsystem_start();
    g_callback = x86_native_callback(win32::stdcall_row<admit_pad, 2>, "players", "admit_pad", nullptr);
    g_manager_slots[0] = x86_native_callback(win32::stdcall_row<manager_active, 1>, "players", "active", nullptr);
    g_manager_slots[1] = x86_native_callback(win32::stdcall_row<manager_join, 1>, "players", "join", nullptr);
    g_manager_slots[2] = x86_native_callback(win32::stdcall_row<manager_leave, 1>, "players", "leave", nullptr);
    g_manager_slots[3] = x86_native_callback(win32::stdcall_row<manager_commit, 0>, "players", "commit", nullptr);
    g_pad_slots[0] = x86_native_callback(win32::stdcall_row<pad_object_count, 0>, "players", "count", nullptr);
    g_pad_slots[1] = x86_native_callback(win32::stdcall_row<pad_object, 1>, "players", "object", nullptr);
    g_pad_slots[2] = x86_native_callback(win32::stdcall_row<object_mask, 0>, "players", "mask", nullptr);
    tarn::config::settings_store_init();
  }
  tarn::ui::ui_captures_input_set_for_test(0);
  dinput_pad_virtual_reset_for_test(nullptr);
  dinput_pad_reset_for_test();
  dinput8_admission_reset_for_test();
  tarn::input::player_input_reset_for_test();
  tarn::input::quillon_controller_reset_for_test(1);
  tarn::config::settings_defaults(tarn::config::settings_store());
  g_world = PlayersWorld{};
  guest_fill_bytes(kManager, 0, 76240);
  guest_fill_bytes(kObjects, 0, 16 * 0x800);
  guest_fill_bytes(kControllerArray, 0, 64);
  // Clearing this cell makes the next game_enumerates() create a new DirectInput object.
  guest_fill_bytes(kDi8Cell, 0, 16);
  // This range holds both managers and the input objects, so vtable words written by an earlier
  // test are gone.
  guest_fill_bytes(kParticipation, 0, 0x2000);
  // Both getters answer 0, meaning not constructed, until the functions below point them at an
  // object.
  place_getter(kParticipationGetter, 0);
  place_getter(kPadManagerGetter, 0);
  assemble_routine();
}

void participation_manager_present() {
  // The object at kParticipation, its vtable 0x40 further on.
  std::uint32_t vtable = kParticipation + 0x40;
  guest_write32(kParticipation, vtable);
  const std::uint32_t offsets[4] = {16, 20, 24, 104};
  for (int i = 0; i < 4; ++i) guest_write32(vtable + offsets[i], g_manager_slots[i]);
  place_getter(kParticipationGetter, kParticipation);
}

// Seats take 16 bytes at +4, the taken flags 4 bytes at +20, and the controller count is at +48.
// Without objects the vtable word stays as reset left it, at 0.
void pad_manager_present(const std::int32_t seats[4], const std::uint8_t taken[4], std::uint32_t count,
                         const std::uint32_t* objects, std::uint32_t object_count) {
  guest_write_bytes(kPadManager + 4, seats, 16);
  guest_write_bytes(kPadManager + 20, taken, 4);
  guest_write32(kPadManager + 48, count);
  if (objects) {
    std::uint32_t vtable = kPadManager + 0x200;
    guest_write32(kPadManager, vtable);
    guest_write32(vtable + 112, g_pad_slots[0]);
    guest_write32(vtable + 76, g_pad_slots[1]);
    guest_write32(kPadManager + 0x80, object_count);
    for (std::uint32_t j = 0; j < object_count; ++j) {
      guest_write32(kPadManager + 0x84 + 4 * j, objects[j]);
      if (!objects[j]) continue;
      // The shared vtable sits at +0xF00 of the object area. Objects at 0, 0x400 and 0x800 stay
      // clear of it, but the floats of one at 0xC00 would run from 0xEFC across it.
      guest_write32(objects[j], kInputObjects + 0xF00);  // the objects' vtable
    }
    guest_write32(kInputObjects + 0xF00 + 24, g_pad_slots[2]);
  }
  place_getter(kPadManagerGetter, kPadManager);
}

std::uint32_t controller_table(unsigned c) { return kObjects + 0x800 * c + 24; }

// Fills entry 0 of each of the 42 rows with device 1 and code 0x10 + row. The rows take 2,016
// bytes after the 24-byte head, 2,040 of the 0x800 between objects, so there is no room for
// another row.
void construct_controller(unsigned c) {
  std::uint32_t table = controller_table(c);
  for (std::uint32_t r = 0; r < 42; ++r) {
    guest_write32(table + 48 * r + 4, 1);
    guest_write32(table + 48 * r + 8, 0x10 + r);
  }
  guest_write32(kControllerArray + 4 * c, kObjects + 0x800 * c);
}

void game_enumerates() {
  if (!guest_read32(kDi8Cell)) {
    run_body(imp_DINPUT8_DirectInput8Create, {0, 0x0800, 0, kDi8Cell, 0});
  }
  VexmCpu cpu = fresh_cpu();
  // The routine takes the manager in ECX and one stack argument, which it pops itself.
  cpu.gpr[VEXM_ECX] = kManager;
  push(cpu, 1);
  x86_guest_call_args(&cpu, kRoutine, 4);
}

// Runs the pump directly, with no keyboard device and no key state; a test that wants a key down
// notes the state beforehand.
void keyboard_read() {
  VexmCpu cpu = fresh_cpu();
  dinput8_hotplug_pump(&cpu);
}

std::uint32_t routine_calls() { return guest_read32(kRoutineCalls); }

int own_test_pad(int player) {
  // Both settings must be in place before the virtual pad is created from them. The same id then
  // goes into controller entry 0, which ties the pad to the player.
  pellum::cvar::set_arg("virtual_pad_id", "test-pad");
  pellum::cvar::set_arg("virtual_pad", "1");
  dinput_pad_virtual_from_env();
  tarn::config::Settings& s = *tarn::config::settings_store();
  std::snprintf(s.controllers[0].id, sizeof s.controllers[0].id, "test-pad");
  s.controllers[0].player = static_cast<std::int8_t>(player);
  return dinput_pad_virtual_slot();
}

}  // namespace ziz::host
