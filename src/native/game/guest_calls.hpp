// The game-call helpers are public (LAN play calls the game too); the
// area's own files keep including them by this name.
#pragma once

#include "tarn/native/guest_calls.h"
