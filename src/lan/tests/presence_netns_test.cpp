// Presence on real sockets, inside a network namespace this binary makes
// (10.77.0.1/24 on a portless bridge): the announce cadence, a change, a
// withdrawal; what the receive loop drops and counts; presence switched
// off; a port held by another program; and the address a game socket on the
// wildcard offers. Skips with 77 where no
// namespace can be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "coordinator.hpp"
#include "fake_game.hpp"
#include "lan_netns.hpp"
#include "presence_peers.hpp"
#include "rendezvous.hpp"
#include "tarn/lan/winsock.h"
#include "tarn/config.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::net::presence;
using Bytes = std::vector<std::uint8_t>;

// The address main gives the namespace. Broadcasts sent here carry it as their source, so it is
// what the peer table stores and what a rendezvous endpoint has to match.
constexpr std::array<std::uint8_t, 4> kHere = {10, 77, 0, 1};

// A plain socket on the presence port: it hears every broadcast and sends
// hand-made datagrams.
class Wire {
 public:
  Wire() : fd_(ziz::lan::presence_listener()) {
    EXPECT_GE(fd_, 0);
    // Non-blocking, so that recv in drain returns an error instead of hanging if poll reports a
    // datagram that then cannot be read.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Wire() { close(fd_); }
  // A failed ASSERT leaves only this helper; the failure is recorded, but the calling test goes
  // on.
  void send(const Bytes& b) {
    sockaddr_in to = ziz::lan::ipv4(INADDR_BROADCAST, kPort);
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(b.size()));
  }
  // Every datagram queued within a short wait.
  std::vector<Bytes> drain() {
    std::vector<Bytes> got;
    pollfd p{fd_, POLLIN, 0};
    // The loop ends after 50 ms without a new datagram, so even an empty drain takes that long.
    // That wait is what gives the "nothing was sent" checks their meaning.
    while (poll(&p, 1, 50) > 0) {
      std::uint8_t buf[2048];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) break;
      got.emplace_back(buf, buf + n);
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// Lets queued broadcasts arrive.
void settle() { usleep(20000); }

// Goes through the real encoder, so a test that wants a bad datagram damages a valid one in a
// single known way.
Bytes message(std::uint64_t sender, const Body& body) { return encode(Message{sender, body}); }

const Announce kPlaying{kPhasePlaying, 1, "zzv-a"};

TEST(PresenceNetns, AnnouncesOncePerSecondAtOnceOnAChangeAndNotWhenWithdrawn) {
  Wire wire;
  Presence a(1);
  ASSERT_TRUE(a.start(kPort)) << a.socket.error;
  struct Step {
    double at;
    std::optional<Announce> local;
    std::size_t sent;
  } steps[] = {
      {0.0, kPlaying, 1},
      {0.5, kPlaying, 0},
      {0.99, kPlaying, 0},
      {1.0, kPlaying, 1},
      {1.2, Announce{kPhasePlaying, 2, "zzv-a"}, 1},  // a change goes at once
      {1.3, std::nullopt, 0},                         // withdrawn: nothing
      {1.4, Announce{kPhasePlaying, 2, "zzv-a"}, 1},  // back after a pause: at once
  };
  // The last step repeats the content sent at 1.2 only 0.2 seconds later. Neither the one-second
  // cadence nor a change would send it, so the withdrawal at 1.3 must have reset the sender.
  for (const Step& s : steps) {
    a.poll(s.at, s.local);
    EXPECT_EQ(wire.drain().size(), s.sent) << "at " << s.at;
  }
  settle();
  // Polling with nothing to announce reads the broadcasts still queued without adding a fifth. The
  // four are those at 0.0, 1.0, 1.2 and 1.4.
  a.poll(1.5, std::nullopt);
  EXPECT_EQ(a.counts.self, 4u);  // it heard its own four broadcasts and dropped them
  EXPECT_TRUE(a.peers.peers().empty());
}

TEST(PresenceNetns, APeerIsHeardChangesAndIsGoneAfterItFallsSilent) {
  // Both objects share one port and one address in this process, so only their ids, 1 and 2, tell
  // them apart.
  Presence a(1), b(2);
  ASSERT_TRUE(a.start(kPort));
  ASSERT_TRUE(b.start(kPort));
  a.poll(0, kPlaying);
  settle();
  Presence::Heard h = b.poll(0, std::nullopt);
  EXPECT_TRUE(h.peers_changed);
  ASSERT_NE(b.peers.find(1), nullptr);
  EXPECT_EQ(b.peers.find(1)->name, "zzv-a");
  EXPECT_EQ(b.peers.find(1)->address, kHere);
  a.poll(0.1, Announce{kPhaseLobby, 1, "zzv-a"});
  settle();
  EXPECT_TRUE(b.poll(0.1, std::nullopt).peers_changed);
  EXPECT_EQ(b.peers.find(1)->phase, kPhaseLobby);
  a.poll(0.2, std::nullopt);
  settle();
  // Age counts from b's poll at 0.1, the last that read an announce. 3.6 is the 3.5 second edge,
  // where the peer stays; 3.61 is past it.
  EXPECT_FALSE(b.poll(3.6, std::nullopt).peers_changed);
  EXPECT_TRUE(b.poll(3.61, std::nullopt).peers_changed);
  EXPECT_EQ(b.peers.find(1), nullptr);
}

TEST(PresenceNetns, TheReceiveLoopDropsAndCountsWhatItCannotUse) {
  Wire wire;
  Presence b(2);
  ASSERT_TRUE(b.start(kPort));
  Bytes padded = message(9, kPlaying);
  // The start is still a valid announce, but at 65 bytes it is counted as oversized, not
  // malformed, and it adds no peer.
  padded.resize(65, 0);
  Bytes bad_magic = message(9, kPlaying);
  bad_magic[0] = 'X';
  wire.send(padded);
  wire.send(bad_magic);
  wire.send(message(2, kPlaying));         // its own identity
  wire.send(message(9, JoinRequest{77}));  // for someone else
  wire.send(message(9, JoinRequest{2}));   // twice from one sender
  wire.send(message(9, JoinRequest{2}));
  wire.send(message(8, JoinRequest{2}));
  wire.send(message(9, Rendezvous{5, 1, Endpoint{{10, 77, 0, 9}, 6500}, false}));  // not its source
  wire.send(message(9, Rendezvous{5, 1, Endpoint{kHere, 6500}, false}));
  settle();
  Presence::Heard h = b.poll(0, std::nullopt);
  // Sender 9 asked twice but is listed once, and the senders keep their order of arrival.
  EXPECT_EQ(h.join_requests, (std::vector<std::uint64_t>{9, 8}));
  ASSERT_EQ(h.rendezvous.size(), 1u);
  EXPECT_EQ(h.rendezvous[0].endpoint.address, kHere);
  EXPECT_FALSE(h.peers_changed);
  // All nine datagrams count as received, including those dropped afterwards: one oversized, one
  // malformed, one from itself, one for another target, three join requests and two rendezvous,
  // one of which has the wrong address.
  EXPECT_EQ(b.counts.received, 9u);
  EXPECT_EQ(b.counts.oversized, 1u);
  EXPECT_EQ(b.counts.malformed, 1u);
  EXPECT_EQ(b.counts.self, 1u);
  EXPECT_EQ(b.counts.other_target, 1u);
  EXPECT_EQ(b.counts.wrong_address, 1u);
}

TEST(PresenceNetns, OffItOpensNothingAndSendsNothing) {
  Wire wire;
  tarn::lan::SessionDirector director(tarn::lan::live_game());
  tarn::lan::Coordinator c(tarn::lan::live_game(), director, "zzv-a", 3);
  ziz::testing::CaptureLog log;
  // main sets lan.presence=0 for the whole process, and start_presence obeys it. The other tests
  // call Presence::start directly, which opens the socket regardless. The log capture has to exist
  // before this call to see its line.
  c.start_presence();
  EXPECT_NE(log.all().find("lan: presence is off: lan.presence=0\n"), std::string::npos) << log.all();
  EXPECT_FALSE(c.presence.socket.is_open);
  EXPECT_EQ(c.presence.socket.socket, -1);
  EXPECT_FALSE(c.presence.request_join(1));
  EXPECT_FALSE(c.presence.send_rendezvous(Rendezvous{}));
  c.presence.poll(0, kPlaying);
  EXPECT_TRUE(wire.drain().empty());
}

// 1000 forged ids ask this machine to open its lobby, in bursts the
// receive loop can hold: hosting, it expects at most the game's four and
// logs the cap once; not joinable, it logs one line. It runs on either way.
TEST(PresenceNetns, AFloodOfJoinRequestsFromForgedIdsIsCappedAndLoggedOnce) {
  // The requests must name this id, or they would be dropped as meant for another target.
  constexpr std::uint64_t kSelf = 0xA;
  for (bool joinable : {true, false}) {
    Wire wire;
    ziz::lan::FakeGame game;
    tarn::lan::SessionDirector director(game);
    tarn::lan::Coordinator c(game, director, "zzv-a", kSelf);
    // Started directly because start_presence would refuse under this binary's configuration; the
    // flag below then has to be set by hand.
    ASSERT_TRUE(c.presence.start(kPort)) << c.presence.socket.error;
    c.presence_started = true;
    c.loaded_map = joinable ? "act1_test" : "";
    VexmCpu cpu{};
    ziz::testing::CaptureLog log;
    double t = 1;
    std::uint64_t forged = 0xF0F0000000000000ull;
    for (int burst = 0; burst < 20; ++burst) {
      // Every request has a new sender id, since repeats from one sender would be merged and never
      // reach the cap.
      for (int i = 0; i < 50; ++i) wire.send(message(++forged, JoinRequest{kSelf}));
      settle();
      for (int p = 0; p < 3; ++p) c.poll(cpu, t += 0.01);
    }
    const std::string all = log.all();
    auto lines = [&](const std::string& text) { return ziz::lan::occurrences(all, text); };
    const tarn::net::presence::LanCounts& counts = c.presence.counts;
    // 20 bursts of 50. If the socket buffer had lost any, the exact totals below would fail for
    // the wrong reason.
    EXPECT_EQ(counts.join_requests, 1000u) << "every burst was received";
    if (joinable) {
      EXPECT_TRUE(director.hosting());
      EXPECT_LE(director.expected_players(), 4u);
      EXPECT_EQ(c.requesters_base + c.requesters.size(), 4u);
      EXPECT_EQ(lines("lan: more players asked to join than the lobby holds (4); the rest are ignored\n"), 1u) << all;
      // 1000 requests less 997 leaves three admitted; requesters_base makes up the rest of the
      // four.
      EXPECT_EQ(counts.past_cap, 997u);
    } else {
      EXPECT_FALSE(director.hosting());
      EXPECT_EQ(lines("lan: a join request arrived while this game is not joinable; ignored\n"), 1u) << all;
      EXPECT_EQ(counts.not_joinable, 1000u);
    }
  }
}

TEST(PresenceNetns, APortHeldWithoutAddressReuseIsReported) {
  // No reuse option is set on this socket, so the kernel refuses a second bind to the port,
  // although Presence sockets can share it among themselves.
  int held = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = ziz::lan::ipv4(INADDR_ANY, kPort);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Presence p(1);
  EXPECT_FALSE(p.start(kPort));
  EXPECT_EQ(p.socket.error, "bind: Address already in use");
  // A failed start leaves no descriptor behind.
  EXPECT_EQ(p.socket.socket, -1);
  close(held);
}

TEST(PresenceNetns, ASocketOnTheWildcardOffersThisMachinesLanAddress) {
  std::uint32_t error = 0;
  auto s = static_cast<std::uint32_t>(tarn::native::winsock_socket_open(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &error));
  // The wildcard is not an address a partner could send to, so the offer has to replace it with
  // the LAN address while keeping port 6500.
  sockaddr_in any = ziz::lan::ipv4(INADDR_ANY, 6500);
  ASSERT_TRUE(tarn::native::winsock_bind(s, &any, &error));
  tarn::lan::NatNegotiation nat;
  ziz::testing::CaptureLog log;
  EXPECT_TRUE(nat.begin(s, 0x5A5A0001, 1, 0, 0));
  EXPECT_NE(log.all().find("lan natneg: cookie 5a5a0001, side 1, offering 10.77.0.1:6500\n"), std::string::npos)
      << log.all();
  // Cancelled while the socket is still open, so no pairing outlives the socket it was begun on.
  nat.cancel(0x5A5A0001);
  tarn::native::winsock_close(s, &error);
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  // This has to come before any test opens a socket, because a socket stays in the namespace it
  // was created in.
  ziz::lan::Netns made = ziz::lan::enter_lan_namespace("10.77.0.1/24", 0, &why);
  if (made != ziz::lan::Netns::entered) {
    std::printf("presence-netns: SKIP -- %s\n", why.c_str());
    // Only an unavailable namespace is a skip. Any other setup failure returns 1, so that it is
    // not mistaken for one.
    return made == ziz::lan::Netns::unavailable ? 77 : 1;
  }
  char set[] = "--set", off[] = "lan.presence=0", self[] = "presence_netns_test";
  char* config_argv[] = {self, set, off};
  // The configuration gets its own fixed arguments, while the real command line goes to the test
  // framework. It must be set before the tests run, as start_presence reads it.
  tarn::config::runtime_config_init(3, config_argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
