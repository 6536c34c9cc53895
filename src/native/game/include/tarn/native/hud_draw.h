// The game's HUD as the overlay asks for it: the power buttons' icon atlas.
#pragma once

namespace tarn::native {

// The power buttons' icon atlas as a host path; empty when none.
const char* power_slots_atlas();

}  // namespace tarn::native
