// The load-game page's report. The page itself is not taken over yet, so it
// is never active and lists nothing.
#include "tarn/native/load_game_menu.h"

#include <cstdio>

namespace tarn::native {

std::size_t load_game_menu_runtime_report(char* buffer, std::size_t size) {
  if (!buffer || size == 0) return 0;
  int n = std::snprintf(buffer, size,
                        "load-menu logical=%zu resident=%zu first=%zu selected=%ld leaf=%s manager-selected=%d "
                        "refresh=%u manual=%u autosave=%u\n",
                        std::size_t{0}, std::size_t{0}, std::size_t{0}, -1L, "none", 0, 0u, 0u, 0u);
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    buffer[0] = 0;
    return 0;
  }
  return static_cast<std::size_t>(n);
}

}  // namespace tarn::native
