// The game-facing side of LAN play in the guest world: the negotiation's
// callback and its arguments, its refusals and a callback that begins
// again; the net session view over synthetic game memory; the login that
// completes at once; the coordinator's poll over a fake game.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "coordinator.hpp"
#include "fake_game.hpp"
#include "lan_game.hpp"
#include "guest_threads.hpp"
#include "lan_netns.hpp"
#include "net_session.hpp"
#include "rendezvous.hpp"
#include "tarn/lan/winsock.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using tarn::lan::NatNegotiation;
using tarn::net::presence::Endpoint;
using tarn::net::presence::Presence;
using tarn::net::presence::Rendezvous;

// Drives the host's LAN code from both sides: tests call it directly with made-up times and
// messages, and small machine-code stubs in guest memory stand where it calls the game or where
// the game calls it. The stubs write what they were given into scratch memory, which the tests
// read back afterwards. Because poll takes the time as an argument, a ten-second deadline passes
// without waiting. Stubs and values at fixed image addresses, and the process-wide coordinator,
// outlive a single test, so tests plant what they need first and undo what they leave in the
// coordinator.
constexpr std::uint32_t kCookie = 0x5A5A0001;

// A cdecl guest function that keeps its four arguments and the 16 bytes its
// third one points at (when not null), and counts its calls.
struct Recorder {
  std::uint32_t record = scratch_alloc(64);  // args at 0, bytes at 16, calls at 32
  std::uint32_t code = 0;

  explicit Recorder(const std::function<void(Asm&)>& extra = {}) {
    Asm a(scratch_alloc(256));
    // Nothing is pushed before these loads, so argument i is still at esp + 4 + 4i, just above the
    // return address: the third, i = 2, is read from esp + 12 and stored at record + 8.
    for (std::uint8_t i = 0; i < 4; ++i)
      a.bytes({0x8B, 0x44, 0x24, static_cast<std::uint8_t>(4 + 4 * i)}).bytes({0xA3}).imm32(record + 4 * i);
    a.bytes({0x8B, 0x4C, 0x24, 0x0C});  // mov ecx, [esp+12]
    // The jump distance is tied to the loop below: four passes of 3 + 1 + 4 bytes make 32, or
    // 0x20. A null third argument leaves the 16 recorded bytes as they were.
    a.bytes({0x85, 0xC9, 0x74, 0x20});  // test ecx, ecx; jz past the copy (4 x 8 bytes)
    for (std::uint8_t i = 0; i < 4; ++i)
      a.bytes({0x8B, 0x41, static_cast<std::uint8_t>(4 * i)}).bytes({0xA3}).imm32(record + 16 + 4 * i);
    a.inc_mem(record + 32);
    // The extra code runs after the arguments are stored and the call is counted, so it may
    // overwrite registers. It must leave the stack pointer as it found it, since the ret follows
    // directly.
    if (extra) extra(a);
    code = a.ret().place();
  }
  // Every call writes the same cells, so this is the argument of the latest call.
  std::uint32_t arg(int i) const { return guest_read32(record + 4 * i); }
  std::uint32_t calls() const { return guest_read32(record + 32); }
  // Reads the copy made during the call, which stays valid after the host has freed the block its
  // third argument pointed to.
  sockaddr_in address() const {
    sockaddr_in a{};
    std::memcpy(&a, guest_host_ptr(record + 16), 16);
    return a;
  }
};

// A guest socket bound to 127.0.0.1 on a port the kernel picks.
struct GuestSocket {
  std::uint32_t s = 0;
  std::uint16_t port = 0;
  GuestSocket() {
    std::uint32_t error = 0;
    s = static_cast<std::uint32_t>(tarn::native::winsock_socket_open(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &error));
    sockaddr_in at = ziz::lan::ipv4(INADDR_LOOPBACK, 0);
    EXPECT_TRUE(tarn::native::winsock_bind(s, &at, &error));
    // The bind asked for port 0; this call overwrites the address with the port actually given,
    // which the log check needs.
    EXPECT_TRUE(tarn::native::winsock_getsockname(s, &at, &error));
    port = ntohs(at.sin_port);
  }
  ~GuestSocket() {
    std::uint32_t error = 0;
    tarn::native::winsock_close(s, &error);
  }
};

