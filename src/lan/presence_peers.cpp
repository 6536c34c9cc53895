// The broadcast socket, the peer table, the announce decisions and the
// presence pass.
#include "presence_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace tarn::net {

// A UDP broadcast socket carries small messages between machines on one network, and a table
// remembers which of them were heard lately. Each poll first drains waiting datagrams, sorting
// them into peer updates, join requests and rendezvous messages, then ages the table, then sends
// this machine's own announce if one is due. Datagrams that fail a check are dropped and counted.
// The caller supplies the clock as seconds in a double, and nothing here locks, so calls must not
// overlap.
BroadcastSocket::~BroadcastSocket() { close(); }

// Putting the descriptor back to -1 makes a second call do nothing, which matters because open,
// its failure path and the destructor all come through here.
void BroadcastSocket::close() {
  if (socket >= 0) ::close(socket);
  socket = -1;
  is_open = false;
}

void BroadcastSocket::fail(const char* step) {
  // Copied first, because building the string below may itself change errno.
  int err = errno;
  error = std::string(step) + ": " + std::strerror(err);
}

bool BroadcastSocket::open(std::uint16_t at) {
  close();
  // The error text is taken before close, which could overwrite errno. After a refusal the object
  // is closed again, with no half-configured descriptor left.
  auto refuse = [this](const char* step) {
    fail(step);
    close();
    return false;
  };
  socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (socket < 0) return refuse("socket");
  int on = 1;
  // Must come before bind to have an effect there: it lets another socket that also sets it share
  // the port on this machine.
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return refuse("SO_REUSEADDR");
  // Without this option the system refuses a send to the broadcast address.
  if (::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return refuse("SO_BROADCAST");
  int flags = ::fcntl(socket, F_GETFL);
  // The receive loop reads until nothing is left, so a blocking socket would hang its caller on an
  // empty queue.
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return refuse("O_NONBLOCK");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(at);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return refuse("bind");
  port = at;
  is_open = true;
  return true;
}

bool BroadcastSocket::broadcast(std::span<const std::uint8_t> bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  ssize_t n =
      ::sendto(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n == static_cast<ssize_t>(bytes.size())) return true;
  fail("sendto");
  return false;
}

BroadcastSocket::Received BroadcastSocket::receive(std::span<std::uint8_t> buffer) {
  Received r;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // MSG_TRUNC returns the datagram's full size even when the buffer took only part of it, so the
  // caller must compare length with its buffer before reading.
  ssize_t n = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    // An empty queue or an interrupted call is ordinary and leaves error alone, but the result is
    // still not ok.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) fail("recv");
    return r;
  }
  r.ok = true;
  r.length = static_cast<std::size_t>(n);
  std::memcpy(r.from.address.data(), &from.sin_addr.s_addr, 4);
  r.from.port = ntohs(from.sin_port);
  return r;
}

}  // namespace tarn::net

