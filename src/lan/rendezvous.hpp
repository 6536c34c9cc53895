// Pairing the two ends of a game connection on the LAN: the clock-driven
// rendezvous table, and the game-facing negotiation that feeds it from the
// begin and cancel overrides and answers the game's completion callback.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "presence_peers.hpp"
#include "vexmill/cpu.h"

namespace tarn::net::presence {

inline constexpr double kPairingLifetime = 10.0;
inline constexpr double kRendezvousInterval = 0.25;
inline constexpr std::size_t kPairingMax = 16;

class RendezvousTable {
 public:
  struct Pairing {
    std::uint8_t side = 0;
    Endpoint local;
    double deadline = 0;
    double next_send = 0;
    Endpoint partner;
    bool partner_known = false;
    bool reported = false;
    bool partner_heard_us = false;
    bool acknowledged = false;
    std::uint64_t order = 0;  // begins counted, to find the earliest
  };
  struct Outcome {
    std::uint32_t cookie = 0;
    Endpoint partner;
    bool paired = false;
  };

  // A begin past the cap evicts the earliest begun pairing, which ends
  // unpaired at the next take_outcomes.
  void begin(std::uint32_t cookie, std::uint8_t side, const Endpoint& local, double now, LanCounts* counts = nullptr);
  void cancel(std::uint32_t cookie);
  void heard(const Rendezvous& r);
  std::vector<Rendezvous> due(double now);
  std::vector<Outcome> take_outcomes(double now);
  const std::map<std::uint32_t, Pairing>& pairings() const { return pairings_; }

 private:
  std::map<std::uint32_t, Pairing> pairings_;
  std::vector<std::uint32_t> evicted_;
  std::uint64_t begins_ = 0;
};

}  // namespace tarn::net::presence

namespace tarn::lan {

class NatNegotiation {
 public:
  struct GameSide {
    std::uint32_t socket = 0;
    std::uint32_t callback = 0;
    std::uint32_t context = 0;
  };
  using Outcome = net::presence::RendezvousTable::Outcome;

  bool begin(std::uint32_t socket, std::uint32_t cookie, std::uint32_t side, std::uint32_t callback,
             std::uint32_t context);
  void cancel(std::uint32_t cookie);
  void poll(const VexmCpu& cpu, double now, const std::vector<net::presence::Rendezvous>& heard,
            net::presence::Presence& presence);
  void complete(const VexmCpu& cpu, const GameSide& game, const Outcome& outcome);
  std::uint64_t evicted() const;

 private:
  struct PendingBegin {
    std::uint32_t cookie;
    std::uint8_t side;
    net::presence::Endpoint local;
  };
  mutable std::mutex mutex;
  std::vector<PendingBegin> pending_begins;
  std::map<std::uint32_t, GameSide> games;
  net::presence::RendezvousTable table;
  net::presence::LanCounts counts_;  // only the pairing evictions
};

}  // namespace tarn::lan