class Lan : public ::testing::Test {
 protected:
  // Presence stays off whatever the environment says: these tests send nothing.
  void SetUp() override { bring_up_threads({"lan.presence=0"}); }
  VexmCpu cpu = fresh_cpu();
  Presence presence{42};  // never started: sends go nowhere
};

Rendezvous partner_says(std::uint8_t side, bool heard) {
  return Rendezvous{kCookie, side, Endpoint{{10, 77, 0, 2}, 6500}, heard};
}

TEST_F(Lan, APairedNegotiationCallsBackWithThePartnersAddress) {
  GuestSocket sock;
  Recorder rec;
  NatNegotiation nat;
  ziz::testing::CaptureLog log;
  // Side 0 begins here, so the messages from side 1 below are a partner's.
  ASSERT_TRUE(nat.begin(sock.s, kCookie, 0, rec.code, 0xC0DE));
  EXPECT_NE(
      log.all().find("lan natneg: cookie 5a5a0001, side 0, offering 127.0.0.1:" + std::to_string(sock.port) + "\n"),
      std::string::npos)
      << log.all();
  // A poll without messages, well before the deadline, must not call back.
  nat.poll(cpu, 1.0, {}, presence);
  EXPECT_EQ(rec.calls(), 0u);
  // One message from the other side completes the pairing, even though it says that side has not
  // heard us yet.
  nat.poll(cpu, 1.1, {partner_says(1, false)}, presence);
  ASSERT_EQ(rec.calls(), 1u);
  EXPECT_EQ(rec.arg(0), 0u);
  EXPECT_EQ(rec.arg(1), sock.s);
  EXPECT_EQ(rec.arg(3), 0xC0DEu);
  sockaddr_in a = rec.address();
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(ntohs(a.sin_port), 6500);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x0A4D0002u);
  EXPECT_FALSE(tarn::native::guest_heap_addr_is_live(rec.arg(2)));  // freed after the call
  EXPECT_NE(log.all().find("lan natneg: cookie 5a5a0001 paired with 10.77.0.2:6500\n"), std::string::npos);
  nat.poll(cpu, 1.2, {partner_says(1, true)}, presence);
  EXPECT_EQ(rec.calls(), 1u);  // success is told once
}

TEST_F(Lan, ALoneSideIsToldResultOneWithAZeroAddressAtItsDeadline) {
  GuestSocket sock;
  Recorder rec;
  NatNegotiation nat;
  ziz::testing::CaptureLog log;
  nat.begin(sock.s, kCookie, 1, rec.code, 7);
  // This first poll also starts the clock: begin takes no time, so the ten seconds run from 0.0.
  // The deadline itself is included, which is why 9.99 is silent and 10.0 calls back.
  nat.poll(cpu, 0.0, {partner_says(1, false)}, presence);  // our own side: not a partner
  nat.poll(cpu, 9.99, {}, presence);
  EXPECT_EQ(rec.calls(), 0u);
  nat.poll(cpu, 10.0, {}, presence);
  ASSERT_EQ(rec.calls(), 1u);
  EXPECT_EQ(rec.arg(0), 1u);
  sockaddr_in a = rec.address();
  // The family shows that the callback got a real block, not a null pointer; only the address and
  // port in it are zero.
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(a.sin_addr.s_addr, 0u);
  EXPECT_EQ(a.sin_port, 0u);
  EXPECT_NE(log.all().find("lan natneg: cookie 5a5a0001: no partner answered within 10 s\n"), std::string::npos);
}

