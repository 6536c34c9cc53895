// The end-of-run report sequence, one row per subsystem report in the order
// they print.
#include "tarn/control/control.h"
#include "tarn/control/heartbeat.h"
#include "tarn/d3d8/d3d8.h"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/gpu/gpu.h"
#include "tarn/lan/winsock.h"
#include "tarn/log.h"
#include "tarn/native/conversation.h"
#include "tarn/native/dinput.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/dsound.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_paths.h"
#include "tarn/native/hud_draw.h"
#include "tarn/native/input_record.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/leaves.h"
#include "tarn/native/movie.h"
#include "tarn/native/probes.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/native/quillon_controller_bridge.h"
#include "tarn/native/shell32.h"
#include "tarn/native/threads.h"
#include "tarn/native/touch_runtime.h"
#include "tarn/ui/guest_ui.h"
#include "tarn/ui/prompt_draw.h"
#include "tarn/ui/presentation.h"

namespace tarn::native {
namespace {

// Prints the closing reports of a run by walking a fixed table of functions, then either dumps the
// boundary ring or logs why it doesn't. The table holds plain functions without arguments, so
// touch_runtime_unprefixed wraps the one report here that needs a prefix and passes it an empty
// one.
void touch_runtime_unprefixed() { tarn::input::touch_runtime_report(""); }

// Row order is output order. A new row must be a function that takes nothing and returns nothing;
// the loop picks it up without a count to update.
void (*const kReports[])() = {
    tarn_texture_probe_report,
    prompt_draw_report,
    keycap_labels_report,
    prompt_glyph_metrics_report,
    prompt_quads_report,
    prompt_glyph_batch_report,
    prompt_tokens_report,
    ui_transform_report,
    tarn::gpu::gpu_prompt_glyphs_report,
    tarn::presentation::boot_blackout_log_report,
    engine_report,
    x86_override_leaves_report,
    tarn::d3d8::d3d8_host_report,
    guest_heap_report,
    guest_layout_report,
    guest_thread_report,
    guest_engine_thread_report,
    k32_critsec_report,
    ui_text_scale_report,
    dialog_selection_scale_report,
    touch_hud_report,
    touch_runtime_unprefixed,
    dinput_device_report,
    dinput_pad_report,
    stick_axis_report,
    tarn::input::quillon_controller_report,
    tarn::input::input_record_report,
    // _exit skips atexit, so live.json must say "running": false here.
    live_session_stop,
    pad_glyphs_report,
    dialog_prompts_report,
    dsound_report,
    movie_report,
    k32_asset_report,
    ws2_report,
    conversation_report,
    script_trace_report,
    x86_profiler_report,
    shell32_report,
    tarn::d3d8::d3d8_vsconst_caller_report,
    x86_epcount_report,
};

}  // namespace

// interrupted chooses only the ending. The whole table runs either way, so a run that reached its
// frame limit prints the same reports as one that was stopped.
void interrupt_reports(int interrupted) {
  // Each report runs to its end before the next starts, so one that blocks would hold back the
  // rows after it, live_session_stop among them.
  for (auto report : kReports) report();
  if (interrupted) {
    // The boundary ring locates a spin.
    x86_diag_dump();
  } else {
    // Logged so that a reader who expects the ring dump knows it was left out on purpose.
    tarn_log_info("  (the boundary ring is not dumped: this run stopped because it reached TARN_MAX_FRAMES, so there "
                  "is no spin to locate.)\n");
  }
}

}  // namespace tarn::native
