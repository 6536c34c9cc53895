// How the game boots this run: decided once, when it first starts its
// introduction script; and the loading screen a shortened boot refuses.
#include "tarn/native/boot_mode_runtime.h"

#include <cstring>
#include <string>

#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/save_catalog.h"

namespace tarn::native {

namespace {

// An offset from the executable's base, not an address: with the base at 0x00400000 the call goes
// to 0x0049FB00.
constexpr std::uint32_t kMainMenuOpener = 0x0009FB00;
constexpr unsigned long kTraceWindow = 40;
constexpr int kRefusalWindow = 16;

bool g_decided = false;
BootDecision g_decision{};
tarn::save::SaveCandidate g_candidate{};
int g_catalog_failed = 0;
// Set while a decided Continue has not started; only then is the candidate's file name handed out.
int g_continue_pending = 0;

bool g_refusal_armed = false;
int g_commands_left = 0;
unsigned long g_traced = 0;

// The command text, bounded; empty when unreadable.
std::string command_text(std::uint32_t command) {
  // Reads byte by byte, so text that runs into unreadable memory yields the part before it. The
  // 4096 limit stops a string with no NUL.
  std::string text;
  char c = 0;
  for (std::uint32_t i = 0; i < 4096 && x86_peek(command + i, &c, 1) && c; ++i) text += c;
  return text;
}

}  // namespace

// Keeps the request beside what will be done. Continue (2) without a save gives {2, 1, 1}, the
// main menu as a fallback; an unknown 7 gives {7, 0, 0}, the normal boot.
BootDecision boot_mode_decide(tarn::config::BootMode requested, int have_save) {
  auto r = static_cast<std::uint32_t>(requested);
  std::uint32_t m = r <= 2 ? r : 0;
  int fell_back = m == 2 && !have_save;
  return {r, fell_back ? 1u : m, fell_back};
}

int boot_mode_is_intro_command(const char* command) {
  return command && std::strcmp(command, "runscript menus/intro_normal") == 0;
}

// The first call decides; later calls return the same record and ignore their arguments, so a
// setting changed mid-run has no effect on it.
const BootDecision* boot_mode_runtime_prepare(tarn::config::BootMode mode, const char* save_dir) {
  if (g_decided) return &g_decision;
  g_candidate = {};
  int have_save = 0;
  if (mode == tarn::config::BootMode::continue_save) {
    // No folder given is a failed catalogue; a folder that does not exist
    // yet only holds no save.
    int found = save_dir ? tarn::save::save_catalog_latest(save_dir, &g_candidate) : -1;
    if (found < 0) g_catalog_failed = 1;
    have_save = found == 1;
  }
  g_decision = boot_mode_decide(mode, have_save);
  g_continue_pending = g_decision.effective == 2;
  g_decided = true;
  return &g_decision;
}

int boot_mode_runtime_catalog_failed() { return g_catalog_failed; }

const char* boot_mode_runtime_continue_leaf() { return g_continue_pending ? g_candidate.leaf : nullptr; }

void boot_mode_runtime_continue_started() { g_continue_pending = 0; }

// Runs the opener on a copy of the registers, so the caller must still consume its own command. 1
// means the call was made, not that a menu appeared.
int boot_menu_open(const VexmCpu* cpu, std::uint32_t exe_base) {
  if (!cpu || exe_base == 0) return 0;
  x86_guest_call_copy(*cpu, exe_base + kMainMenuOpener, {}, 0);
  return 1;
}

void boot_splash_trace(std::uint32_t command) {
  // Every console command passes here: the environment is read once.
  static const bool on = tarn::config::config_override_get(tarn::config::TARN_BOOT_CMD_TRACE) != nullptr;
  if (!on || command == 0 || g_traced >= kTraceWindow) return;
  ++g_traced;
  tarn_log_error("BOOT CMD %lu: \"%s\"\n", g_traced, command_text(command).c_str());
  if (g_traced == kTraceWindow) {
    tarn_log_error("BOOT CMD: trace window closed at %lu command(s); further commands untraced.\n", kTraceWindow);
  }
}

void boot_splash_arm() {
  g_refusal_armed = true;
  g_commands_left = kRefusalWindow;
}

// On 1 the caller must consume the command instead of running it. One refusal disarms the window,
// so later loading screens show.
int boot_splash_refuse(std::uint32_t command) {
  if (!g_refusal_armed) return 0;
  if (command != 0 && command_text(command) == "openmenu loading") {
    g_refusal_armed = false;
    tarn_log_error("BOOT SPLASH: refused \"openmenu loading\" after the boot-mode dispatch, so the boot splash never "
                   "renders; the menu map load shows nothing instead.\n");
    return 1;
  }
  // Checked after the match, so the 16th command after arming can still be refused; if it is
  // something else the count reaches 0 and the 17th passes untouched.
  if (--g_commands_left <= 0) {
    g_refusal_armed = false;
    tarn_log_error("BOOT SPLASH: no \"openmenu loading\" arrived within %u command(s) of the boot-mode dispatch; "
                   "refusal window expired and later loading screens are untouched.\n",
                   static_cast<unsigned>(kRefusalWindow));
  }
  return 0;
}

}  // namespace tarn::native