TEST_F(Lan, RefusalsAndDroppedOutcomes) {
  Recorder rec;
  NatNegotiation nat;
  ziz::testing::CaptureLog log;
  // No socket 999 was opened, so begin refuses at once and returns false instead of reporting
  // through the callback later.
  EXPECT_FALSE(nat.begin(999, kCookie, 0, rec.code, 0));
  EXPECT_NE(log.all().find("lan natneg: socket 999 has no name (WSA error 10038)\n"), std::string::npos) << log.all();

  GuestSocket sock;
  nat.begin(sock.s, kCookie, 0, rec.code, 0);
  nat.cancel(kCookie);  // before the table saw it
  nat.begin(sock.s, kCookie + 1, 0, rec.code, 0);
  nat.poll(cpu, 0, {}, presence);
  nat.cancel(kCookie + 1);  // after
  // A partner's answer and then a time past the deadline both follow the cancels, so neither a
  // success nor a failure may reach the callback.
  nat.poll(cpu, 0.1, {Rendezvous{kCookie + 1, 1, Endpoint{{10, 77, 0, 2}, 1}, false}}, presence);
  nat.poll(cpu, 20, {}, presence);
  EXPECT_EQ(rec.calls(), 0u);
}

TEST_F(Lan, WithoutGuestMemoryTheNegotiationEndsWithALineAndNoCall) {
  GuestSocket sock;
  Recorder rec;
  NatNegotiation nat;
  nat.begin(sock.s, kCookie, 0, rec.code, 0);
  // Polled at 0 while memory is still available, so that the poll at 10 below is the deadline.
  nat.poll(cpu, 0, {}, presence);
  std::vector<std::uint32_t> held;
  // Takes blocks of 64 MiB until none is left, then halves the size down to 16 bytes, the size of
  // a socket address. After that not even the callback's address block can be allocated.
  for (std::uint32_t size = 1u << 26; size >= 16; size /= 2) {
    while (std::uint32_t p = tarn::native::guest_malloc(size)) held.push_back(p);
  }
  ziz::testing::CaptureLog log;
  nat.poll(cpu, 10, {}, presence);
  // The blocks go back before anything is checked, so later tests find guest memory again.
  for (std::uint32_t p : held) tarn::native::guest_free(p);
  EXPECT_EQ(rec.calls(), 0u);
  EXPECT_NE(log.all().find("lan natneg: no guest memory to answer cookie 5a5a0001\n"), std::string::npos) << log.all();
}

TEST_F(Lan, TheSeventeenthNegotiationEndsTheEarliestAtOnceWithResultOne) {
  GuestSocket sock;
  Recorder rec;
  NatNegotiation nat;
  ziz::testing::CaptureLog log;
  // The bound is inclusive, so this begins one negotiation more than kPairingMax allows.
  for (std::uint32_t i = 0; i <= tarn::net::presence::kPairingMax; ++i) nat.begin(sock.s, 0x100 + i, 0, rec.code, i);
  nat.poll(cpu, 1.0, {}, presence);
  // At 1.0 no deadline has passed, so the single call can only come from the eviction.
  ASSERT_EQ(rec.calls(), 1u);
  EXPECT_EQ(rec.arg(0), 1u);
  EXPECT_EQ(rec.arg(3), 0u);  // the context of cookie 0x100, begun first
  EXPECT_EQ(nat.evicted(), 1u);
  EXPECT_NE(log.all().find("lan natneg: cookie 00000100: no partner answered within 10 s\n"), std::string::npos);
  for (std::uint32_t i = 0; i <= tarn::net::presence::kPairingMax; ++i) nat.cancel(0x100 + i);
}

// The callback begins the same cookie again through the game's begin
// function, which the host answers; the lock is not held meanwhile.
std::uint32_t g_again_socket = 0;
TEST_F(Lan, ACallbackMayBeginAgain) {
  GuestSocket sock;
  g_again_socket = sock.s;
  std::uint32_t eax_cell = guest_cell();
  Recorder rec([&](Asm& a) {
    // begin(socket, cookie, side 0, 0, callback 0, 0) through the override; cdecl.
    for (std::uint32_t v : {0u, 0u, 0u, 0u, kCookie, g_again_socket}) a.push_imm(v);
    // The six words are pushed last argument first, as cdecl wants. The caller then removes them,
    // 6 x 4 = 24 or 0x18 bytes; without that, the recorder's ret would take an argument for its
    // return address.
    a.call(0x0063B970).bytes({0x83, 0xC4, 0x18}).bytes({0xA3}).imm32(eax_cell);
  });
  // The guest's begin call is answered by the host's own coordinator, so the test must use that
  // one and not a local negotiation.
  NatNegotiation& nat = tarn::lan::coordinator().nat;
  nat.begin(sock.s, kCookie, 0, rec.code, 0);
  // The first poll sets the start at 100, which puts the deadline at 110.
  nat.poll(cpu, 100, {}, presence);
  nat.poll(cpu, 110, {}, presence);
  ASSERT_EQ(rec.calls(), 1u);
  EXPECT_EQ(guest_read32(eax_cell), 0u);
  nat.poll(cpu, 110.1, {}, presence);  // the new begin reached the table
  // The coordinator outlives this test, so the negotiation begun by the callback must not stay
  // behind.
  nat.cancel(kCookie);
}

