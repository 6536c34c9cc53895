// Drives the presence endpoint and the rendezvous table as a running copy
// would, for runs across network namespaces: it announces a name and a
// phase, prints every change of its peers, and optionally pairs a cookie
// and swaps numbered pings with the partner it found.
//   tarn_lan_drive --name N [--phase playing|lobby|network] [--seconds S]
//                  [--phase-at T PHASE] [--pair COOKIE SIDE A.B.C.D:PORT [--pings N]] [--report]
// --report prints at the end what the receive loop counted, the most peers
// held at once and how much the resident set grew after the first second.
// Pings are acknowledged and sent again until they are.
// Runs for its time; exits 0 when every asked pairing and ping finished, 1
// when presence cannot start or a pairing or its pings fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lan_netns.hpp"
#include "presence_peers.hpp"
#include "rendezvous.hpp"

namespace {

using namespace tarn::net::presence;

struct Options {
  std::string name;
  std::uint8_t phase = kPhasePlaying;
  double seconds = 10;
  std::optional<std::pair<double, std::uint8_t>> change;
  bool pair = false;
  std::uint32_t cookie = 0;
  std::uint8_t side = 0;
  Endpoint local;
  int pings = 0;
  bool report = false;
};

std::optional<std::uint8_t> phase_of(const std::string& s) {
  if (s == "playing") return kPhasePlaying;
  if (s == "lobby") return kPhaseLobby;
  if (s == "network") return kPhaseNetworkGame;
  return std::nullopt;
}

std::string text_of(const Endpoint& e) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u:%u", e.address[0], e.address[1], e.address[2], e.address[3], e.port);
  return b;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto more = [&](int n) { return i + n < argc; };
    if (a == "--name" && more(1)) {
      o->name = argv[++i];
    } else if (a == "--phase" && more(1)) {
      auto p = phase_of(argv[++i]);
      if (!p) return false;
      o->phase = *p;
    } else if (a == "--seconds" && more(1)) {
      o->seconds = std::atof(argv[++i]);
    } else if (a == "--phase-at" && more(2)) {
      double at = std::atof(argv[++i]);
      auto p = phase_of(argv[++i]);
      if (!p) return false;
      o->change = {at, *p};
    } else if (a == "--pair" && more(3)) {
      o->pair = true;
      o->cookie = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
      o->side = static_cast<std::uint8_t>(std::atoi(argv[++i]));
      std::string ep = argv[++i];
      std::size_t colon = ep.find(':');
      in_addr addr{};
      if (colon == std::string::npos || inet_pton(AF_INET, ep.substr(0, colon).c_str(), &addr) != 1) return false;
      std::memcpy(o->local.address.data(), &addr.s_addr, 4);
      o->local.port = static_cast<std::uint16_t>(std::atoi(ep.c_str() + colon + 1));
    } else if (a == "--pings" && more(1)) {
      o->pings = std::atoi(argv[++i]);
    } else if (a == "--report") {
      o->report = true;
    } else {
      return false;
    }
  }
  return !o->name.empty();
}

// Prints what changed between two views of the table, at t seconds from the start.
void print_changes(double t, const std::map<std::uint64_t, Peer>& before, const PeerTable& table) {
  std::map<std::uint64_t, Peer> now;
  for (const Peer& p : table.peers()) now[p.id] = p;
  for (const auto& [id, p] : now) {
    auto was = before.find(id);
    if (was == before.end()) {
      std::printf("t=%.2f peer \"%s\" %s, %u player(s), from %u.%u.%u.%u\n", t, p.name.c_str(), phase_name(p.phase),
                  p.players, p.address[0], p.address[1], p.address[2], p.address[3]);
    } else if (was->second.phase != p.phase || was->second.players != p.players || was->second.name != p.name) {
      std::printf("t=%.2f peer \"%s\" now %s, %u player(s)\n", t, p.name.c_str(), phase_name(p.phase), p.players);
    }
  }
  for (const auto& [id, p] : before) {
    if (!now.contains(id)) std::printf("t=%.2f peer \"%s\" gone\n", t, p.name.c_str());
  }
  std::fflush(stdout);
}

// Numbered pings to the partner on the offered endpoint, each acknowledged
// by the partner and sent again until it is: a datagram a loaded machine
// drops is late, not lost.
class Pinger {
 public:
  bool open(const Endpoint& local) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = to_host(local);
    return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Sends up to 20 pings a turn, the next new ones first, then those still
  // unacknowledged a turn later from the oldest; acknowledges what it hears
  // and counts distinct pings heard.
  void step(const Endpoint& partner, int total) {
    if (acked_.size() < static_cast<std::size_t>(total)) acked_.resize(static_cast<std::size_t>(total), false);
    int budget = 20;
    for (; budget > 0 && sent_ < total; --budget) send(partner, "ping", sent_++);
    for (int n = 0; budget > 0 && n < sent_before_; ++n) {
      if (!acked_[static_cast<std::size_t>(n)]) send(partner, "ping", n), --budget;
    }
    sent_before_ = sent_;
    char b[64];
    ssize_t n;
    while ((n = recv(fd_, b, sizeof b - 1, 0)) > 0) {
      b[n] = 0;
      if (std::strncmp(b, "ping ", 5) == 0) {
        int k = std::atoi(b + 5);
        heard_[k] = true;
        send(partner, "ack", k);
      } else if (std::strncmp(b, "ack ", 4) == 0) {
        int k = std::atoi(b + 4);
        if (k >= 0 && k < total) acked_[static_cast<std::size_t>(k)] = true;
      }
    }
  }
  int sent() const { return sent_; }
  int heard() const { return static_cast<int>(heard_.size()); }

