// The game's NAT negotiation answered on the LAN: the begin and cancel
// overrides queue requests, the coordinator's poll runs the rendezvous
// table, and each outcome reaches the game's completion callback outside
// the lock, so the callback may begin or cancel again.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "coordinator.hpp"
#include "lan_internal.hpp"
#include "rendezvous.hpp"
#include "tarn/lan/winsock.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/overrides.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::lan {
namespace {

using native::win32::arg;

using net::presence::Endpoint;

constexpr std::uint32_t kBeginVa = 0x0063B970;
constexpr std::uint32_t kCancelVa = 0x0063BA10;
constexpr std::uint32_t kBeginRefused = 2;
constexpr std::uint32_t kResultPaired = 0;
constexpr std::uint32_t kResultUnpaired = 1;

Endpoint endpoint_of(std::uint32_t network_address, std::uint16_t port) {
  Endpoint e;
  std::memcpy(e.address.data(), &network_address, 4);
  e.port = port;
  return e;
}

void begin_override(VexmCpu* cpu) {
  bool ok = coordinator().nat.begin(arg(cpu, 0), arg(cpu, 1), arg(cpu, 2), arg(cpu, 4), arg(cpu, 5));
  cpu->gpr[VEXM_EAX] = ok ? 0 : kBeginRefused;
  cpu->gpr[VEXM_ESP] += 4;
}

void cancel_override(VexmCpu* cpu) {
  coordinator().nat.cancel(arg(cpu, 0));
  cpu->gpr[VEXM_ESP] += 4;
}

[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kBeginVa, begin_override) +
                                          x86_register_override("Brum2.exe", kCancelVa, cancel_override);

}  // namespace

bool NatNegotiation::begin(std::uint32_t socket, std::uint32_t cookie, std::uint32_t side, std::uint32_t callback,
                           std::uint32_t context) {
  sockaddr_in name{};
  std::uint32_t error = 0;
  if (!native::winsock_getsockname(socket, &name, &error)) {
    tarn_log_error("lan natneg: socket %u has no name (WSA error %u)\n", socket, error);
    return false;
  }
  std::uint32_t address = name.sin_addr.s_addr;
  if (address == htonl(INADDR_ANY)) {
    std::uint32_t first = 0;
    if (native::winsock_local_addresses(&first, 1) == 0) {
      tarn_log_error("lan natneg: this machine has no LAN address to offer\n");
      return false;
    }
    address = first;
  }
  Endpoint local = endpoint_of(address, ntohs(name.sin_port));
  const auto& a = local.address;
  tarn_log_info("lan natneg: cookie %08x, side %u, offering %u.%u.%u.%u:%u\n", cookie, side, a[0], a[1], a[2], a[3],
                local.port);
  std::lock_guard<std::mutex> lock(mutex);
  games[cookie] = GameSide{socket, callback, context};
  pending_begins.push_back(PendingBegin{cookie, static_cast<std::uint8_t>(side), local});
  return true;
}

void NatNegotiation::cancel(std::uint32_t cookie) {
  std::lock_guard<std::mutex> lock(mutex);
  games.erase(cookie);
  std::erase_if(pending_begins, [cookie](const PendingBegin& p) { return p.cookie == cookie; });
  table.cancel(cookie);
}

std::uint64_t NatNegotiation::evicted() const {
  std::lock_guard<std::mutex> lock(mutex);
  return counts_.evicted_pairings;
}

void NatNegotiation::poll(const VexmCpu& cpu, double now, const std::vector<net::presence::Rendezvous>& heard,
                          net::presence::Presence& presence) {
  std::vector<std::pair<GameSide, Outcome>> answers;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const PendingBegin& p : pending_begins) table.begin(p.cookie, p.side, p.local, now, &counts_);
    pending_begins.clear();
    for (const auto& r : heard) table.heard(r);
    for (const auto& r : table.due(now)) presence.send_rendezvous(r);
    for (const Outcome& o : table.take_outcomes(now)) {
      auto game = games.find(o.cookie);
      if (game == games.end()) continue;
      answers.emplace_back(game->second, o);
      games.erase(game);
    }
  }
  std::sort(answers.begin(), answers.end(),
            [](const auto& x, const auto& y) { return x.second.cookie < y.second.cookie; });
  for (const auto& [game, outcome] : answers) complete(cpu, game, outcome);
}

void NatNegotiation::complete(const VexmCpu& cpu, const GameSide& game, const Outcome& outcome) {
  std::uint32_t bytes = native::guest_malloc(native::kWinsockAddressSize);
  if (bytes == 0) {
    tarn_log_error("lan natneg: no guest memory to answer cookie %08x\n", outcome.cookie);
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (outcome.paired) {
    std::memcpy(&address.sin_addr.s_addr, outcome.partner.address.data(), 4);
    address.sin_port = htons(outcome.partner.port);
    const auto& a = outcome.partner.address;
    tarn_log_info("lan natneg: cookie %08x paired with %u.%u.%u.%u:%u\n", outcome.cookie, a[0], a[1], a[2], a[3],
                  outcome.partner.port);
  } else {
    tarn_log_info("lan natneg: cookie %08x: no partner answered within %.0f s\n", outcome.cookie,
                  net::presence::kPairingLifetime);
  }
  std::uint8_t record[native::kWinsockAddressSize] = {};
  native::winsock_sockaddr_from_host(&address, record);
  guest_write_bytes(bytes, record, sizeof record);
  if (game.callback != 0) {
    x86_guest_call_copy(cpu, game.callback,
                        {outcome.paired ? kResultPaired : kResultUnpaired, game.socket, bytes, game.context}, 0);
  }
  native::guest_free(bytes);
}

}  // namespace tarn::lan
