// Where the rest of the host reaches LAN play: the keyboard read's poll, the
// finished map load, the main menu's LAN row and its command, the main
// menu's exit script, the /lan route and the exit report.
#include <string>

#include "coordinator.hpp"
#include "lan_internal.hpp"
#include "session_director.hpp"
#include "tarn/control/control.h"
#include "tarn/lan/lan.h"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/overrides.h"

namespace tarn::lan {
namespace {

// The game's main-menu exit script; also what boot_menu_open calls to open
// the main menu at boot, when no session has players yet.
constexpr std::uint32_t kMainMenuExitVa = 0x0049FB00;

void tarn_override_0049FB00(VexmCpu* cpu) {
  coordinator().left_by_choice(*cpu);
  x86_guest_body(cpu, "Brum2.exe", kMainMenuExitVa);
}

[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kMainMenuExitVa, tarn_override_0049FB00);

std::string g_label_for_test;
bool g_label_set_for_test = false;

}  // namespace
}  // namespace tarn::lan

namespace tarn::native {

void lan_session_poll(VexmCpu* cpu, double now) {
  if (cpu) lan::coordinator().poll(*cpu, now);
}

void lan_session_map_loaded(std::uint32_t map_object, int ok) { lan::coordinator().map_loaded(map_object, ok != 0); }

const char* lan_session_join_label() {
  return lan::g_label_set_for_test ? lan::g_label_for_test.c_str() : lan::coordinator().join_label();
}

void lan_session_join_label_set_for_test(const char* label) {
  lan::g_label_for_test = label ? label : "";
  lan::g_label_set_for_test = label != nullptr;
}

void lan_join_command(VexmCpu* cpu) {
  lan::coordinator().join_chosen();
  cpu->gpr[VEXM_ESP] += 4;
}

void lan_session_route(ControlReply* reply, const char* query) {
  using Role = lan::SessionDirector::Role;
  lan::SessionDirector& director = lan::session_director();
  // Only whether the argument is there counts, not its value.
  char value[2];
  bool host = control_query_arg(query, "host", value, sizeof value) == 1;
  bool join = !host && control_query_arg(query, "join", value, sizeof value) == 1;
  if (!host && !join) {
    control_reply_text(reply, 200, "OK", "%s\ndirector: %s\n", lan::coordinator().status().c_str(),
                       director.status().c_str());
    return;
  }
  if (!director.request(host ? Role::host : Role::join, 0)) {
    control_reply_text(reply, 409, "Conflict", "a lobby script is already running: %s\n", director.status().c_str());
    return;
  }
  control_reply_text(reply, 200, "OK", "requested: %s\n",
                     host ? "this game re-forms as a LAN lobby" : "this machine joins the LAN game it finds");
}

void lan_report() {
  lan::Coordinator& c = lan::coordinator();
  net::presence::LanCounts counts = c.presence.counts;
  counts.evicted_pairings = c.nat.evicted();
  std::string line = "  lan: presence ";
  line += c.presence.socket.is_open ? "open" : "closed";
  line += "; datagrams:";
  const char* sep = " ";
#define TARN_LAN_COUNTER_TEXT(field, text)               \
  line += sep + std::to_string(counts.field) + " " text; \
  sep = ", ";
  TARN_LAN_COUNTERS(TARN_LAN_COUNTER_TEXT)
#undef TARN_LAN_COUNTER_TEXT
  line += "; " + std::to_string(c.presence.peers.peers().size()) + " peer(s) held; " +
          std::to_string(lan::lan_login_count()) + " login(s) answered\n";
  tarn_log_info("%s", line.c_str());
}

}  // namespace tarn::native