// Synthetic game memory around Brum2.exe at 0x00400000.
constexpr std::uint32_t kImage = 0x00400000;
std::uint32_t at(std::uint32_t offset) { return kImage + offset; }

// Makes the 4 KiB page holding addr writable, for example 0x0070B000 for 0x0070B70D. A page
// already mapped is left alone, so stubs and values planted on it survive. Only this one page is
// ensured; what is written at addr must end within it.
void map_page_of(std::uint32_t addr) {
  std::uint32_t page = addr & ~0xFFFu;
  int mapped = 0;
  guest_memory_run(page, &mapped);
  if (!mapped) {
    // A failed ASSERT returns from this helper only, so the calling test carries on.
    ASSERT_EQ(guest_memory_map_fixed(page, 0x1000, PROT_READ | PROT_WRITE), 0);
  }
}

void put32(std::uint32_t addr, std::uint32_t v) {
  map_page_of(addr);
  guest_write32(addr, v);
}
void put8(std::uint32_t addr, std::uint8_t v) {
  map_page_of(addr);
  guest_write_bytes(addr, &v, 1);
}

// mov eax, value; ret at image + offset.
void returns(std::uint32_t offset, std::uint32_t value) {
  // Planting again at the same offset replaces the stub, which is how a test changes a getter's
  // answer midway.
  map_page_of(at(offset));
  Asm(at(offset)).mov_eax(value).ret().place();
}

// A list of nodes over records; next of the last is `tail`.
std::uint32_t list(const std::vector<std::uint32_t>& records, std::uint32_t tail = 0) {
  std::uint32_t head = tail;
  // Built from the back, so each node can store the head made before it as its next, at 8, beside
  // its record, at 16. A zero in records still makes a node, one with a null record.
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    std::uint32_t node = scratch_alloc(32);
    guest_write32(node + 8, head);
    guest_write32(node + 16, *r);
    head = node;
  }
  return head;
}

// byte17 marks a listed game as joinable. byte28 is a player's state: the tests expect 4 and 0xFF
// to pass as Ready and 3 not to.
std::uint32_t record(std::uint8_t byte17, std::uint8_t byte28) {
  std::uint32_t r = scratch_alloc(32);
  guest_write_bytes(r + 17, &byte17, 1);
  guest_write_bytes(r + 28, &byte28, 1);
  return r;
}

