// The coordinator's poll and its entry points from the rest of the host.
#include "coordinator.hpp"

#include <cinttypes>
#include <cstring>
#include <string>

#include "lan_internal.hpp"
#include "net_session.hpp"
#include "pellum/cvar.h"
#include "tarn/lan/lan.h"
#include "tarn/lan/winsock.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace tarn::lan {
namespace {

using net::presence::Announce;
using net::presence::LocalFacts;

class LiveGame final : public CoordinatorGame {
 public:
  std::uint32_t session_players(const VexmCpu& cpu) override { return retail::NetSession(cpu).player_count(); }
};

}  // namespace

std::unique_ptr<CoordinatorGame> live_game() { return std::make_unique<LiveGame>(); }

std::string announced_name() {
  char buffer[kHostNameBuffer] = {};
  if (!native::winsock_host_name(buffer, sizeof buffer)) return "Brum Saga II";
  std::string name(buffer, strnlen(buffer, sizeof buffer));
  return name.empty() ? "Brum Saga II" : name;
}

Coordinator::Coordinator(std::unique_ptr<CoordinatorGame> game, std::string announced, std::uint64_t id)
    : presence(id), name(std::move(announced)), game_(std::move(game)) {}

std::string Coordinator::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void Coordinator::set_status(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = std::move(text);
}

void Coordinator::start_presence() {
  presence_started = true;
  if (!pellum_cvar_flag("lan.presence", 1)) {
    tarn_log_info("lan: presence is off: lan.presence=0\n");
    return;
  }
  if (presence.start(net::presence::kPort)) {
    tarn_log_info("lan: presence on UDP %u as \"%s\"\n", static_cast<unsigned>(net::presence::kPort), name.c_str());
  } else {
    tarn_log_info("lan: presence is off: %s\n", presence.socket.error.c_str());
  }
}

LocalFacts Coordinator::read_facts(const VexmCpu& cpu) {
  LocalFacts facts;
  facts.map = loaded_map;
  std::uint32_t players = game_->session_players(cpu);
  facts.players = static_cast<std::uint8_t>(players > 255 ? 255 : players);
  return facts;
}

void Coordinator::report_socket_error() {
  const std::string& error = presence.socket.error;
  if (error == reported_error) return;
  reported_error = error;
  if (!error.empty()) tarn_log_error("lan: presence socket: %s\n", error.c_str());
}

std::string Coordinator::describe(const LocalFacts& facts, const std::optional<Announce>& announce) const {
  std::string s = "presence: ";
  s += announce ? net::presence::phase_name(announce->phase) : "not announced";
  s += "; " + std::to_string(presence.peers.peers().size()) + " LAN game(s) heard";
  s += "\nfacts: map \"" + facts.map + "\", client " + (facts.client ? "1" : "0") + ", session players " +
       std::to_string(facts.players);
  return s;
}

void Coordinator::poll(const VexmCpu& cpu, double at) {
  now = at;
  if (!presence_started) start_presence();
  LocalFacts facts = read_facts(cpu);
  std::optional<Announce> announce = net::presence::local_announce(facts, name);
  net::presence::Presence::Heard heard = presence.poll(now, announce);
  presence.counts.join_requests += heard.join_requests.size();
  report_socket_error();
  nat.poll(cpu, now, heard.rendezvous, presence);
  int phase = announce ? announce->phase : -1;
  std::size_t peers = presence.peers.peers().size();
  if (described_.phase != phase || described_.peers != peers || described_.map != facts.map ||
      described_.client != facts.client || described_.players != facts.players) {
    described_ = {phase, peers, facts.map, facts.client, facts.players};
    set_status(describe(facts, announce));
  }
}

void Coordinator::map_loaded(std::uint32_t map_object, bool ok) {
  if (!ok || map_object == 0) return;
  std::string text;
  for (std::uint32_t i = 0; i < kMapNameMax; ++i) {
    char c = 0;
    if (!guest_memory_try_read(map_object + kMapNameOffset + i, &c, 1) || c == 0) break;
    text.push_back(c);
  }
  loaded_map = std::move(text);
}

Coordinator& coordinator() {
  static Coordinator instance(live_game(), announced_name(), net::presence::random_identity());
  return instance;
}

namespace {
// Built before main, so it outlives the exit report.
[[maybe_unused]] Coordinator& g_built = coordinator();
}  // namespace

}  // namespace tarn::lan

namespace tarn::native {

void lan_session_poll(VexmCpu* cpu, double now) {
  if (cpu) lan::coordinator().poll(*cpu, now);
}

void lan_session_map_loaded(std::uint32_t map_object, int ok) { lan::coordinator().map_loaded(map_object, ok != 0); }

namespace {
// No game is offered for joining yet; tests set a label.
std::string g_join_label;
bool g_join_label_set = false;
}  // namespace

const char* lan_session_join_label() { return g_join_label_set ? g_join_label.c_str() : nullptr; }

void lan_session_join_label_set_for_test(const char* label) {
  g_join_label_set = label != nullptr;
  g_join_label = label ? label : "";
}

// Nothing to join from yet: the command only returns.
void lan_join_command(VexmCpu* cpu) { cpu->gpr[VEXM_ESP] += 4; }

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
