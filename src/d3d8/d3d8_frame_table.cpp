// Arming the draw dump of the next frame: F9 through the message pump, or
// SIGUSR1, whose handler only sets a flag the next draw takes.
#include <csignal>

#include "d3d8_internal.hpp"
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/log.h"

namespace {

volatile std::sig_atomic_t g_signal = 0;

void on_sigusr1(int) { g_signal = 1; }

}  // namespace

// The table itself arrives with draw translation; until then an arming
// has no frame to list.
void d3d8_frame_table_arm() {}

void d3d8_frame_table_install_signal() {
  struct sigaction sa = {};
  sa.sa_handler = on_sigusr1;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) {
    tarn_log_error("d3d8: SIGUSR1 could not be installed; the frame table can only be armed with F9.\n");
  }
}

int tarn::d3d8::detail::frame_table_signalled() { return g_signal ? 1 : 0; }

namespace tarn::d3d8 {

// The rows join with the table; a built draw is noted and nothing listed.
void frame_table_note(const D3D8State*, const D3D8DrawRequest*, const GpuDraw*, std::uint32_t, int, int,
                      std::uint32_t) {}

unsigned d3d8_screen_space_pixels_check(const std::uint32_t* px, std::uint32_t width, std::uint32_t height) {
  if (!px || width < 55 || height < 55) {
    tarn_log_info("d3d8 draw selftest: FAILED -- XYZRHW orientation check needs at least a 55x55 pixel target.\n");
    return 1;
  }
  auto at = [&](std::uint32_t row, std::uint32_t column) { return px[row * width + column]; };
  unsigned failures = 0;
  if (std::uint32_t c = at(height / 2, width / 2); c != 0xFFFF0000) {
    tarn_log_info("d3d8 draw selftest: FAILED -- the centre is 0x%08x, not the red triangle (0xffff0000).\n", c);
    ++failures;
  }
  if (std::uint32_t c = at(1, 1); c != 0xFF00FF00) {
    tarn_log_info("d3d8 draw selftest: FAILED -- the corner is 0x%08x, not the green clear (0xff00ff00); something "
                  "filled the whole target.\n",
                  c);
    ++failures;
  }
  if (at(10, 10) != 0xFF00FF00 || at(54, 10) != 0xFFFF0000) {
    tarn_log_info("d3d8 draw selftest: FAILED -- XYZRHW Y orientation is mirrored: upper-left 0x%08x (expected "
                  "green), lower-left 0x%08x (expected red).\n",
                  at(10, 10), at(54, 10));
    ++failures;
  }
  return failures;
}

}  // namespace tarn::d3d8
