// The game's failure reports under the host. The engine's report box is
// shown through SDL with the game's title, buttons and answers. A /GS cookie
// that does not match the process cookie is named by its caller and
// reported with the guest stack before the game's failure routine decides
// what happens; a matching one never leaves translated code.
#include "tarn/native/failure_reports.h"

#include <cstdio>

#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/leaves.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/pe_image.h"
#include "tarn/native/player_input.h"
#include "tarn/native/probes.h"
#include "tarn/native/user32.h"

namespace tarn::native {
namespace {

// A static initialiser installs host handlers over one function of the engine and two of the exe,
// so they must be registered before guest code reaches those addresses. Handlers find their
// arguments in the VexmCpu registers and on the guest stack, and the ones that answer by
// themselves must also pop what the guest's own return would have popped. The cookie check runs in
// two stages, a quick comparison and then a logging path that ends in guest code. The dialog
// pointer is shared by the box handler and the selftest, which calls that handler directly on a
// hand-built frame.
constexpr char kExe[] = "Brum2.exe";
constexpr char kEngine[] = "zevIVUrud.dll";
constexpr std::uint32_t kReportBoxVa = 0x10069C70;
constexpr std::uint32_t kCookieCheckVa = 0x00672161, kFailureRoutineVa = 0x00672130;
constexpr std::uint32_t kWatchedVa = 0x0046B750;
constexpr std::uint32_t kCookieVa = 0x006F38F8;

// The report box: the engine's title and buttons; Ignore when nobody answers.
constexpr char kTitle[] = "Quillon Report Handler";
// Parallel to kIds: the label at index 2, Ignore, answers kIds[2], which is 5 and must stay equal
// to kIgnore.
constexpr const char* kLabels[4] = {"Exit", "Debug", "Ignore", "Ignore, don't tell me again"};
constexpr int kIds[4] = {3, 4, 5, 6};
constexpr int kIgnore = 5;
constexpr std::size_t kTextMax = 4096;

// The stack walk and dump of a cookie mismatch: fixed guest ranges.
constexpr std::uint32_t kWalkFloor = 0x700F0000;
// Limits the lines printed, not the words scanned; words that name nothing are not counted.
constexpr unsigned kWalkLines = 64;
constexpr std::uint32_t kDumpFrom = 0x700FFD80, kDumpEnd = 0x700FFF50;

constexpr std::uint32_t kSelftestText = kDialogScratchPage + 0x100, kSelftestFrame = kDialogScratchPage + 0x800;
constexpr char kSelftestMessage[] = "SELFTEST: a report the engine would have shown";

// Never null, because the setter replaces null with the default; report_box therefore calls it
// unchecked.
ReportDialog g_dialog = win32_sdl_dialog;
bool g_box_announced = false;

void report_box(VexmCpu* cpu) {
  if (!g_box_announced) {
    g_box_announced = true;
    tarn_log_info("override: the Quillon report box is drawn by SDL, not by USER32's dialog manager (issue #47).\n  "
                  "Same title, same buttons, same return codes; the checkbox is a fourth button.\n");
  }
  std::uint32_t at = guest_word_or_zero(cpu->gpr[VEXM_ESP] + 4);
  static char text[kTextMax];
  std::size_t n = 0;
  // Reading byte by byte keeps the text that precedes an unreadable page. At most 4095 bytes are
  // taken, leaving room for the NUL, and a null pointer leaves n at 0.
  while (at && n + 1 < kTextMax && guest_memory_try_read(at + static_cast<std::uint32_t>(n), &text[n], 1) && text[n]) {
    ++n;
  }
  text[n] = 0;
  const char* shown = n ? text : "(the report box was given no text)";
  cpu->gpr[VEXM_EAX] = static_cast<std::uint32_t>(g_dialog(kTitle, shown, kLabels, kIds, 4, kIgnore));
  // Pops the return address and the one argument, 4 bytes each, as a callee-cleaned call does.
  cpu->gpr[VEXM_ESP] += 8;
}

std::uint32_t process_cookie() {
  std::uint32_t at = brum2_address(kCookieVa);
  return at ? guest_word_or_zero(at) : 0;
}

// Compares the cookie in ECX. On 0 the record is untouched, so cookie_mismatch still finds the
// return address at ESP; on 1 that address has been popped.
int cookie_check_leaf(VexmCpu* cpu) {
  if (cpu->gpr[VEXM_ECX] != process_cookie()) return 0;
  cpu->gpr[VEXM_ESP] += 4;
  return 1;
}

// What a guest address is: a host function, or a place in a module.
struct Named {
  char text[160];
};
// Host names are tried first, then modules, where the offset is taken from the current load base.
// Text stays empty when neither knows the address, and callers test for that.
Named where(std::uint32_t addr, const char* host_prefix, const char* module_prefix, const char* module_suffix) {
  Named n{};
  if (const char* name = x86_native_name_at(addr)) {
    std::snprintf(n.text, sizeof n.text, "%s%s", host_prefix, name);
  } else if (X86Module* m = x86_module_for(addr)) {
    std::snprintf(n.text, sizeof n.text, "%s%s +0x%x%s", module_prefix, m->name, addr - *m->base, module_suffix);
  } else {
    n.text[0] = 0;
  }
  return n;
}

void cookie_mismatch(VexmCpu* cpu) {
  std::uint32_t esp = cpu->gpr[VEXM_ESP], caller = guest_word_or_zero(esp), stored = cpu->gpr[VEXM_ECX];
  Named name = where(caller, " ", " (", ")");
  tarn_log_error("SECURITY: __security_check_cookie MISMATCH in the /GS epilogue of caller 0x%08x%s (stored cookie "
                 "0x%08x != process 0x%08x). A function wrote past its own stack frame.\n",
                 caller, name.text[0] ? name.text : " (" "???" ")", stored, process_cookie());
  tarn_log_error("  guest esp=0x%08x ebp=0x%08x\n", esp, cpu->gpr[VEXM_EBP]);
  unsigned shown = 0;
  // Goes down from ESP, so below the first word it sees what finished calls left behind. An
  // unreadable word ends the walk.
  for (std::uint32_t at = esp; at > kWalkFloor && shown < kWalkLines; at -= 4) {
    std::uint32_t w = 0;
    if (!guest_memory_try_read(at, &w, sizeof w)) break;
    Named what = where(w, "", "in ", "");
    if (!what.text[0]) continue;
    tarn_log_error("  [sp 0x%08x] 0x%08x %s\n", at, w, what.text);
    ++shown;
  }
  // Prints up to 29 rows (0x1D0 bytes, 16 per row); an unreadable row is skipped and the dump goes
  // on.
  for (std::uint32_t at = kDumpFrom; at < kDumpEnd; at += 16) {
    std::uint32_t w[4];
    if (!guest_memory_try_read(at, w, sizeof w)) continue;
    tarn_log_error("  [0x%08x] %08x %08x %08x %08x\n", at, w[0], w[1], w[2], w[3]);
  }
  // ESP and ECX are still as the check received them, so the routine starts with the caller's
  // return address and cookie.
  x86_guest_body(cpu, kExe, kFailureRoutineVa);
}

void cookie_check(VexmCpu* cpu) {
  if (!cookie_check_leaf(cpu)) cookie_mismatch(cpu);
}

bool security_watch() {
  // Evaluated once, on the first call; later changes to the setting have no effect. "1" turns it
  // on, while an empty value or "01" leaves it off.
  static const bool on = [] {
    const char* v = config::config_override_get(config::TARN_SECURITY_WATCH);
    return v && *v && *v != '0';
  }();
  return on;
}

void watched_function(VexmCpu* cpu) {
  if (!security_watch()) {
    x86_guest_body(cpu, kExe, kWatchedVa);
    return;
  }
  // Must be taken before the body runs, since the body changes ESP.
  std::uint32_t entry = cpu->gpr[VEXM_ESP], slot = entry - 4;
  tarn_write_watch_addr = slot;
  tarn_log_error("SECURITY: FUN_0046b750 entry esp 0x%08x, cookie slot 0x%08x.\n", entry, slot);
  x86_stackcheck_arm(1);
  x86_guest_body(cpu, kExe, kWatchedVa);
  x86_stackcheck_arm(0);
  // A balanced body pops only its return address: entry 0x700FFE00 should give 0x700FFE04, and
  // 0x700FFE08 would be logged as 4 bytes out.
  std::uint32_t expected = entry + 4, esp = cpu->gpr[VEXM_ESP];
  if (esp != expected) {
    tarn_log_error("SECURITY: FUN_0046b750 returned esp 0x%08x, expected 0x%08x -- the body is %d byte(s) out of "
                   "balance, so its /GS epilogue reads a slot that is NOT the cookie it stored.\n",
                   esp, expected, static_cast<int>(esp - expected));
  }
  // Stack addresses are reused by later calls, so the watch must not outlive this one.
  tarn_write_watch_addr = 0;
}

[[maybe_unused]] const int g_registered = x86_register_override(kEngine, kReportBoxVa, report_box) +
                                          x86_register_override(kExe, kCookieCheckVa, cookie_check) +
                                          x86_register_override_leaf(kExe, kCookieCheckVa, cookie_check_leaf) +
                                          x86_register_override(kExe, kWatchedVa, watched_function);

}  // namespace

// Returns 0 on success and 1 on failure, including when the page cannot be mapped. Only the answer
// in EAX is checked.
int report_box_selftest() {
  if (pe_map_anon_low(kDialogScratchPage, kGuestPageSize) != 0) {
    tarn_log_error("zizivorazu --dialog-selftest: could not map a page at 0x%08x for the guest frame -- NOTHING was "
                   "checked.\n",
                   kDialogScratchPage);
    return 1;
  }
  // sizeof includes the NUL that ends report_box's copy loop.
  guest_write_bytes(kSelftestText, kSelftestMessage, sizeof kSelftestMessage);
  guest_write32(kSelftestFrame, kHostReturnSentinel);
  guest_write32(kSelftestFrame + 4, kSelftestText);
  tarn_log_error("zizivorazu --dialog-selftest: the Quillon report box, with no screen to show it on.\n");
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  cpu.gpr[VEXM_ESP] = kSelftestFrame;
  report_box(&cpu);
  int failures = 0;
  if (cpu.gpr[VEXM_EAX] != kIgnore) {
    tarn_log_error("  FAIL: answered %u; a run with no screen must answer 5 (Ignore), the only code that neither exits "
                   "nor asks for a debugger\n",
                   cpu.gpr[VEXM_EAX]);
    failures = 1;
  }
  tarn_log_error("zizivorazu --dialog-selftest: %s (%d failure(s)). The message text is on stderr above -- if it is "
                 "not, the box swallowed it.\n",
                 failures ? "FAILED" : "PASSED", failures);
  return failures;
}

// Null restores the SDL dialog; a replacement otherwise stays in force for later reports.
void report_box_set_dialog_for_test(ReportDialog dialog) { g_dialog = dialog ? dialog : win32_sdl_dialog; }

}  // namespace tarn::native
