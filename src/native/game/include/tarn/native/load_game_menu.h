// The load-game page that lists the autosaves beside the game's own slots.
#pragma once

#include <cstddef>

namespace tarn::native {

// The page's one report line; 0 when it does not fit with its NUL.
std::size_t load_game_menu_runtime_report(char* buffer, std::size_t size);

}  // namespace tarn::native