TEST_F(Lan, NetSessionReadsTheGamesManagerAndSession) {
  using tarn::retail::NetSession;
  std::uint32_t manager = scratch_alloc(0x2300);
  returns(tarn::retail::kManagerGetter, manager);
  put8(manager, 1);
  // Of the five nodes, the first and fourth hold a joinable record. The walk must step over the
  // null and the unmapped record to reach its count of 2.
  guest_write32(manager + 0x2208, list({record(1, 0), 0, record(0, 0), record(1, 0), 0x3FFF0000}));
  put32(at(tarn::retail::kSessionPlayers), 2);
  put32(at(tarn::retail::kSessionPlayerList), list({record(0, 4), record(0, 0xFF)}));
  put8(at(tarn::retail::kGameStarted), 1);
  returns(tarn::retail::kLocalPlayerGetter, record(0, 4));
  // Built only after the stubs are planted, because the constructor already runs the manager
  // getter on the cpu.
  NetSession s(cpu);
  EXPECT_EQ(s.manager, manager);
  EXPECT_TRUE(s.online());
  EXPECT_EQ(s.joinable_listed_games(), 2u);  // null and unreadable records count as not joinable
  EXPECT_EQ(s.player_count(), 2u);
  EXPECT_TRUE(s.all_ready(2));
  EXPECT_FALSE(s.all_ready(3));
  EXPECT_TRUE(s.local_player_ready());
  EXPECT_TRUE(s.game_started());
  s.set_game_mode(9);
  std::uint8_t mode = 0;
  guest_memory_try_read(at(tarn::retail::kGameMode), &mode, 1);
  EXPECT_EQ(mode, 9);

  // all_ready needs the session's count to reach the number asked for and no listed player short
  // of Ready. The two are judged apart: a count of 2 with an empty list passes, a count of 1 with
  // a Ready player fails.
  struct Case {
    const char* name;
    std::uint32_t count;
    std::vector<std::uint32_t> records;
    bool want;
  } cases[] = {
      {"one Ready player is not enough for two", 1, {record(0, 4)}, false},
      {"one of two not Ready", 2, {record(0, 4), record(0, 3)}, false},
      {"a null record", 2, {record(0, 4), 0}, false},
      {"an empty list", 2, {}, true},
  };
  for (const Case& c : cases) {
    guest_write32(at(tarn::retail::kSessionPlayers), c.count);
    guest_write32(at(tarn::retail::kSessionPlayerList), list(c.records));
    EXPECT_EQ(NetSession(cpu).all_ready(2), c.want) << c.name;
  }
}

TEST_F(Lan, NetSessionEndsACyclicListAndReadsNoManagerAsOffline) {
  using tarn::retail::NetSession;
  std::uint32_t manager = scratch_alloc(0x2300);
  returns(tarn::retail::kManagerGetter, manager);
  std::uint32_t a = scratch_alloc(32), b = scratch_alloc(32);
  // Node a leads to b and b back to a, so neither walk ever meets a null next.
  guest_write32(a + 8, b);
  guest_write32(a + 16, record(1, 4));
  guest_write32(b + 8, a);
  guest_write32(b + 16, record(1, 4));
  guest_write32(manager + 0x2208, a);
  put32(at(tarn::retail::kSessionPlayers), 2);
  put32(at(tarn::retail::kSessionPlayerList), a);
  // Every node visited is joinable, so the count equals the number of steps at which the walk
  // gives up.
  EXPECT_EQ(NetSession(cpu).joinable_listed_games(), tarn::retail::kListWalkMax);
  EXPECT_TRUE(NetSession(cpu).all_ready(2));

  // With a null manager the list head at 0x2208 must not be read; the session answers offline and
  // no games.
  returns(tarn::retail::kManagerGetter, 0);
  NetSession none(cpu);
  EXPECT_FALSE(none.online());
  EXPECT_EQ(none.joinable_listed_games(), 0u);
}

// Guest stubs that append one 32-byte row per call to a shared log: the
// stub's number, ECX, the first two stack words and the hosted flag's byte
// at the moment of the call; each returns its own value and removes its
// arguments.
struct CallLog {
  // Sixteen rows leave room for the twelve calls the install makes.
  static constexpr std::uint32_t kRows = 16;
  std::uint32_t count = scratch_alloc(4);
  std::uint32_t rows = scratch_alloc(32 * kRows);

  struct Row {
    std::uint32_t stub, ecx, arg0, arg1, flag;
  };