 private:
  static sockaddr_in to_host(const Endpoint& e) {
    const auto& b = e.address;
    return ziz::lan::ipv4(std::uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3], e.port);
  }
  void send(const Endpoint& partner, const char* what, int k) {
    char b[16];
    int n = std::snprintf(b, sizeof b, "%s %d", what, k);
    sockaddr_in to = to_host(partner);
    sendto(fd_, b, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  int fd_ = -1;
  int sent_ = 0, sent_before_ = 0;
  std::map<int, bool> heard_;
  std::vector<bool> acked_;
};

// Resident set in KiB.
long rss_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

void print_report(const LanCounts& c, std::size_t peers_max, long rss_growth) {
  std::printf("drive: counted");
  const char* sep = " ";
#define TARN_DRIVE_COUNTER(field, text)                                       \
  std::printf("%s%llu " text, sep, static_cast<unsigned long long>(c.field)); \
  sep = ", ";
  TARN_LAN_COUNTERS(TARN_DRIVE_COUNTER)
#undef TARN_DRIVE_COUNTER
  std::printf("; at most %zu peer(s) held; resident set grew %ld KiB\n", peers_max, rss_growth);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: tarn_lan_drive --name N [--phase playing|lobby|network] [--seconds S] "
                 "[--phase-at T PHASE] [--pair COOKIE SIDE A.B.C.D:PORT [--pings N]]\n");
    return 2;
  }
  Presence presence(random_identity());
  if (!presence.start(kPort)) {
    std::printf("drive: presence is off: %s\n", presence.socket.error.c_str());
    return 1;
  }
  std::printf("drive: \"%s\" announces %s on UDP %u\n", o.name.c_str(), phase_name(o.phase), kPort);
  std::fflush(stdout);
  RendezvousTable table;
  Pinger pinger;
  if (o.pair && !pinger.open(o.local)) {
    std::printf("drive: %s cannot be bound\n", text_of(o.local).c_str());
    return 1;
  }
  std::optional<Endpoint> partner;
  bool pairing_done = !o.pair;
  auto start = std::chrono::steady_clock::now();
  std::map<std::uint64_t, Peer> seen;
  std::size_t peers_max = 0;
  long rss_start = -1;
  if (o.pair) table.begin(o.cookie, o.side, o.local, 0);
  for (;;) {
    double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (now >= o.seconds) break;
    std::uint8_t phase = o.change && now >= o.change->first ? o.change->second : o.phase;
    Presence::Heard heard = presence.poll(now, Announce{phase, 1, o.name});
    peers_max = std::max(peers_max, presence.peers.peers().size());
    if (rss_start < 0 && now >= 1.0) rss_start = rss_kib();
    if (heard.peers_changed) {
      print_changes(now, seen, presence.peers);
      seen.clear();
      for (const Peer& p : presence.peers.peers()) seen[p.id] = p;
    }
    if (o.pair) {
      for (const auto& r : heard.rendezvous) table.heard(r);
      for (const auto& r : table.due(now)) presence.send_rendezvous(r);
      for (const auto& out : table.take_outcomes(now)) {
        if (!out.paired) {
          std::printf("drive: cookie %08x: no partner within %.0f s\n", out.cookie, kPairingLifetime);
          return 1;
        }
        partner = out.partner;
        std::printf("drive: cookie %08x paired with %s\n", out.cookie, text_of(out.partner).c_str());
        std::fflush(stdout);
      }
      if (partner && o.pings > 0) {
        pinger.step(*partner, o.pings);
        if (pinger.heard() == o.pings && pinger.sent() == o.pings && !pairing_done) {
          std::printf("drive: %d ping(s) sent, %d heard\n", pinger.sent(), pinger.heard());
          std::fflush(stdout);
          pairing_done = true;
        }
      } else if (partner) {
        pairing_done = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (o.report) print_report(presence.counts, peers_max, rss_start < 0 ? 0 : rss_kib() - rss_start);
  if (!pairing_done) {
    std::printf("drive: pairing or pings unfinished: %d ping(s) sent, %d heard\n", pinger.sent(), pinger.heard());
    return 1;
  }
  return 0;
}
