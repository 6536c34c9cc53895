// Pad admission into the game's own input manager: the game fills its ten
// device slots with its own enumeration routine, run only at certain
// moments. The hot-plug pump at every keyboard read refreshes the pads,
// lets the bridge and the players follow, and runs that routine again when
// the inventory changed since the game last looked, so that arrivals and
// departures are applied by the game's rules.
#include <cstring>

#include "bounded_text.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"
#include "tarn/native/quillon_controller_bridge.h"

namespace tarn::native {

namespace {

constexpr int kManagerSlots = 10;
constexpr std::uint32_t kInterfaces = 12, kAttached = 1252, kGuids = 10216, kReadMask = 76236;
constexpr std::uint32_t kEnumerationRoutine = 0x00628E20, kEnumerationCallSite = 0x00628E57;

std::uint32_t g_manager = 0;
std::uint32_t g_routine = 0;
ControllerHotplug g_hotplug{};
bool g_table_spell = false;
bool g_told_never_enumerated = false, g_told_no_routine = false;

// A manager slot as read fault-free: whatever the game passed as pvRef
// may not be readable, and then the slot is simply not there.
struct ManagerSlot {
  std::uint32_t iface;
  bool attached;
  std::uint8_t guid[16];
};

bool read_slot(int slot, ManagerSlot* out) {
  if (!g_manager || slot < 0 || slot >= kManagerSlots) return false;
  std::uint8_t flag = 0;
  auto s = static_cast<std::uint32_t>(slot);
  if (!guest_memory_try_read(g_manager + kInterfaces + 4 * s, &out->iface, 4)) return false;
  if (!guest_memory_try_read(g_manager + kAttached + s, &flag, 1)) return false;
  if (!guest_memory_try_read(g_manager + kGuids + 16 * s, out->guid, 16)) return false;
  out->attached = flag != 0;
  return true;
}

// The connected host pad a manager slot names, -1 when none.
int live_pad_of(int slot) {
  ManagerSlot m;
  if (!read_slot(slot, &m) || !m.attached) return -1;
  return dinput_pad_for_guid(m.guid);
}

int connected_pads() {
  int n = 0;
  for (int s = 0; s < DINPUT_PAD_MAX; ++s) n += dinput_pad_device_id(s) != 0;
  return n;
}

void call_routine(VexmCpu* cpu) {
  x86_guest_thiscall_copy(*cpu, g_routine, g_manager, {1}, 4);
}

}  // namespace

void controller_hotplug_invalidate(ControllerHotplug* h) {
  if (h) h->valid = false;
}

int controller_hotplug_needs_admission(ControllerHotplug* h, std::uint64_t generation) {
  if (!h) return 0;
  if (h->valid && h->generation == generation) return 0;
  h->generation = generation;
  h->valid = true;
  return 1;
}

void controller_hotplug_enumerated(ControllerHotplug* h, std::uint64_t generation, int count, int offered) {
  if (!h) return;
  h->generation = generation;
  h->count = count;
  h->offered = offered;
  h->valid = true;
}

void controller_hotplug_admitted(ControllerHotplug* h) {
  if (h) ++h->admissions;
}

void dinput8_controller_slots_set_manager(std::uint32_t manager) { g_manager = manager; }

int dinput8_controller_slot_for_host_pad(int pad) {
  std::uint8_t guid[16];
  if (!g_manager || !dinput_pad_instance_guid(pad, guid)) return -1;
  for (int slot = 0; slot < kManagerSlots; ++slot) {
    ManagerSlot m;
    if (read_slot(slot, &m) && m.attached && std::memcmp(m.guid, guid, 16) == 0) return slot;
  }
  return -1;
}

int dinput8_controller_host_pad_for_slot(int slot) { return live_pad_of(slot); }

void dinput8_hotplug_note_game_enumeration(std::uint32_t, std::uint32_t manager, std::uint32_t return_address) {
  g_manager = manager;
  std::uint32_t routine = 0, site = 0;
  char err[256] = "";
  if (x86_override_resolve_check("Brum2.exe", kEnumerationRoutine, &routine, err, sizeof err) != 0 ||
      x86_override_resolve_check("Brum2.exe", kEnumerationCallSite, &site, err, sizeof err) != 0) {
    tarn_log_error("DINPUT8: the game's controller enumeration cannot be mapped (%s), so a pad that arrives later "
                   "cannot be admitted.\n",
                   err);
    return;
  }
  if (return_address == site) {
    g_routine = routine;
    return;
  }
  X86Module* m = x86_module_for(return_address);
  tarn_log_error("DINPUT8: EnumDevices(GAMECTRL) returns to 0x%08x (%s%s), not to the enumeration routine's call site "
                 "0x%08x -- this caller is not admitted as the hotswap routine.\n",
                 return_address, m ? "in " : "in NO mapped module", m ? m->name : "", site);
}

void dinput8_hotplug_enumerated(std::uint64_t generation, int count, int offered) {
  controller_hotplug_enumerated(&g_hotplug, generation, count, offered);
}

unsigned long dinput8_hotplug_admissions() { return static_cast<unsigned long>(g_hotplug.admissions); }

void dinput8_check_controller_table() {
  if (!g_routine || !g_manager) return;
  int connected = connected_pads();
  if (connected == 0) {
    g_table_spell = false;
    return;
  }
  for (int slot = 0; slot < kManagerSlots; ++slot) {
    if (live_pad_of(slot) >= 0) {
      g_table_spell = false;
      return;
    }
  }
  if (g_table_spell) return;
  g_table_spell = true;
  tarn_log_error("DINPUT8: the game's controller table names NO live pad while %d pad(s) are connected -- a restored "
                 "save's device table replaced the live inventory. Re-running the game's enumeration so it re-admits "
                 "them by its own rules.\n",
                 connected);
  controller_hotplug_invalidate(&g_hotplug);
}

void dinput8_hotplug_pump(VexmCpu* cpu) {
  dinput_pad_refresh();
  tarn::input::quillon_controller_sync_inventory();
  tarn::input::player_input_sync(cpu);
  dinput8_check_controller_table();
  std::uint64_t generation = dinput_pad_generation();
  if (!controller_hotplug_needs_admission(&g_hotplug, generation)) return;
  if (!g_manager) {
    if (!g_told_never_enumerated) {
      g_told_never_enumerated = true;
      tarn_log_error("DINPUT8: a re-admission is pending but the game never enumerated controllers, so there is no "
                     "routine to call.\n");
    }
    return;
  }
  if (!g_routine) {
    if (!g_told_no_routine) {
      g_told_no_routine = true;
      tarn_log_error("DINPUT8: a pad appeared, and this host never identified the game's enumeration routine, so "
                     "generation %llu cannot be synchronized.\n",
                     static_cast<unsigned long long>(generation));
    }
    return;
  }
  tarn_log_error("DINPUT8: HOTSWAP -- controller inventory generation %llu now has %d connected pad(s). Calling the "
                 "game's own enumeration routine at 0x%08x so disconnects and arrivals are applied by the game's "
                 "rules.\n",
                 static_cast<unsigned long long>(generation), connected_pads(), g_routine);
  controller_hotplug_admitted(&g_hotplug);
  if (cpu) call_routine(cpu);
}

std::size_t dinput8_controller_slots_probe(char* buffer, std::size_t size) {
  BoundedText t(buffer, size);
  if (!g_manager) {
    t.add("  dinput8 poll side: the game's input manager has not been published to this host yet, so NOTHING below is "
          "a statement about the poll side.\n");
    return t.length;
  }
  t.add("  dinput8 poll side (manager 0x%08x, FUN_006285c0's own array at +0x%x and mask at +0x%x):\n", g_manager,
        kInterfaces, kReadMask);
  std::uint32_t mask = 0;
  if (!guest_memory_try_read(g_manager + kReadMask, &mask, 4)) mask = 0;
  int with_iface = 0, named = 0, read = 0;
  for (int slot = 0; slot < kManagerSlots; ++slot) {
    ManagerSlot m{};
    read_slot(slot, &m);
    bool live = m.attached && dinput_pad_for_guid(m.guid) >= 0;
    bool was_read = (mask >> slot & 1u) != 0;
    with_iface += m.iface != 0;
    named += live;
    read += was_read;
    t.add("    slot %d  device 0x%08x  %s  attached-table %s  last frame %s\n", slot, m.iface,
          m.iface ? "        " : "NULL -- SKIPPED by the poll loop", live ? "yes" : "no ",
          was_read ? "READ" : "not read");
  }
  t.add("    %d of %d slot(s) hold a device interface, %d named by the attached table, %d read last frame (mask "
        "0x%08x). %d host pad(s) are connected.\n",
        with_iface, kManagerSlots, named, read, mask, connected_pads());
  return t.length;
}

void dinput8_admission_reset_for_test() {
  g_manager = g_routine = 0;
  g_hotplug = {};
  g_table_spell = g_told_never_enumerated = g_told_no_routine = false;
}

}  // namespace tarn::native
