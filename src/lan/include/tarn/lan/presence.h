// The presence datagram: a fixed header and one of three bodies, the one wire
// format that copies of the program on a LAN exchange on port 5166.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tarn::net::presence {

inline constexpr std::uint16_t kPort = 5166;
inline constexpr std::size_t kNameMax = 32;
// No datagram of this format is longer.
inline constexpr std::size_t kDatagramMax = 49;

// Announce phases.
#define TARN_PRESENCE_PHASES(X) X(kPhasePlaying, 1, "playing") X(kPhaseLobby, 2, "lobby") X(kPhaseNetworkGame, 3, "network game")
#define TARN_PRESENCE_PHASE_VALUE(name, value, text) inline constexpr std::uint8_t name = value;
TARN_PRESENCE_PHASES(TARN_PRESENCE_PHASE_VALUE)
#undef TARN_PRESENCE_PHASE_VALUE

// "playing", "lobby", "network game", or "unknown".
const char* phase_name(std::uint8_t phase);

struct Endpoint {
  std::array<std::uint8_t, 4> address{};  // first octet first
  std::uint16_t port = 0;                 // a plain number
  bool operator==(const Endpoint&) const = default;
};

struct Announce {
  std::uint8_t phase = 0;
  std::uint8_t players = 0;
  std::string name;  // UTF-8 bytes
  bool operator==(const Announce&) const = default;
};

struct JoinRequest {
  std::uint64_t target = 0;
  bool operator==(const JoinRequest&) const = default;
};

struct Rendezvous {
  std::uint32_t cookie = 0;
  std::uint8_t side = 0;
  Endpoint endpoint;
  bool heard = false;
  bool operator==(const Rendezvous&) const = default;
};

// The alternative's index plus one is its kind byte on the wire.
using Body = std::variant<Announce, JoinRequest, Rendezvous>;

struct Message {
  std::uint64_t sender = 0;
  Body body;
  bool operator==(const Message&) const = default;
};

std::vector<std::uint8_t> encode(const Message& message);
// Empty unless the bytes are one complete, valid datagram with nothing after it.
std::optional<Message> decode(std::span<const std::uint8_t> bytes);

}  // namespace tarn::net::presence