  std::uint32_t stub(std::uint32_t at, std::uint32_t number, std::uint32_t result, std::uint16_t arg_bytes) {
    Asm a(at);
    a.bytes({0xA1}).imm32(count);                                  // mov eax, [count]
    // Shifting by 5 multiplies the count by the row size of 32: the fourth call, with count 3,
    // writes at offset 96.
    a.bytes({0xC1, 0xE0, 0x05});                                   // shl eax, 5
    a.bytes({0xC7, 0x80}).imm32(rows).imm32(number);               // mov [eax+rows], number
    a.bytes({0x89, 0x88}).imm32(rows + 4);                         // mov [eax+rows+4], ecx
    a.bytes({0x8B, 0x54, 0x24, 0x04, 0x89, 0x90}).imm32(rows + 8);  // the first stack word
    // Both stack words are recorded whatever the stub takes. For a stub with fewer arguments they
    // are leftovers of the caller's stack, which the test does not compare.
    a.bytes({0x8B, 0x54, 0x24, 0x08, 0x89, 0x90}).imm32(rows + 12);
    a.bytes({0x0F, 0xB6, 0x15}).imm32(at_flag);  // movzx edx, byte [flag]
    a.bytes({0x89, 0x90}).imm32(rows + 16);
    // EAX held the row offset until here, so the result can only be loaded last.
    a.inc_mem(count).mov_eax(result);
    // With arg_bytes the stub removes its own arguments, so the number must match what the host
    // pushes for that call; zero means a plain ret.
    return arg_bytes ? a.ret_n(arg_bytes).place() : a.ret().place();
  }
  std::vector<Row> read() const {
    std::vector<Row> out;
    for (std::uint32_t i = 0; i < guest_read32(count) && i < kRows; ++i) {
      std::uint32_t r = rows + 32 * i;
      out.push_back({guest_read32(r), guest_read32(r + 4), guest_read32(r + 8), guest_read32(r + 12),
                     guest_read32(r + 16)});
    }
    return out;
  }
  std::uint32_t at_flag = at(0x30B70D);
};

