// Programmable draw sources. No vertex-shader program is run yet, so a
// draw under a shader handle is refused, said once and counted by the
// translation as a format refusal.
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/log.h"

namespace tarn::d3d8 {

namespace {
bool g_logged = false;
}

int d3d8_vs_draw_source(const D3D8State* state, const D3D8DrawRequest*, GpuDraw*) {
  if (!g_logged) {
    g_logged = true;
    tarn_log_error("d3d8: a draw under vertex shader 0x%08x is refused: this build runs no vertex-shader programs. "
                   "Reported once; every such draw is counted.\n",
                   state->vertex_shader);
  }
  return 0;
}

}  // namespace tarn::d3d8
