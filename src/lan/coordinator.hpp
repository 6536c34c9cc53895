// The coordinator: once per keyboard read it runs the lobby scripts, reads
// what the game is doing, announces it, hears the other copies, lets the
// negotiation pair game sockets, and decides: re-form this game as a lobby
// for those who ask, ask a chosen host to open its lobby and join it,
// follow a lost host back into its next lobby. It keeps the main menu's LAN
// row label and publishes a two-line status.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lan_game.hpp"
#include "presence_peers.hpp"
#include "rendezvous.hpp"
#include "session_director.hpp"
#include "vexmill/cpu.h"

namespace tarn::lan {

inline constexpr std::uint32_t kMapNameOffset = 480;
inline constexpr std::uint32_t kMapNameMax = 128;
inline constexpr std::size_t kHostNameBuffer = 64;
// The game's players; a peer holding this many is not offered.
inline constexpr std::uint32_t kLobbyPlayers = 4;
inline constexpr double kJoinWait = 90;           // a chosen or followed host may take this long
inline constexpr double kJoinRequestInterval = 2;  // between JoinRequests to it

// lobby_role values.
inline constexpr int kNoLobby = 0, kHostLobby = 1, kJoinLobby = 2;

// The name as logs, the label and the status show it: bytes below 0x20 and
// 0x7F as '?'.
std::string printable(std::string_view name);

class Coordinator {
 public:
  struct Host {
    std::uint64_t id = 0;
    std::string name;
  };

  // The announced name and identity are fixed here.
  Coordinator(LanGame& game, SessionDirector& director, std::string name, std::uint64_t id);

  void poll(const VexmCpu& cpu, double now);
  void map_loaded(std::uint32_t map_object, bool ok);
  void left_by_choice(const VexmCpu& cpu);
  void join_chosen();
  const char* join_label() const { return label.empty() ? nullptr : label.c_str(); }
  std::string status() const;
  void set_status(std::string text);

  void start_presence();
  net::presence::LocalFacts read_facts(const VexmCpu& cpu);
  void follow_lost_host(const net::presence::LocalFacts& facts, double now);
  void report_socket_error();
  void answer_join_requests(const std::vector<std::uint64_t>& ids, const net::presence::LocalFacts& facts,
                            const std::optional<net::presence::Announce>& announce);
  const net::presence::Peer* joinable_peer() const;
  void follow_pending_join(double now);
  void refresh_label(const VexmCpu& cpu);
  std::string describe(const net::presence::LocalFacts& facts,
                       const std::optional<net::presence::Announce>& announce) const;

  net::presence::Presence presence;
  NatNegotiation nat;
  std::string name;
  std::string loaded_map;
  int lobby_role = kNoLobby;
  bool presence_started = false;
  double now = 0;
  std::optional<Host> pending_join;
  bool pending_explicit = false;
  double pending_since = 0;
  double next_join_request = 0;
  std::set<std::uint64_t> requesters;
  std::uint32_t requesters_base = 0;
  std::optional<Host> joined_host;
  bool chose_to_leave = false;  // the player left through the main menu's exit
  std::string label;
  std::string applied_label;
  std::string reported_error;

 private:
  // The cap's line, once per host script.
  void note_past_cap(std::size_t dropped);

  // What the status was last built from: the keyboard read polls, and the
  // text only changes when these do.
  struct Described {
    int phase = -2;  // -1 not announced
    std::size_t peers = 0;
    std::string map;
    bool client = false;
    std::uint8_t players = 0;
    std::string label;
  };
  Described described_;

  LanGame& game_;
  SessionDirector& director_;
  std::uint64_t cap_logged_for_ = 0;  // the director's request count when the cap was last logged
  bool cap_logged_ = false;
  bool not_joinable_logged_ = false;  // until this machine announces again
  mutable std::mutex mutex_;
  std::string status_ = "presence not started";
};

// The host name cut at its first NUL, or "Brum Saga II".
std::string announced_name();
Coordinator& coordinator();

}  // namespace tarn::lan
