// A view of the game's network manager and session, built on the stack for
// each use. Reads go through the page table, so an unreadable address reads
// as 0; list walks stop after 256 nodes, so a damaged or cyclic list ends.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::retail {

// Offsets from Brum2.exe's mapped base, or inside the game's objects.
// clang-format off
#define TARN_NET_SESSION_FACTS(X)  \
  X(kManagerGetter, 0x2097B0)      \
  X(kManagerOnline, 0)             \
  X(kManagerBrowserList, 0x2208)   \
  X(kNodeNext, 8)                  \
  X(kNodeRecord, 16)               \
  X(kListedJoinable, 17)           \
  X(kSessionPlayers, 0x6532D0)     \
  X(kSessionPlayerList, 0x6532C4)  \
  X(kPlayerFlags, 28)              \
  X(kLocalPlayerGetter, 0x2111F0)  \
  X(kLocalPlayerOwner, 0x653058)   \
  X(kGameStarted, 0x6534A4)        \
  X(kGameMode, 0x653437)           \
  X(kHostInfoReset, 0x2156D0)      \
  X(kHostInfoOwner, 0x6533FC)
// clang-format on
#define TARN_NET_SESSION_FACT(name, value) inline constexpr std::uint32_t name = value;
TARN_NET_SESSION_FACTS(TARN_NET_SESSION_FACT)
#undef TARN_NET_SESSION_FACT
inline constexpr std::uint8_t kPlayerReadyBit = 4;
inline constexpr std::uint32_t kListWalkMax = 256;

class NetSession {
 public:
  explicit NetSession(const VexmCpu& cpu);

  bool online() const;
  std::uint32_t joinable_listed_games() const;
  std::uint32_t player_count() const;
  static bool ready(std::uint32_t record);
  bool all_ready(std::uint32_t expected) const;
  bool local_player_ready() const;
  bool game_started() const;
  void set_game_mode(std::uint8_t mode) const;
  void reset_host_info() const;

  const VexmCpu& cpu;
  std::uint32_t image = 0;
  std::uint32_t manager = 0;

 private:
  // EAX of the guest function at image + offset, ECX = this_arg, no stack arguments.
  std::uint32_t call(std::uint32_t offset, std::uint32_t this_arg) const;
};

}  // namespace tarn::retail
