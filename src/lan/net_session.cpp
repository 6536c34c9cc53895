// The game's network manager and session read from guest memory, its two
// actions called as the game's own functions, and the login that completes
// at once for LAN play.
#include "net_session.hpp"

#include <atomic>

#include "lan_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::retail {
namespace {

std::uint32_t read32(std::uint32_t addr) {
  std::uint32_t v = 0;
  if (addr == 0 || !guest_memory_try_read(addr, &v, sizeof v)) return 0;
  return v;
}

std::uint8_t read8(std::uint32_t addr) {
  std::uint8_t v = 0;
  if (addr == 0 || !guest_memory_try_read(addr, &v, sizeof v)) return 0;
  return v;
}

}  // namespace

NetSession::NetSession(const VexmCpu& c) : cpu(c), image(x86_module_base("Brum2.exe")) {
  manager = call(kManagerGetter, 0);
}

std::uint32_t NetSession::call(std::uint32_t offset, std::uint32_t this_arg) const {
  // Without the game's code there (a stand-in image, a unit test's world) nothing is called.
  if (image == 0 || !guest_memory_is_readable(image + offset, 1)) return 0;
  return x86_guest_thiscall_copy(cpu, image + offset, this_arg, {}, 0).gpr[VEXM_EAX];
}

bool NetSession::online() const { return manager != 0 && read8(manager + kManagerOnline) != 0; }

std::uint32_t NetSession::joinable_listed_games() const {
  if (manager == 0) return 0;
  std::uint32_t n = 0;
  std::uint32_t node = read32(manager + kManagerBrowserList);
  for (std::uint32_t walked = 0; node != 0 && walked < kListWalkMax; ++walked) {
    std::uint32_t record = read32(node + kNodeRecord);
    if (record != 0 && read8(record + kListedJoinable) != 0) ++n;
    node = read32(node + kNodeNext);
  }
  return n;
}

std::uint32_t NetSession::player_count() const { return image ? read32(image + kSessionPlayers) : 0; }

bool NetSession::ready(std::uint32_t record) { return record != 0 && (read8(record + kPlayerFlags) & kPlayerReadyBit); }

bool NetSession::all_ready(std::uint32_t expected) const {
  if (player_count() < expected) return false;
  std::uint32_t node = read32(image + kSessionPlayerList);
  for (std::uint32_t walked = 0; node != 0 && walked < kListWalkMax; ++walked) {
    if (!ready(read32(node + kNodeRecord))) return false;
    node = read32(node + kNodeNext);
  }
  return true;
}

bool NetSession::local_player_ready() const {
  if (image == 0) return false;
  return ready(call(kLocalPlayerGetter, image + kLocalPlayerOwner));
}

bool NetSession::game_started() const { return image && read8(image + kGameStarted) != 0; }

void NetSession::set_game_mode(std::uint8_t mode) const {
  if (image == 0 || !guest_memory_is_writable(image + kGameMode, 1)) return;
  guest_write_bytes(image + kGameMode, &mode, 1);
}

void NetSession::reset_host_info() const {
  if (image) call(kHostInfoReset, image + kHostInfoOwner);
}

}  // namespace tarn::retail

namespace tarn::lan {
namespace {

using native::win32::arg;

constexpr std::uint32_t kLoginVa = 0x0062F070;
std::atomic<std::uint64_t> g_logins{0};

void lan_login(VexmCpu* cpu) {
  std::uint32_t object = arg(cpu, 0), callback = arg(cpu, 2), context = arg(cpu, 3);
  if (g_logins.fetch_add(1, std::memory_order_relaxed) == 0) {
    tarn_log_info(
        "lan login: the online service's Peer login is not attempted; the connect completes through the "
        "game's callback 0x%08x as a success, for LAN play\n",
        callback);
  }
  if (callback != 0) x86_guest_call_copy(*cpu, callback, {object, 1, 0, context}, 0);
  cpu->gpr[VEXM_ESP] += 4;
}

[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kLoginVa, lan_login);

}  // namespace

std::uint64_t lan_login_count() { return g_logins.load(std::memory_order_relaxed); }

}  // namespace tarn::lan
