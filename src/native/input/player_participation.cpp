// The game's participation manager, as input hands it joins, leaves and
// the eligible seats. Reconciling them with the game's own methods belongs
// to game integration; until it does, nothing here touches the game.
#include "tarn/native/player_input.h"

namespace tarn::native {

void player_participation_apply(VexmCpu*, std::uint8_t, std::uint8_t) {}

void player_participation_enforce_eligibility(VexmCpu*, std::uint8_t) {}

std::size_t player_participation_probe_report(VexmCpu*, char*, std::size_t) { return 0; }

}  // namespace tarn::native
