// WS2_32 costs against baselines measured in the same run: a UDP ping-pong
// on loopback from a guest loop through the sendto and recvfrom bodies
// (the guest lock released and retaken each call) against the same on host
// sockets; select over 64 ready sockets against poll on their descriptors;
// presence decode against a 49-byte copy. Not a test: it prints ratios.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "guest_threads.hpp"
#include "pellum/log.hpp"
#include "tarn/lan/presence.h"
#include "tarn/lan/winsock.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"
#include "tarn/native/thunks.h"

namespace {

using namespace ziz::host;
using namespace tarn::native;
using Clock = std::chrono::steady_clock;

// 10000 trips give 10001 stamps and 10000 intervals, so p99 is read at index 9900, with 99 slower
// trips above it.
constexpr int kPings = 10000;
constexpr int kSelects = 20000;
constexpr int kDecodes = 2000000;

// Only differences between two readings mean anything, as the steady clock's epoch is arbitrary. A
// double keeps whole nanoseconds exact up to 2^53, about 104 days.
double now_ns() { return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count(); }

struct Stats {
  double median, p99;
};

// Takes points in time, not durations: stamps 0, 30, 50 become intervals 30 and 20, sorted to 20,
// 30, and both results read index 1, which is 30. Needs at least two stamps, or there is no
// interval to index.
Stats stats_of(std::vector<double> stamps) {
  std::vector<double> d;
  for (std::size_t i = 1; i < stamps.size(); ++i) d.push_back(stamps[i] - stamps[i - 1]);
  std::sort(d.begin(), d.end());
  return {d[d.size() / 2], d[d.size() * 99 / 100]};
}

// The port is left at 0, so the kernel picks a free one at bind; getsockname then writes the real
// address to *at for the other side to send to. The caller closes the descriptor.
int udp_on_loopback(sockaddr_in* at) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof *at;
  getsockname(fd, reinterpret_cast<sockaddr*>(at), &len);
  return fd;
}

