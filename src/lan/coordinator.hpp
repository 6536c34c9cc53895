// The coordinator: once per keyboard read it reads what the game is doing,
// announces it, hears the other copies and lets the negotiation pair game
// sockets; it publishes a two-line status.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "presence_peers.hpp"
#include "rendezvous.hpp"
#include "vexmill/cpu.h"

namespace tarn::lan {

// What the coordinator reads of the game; the live one reads guest memory.
class CoordinatorGame {
 public:
  virtual ~CoordinatorGame() = default;
  virtual std::uint32_t session_players(const VexmCpu& cpu) = 0;
};
std::unique_ptr<CoordinatorGame> live_game();

inline constexpr std::uint32_t kMapNameOffset = 480;
inline constexpr std::uint32_t kMapNameMax = 128;
inline constexpr std::size_t kHostNameBuffer = 64;

class Coordinator {
 public:
  // The announced name and identity are fixed here.
  Coordinator(std::unique_ptr<CoordinatorGame> game, std::string name, std::uint64_t id);

  void poll(const VexmCpu& cpu, double now);
  void map_loaded(std::uint32_t map_object, bool ok);
  std::string status() const;
  void set_status(std::string text);

  void start_presence();
  net::presence::LocalFacts read_facts(const VexmCpu& cpu);
  void report_socket_error();
  std::string describe(const net::presence::LocalFacts& facts,
                       const std::optional<net::presence::Announce>& announce) const;

  net::presence::Presence presence;
  NatNegotiation nat;
  std::string name;
  std::string loaded_map;
  bool presence_started = false;
  double now = 0;
  std::string reported_error;

 private:
  // What the status was last built from: the keyboard read polls, and the
  // text only changes when these do.
  struct Described {
    int phase = -2;  // -1 not announced
    std::size_t peers = 0;
    std::string map;
    bool client = false;
    std::uint8_t players = 0;
  };
  Described described_;

  std::unique_ptr<CoordinatorGame> game_;
  mutable std::mutex mutex_;
  std::string status_ = "presence not started";
};

// The host name cut at its first NUL, or "Brum Saga II".
std::string announced_name();
Coordinator& coordinator();

}  // namespace tarn::lan
