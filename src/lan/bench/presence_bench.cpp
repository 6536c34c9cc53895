// Benchmark (not a test), inside a network namespace it makes: the presence
// receive loop over queues of 64 mixed datagrams with a full peer table,
// against a plain recvfrom loop draining the same queues; and a coordinator
// poll without traffic against the bare manager getter call it makes. Prints
// ratios; exits 77 with one line when no namespace can be made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "coordinator.hpp"
#include "guest_world.hpp"
#include "lan_netns.hpp"
#include "net_session.hpp"
#include "presence_peers.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"

namespace {

using namespace tarn::net::presence;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kRounds = 400;
constexpr std::size_t kQueue = kReceivesPerPoll;

double ns_since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 64 datagrams: announces from the peers already held (unchanged), join
// requests for someone else, rendezvous, a malformed one and an oversized one.
std::vector<Bytes> mixed_queue() {
  std::vector<Bytes> q;
  for (std::size_t i = 0; q.size() < kQueue; ++i) {
    switch (i % 8) {
      case 0:
        q.push_back(encode(Message{1000 + i % kPeerMax, JoinRequest{7}}));
        break;
      case 1:
        q.push_back(encode(Message{1000 + i % kPeerMax, Rendezvous{5, 1, Endpoint{{10, 77, 0, 1}, 6500}, false}}));
        break;
      case 2:
        q.push_back(Bytes(20, 0xEE));
        break;
      case 3:
        q.push_back(Bytes(80, 0));
        break;
      default:
        q.push_back(encode(Message{1000 + i % kPeerMax, Announce{kPhasePlaying, 1, "bench peer"}}));
        break;
    }
  }
  return q;
}

void fill(int sender, const std::vector<Bytes>& q) {
  sockaddr_in to = ziz::lan::ipv4(0x0A4D0001, kPort);
  for (const Bytes& b : q) sendto(sender, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void bench_receive() {
  Presence presence(42);
  if (!presence.start(kPort)) {
    std::printf("presence-bench: %s\n", presence.socket.error.c_str());
    std::exit(1);
  }
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from = ziz::lan::ipv4(0x0A4D0001, 0);
  bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from);
  for (std::uint64_t id = 1000; id < 1000 + kPeerMax; ++id)
    presence.peers.heard(id, Announce{kPhasePlaying, 1, "bench peer"}, 0, {10, 77, 0, 1}, nullptr);
  std::vector<Bytes> queue = mixed_queue();
  std::vector<double> layer, plain;
  for (int r = 0; r < kRounds; ++r) {
    fill(sender, queue);
    usleep(200);
    auto t0 = Clock::now();
    Presence::Heard heard;
    presence.receive(1.0, heard);
    layer.push_back(ns_since(t0) / kQueue);

    fill(sender, queue);
    usleep(200);
    std::uint8_t buf[kReceiveBuffer];
    t0 = Clock::now();
    for (std::size_t i = 0; i < kQueue; ++i) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      if (recvfrom(presence.socket.socket, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &len) < 0)
        break;
    }
    plain.push_back(ns_since(t0) / kQueue);
  }
  close(sender);
  double l = median(layer), p = median(plain);
  std::printf(
      "Presence::receive over queues of %zu mixed datagrams, table full (ns per datagram, median of %d): "
      "receive %.0f; plain recvfrom loop %.0f; ratio %.2f (aim under 2)\n",
      kQueue, kRounds, l, p, l / p);
}

void bench_poll() {
  ziz::host::bring_up({"lan.presence=1"});
  // The manager getter at its place: xor eax, eax; ret.
  std::uint32_t image = x86_module_base("Brum2.exe");
  std::uint32_t getter = image + tarn::retail::kManagerGetter;
  guest_memory_map_fixed(getter & ~0xFFFu, 0x1000, 3);
  ziz::host::Asm(getter).bytes({0x31, 0xC0}).ret().place();
  tarn::lan::SessionDirector director(tarn::lan::live_game());
  tarn::lan::Coordinator coordinator(tarn::lan::live_game(), director, "bench", 42);
  VexmCpu cpu = ziz::host::fresh_cpu();
  coordinator.poll(cpu, 0.0);  // starts presence
  constexpr int kPolls = 20000;
  std::vector<double> polls, calls;
  for (int r = 0; r < 20; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < kPolls; ++i) coordinator.poll(cpu, 1.0 + i * 1e-6);
    polls.push_back(ns_since(t0) / kPolls);
    t0 = Clock::now();
    for (int i = 0; i < kPolls; ++i) {
      VexmCpu copy = cpu;
      x86_guest_call_args(&copy, getter, 0);
    }
    calls.push_back(ns_since(t0) / kPolls);
  }
  double p = median(polls), c = median(calls);
  std::printf("coordinator poll without traffic (ns): poll %.0f; the bare getter call %.0f; ratio %.2f\n", p, c, p / c);
}

}  // namespace

int main() {
  std::string why;
  ziz::lan::Netns made = ziz::lan::enter_lan_namespace("10.77.0.1/24", 0, &why);
  if (made != ziz::lan::Netns::entered) {
    std::printf("presence-bench: %s%s\n", made == ziz::lan::Netns::unavailable ? "SKIP -- " : "", why.c_str());
    return made == ziz::lan::Netns::unavailable ? 77 : 1;
  }
  bench_receive();
  bench_poll();
  return 0;
}