namespace tarn::net::presence {
namespace {

// Only the text is folded, and only for ASCII letters, so the prefix must be passed in lower case:
// "ACT1" matches "act".
bool starts_with_folded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

PeerTable::Heard PeerTable::heard(std::uint64_t id, const Announce& a, double now,
                                  const std::array<std::uint8_t, 4>& from, LanCounts* counts) {
  for (Peer& p : peers_) {
    if (p.id != id) continue;
    // Checked before last_heard is touched, so a datagram from another address can neither alter
    // the entry nor keep it alive. The port is not compared.
    if (p.address != from) {
      if (counts) ++counts->wrong_address;
      return Heard::wrong_address;
    }
    // Refreshed before the comparison, or a peer repeating the same announce would expire although
    // it is still there.
    p.last_heard = now;
    if (p.phase == a.phase && p.players == a.players && p.name == a.name) return Heard::unchanged;
    p.phase = a.phase;
    p.players = a.players;
    p.name = a.name;
    return Heard::changed;
  }
  if (peers_.size() >= kPeerMax) {
    auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                   [](const Peer& x, const Peer& y) { return x.last_heard < y.last_heard; });
    peers_.erase(oldest);
    if (counts) ++counts->evicted_peers;
  }
  peers_.push_back(Peer{id, a.phase, a.players, a.name, now, from});
  return Heard::changed;
}

// The limit itself still counts as alive: a peer heard at 10.0 is kept at 13.5 and dropped after
// that. With announces 1 s apart, two lost in a row leave a 3 s gap, which it survives.
bool PeerTable::expire(double now) {
  std::size_t before = peers_.size();
  std::erase_if(peers_, [now](const Peer& p) { return now - p.last_heard > kPeerLifetime; });
  return peers_.size() != before;
}

// The pointer goes into the table's vector, so it must not be kept across a later heard or expire.
const Peer* PeerTable::find(std::uint64_t id) const {
  for (const Peer& p : peers_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

bool is_campaign_map(std::string_view map) {
  return starts_with_folded(map, "act") || starts_with_folded(map, "briefing/");
}

// The order decides: an open lobby is announced even while busy or on another map. After that a
// network client stays silent, leaving the game's announce to its host, and a count of 0 means a
// game without a network session, announced as 1 player.
std::optional<Announce> local_announce(const LocalFacts& f, const std::string& name) {
  if (f.lobby_open) return Announce{kPhaseLobby, f.players, name};
  if (f.busy || !is_campaign_map(f.map)) return std::nullopt;
  if (f.players > 0) {
    if (f.client) return std::nullopt;
    return Announce{kPhaseNetworkGame, f.players, name};
  }
  return Announce{kPhasePlaying, 1, name};
}

bool should_follow_host(const SessionEnd& e) {
  return e.was_client && e.had_host && !e.busy && !e.left_by_choice && is_campaign_map(e.map);
}

std::uint64_t random_identity() {
  std::random_device device("default");
  std::uint64_t high = static_cast<std::uint32_t>(device());
  std::uint64_t low = static_cast<std::uint32_t>(device());
  return high << 32 | low;
}

// Does not check that the socket is open, so its callers here do. True means the system took the
// datagram, not that a peer got it.
bool Presence::send(const Body& body) {
  std::vector<std::uint8_t> bytes = encode(Message{id, body});
  return socket.broadcast(bytes);
}

bool Presence::request_join(std::uint64_t target) {
  if (!socket.is_open) return false;
  return send(JoinRequest{target});
}

bool Presence::send_rendezvous(const Rendezvous& r) {
  if (!socket.is_open) return false;
  return send(r);
}

void Presence::receive(double now, Heard& heard) {
  std::uint8_t buffer[kReceiveBuffer];
  // The cap of 64 keeps a flood from holding up the caller. What is left waits in the system's
  // queue for the next poll.
  for (std::size_t turn = 0; turn < kReceivesPerPoll; ++turn) {
    BroadcastSocket::Received got = socket.receive(buffer);
    if (!got.ok) break;
    ++counts.received;
    // Must precede decode: a 100-byte datagram reports length 100 while the buffer holds 64, and
    // the span below would run past its end.
    if (got.length > sizeof buffer) {
      ++counts.oversized;
      continue;
    }
    std::optional<Message> m = decode(std::span<const std::uint8_t>(buffer, got.length));
    if (!m) {
      ++counts.malformed;
      continue;
    }
    // A broadcast also comes back to its sender, so this machine would otherwise list itself as a
    // peer.
    if (m->sender == id) {
      ++counts.self;
      continue;
    }
    if (const auto* a = std::get_if<Announce>(&m->body)) {
      if (peers.heard(m->sender, *a, now, got.from.address, &counts) == PeerTable::Heard::changed)
        heard.peers_changed = true;
    } else if (const auto* j = std::get_if<JoinRequest>(&m->body)) {
      if (j->target != id) {
        ++counts.other_target;
      } else if (std::find(heard.join_requests.begin(), heard.join_requests.end(), m->sender) ==
                 heard.join_requests.end()) {
        heard.join_requests.push_back(m->sender);
      }
    } else if (const auto* r = std::get_if<Rendezvous>(&m->body)) {
      // The stated address must be the one it came from, so no third machine
      // can steer a game's partner elsewhere.
      if (r->endpoint.address != got.from.address) {
        ++counts.wrong_address;
      } else {
        heard.rendezvous.push_back(*r);
      }
    }
  }
}

Presence::Heard Presence::poll(double now, const std::optional<Announce>& local) {
  Heard heard;
  if (!socket.is_open) return heard;
  // Receiving before expiring lets announces already queued refresh their peers, so a late poll
  // does not drop a machine that kept talking.
  receive(now, heard);
  if (peers.expire(now)) heard.peers_changed = true;
  // A change goes out at once and restarts the interval: sent at 10.0, changed at 10.3, next due
  // at 11.3. A spell with nothing to announce clears last_announce below, so the first announce
  // after it is also immediate.
  if (local && (local != last_announce || now >= next_announce)) {
    send(*local);
    next_announce = now + kAnnounceInterval;
  }
  last_announce = local;
  return heard;
}

}  // namespace tarn::net::presence
