// The boot the host wants. The game's console is where the boot goes its
// way: the intro command becomes the main menu, a Continue or, for testing,
// the game's new-game initializer followed by a direct map load (boot_map);
// the intro splash does not wait in a shortened boot; the storage check
// skips its settle spin; and the options menu registers the host's console
// commands.
#include "tarn/native/boot_fixes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_calls.hpp"
#include "pellum/cvar.h"
#include "tarn/config/settings_store.h"
#include "tarn/lan/lan.h"
#include "tarn/log.h"
#include "tarn/native/boot_mode_runtime.h"
#include "tarn/native/continue_menu.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/pe_image.h"
#include "tarn/native/player_input.h"
#include "tarn/native/save_catalog.h"
#include "tarn/native/thunks.h"
#include "tarn/ui/presentation.h"
#include "tarn/ui/ui.h"

namespace tarn::native {
namespace {

using namespace game_calls;

constexpr std::uint32_t kPreferredBase = 0x00400000;
constexpr std::uint32_t kConsoleVa = 0x0055BEB0, kSplashVa = 0x00402BA0, kStorageVa = 0x004AEE50;
constexpr std::uint32_t kStorageRestVa = 0x004AEE86, kOptionsVa = 0x005F4900;
constexpr std::uint32_t kInitializerVa = 0x004A7B10, kExecutorVa = 0x0055C410, kConsoleObjectVa = 0x007AC290;
constexpr std::uint32_t kRegistryVa = 0x0055C890, kRegisterSlot = 4;
constexpr std::uint32_t kSplashStamp = 36;
constexpr float kSplashLongAgo = -1000000000.0f;
// The game's command buffer holds 128 bytes with the NUL.
constexpr int kCommandMax = 127;
// Room for the command name's heap block.
constexpr std::uint32_t kCommandNameBytes = 14;
constexpr char kIntroCommand[] = "runscript menus/intro_normal";
constexpr char kNewGameScript[] = "runscript menus/new_game";

enum class MapMode { unread, off, on };

struct BootMap {
  MapMode mode = MapMode::unread;
  bool requested = false;
  bool built = false;
  int phase = 0;  // 0 idle, 1 initializer running, 2 map load issued, 3 done
};

BootMap g_map;
bool g_page_mapped = false;
// The boot decision said normal: the intro command is the game's (the
// decision holds for the run).
bool g_boot_normal = false;
bool g_commands_registered = false;
bool g_storage_logged = false, g_splash_skip_logged = false, g_splash_intact_logged = false;

BootContinueDispatch g_continue = continue_boot_dispatch;

// Whether the command text at c begins with text (whole: and ends there).
bool command_is(std::uint32_t c, const char* text, bool whole) {
  if (c == 0) return false;
  std::size_t n = std::strlen(text) + (whole ? 1 : 0);
  char bytes[64];
  if (n <= sizeof bytes && guest_memory_try_read(c, bytes, n)) return std::memcmp(bytes, text, n) == 0;
  // Near the end of the guest's memory: byte by byte, up to the first mismatch.
  for (std::size_t i = 0; i < n; ++i) {
    char b = 0;
    if (!x86_peek(c + static_cast<std::uint32_t>(i), &b, 1) || b != text[i]) return false;
  }
  return true;
}

void consume(VexmCpu* cpu) {
  cpu->gpr[VEXM_EAX] = (cpu->gpr[VEXM_EAX] & ~0xFFu) | 1u;
  cpu->gpr[VEXM_ESP] += 8;
}

void run_console_body(VexmCpu* cpu) { x86_guest_body(cpu, "Brum2.exe", kConsoleVa); }

void read_boot_map() {
  g_map.mode = MapMode::off;
  const char* name = pellum_cvar_text("boot_map");
  if (!name || !*name || std::strcmp(name, "0") == 0) return;
  g_map.requested = true;
  if (!brum2_address(kPreferredBase)) {
    tarn_log_error("TARN_BOOT_MAP: the exe is not mapped, so the loadmap command could not be built. Booting "
                   "normally.\n");
    return;
  }
  if (!g_page_mapped) {
    if (pe_map_anon_low(kBootCommandPage, kGuestPageSize) != 0) {
      tarn_log_error("TARN_BOOT_MAP: could not map a guest page for the loadmap command. Booting normally.\n");
      return;
    }
    g_page_mapped = true;
  }
  char command[kCommandMax + 1];
  int n = std::snprintf(command, sizeof command, "loadmap %s 0 0", name);
  if (n < 0 || n > kCommandMax) {
    tarn_log_error("TARN_BOOT_MAP: the requested map name is too long for the game's 128-byte command buffer. "
                   "Booting normally.\n");
    return;
  }
  guest_write_bytes(kBootCommandPage, command, static_cast<std::uint32_t>(n) + 1);
  g_map.built = true;
  g_map.mode = MapMode::on;
  tarn_log_info("TARN_BOOT_MAP: the boot's intro script is replaced by the retail startFirstMission initializer, then "
                "a direct load of \"%s\". Unset or 0 to boot normally.\n",
                name);
}

// A consumed boot-mode dispatch: the loading screen that follows is refused
// and the screen stays black until the boot's map has loaded.
void finish_boot_dispatch(VexmCpu* cpu, std::uint32_t effective) {
  consume(cpu);
  boot_splash_arm();
  presentation::boot_blackout_arm(config::boot_mode_name(static_cast<config::BootMode>(effective)));
}

// Step 3: true when the intro command was consumed by the boot mode.
bool boot_mode_dispatch(VexmCpu* cpu) {
  const BootDecision* d =
      boot_mode_runtime_prepare(config::settings_store()->boot_mode, save::retail_save_directory());
  if (d->effective == 0) {
    g_boot_normal = true;
    return false;
  }
  std::uint32_t exe = brum2_address(kPreferredBase);
  if (!exe) {
    tarn_log_error("BOOT MODE: the executable is not mapped; preserving the normal retail boot.\n");
    return false;
  }
  if (d->fell_back) {
    tarn_log_error(boot_mode_runtime_catalog_failed()
                       ? "BOOT MODE: Continue was requested but the save directory could not be read; opening the "
                         "retail main menu.\n"
                       : "BOOT MODE: Continue was requested but no valid save exists; opening the retail main menu.\n");
  } else if (d->effective == 2) {
    const char* leaf = boot_mode_runtime_continue_leaf();
    tarn_log_info("BOOT MODE: skipping the introduction, splash wait and menu; dispatching the retail save chain for "
                  "%s directly.\n",
                  leaf ? leaf : "(no save)");
    if (g_continue(cpu)) {
      finish_boot_dispatch(cpu, d->effective);
      return true;
    }
    tarn_log_error("BOOT MODE: the retail manager refused the direct dispatch; opening the retail main menu "
                   "instead.\n");
  } else {
    tarn_log_info("BOOT MODE: skipping the introduction and opening the retail main menu.\n");
  }
  if (!boot_menu_open(cpu, exe)) return false;
  finish_boot_dispatch(cpu, d->effective);
  return true;
}

// Step 5: the intro command in a boot_map run.
void boot_map_start(VexmCpu* cpu) {
  g_map.phase = 1;
  x86_guest_call_copy(*cpu, brum2_address(kInitializerVa), {}, 0);
  if (g_map.phase == 3) {
    consume(cpu);
    return;
  }
  tarn_log_error("TARN_BOOT_MAP: the retail startFirstMission function returned without requesting its new-game "
                 "script. Refusing a bare map load because it would create a level with no party; continuing "
                 "through the normal intro.\n");
  g_map.mode = MapMode::off;
  g_map.phase = 0;
  run_console_body(cpu);
}

// The initializer's new-game script, in place of which the map loads.
void boot_map_load(VexmCpu* cpu) {
  g_map.phase = 2;
  x86_guest_thiscall_copy(*cpu, brum2_address(kExecutorVa), brum2_address(kConsoleObjectVa), {kBootCommandPage}, 4);
  g_map.phase = 3;
  tarn_log_info("TARN_BOOT_MAP: startFirstMission installed the retail default party; loading the requested map "
                "now.\n");
  consume(cpu);
}

void console_command(VexmCpu* cpu) {
  std::uint32_t c = word_at(cpu->gpr[VEXM_ESP] + 4);
  boot_splash_trace(c);
  if (g_map.mode == MapMode::unread) read_boot_map();
  bool boot_mode = g_map.phase == 0 && !g_map.requested && !g_boot_normal;
  if (boot_mode && command_is(c, kIntroCommand, true) && boot_mode_dispatch(cpu)) return;
  if (boot_splash_refuse(c)) {
    consume(cpu);
    return;
  }
  if (g_map.mode == MapMode::on) {
    if (g_map.phase == 0 && g_map.built && command_is(c, kIntroCommand, true)) return boot_map_start(cpu);
    if (g_map.phase == 1 && command_is(c, kNewGameScript, false)) return boot_map_load(cpu);
  }
  run_console_body(cpu);
}

void splash_tick(VexmCpu* cpu) {
  std::uint32_t phase = cpu->gpr[VEXM_ECX];
  auto mode = config::settings_store()->boot_mode;
  bool skips = mode == config::BootMode::menu || mode == config::BootMode::continue_save;
  float stamp = 0;
  if (phase && skips && guest_memory_try_read(phase + kSplashStamp, &stamp, sizeof stamp) &&
      guest_memory_is_writable(phase + kSplashStamp, sizeof stamp)) {
    guest_write_bytes(phase + kSplashStamp, &kSplashLongAgo, sizeof kSplashLongAgo);
    if (!g_splash_skip_logged) {
      g_splash_skip_logged = true;
      tarn_log_info("BOOT SPLASH: intro phase start stamp %.3f -> %.1f, so the phase's own wait is already past on its "
                    "first tick and the intro command dispatches the %s boot path immediately.\n",
                    static_cast<double>(stamp), static_cast<double>(kSplashLongAgo), config::boot_mode_name(mode));
    }
  } else if (!g_splash_intact_logged) {
    g_splash_intact_logged = true;
    tarn_log_info("BOOT SPLASH: retail splash wait left intact (boot mode %s, phase %s).\n",
                  config::boot_mode_name(mode), phase ? "present" : "NULL");
  }
  x86_guest_body(cpu, "Brum2.exe", kSplashVa);
}

// What the skipped start of the check leaves behind (push ECX, ESI, EDI;
// mov ESI, ECX), then the rest of the game's own body on the entry frame.
void storage_check(VexmCpu* cpu) {
  if (!g_storage_logged) {
    g_storage_logged = true;
    tarn_log_info("storage: device checks skip the retail 0.7 s Xbox settle spin (FUN_004aee50); the PC device "
                  "manager's answers do not depend on it\n");
  }
  std::uint32_t entry_esp = cpu->gpr[VEXM_ESP];
  for (int reg : {VEXM_ECX, VEXM_ESI, VEXM_EDI}) {
    cpu->gpr[VEXM_ESP] -= 4;
    guest_write32(cpu->gpr[VEXM_ESP], cpu->gpr[reg]);
  }
  cpu->gpr[VEXM_ESI] = cpu->gpr[VEXM_ECX];
  x86_guest_body_resume(cpu, "Brum2.exe", kStorageRestVa, entry_esp);
}

[[noreturn]] void registration_failed(const char* name, const char* reason) {
  tarn_log_error("options menu: cannot register `%s`: %s\n", name, reason);
  std::abort();
}

// The name's heap block stays for the run: the registry keeps its pointer.
void register_command(const VexmCpu& cpu, const char* name, std::uint32_t callback) {
  std::uint32_t getter = brum2_address(kRegistryVa);
  if (!getter) registration_failed(name, "Brum2.exe is not mapped");
  std::uint32_t registry = call_getter(cpu, getter);
  if (!registry) registration_failed(name, "the retail command registry is absent");
  std::uint32_t block = guest_malloc(kCommandNameBytes);
  if (!block) registration_failed(name, "guest heap could not hold the command name");
  char text[kCommandNameBytes] = {};
  std::strncpy(text, name, sizeof text - 1);
  guest_write_bytes(block, text, sizeof text);
  std::uint32_t fn = method(registry, kRegisterSlot);
  if (!fn) registration_failed(name, "the retail register-command method is absent");
  if ((call_method(cpu, registry, fn, {block, callback}) & 0xFF) == 0) {
    registration_failed(name, "the retail registry rejected the new command");
  }
}

void options_menu(VexmCpu* cpu) {
  x86_guest_body(cpu, "Brum2.exe", kOptionsVa);
  if (g_commands_registered) return;
  g_commands_registered = true;
  // Made once: the thunk table never gives a slot back.
  static const std::uint32_t settings = x86_native_callback(port_settings_command, "options_menu", "port_settings",
                                                            nullptr);
  static const std::uint32_t join = x86_native_callback(lan_join_command, "lan_session", "port_lan_join", nullptr);
  register_command(*cpu, "port_settings", settings);
  register_command(*cpu, "port_lan_join", join);
}

[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kConsoleVa, console_command) +
                                          x86_register_override("Brum2.exe", kSplashVa, splash_tick) +
                                          x86_register_override("Brum2.exe", kStorageVa, storage_check) +
                                          x86_register_override("Brum2.exe", kOptionsVa, options_menu);

}  // namespace

void port_settings_command(VexmCpu* cpu) {
  ui::settings_overlay_show();
  cpu->gpr[VEXM_ESP] += 4;
}

void boot_fixes_set_continue_dispatch_for_test(BootContinueDispatch dispatch) {
  g_continue = dispatch ? dispatch : continue_boot_dispatch;
}

void boot_fixes_reset_for_test() {
  g_map = BootMap{};
  g_commands_registered = false;
  g_storage_logged = g_splash_skip_logged = g_splash_intact_logged = false;
}

}  // namespace tarn::native
