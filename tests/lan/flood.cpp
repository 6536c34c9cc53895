// Floods the presence port of the given hosts with datagrams from a table
// of named kinds, in turn to each host and to the broadcast address, at a
// fixed rate for a fixed time; says "flood: sending" once the first burst
// is out, and at the end how many of each kind went out.
//   flood --rate N --seconds S --target A.B.C.D [--target ...] --ours A.B.C.D --absent A.B.C.D
// --ours is the address a forged rendezvous states as the sender's own
// (a host's real address, not the flood's); --absent one nobody holds.
//   flood --rate N --join-for A.B.C.D COUNT
// waits up to 10 s for an announce from that address and sends the
// announcer COUNT join requests for its own id from as many forged ids.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tarn/lan/presence.h"

namespace {

using namespace tarn::net::presence;
using Bytes = std::vector<std::uint8_t>;

std::mt19937_64 g_random(0x5A5A0001);

std::uint64_t any_id() { return g_random(); }
std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(g_random() % n) : 0; }

Bytes valid_any() {
  switch (below(3)) {
    case 0:
      return encode(Message{any_id(), Announce{kPhasePlaying, 1, "flood"}});
    case 1:
      return encode(Message{any_id(), JoinRequest{any_id()}});
    default:
      return encode(Message{any_id(), Rendezvous{0x5A5A0001, 7, Endpoint{{10, 77, 0, 3}, 6500}, false}});
  }
}

Bytes with(Bytes b, std::size_t at, std::uint8_t v) {
  b[at] = v;
  return b;
}

struct Kind {
  const char* name;
  std::function<Bytes()> make;
  std::uint64_t sent = 0;
};

std::array<std::uint8_t, 4> g_ours{}, g_absent{};
std::uint64_t g_next_id = 1;

std::vector<Kind> kinds() {
  return {
      {"random bytes",
       [] {
         Bytes b(below(1501));
         for (auto& x : b) x = static_cast<std::uint8_t>(g_random());
         return b;
       }},
      {"bad magic", [] { return with(valid_any(), 0, 'X'); }},
      {"bad version", [] { return with(valid_any(), 4, 2); }},
      {"bad kind", [] { return with(valid_any(), 5, 4); }},
      {"truncated",
       [] {
         Bytes b = valid_any();
         b.resize(below(b.size()));
         return b;
       }},
      {"one extra byte",
       [] {
         Bytes b = valid_any();
         b.push_back(0);
         return b;
       }},
      {"heard 2",
       [] {
         Bytes b = encode(Message{any_id(), Rendezvous{0x5A5A0001, 7, Endpoint{{10, 77, 0, 3}, 1}, false}});
         return with(b, 25, 2);
       }},
      {"phase 0",
       [] {
         return with(encode(Message{any_id(), Announce{kPhasePlaying, 1, "x"}}), 14, 0);
       }},
      {"name length 33",
       [] {
         Bytes b = encode(Message{any_id(), Announce{kPhasePlaying, 1, std::string(32, 'n')}});
         b[16] = 33;
         b.push_back('n');
         return b;
       }},
      {"padded 65-byte announce",
       [] {
         Bytes b = encode(Message{any_id(), Announce{kPhaseLobby, 2, "padded"}});
         b.resize(65, 0);
         return b;
       }},
      {"announce from 10,000 ids",
       [] {
         std::uint64_t id = 0xF100D00000000000ull + (g_next_id++ % 10000);
         return encode(Message{id, Announce{kPhasePlaying, 1, "ghost"}});
       }},
      {"join request",
       [] {
         return encode(Message{any_id(), JoinRequest{any_id()}});
       }},
      {"rendezvous stating a host's address",
       [] {
         return encode(Message{any_id(), Rendezvous{0x5A5A0001, 1, Endpoint{g_ours, 6500}, true}});
       }},
      {"rendezvous stating an absent address",
       [] {
         return encode(Message{any_id(), Rendezvous{0x5A5A0001, 0, Endpoint{g_absent, 6500}, true}});
       }},
  };
}

bool address(const char* text, sockaddr_in* out) {
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(kPort);
  return inet_pton(AF_INET, text, &out->sin_addr) == 1;
}

// The id the host at `from` announces under; 0 when none came in 10 s.
std::uint64_t announcer(const sockaddr_in& from) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  address("0.0.0.0", &any);
  timeval wait{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::uint64_t id = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (id == 0 && std::chrono::steady_clock::now() < until) {
      std::uint8_t buf[2048];
      sockaddr_in got{};
      socklen_t len = sizeof got;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&got), &len);
      if (n <= 0 || got.sin_addr.s_addr != from.sin_addr.s_addr) continue;
      std::optional<Message> m = decode(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
      if (m && std::holds_alternative<Announce>(m->body)) id = m->sender;
    }
  }
  close(fd);
  return id;
}

int join_flood(double rate, const sockaddr_in& host, std::uint64_t count) {
  std::uint64_t id = announcer(host);
  if (id == 0) {
    std::printf("flood: no announce from the host within 10 s\n");
    return 1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(i) / rate));
    Bytes b = encode(Message{0xF0F0000000000000ull + i, JoinRequest{id}});
    if (sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&host), sizeof host) >= 0) ++sent;
  }
  close(fd);
  std::printf("flood: %llu join request(s) for %016llx from as many forged ids\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(id));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 10000, seconds = 10;
  std::vector<sockaddr_in> to;
  sockaddr_in ours{}, absent{};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    sockaddr_in t;
    if (a == "--rate") {
      rate = std::atof(argv[i + 1]);
    } else if (a == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (a == "--target" && address(argv[i + 1], &t)) {
      to.push_back(t);
    } else if (a == "--ours" && address(argv[i + 1], &ours)) {
    } else if (a == "--absent" && address(argv[i + 1], &absent)) {
    } else if (a == "--join-for" && i + 2 < argc && address(argv[i + 1], &t)) {
      return join_flood(rate, t, std::strtoull(argv[i + 2], nullptr, 10));
    } else {
      std::fprintf(stderr, "flood: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::memcpy(g_ours.data(), &ours.sin_addr, 4);
  std::memcpy(g_absent.data(), &absent.sin_addr, 4);
  sockaddr_in broadcast;
  address("255.255.255.255", &broadcast);
  to.push_back(broadcast);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  std::vector<Kind> table = kinds();
  auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0, refused = 0;
  const std::uint64_t total = static_cast<std::uint64_t>(rate * seconds);
  while (sent < total) {
    // Paced in bursts of a millisecond's worth.
    auto due = start + std::chrono::duration<double>(static_cast<double>(sent) / rate);
    std::this_thread::sleep_until(due);
    for (int burst = 0; burst < 10 && sent < total; ++burst, ++sent) {
      Kind& k = table[sent % table.size()];
      Bytes b = k.make();
      const sockaddr_in& dest = to[sent % to.size()];
      if (sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) < 0) {
        ++refused;
      } else {
        ++k.sent;
      }
    }
    if (sent == 10) {
      std::printf("flood: sending\n");
      std::fflush(stdout);
    }
  }
  for (const Kind& k : table) std::printf("flood: %llu %s\n", static_cast<unsigned long long>(k.sent), k.name);
  std::printf("flood: %llu sent in %.1f s, %llu refused by this host\n",
              static_cast<unsigned long long>(sent - refused),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              static_cast<unsigned long long>(refused));
  close(fd);
  return 0;
}