TEST_F(Lan, TheInstallMakesTheCaptureTheHostedSaveThroughTheGamesCallsInOrder) {
  CallLog log;
  std::uint32_t manager = scratch_alloc(0x2300);
  returns(tarn::retail::kManagerGetter, manager);
  put8(manager, 1);  // online
  // The flag and the game mode start at zero, so the 1 and the 6 seen later must come from the
  // install.
  put8(log.at_flag, 0);
  put8(at(tarn::retail::kGameMode), 0);
  // Objects A (session), B (lobby) and C (save), each with a vtable.
  std::uint32_t a = scratch_alloc(16), b = scratch_alloc(16), c = scratch_alloc(16);
  // The vtables are as large as the highest slot used needs: 0x280 in c's, 0x20 in a's. Object b
  // gets none, since its one call goes to a fixed address.
  std::uint32_t a_vt = scratch_alloc(0x40), c_vt = scratch_alloc(0x300);
  guest_write32(a, a_vt);
  guest_write32(c, c_vt);
  auto code = [] { return scratch_alloc(128); };
  auto fixed = [&](std::uint32_t offset, std::uint32_t n, std::uint32_t result, std::uint16_t bytes) {
    map_page_of(at(offset));
    log.stub(at(offset), n, result, bytes);
  };
  // The second number is the place in the expected order. Stubs 1, 5 and 7 return a, b and c,
  // which must then turn up in ECX in later rows, showing that the host passes each object on.
  fixed(0x8FED0, 1, a, 0);
  guest_write32(a_vt + 0x18, log.stub(code(), 2, 0, 4));
  fixed(0x208260, 3, 0, 8);
  fixed(0x208330, 4, 0, 4);
  fixed(0x20C7E0, 5, b, 0);
  fixed(0x20B9B0, 6, 0, 4);
  fixed(0x6DCE0, 7, c, 0);
  guest_write32(c_vt + 0x20C, log.stub(code(), 8, 0, 8));
  guest_write32(c_vt + 0x280, log.stub(code(), 9, 0, 4));
  fixed(0xD17E0, 10, 0, 0);
  // Only the low byte, 6, may arrive as the mode; the high bits are there to show that they are
  // dropped.
  guest_write32(c_vt + 0x268, log.stub(code(), 11, 0xABCD0006, 0));
  guest_write32(a_vt + 0x20, log.stub(code(), 12, 0, 4));

  constexpr std::uint32_t kSnapshot = 0x5A5A5A00;
  std::uint8_t mode = 0;
  VexmCpu before = cpu;
  ASSERT_EQ(tarn::lan::install_hosted_campaign(cpu, kSnapshot, &mode), tarn::lan::InstallResult::installed);
  EXPECT_EQ(std::memcmp(&before, &cpu, sizeof cpu), 0) << "the calls run on copies";
  std::vector<CallLog::Row> rows = log.read();
  ASSERT_EQ(rows.size(), 12u);
  // The install allocates this text itself, so its address is known only from the row of the
  // fourth call.
  std::uint32_t text = rows[3].arg0;
  struct Want {
    std::uint32_t ecx, arg0, arg1;  // kAny: not compared
  };
  constexpr std::uint32_t kAny = 0xFFFFFFFF;
  const Want want[12] = {
      {kAny, kAny, kAny},     {a, 3, kAny},       {manager, kSnapshot, 0}, {manager, text, kAny},
      {kAny, kAny, kAny},     {b, 1, kAny},       {kAny, kAny, kAny},      {c, kSnapshot, 3},
      {c, 0, kAny},           {kAny, kAny, kAny}, {c, kAny, kAny},         {a, 1, kAny},
  };
  for (std::uint32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(rows[i].stub, i + 1) << "call " << i + 1;
    // kAny on both sides makes the comparison hold for a value that does not matter.
    EXPECT_EQ(want[i].ecx == kAny ? kAny : rows[i].ecx, want[i].ecx) << "call " << i + 1;
    EXPECT_EQ(want[i].arg0 == kAny ? kAny : rows[i].arg0, want[i].arg0) << "call " << i + 1;
    EXPECT_EQ(want[i].arg1 == kAny ? kAny : rows[i].arg1, want[i].arg1) << "call " << i + 1;
    // Index 9 is the tenth call, the first that must find the flag set.
    EXPECT_EQ(rows[i].flag, i >= 9 ? 1u : 0u) << "the hosted byte is set between calls 9 and 10; call " << i + 1;
  }
  EXPECT_NE(text, 0u);
  EXPECT_FALSE(tarn::native::guest_heap_addr_is_live(text)) << "the game's name text is freed afterwards";
  EXPECT_EQ(mode, 6);
  std::uint8_t stored = 0;
  guest_memory_try_read(at(tarn::retail::kGameMode), &stored, 1);
  EXPECT_EQ(stored, 6) << "the mode's low byte is the session's game mode";

  // Offline, nothing is called.
  put8(manager, 0);
  // Clearing the count empties the log, since read stops there; the old rows stay in memory
  // unread.
  guest_write32(log.count, 0);
  EXPECT_EQ(tarn::lan::install_hosted_campaign(cpu, kSnapshot, &mode), tarn::lan::InstallResult::offline);
  EXPECT_EQ(log.read().size(), 0u);
}

TEST_F(Lan, TheLoginCompletesAtOnceThroughTheGamesCallback) {
  Recorder rec;
  std::uint32_t object = scratch_alloc(16);
  ziz::testing::CaptureLog log;
  // The second round passes a null callback: the login must still return normally, and the
  // recorder's count stays at 1.
  for (std::uint32_t callback : {rec.code, 0u}) {
    Asm a(scratch_alloc(64));
    for (std::uint32_t v : {0x77u, callback, 0u, object}) a.push_imm(v);
    // Four words were pushed, so the caller removes 16 or 0x10 bytes.
    std::uint32_t code = a.call(0x0062F070).bytes({0x83, 0xC4, 0x10}).ret().place();
    VexmCpu c = fresh_cpu();
    // A marker in EAX, which the login call has to leave unchanged.
    c.gpr[VEXM_EAX] = 0x1234;
    x86_guest_call(&c, code);
    EXPECT_EQ(c.gpr[VEXM_EAX], 0x1234u);
  }
  ASSERT_EQ(rec.calls(), 1u);
  EXPECT_EQ(rec.arg(0), object);
  EXPECT_EQ(rec.arg(1), 1u);
  EXPECT_EQ(rec.arg(2), 0u);
  EXPECT_EQ(rec.arg(3), 0x77u);
  std::string line =
      "lan login: the online service's Peer login is not attempted; the connect completes through the "
      "game's callback 0x";
  // The first and last match being the same rules out a second line, but also holds when there is
  // none; the next check rules that out.
  EXPECT_EQ(log.all().find(line), log.all().rfind(line)) << log.all();
  EXPECT_NE(log.all().find(line), std::string::npos);
}

