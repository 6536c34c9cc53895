// The presence endpoint: one non-blocking broadcast socket, the announce
// cadence, the receive loop and the table of peers it fills; plus the pure
// decisions of what this machine announces and whether a lost host is
// followed. Only the guest thread uses these, from the coordinator's poll.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/lan/presence.h"

namespace tarn::net {

class BroadcastSocket {
 public:
  struct Received {
    std::size_t length = 0;  // the datagram's true length, also when cut
    bool ok = false;         // false when nothing was read
    presence::Endpoint from;
  };

  BroadcastSocket() = default;
  BroadcastSocket(const BroadcastSocket&) = delete;
  BroadcastSocket& operator=(const BroadcastSocket&) = delete;
  ~BroadcastSocket();

  bool open(std::uint16_t port);
  void close();
  bool broadcast(std::span<const std::uint8_t> bytes);
  Received receive(std::span<std::uint8_t> buffer);

  int socket = -1;
  bool is_open = false;
  std::uint16_t port = 0;
  std::string error;  // the last failure, never cleared once set

 private:
  void fail(const char* step);
};

}  // namespace tarn::net

namespace tarn::net::presence {

inline constexpr std::size_t kPeerMax = 64;
inline constexpr std::size_t kReceiveBuffer = 64;
inline constexpr std::size_t kReceivesPerPoll = 64;
inline constexpr double kPeerLifetime = 3.5;
inline constexpr double kAnnounceInterval = 1.0;

// What the receive loop and the tables dropped, and the join requests the
// coordinator ignored, for the exit report.
// clang-format off
#define TARN_LAN_COUNTERS(X)                            \
  X(received, "received")                               \
  X(malformed, "malformed")                             \
  X(oversized, "oversized")                             \
  X(self, "self-sent")                                  \
  X(other_target, "for another target")                 \
  X(wrong_address, "from a wrong address")              \
  X(evicted_peers, "peer(s) evicted")                   \
  X(evicted_pairings, "pairing(s) evicted")             \
  X(join_requests, "join request(s) for this machine") \
  X(not_joinable, "ignored while not joinable")        \
  X(past_cap, "past the lobby's 4 players")
// clang-format on
struct LanCounts {
#define TARN_LAN_COUNTER_FIELD(name, text) std::uint64_t name = 0;
  TARN_LAN_COUNTERS(TARN_LAN_COUNTER_FIELD)
#undef TARN_LAN_COUNTER_FIELD
};

struct Peer {
  std::uint64_t id = 0;
  std::uint8_t phase = 0;
  std::uint8_t players = 0;
  std::string name;
  double last_heard = 0;
  // Where it was first heard from; other sources are not believed until it expires.
  std::array<std::uint8_t, 4> address{};
};

class PeerTable {
 public:
  enum class Heard { unchanged, changed, wrong_address };
  // A full table makes room by evicting the peer heard least recently.
  Heard heard(std::uint64_t id, const Announce& announce, double now, const std::array<std::uint8_t, 4>& from,
              LanCounts* counts);
  bool expire(double now);
  const Peer* find(std::uint64_t id) const;
  const std::vector<Peer>& peers() const { return peers_; }

 private:
  std::vector<Peer> peers_;  // in the order first heard
};

struct LocalFacts {
  std::string map;
  bool client = false;
  bool lobby_open = false;
  bool busy = false;
  std::uint8_t players = 0;
};

struct SessionEnd {
  std::string map;
  bool was_client = false;
  bool had_host = false;
  bool busy = false;
  bool left_by_choice = false;
};

std::optional<Announce> local_announce(const LocalFacts& facts, const std::string& name);
bool is_campaign_map(std::string_view map);
bool should_follow_host(const SessionEnd& end);

class Presence {
 public:
  struct Heard {
    bool peers_changed = false;
    std::vector<std::uint64_t> join_requests;  // distinct, in arrival order
    std::vector<Rendezvous> rendezvous;
  };

  explicit Presence(std::uint64_t id) : id(id) {}

  bool start(std::uint16_t port) { return socket.open(port); }
  bool send(const Body& body);
  bool request_join(std::uint64_t target);
  bool send_rendezvous(const Rendezvous& r);
  void receive(double now, Heard& heard);
  Heard poll(double now, const std::optional<Announce>& local);

  std::uint64_t id;
  BroadcastSocket socket;
  PeerTable peers;
  std::optional<Announce> last_announce;
  double next_announce = 0;
  LanCounts counts;
};

// A fresh identity: two 32-bit values from the system's random device, the
// first in the upper half.
std::uint64_t random_identity();

}  // namespace tarn::net::presence