// Answers `count` datagrams, then stops.
std::thread echo(int fd, int count) {
  // The loop blocks in recvfrom and ends only after count receives, so count must match the number
  // of pings sent or the caller's join waits on.
  return std::thread([fd, count] {
    char buf[64];
    for (int i = 0; i < count; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

// Global because stamp is passed to host_call as a plain function and has no capture to carry the
// vector.
std::vector<double> g_stamps;
std::uint32_t stamp(VexmCpu*) {
  g_stamps.push_back(now_ns());
  return 0;
}

Stats guest_ping_pong() {
  sockaddr_in peer;
  int peer_fd = udp_on_loopback(&peer);
  std::uint32_t error = 0;
  // In Winsock's numbering 2, 2 is an IPv4 datagram socket. It is not bound here: the first sendto
  // gives it the port that the echo answers to.
  std::uint32_t s = static_cast<std::uint32_t>(winsock_socket_open(2, 2, 0, &error));
  std::uint32_t to = scratch_alloc(16), buf = scratch_alloc(64), from = scratch_alloc(16), fromlen = scratch_alloc(4);
  std::uint8_t guest_to[16];
  winsock_sockaddr_from_host(&peer, guest_to);
  guest_write_bytes(to, guest_to, 16);
  guest_write_bytes(buf, "ping-pong", 9);
  guest_write32(fromlen, 16);
  // No name is passed, so the import is picked by its ordinal: 20 is sendto and 17 is recvfrom.
  std::uint32_t sendto_thunk = x86_native_thunk_at("WS2_32.dll", nullptr, 20);
  std::uint32_t recvfrom_thunk = x86_native_thunk_at("WS2_32.dll", nullptr, 17);
  std::uint32_t stamp_call = host_call(stamp, 0, "stamp");
  std::uint32_t fn = thread_fn([&](Asm& a) {
    a.call(stamp_call);
    a.mov_ecx(kPings);
    std::uint32_t top = a.here();
    // 0x51 pushes ECX, the trip counter, because the calls below may overwrite it. The echo lands
    // in the same buf with the same 9 bytes, so the next trip needs no refill.
    a.bytes({0x51});
    emit_call(a, sendto_thunk, {s, buf, 9, 0, to, 16});
    emit_call(a, recvfrom_thunk, {s, buf, 64, 0, from, fromlen});
    a.call(stamp_call);
    // Pops ECX and decrements it; the decrement must come last because jnz tests the zero flag it
    // sets. From 10000 the body runs 10000 times.
    a.bytes({0x59, 0x49}).jnz(top);
  });
  g_stamps.clear();
  // Reserved up front so that push_back in stamp does not reallocate inside a timed interval.
  g_stamps.reserve(kPings + 1);
  std::thread peer_thread = echo(peer_fd, kPings);
  VexmCpu cpu = fresh_cpu();
  push(cpu, 0);
  push(cpu, kScratch);
  engine_call(fn, &cpu);
  peer_thread.join();
  close(peer_fd);
  winsock_close(s, &error);
  if (g_stamps.size() != kPings + 1) std::fprintf(stderr, "ws2 bench: the guest loop made %zu stamps\n", g_stamps.size());
  return stats_of(g_stamps);
}

// Same payload, echo thread and stamp positions as the guest loop, one before the first trip and
// one after each, so the two results can be divided.
Stats host_ping_pong() {
  sockaddr_in peer, self;
  int peer_fd = udp_on_loopback(&peer);
  int fd = udp_on_loopback(&self);
  std::vector<double> stamps;
  stamps.reserve(kPings + 1);
  std::thread peer_thread = echo(peer_fd, kPings);
  char buf[64] = "ping-pong";
  stamps.push_back(now_ns());
  for (int i = 0; i < kPings; ++i) {
    sendto(fd, buf, 9, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    sockaddr_in from;
    socklen_t len = sizeof from;
    recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    stamps.push_back(now_ns());
  }
  peer_thread.join();
  close(peer_fd);
  close(fd);
  return stats_of(stamps);
}

// ns per call: winsock_select over 64 ready sockets, and poll on their descriptors.
void selects(double* layer, double* direct) {
  std::uint32_t error = 0;
  WinsockFdSet set{};
  std::vector<pollfd> fds;
  sockaddr_in at{};
  int sender = udp_on_loopback(&at);
  for (std::uint32_t i = 0; i < kWinsockSetMax; ++i) {
    std::uint32_t s = static_cast<std::uint32_t>(winsock_socket_open(2, 2, 0, &error));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the bind choose a port, and the next call reads it back into a, which serves
    // both as the target of the datagram and as the key for the descriptor search.
    winsock_bind(s, &a, &error);
    winsock_getsockname(s, &a, &error);
    sendto(sender, "r", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    set.sockets[set.count++] = s;
    // The same descriptor, found by its port.
    for (int fd = 3; fd < 4096; ++fd) {
      // Descriptors that are closed or not sockets make getsockname fail and are passed over. The
      // search starts at 3, past the standard streams.
      sockaddr_in b{};
      socklen_t len = sizeof b;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&b), &len) == 0 && b.sin_port == a.sin_port && fd != sender) {
        fds.push_back({fd, POLLIN, 0});
        break;
      }
    }
  }
  double t0 = now_ns();
  for (int i = 0; i < kSelects; ++i) {
    // select rewrites the set it is given, so each call gets a fresh copy, whose cost counts
    // towards the layer. The datagrams are never read, so the sockets stay ready throughout.
    WinsockFdSet read = set;
    if (winsock_select(&read, nullptr, nullptr, 0, &error) != 64) std::fprintf(stderr, "ws2 bench: select not ready\n");
  }
  *layer = (now_ns() - t0) / kSelects;
  t0 = now_ns();
  for (int i = 0; i < kSelects; ++i) {
    if (poll(fds.data(), fds.size(), 0) != 64) std::fprintf(stderr, "ws2 bench: poll not ready\n");
  }
  *direct = (now_ns() - t0) / kSelects;
  for (std::uint32_t i = 0; i < set.count; ++i) winsock_close(set.sockets[i], &error);
  close(sender);
}

void decodes(double* decode, double* copy) {
  std::vector<std::uint8_t> datagram =
      tarn::net::presence::encode({1, tarn::net::presence::Announce{2, 4, std::string(32, 'n')}});
  std::uint8_t out[64];
  std::size_t accepted = 0;
  double t0 = now_ns();
  for (int i = 0; i < kDecodes; ++i) {
    // Tells the compiler that the datagram may have changed, so the decode cannot be moved out of
    // the loop or computed once.
    asm volatile("" : : "r"(datagram.data()) : "memory");
    accepted += tarn::net::presence::decode(datagram).has_value();
  }
  *decode = (now_ns() - t0) / kDecodes;
  t0 = now_ns();
  for (int i = 0; i < kDecodes; ++i) {
    asm volatile("" : : "r"(datagram.data()) : "memory");
    std::memcpy(out, datagram.data(), datagram.size());
    // Makes the copied bytes count as used; otherwise the memcpy could be dropped as a dead store.
    asm volatile("" : : "r"(out) : "memory");
  }
  *copy = (now_ns() - t0) / kDecodes;
  if (accepted != kDecodes || datagram.size() != 49) std::fprintf(stderr, "ws2 bench: decode refused its datagram\n");
}

}  // namespace

int main() {
  pellum::set_sink([](pellum::Level, std::string_view) {});
  bring_up_threads();
  // Its result is discarded; it only runs the loopback path once before the measured loops.
  host_ping_pong();  // warm-up
  Stats guest = guest_ping_pong();
  Stats host = host_ping_pong();
  std::printf("UDP ping-pong on loopback, %d round trips (us): guest through WS2_32 median %.2f p99 %.2f; host "
              "sockets median %.2f p99 %.2f; ratio median %.2f p99 %.2f (aim under 1.5)\n",
              kPings, guest.median / 1e3, guest.p99 / 1e3, host.median / 1e3, host.p99 / 1e3,
              guest.median / host.median, guest.p99 / host.p99);
  double layer = 0, direct = 0;
  selects(&layer, &direct);
  std::printf("select over 64 ready sockets (ns per call): winsock_select %.0f; poll %.0f; ratio %.2f\n", layer, direct,
              layer / direct);
  double decode = 0, copy = 0;
  decodes(&decode, &copy);
  std::printf("presence decode of a 49-byte Announce (ns): decode %.1f; 49-byte copy %.1f; ratio %.1f\n", decode, copy,
              decode / copy);
  return 0;
}