TEST_F(Lan, TheMainMenuExitNotesALeaveOnlyWithASessionAndRunsTheGamesBody) {
  // The game's exit script (also the opener at boot) counts its runs.
  std::uint32_t runs = guest_cell();
  map_page_of(0x0049FB00);
  Asm(0x0049FB00).inc_mem(runs).ret().place();
  // The call comes from guest code, so it enters the function the way the game does and passes the
  // host's note before the counting body.
  std::uint32_t caller = Asm(scratch_alloc(32)).call(0x0049FB00).ret().place();
  tarn::lan::Coordinator& c = tarn::lan::coordinator();
  // The manager is null in both rounds, so only the number of session players differs between
  // them.
  returns(tarn::retail::kManagerGetter, 0);
  for (std::uint32_t players : {0u, 2u}) {
    c.chose_to_leave = false;
    put32(at(tarn::retail::kSessionPlayers), players);
    VexmCpu call = fresh_cpu();
    x86_guest_call_args(&call, caller, 0);
    EXPECT_EQ(c.chose_to_leave, players != 0) << players << " session player(s)";
  }
  EXPECT_EQ(guest_read32(runs), 2u) << "the game's own body runs after the note";
  c.chose_to_leave = false;
}

TEST_F(Lan, TheCoordinatorReadsItsFactsAndDescribesThem) {
  ziz::lan::FakeGame game;
  tarn::lan::SessionDirector director(game);
  // A coordinator of its own over the fake game, so these facts do not touch the process-wide one.
  tarn::lan::Coordinator c(game, director, "zzv-a", 5);
  std::uint32_t& players = game.players;
  EXPECT_EQ(c.status(), "presence not started");
  // The map's name is read at offset 480; the 200 bytes after it hold the 130 characters and their
  // terminator.
  std::uint32_t map = scratch_alloc(480 + 200);
  std::string name(130, 'x');
  name.replace(0, 9, "act1_test");
  guest_write_bytes(map + 480, name.c_str(), static_cast<std::uint32_t>(name.size() + 1));
  // With false the name is not taken, so loaded_map stays empty although the memory is readable.
  c.map_loaded(map, false);
  EXPECT_EQ(c.loaded_map, "");
  c.map_loaded(map, true);
  // The name is cut at 128 characters, two short of what was written.
  EXPECT_EQ(c.loaded_map, name.substr(0, 128));
  // Ten bytes include the terminator, which ends the name before the old characters behind it.
  guest_write_bytes(map + 480, "act1_test", 10);
  c.map_loaded(map, true);
  ziz::testing::CaptureLog log;
  c.poll(cpu, 1.0);
  EXPECT_NE(log.all().find("lan: presence is off: lan.presence=0\n"), std::string::npos);
  EXPECT_EQ(c.status(),
            "presence: playing; 0 LAN game(s) heard\nfacts: map \"act1_test\", client 0, session players 0");
  // The count is held at 255 rather than wrapped, which would give 44. Having session players also
  // turns the phase from playing to network game.
  players = 300;
  c.poll(cpu, 2.0);
  EXPECT_EQ(c.status(),
            "presence: network game; 0 LAN game(s) heard\nfacts: map \"act1_test\", client 0, session "
            "players 255");
  c.presence.socket.error = "recv: Connection refused";
  c.report_socket_error();
  c.report_socket_error();
  const std::string once = "lan: presence socket: recv: Connection refused\n";  // logged once per new text
  EXPECT_NE(log.all().find(once), std::string::npos);
  EXPECT_EQ(log.all().find(once), log.all().rfind(once));
  c.map_loaded(0x3FFF0000, true);  // unreadable: an empty name
  // Without a readable map name there is nothing to announce, and the status says so.
  c.poll(cpu, 3.0);
  EXPECT_EQ(c.status().substr(0, 24), "presence: not announced;");
}

}  // namespace
