// Benchmark (not a test), inside a network namespace it makes: the presence
// receive loop over queues of 64 mixed datagrams with a full peer table,
// against a plain recvfrom loop draining the same queues; the coordinator's
// poll with the director idle, and with 64 peers, a join pending and the
// director pressing, each against the bare guest calls it makes, with its
// share of a 60 Hz frame; and the idle poll's heap allocations, counted.
// Prints ratios; exits 77 with one line when no namespace can be made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_mallocs.hpp"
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

// The game's front end for the polls: getters and methods at their places.
// The idle one answers "no front end", as the stand-ins do; the busy one a
// front end whose active menu is `menu`, a console that takes every command
// and a menu whose every item is found and focused.
// The game's front-end getter (image offset) and a menu's name in its object.
constexpr std::uint32_t kFrontEndGetter = 0x1D8920, kMenuName = 12;

struct BenchGame {
  std::uint32_t image = x86_module_base("Brum2.exe");
  std::uint32_t front_end = 0, menu = 0, console = 0;
  std::uint32_t manager_getter = image + tarn::retail::kManagerGetter;
  std::uint32_t front_end_getter = image + kFrontEndGetter;
  std::uint32_t find_item = image + 0x1ADC10;
  std::uint32_t active_menu = 0, focus = 0, queue = 0;

  static void map(std::uint32_t at) {
    int mapped = 0;
    guest_memory_run(at & ~0xFFFu, &mapped);
    if (!mapped) guest_memory_map_fixed(at & ~0xFFFu, 0x1000, 3);
  }
  static std::uint32_t code(std::uint32_t at, std::initializer_list<std::uint8_t> bytes) {
    map(at);
    return ziz::host::Asm(at).bytes(bytes).place();
  }
  static std::uint32_t returns(std::uint32_t at, std::uint32_t value, std::uint16_t arg_bytes) {
    map(at);
    ziz::host::Asm a(at);
    a.mov_eax(value);
    return (arg_bytes ? a.ret_n(arg_bytes) : a.ret()).place();
  }

  BenchGame() {
    code(manager_getter, {0x31, 0xC0, 0xC3});
    code(front_end_getter, {0x31, 0xC0, 0xC3});
  }
  // The busy front end, in scratch pages: objects with their vtables.
  void open(const char* name) {
    std::uint32_t data = ziz::host::kScratch + 0x30000;
    front_end = data;
    menu = data + 0x100;
    console = data + 0x200;
    std::uint32_t fe_vt = data + 0x400, menu_vt = data + 0x800, console_vt = data + 0x900, fns = data + 0xA00;
    guest_write32(front_end, fe_vt);
    guest_write32(menu, menu_vt);
    guest_write32(console, console_vt);
    active_menu = returns(fns, menu, 0);
    focus = code(fns + 0x20, {0xC2, 0x04, 0x00});
    queue = code(fns + 0x40, {0xB0, 0x01, 0xC2, 0x04, 0x00});
    guest_write32(fe_vt + 4 * 132, active_menu);
    guest_write32(menu_vt + 4, focus);
    guest_write32(console_vt + 4 * 7, queue);
    returns(front_end_getter, front_end, 0);
    returns(image + 0x15C890, console, 0);
    returns(find_item, menu + 0x80, 4);
    rename(name);
  }
  void rename(const char* name) {
    guest_write_bytes(menu + kMenuName, name, static_cast<std::uint32_t>(std::strlen(name) + 1));
  }
};

struct PollFigures {
  double poll = 0, bare = 0;
  std::uint64_t allocations = 0, polls = 0;
};

void print(const char* what, const char* calls, const PollFigures& f, bool alloc_limit) {
  constexpr double kFrameNs = 16.7e6;
  double share = 100 * f.poll / kFrameNs;
  std::printf("%s (ns, median): poll %.0f; %s %.0f; ratio %.2f; %.4f%% of a 16.7 ms frame (limit 1%%): %s", what,
              f.poll, calls, f.bare, f.poll / f.bare, share, share <= 1 ? "within" : "OVER");
  if (alloc_limit) {
    std::printf("; heap allocations %llu in %llu polls (limit 0): %s", static_cast<unsigned long long>(f.allocations),
                static_cast<unsigned long long>(f.polls), f.allocations == 0 ? "within" : "OVER");
  }
  std::printf("\n");
}

