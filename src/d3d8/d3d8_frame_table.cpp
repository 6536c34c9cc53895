// Arming the draw dump of the next frame: F9 through the message pump, or
// SIGUSR1, whose handler only sets a flag the next draw takes.
#include <csignal>

#include "d3d8_internal.hpp"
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