// The director idle: its active-menu read, the manager getter of the facts,
// no traffic; against those two bare calls.
void bench_idle_poll(BenchGame& game) {
  tarn::lan::SessionDirector director(tarn::lan::live_game());
  tarn::lan::Coordinator coordinator(tarn::lan::live_game(), director, "bench", 42);
  coordinator.loaded_map = "act1_test";
  VexmCpu cpu = ziz::host::fresh_cpu();
  coordinator.poll(cpu, 0.0);  // starts presence and announces
  constexpr int kPolls = 20000;
  std::vector<double> polls, calls;
  std::uint64_t allocations = 0;
  for (int r = 0; r < 20; ++r) {
    double at = 0.1 + r * 0.04;  // no announce falls due inside a round
    unsigned long before = g_mallocs.load();
    auto t0 = Clock::now();
    for (int i = 0; i < kPolls; ++i) coordinator.poll(cpu, at + i * 1e-6);
    double ns = ns_since(t0) / kPolls;
    allocations += g_mallocs.load() - before;
    polls.push_back(ns);
    t0 = Clock::now();
    for (int i = 0; i < kPolls; ++i) {
      x86_guest_thiscall_copy(cpu, game.front_end_getter, 0, {}, 0);
      x86_guest_thiscall_copy(cpu, game.manager_getter, 0, {}, 0);
    }
    calls.push_back(ns_since(t0) / kPolls);
  }
  PollFigures f{median(polls), median(calls), allocations, 20ull * kPolls};
  print("coordinator poll, director idle, no traffic", "its 2 bare guest calls", f, true);
}

// 64 peers held, a chosen join pending (a JoinRequest each poll), and the
// join script on a press step that presses at every poll (4 s apart):
// against the seven bare guest calls such a poll makes (the active menu
// twice, getter and method; the manager getter; the item's find and focus).
void bench_busy_poll(BenchGame& game) {
  game.open("main");
  tarn::lan::SessionDirector director(tarn::lan::live_game());
  tarn::lan::Coordinator coordinator(tarn::lan::live_game(), director, "bench", 43);
  coordinator.loaded_map = "act1_test";
  VexmCpu cpu = ziz::host::fresh_cpu();
  double t = 1000;
  auto hear_all = [&] {
    for (std::uint64_t id = 1000; id < 1000 + kPeerMax; ++id)
      coordinator.presence.peers.heard(id, Announce{kPhasePlaying, 1, "bench peer"}, t, {10, 77, 0, 2}, nullptr);
  };
  // Up to the press step: leave (on "main"), the command, the await.
  auto arm = [&] {
    game.rename("main");
    director.request(tarn::lan::SessionDirector::Role::join, 0);
    coordinator.poll(cpu, t += 0.01);
    game.rename("online");
    coordinator.poll(cpu, t += 0.01);
  };
  hear_all();
  coordinator.poll(cpu, t);
  coordinator.join_chosen();
  constexpr int kPolls = 2000;
  std::vector<double> polls, calls;
  for (int r = 0; r < 10; ++r) {
    double total = 0;
    for (int i = 0; i < kPolls; ++i) {
      const tarn::lan::ScriptAction* action = director.current();
      if (!action || action->kind != tarn::lan::kPress || (i % 12) == 0) {
        if (director.running()) director.fail("the bench starts the script again");
        arm();
      }
      t += 4;
      hear_all();
      coordinator.pending_since = t;
      auto t0 = Clock::now();
      coordinator.poll(cpu, t);
      total += ns_since(t0);
    }
    polls.push_back(total / kPolls);
    auto t0 = Clock::now();
    for (int i = 0; i < kPolls; ++i) {
      for (int twice = 0; twice < 2; ++twice) {
        x86_guest_thiscall_copy(cpu, game.front_end_getter, 0, {}, 0);
        x86_guest_thiscall_copy(cpu, game.active_menu, game.front_end, {}, 0);
      }
      x86_guest_thiscall_copy(cpu, game.manager_getter, 0, {}, 0);
      x86_guest_thiscall_copy(cpu, game.find_item, game.menu, {0x1234}, 4);
      x86_guest_thiscall_copy(cpu, game.focus, game.menu, {game.menu + 0x80}, 4);
    }
    calls.push_back(ns_since(t0) / kPolls);
  }
  print("coordinator poll, 64 peers, a join pending, the director pressing", "its 7 bare guest calls",
        PollFigures{median(polls), median(calls), 0, 0}, false);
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
  ziz::host::bring_up({"lan.presence=1"});
  ziz::host::start_heap();  // the press's item name lives in the guest heap
  BenchGame game;
  bench_idle_poll(game);
  // The busy poll's press and JoinRequest lines would swamp the figures.
  std::fflush(stdout);
  int saved = dup(2);
  int null = open("/dev/null", O_WRONLY);
  if (!std::getenv("BENCH_LOG")) dup2(null, 2);
  bench_busy_poll(game);
  dup2(saved, 2);
  close(null);
  close(saved);
  return 0;
}
