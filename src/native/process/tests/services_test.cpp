// What game integration, the overlay, setup, the control server and LAN
// play call of subsystems 1 to 7, each at the name and type its callers are
// written against: a change of one breaks this file before it breaks them.
// The event pump's and the frame end's hooks are the services themselves.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "pellum/cvar.h"
#include "pellum/log.h"
#include "pellum/zip.hpp"
#include "tarn/config.h"
#include "tarn/config/boot_mode.h"
#include "tarn/config/hud.h"
#include "tarn/config/input_assign.h"
#include "tarn/config/keyboard_profile.h"
#include "tarn/config/settings.h"
#include "tarn/config/settings_store.h"
#include "tarn/control/control.h"
#include "tarn/control/heartbeat.h"
#include "tarn/d3d8/d3d8.h"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/d3d8/d3d8_selector_probe.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/advapi32.h"
#include "tarn/native/autosave.h"
#include "tarn/native/boot_mode_runtime.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/cutscene.h"
#include "tarn/native/dinput.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/dsound.h"
#include "tarn/native/engine.h"
#include "tarn/native/engine_reports.h"
#include "tarn/native/extraction.h"
#include "tarn/native/failure_reports.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_paths.h"
#include "tarn/native/input_record.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/leaves.h"
#include "tarn/native/modules.h"
#include "tarn/native/movie.h"
#include "tarn/native/overrides.h"
#include "tarn/native/pe_image.h"
#include "tarn/native/player_input.h"
#include "tarn/native/probes.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/native/quillon_controller_bridge.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/save_catalog.h"
#include "tarn/native/save_dir.h"
#include "tarn/native/save_trace.h"
#include "tarn/native/shell32.h"
#include "tarn/native/startup.h"
#include "tarn/native/threads.h"
#include "tarn/native/thunks.h"
#include "tarn/native/touch_layout.h"
#include "tarn/native/touch_menu_source.h"
#include "tarn/native/touch_runtime.h"
#include "tarn/native/user32.h"
#include "tarn/native/winmm.h"
#include "tarn/setup/install.h"
#include "tarn/ui/guest_ui.h"
#include "tarn/ui/overlay.h"
#include "tarn/ui/presentation.h"
#include "tarn/ui/prompt_quads.h"
#include "tarn/ui/ui.h"
#include "vexmill/x87_ops.h"

namespace {

using namespace tarn::config;
using namespace tarn::input;
using namespace tarn::presentation;
using namespace tarn::native;
using pellum::zip::ExtractionLimits;
namespace presentation = tarn::presentation;

// The services of the foundation.
#define TARN_SERVICES_0_1(X)                                                                                       \
  X(pellum_cvar_flag, int (*)(const char*, int))                                                                   \
  X(pellum_cvar_number, long (*)(const char*, long))                                                               \
  X(pellum_cvar_text, const char* (*)(const char*))                                                                \
  X(tarn::config::config_override_get, const char* (*)(ConfigOverride))                                            \
  X(tarn::config::config_override_set, int (*)(ConfigOverride, const char*, int))                                  \
  X(tarn::config::settings_store, Settings* (*)())                                                                 \
  X(tarn::config::settings_store_save, int (*)(char*, int))                                                        \
  X(tarn::config::settings_assign_keyboard, int (*)(Settings*, unsigned, int))                                     \
  X(tarn::config::settings_assign_controller, int (*)(Settings*, const char*, int))                                \
  X(tarn_hud_settings_valid, int (*)(const TarnHudSettings*))                                                      \
  X(tarn::config::keyboard_profile_restore_all, void (*)(KeyboardProfile*))                                        \
  X(tarn::config::keyboard_profile_restore_row, void (*)(KeyboardProfile*, unsigned))                              \
  X(tarn::config::window_mode_name, const char* (*)(WindowMode))                                                   \
  X(tarn::config::boot_mode_name, const char* (*)(BootMode))                                                       \
  X(tarn::config::boot_mode_label, const char* (*)(BootMode))                                                      \
  X(tarn::config::touch_controls_label, const char* (*)(unsigned))                                                 \
  X(tarn::config::extraction_revive_label, const char* (*)(tarn::config::ExtractionRevive))                        \
  X(tarn_hud_layout_label, const char* (*)(TarnHudLayout))                                                         \
  X(tarn::config::config_directory, const char* (*)())                                                             \
  X(tarn::config::config_directory_ensure, int (*)())                                                              \
  X(tarn::config::directory_create, int (*)(const char*))                                                          \
  X(pellum::zip::extract_install,                                                                                  \
    bool (*)(const std::filesystem::path&, const std::filesystem::path&, std::string_view, std::filesystem::path&, \
             std::string&, ExtractionLimits, const pellum::zip::Progress&))                                        \
  X(pellum::zip::extract_install_unpublished,                                                                      \
    bool (*)(const std::filesystem::path&, const std::filesystem::path&, std::string_view, std::filesystem::path&, \
             std::string&, ExtractionLimits, const pellum::zip::Progress&))                                        \
  X(tarn_log_info, void (*)(const char*, ...))                                                                     \
  X(tarn_log_error, void (*)(const char*, ...))                                                                    \
  X(pellum_log_info, void (*)(const char*, const char*, ...))                                                      \
  X(pellum_log_error, void (*)(const char*, const char*, ...))                                                     \
  X(tarn::native::heartbeat_running, int (*)())

// The services of the native host (the x86 engine's service is the VexmCpu record itself).
#define TARN_SERVICES_0_3(X)                                                                                         \
  X(x86_register_override, int (*)(const char*, std::uint32_t, X86HostBody))                                         \
  X(x86_register_override_leaf, int (*)(const char*, std::uint32_t, VexmLeafFn))                                     \
  X(x86_override_resolve_check, int (*)(const char*, std::uint32_t, std::uint32_t*, char*, std::size_t))             \
  X(x86_guest_body, int (*)(VexmCpu*, const char*, std::uint32_t))                                                   \
  X(x86_guest_body_resume, int (*)(VexmCpu*, const char*, std::uint32_t, std::uint32_t))                             \
  X(x86_guest_call_args, int (*)(VexmCpu*, std::uint32_t, std::uint32_t))                                            \
  X(x86_guest_call, int (*)(VexmCpu*, std::uint32_t))                                                                \
  X(x86_dispatch, int (*)(VexmCpu*, std::uint32_t))                                                                  \
  X(x86_native_callback, std::uint32_t (*)(X86HostBody, const char*, const char*, void*))                            \
  X(x86_native_name_at, const char* (*)(std::uint32_t))                                                              \
  X(x86_module_for, X86Module* (*)(std::uint32_t))                                                                   \
  X(x86_module_base, std::uint32_t (*)(const char*))                                                                 \
  X(x86_modules, X86Module* (*)())                                                                                   \
  X(x87_require_st0, long double (*)(const VexmCpu*, const char*))                                                   \
  X(vexm_x87_push, int (*)(VexmX87*, long double))                                                                   \
  X(x86_stackcheck_arm, void (*)(int))                                                                               \
  X(guest_memory_try_read, int (*)(std::uint32_t, void*, std::uint64_t))                                             \
  X(guest_memory_is_readable, int (*)(std::uint32_t, std::uint64_t))                                                 \
  X(guest_memory_span, void* (*)(std::uint32_t, std::uint64_t))                                                      \
  X(tarn_write_watch_fire, void (*)(std::uint32_t, std::uint32_t))                                                   \
  X(tarn::native::guest_malloc, std::uint32_t (*)(std::uint32_t))                                                    \
  X(tarn::native::guest_free, void (*)(std::uint32_t))                                                               \
  X(pe_map_anon_low, int (*)(std::uint32_t, std::uint32_t))                                                          \
  X(tarn::native::guest_clock_now_s, double (*)())                                                                   \
  X(tarn::native::guest_clock_elapsed_s, double (*)())                                                               \
  X(tarn::native::guest_clock_unbounded, int (*)())                                                                  \
  X(guest_cond_wait_us, void (*)(std::uint64_t))                                                                     \
  X(guest_blocking_begin, void (*)())                                                                                \
  X(guest_blocking_end, void (*)())                                                                                  \
  X(tarn::native::win_path, const char* (*)(const char*))                                                            \
  X(tarn::native::save_dir, const char* (*)())                                                                       \
  X(tarn::native::k32_open_note, void (*)(const char*, int, int, const char*))                                       \
  X(tarn::native::k32_set_generated_assets, void (*)(const char*))                                                   \
  X(tarn::native::host_dir_forget_for, void (*)(const char*))                                                        \
  X(tarn::native::advapi32_host_get_string, int (*)(const char*, const char*, char*, int))                           \
  X(tarn::native::advapi32_host_set_string, int (*)(const char*, const char*, const char*))                          \
  X(tarn::native::install_setup_resolve_env, int (*)(int, int))                                                      \
  X(tarn::native::android_log_stdio, void (*)())                                                                     \
  X(tarn::native::control_start, int (*)(int))                                                                       \
  X(tarn::native::live_session_set_directory, void (*)(const char*))                                                 \
  X(tarn::native::live_session_start, int (*)(int, const char*))                                                     \
  X(tarn::native::heartbeat_start, void (*)())                                                                       \
  X(x86_hotep_arm, void (*)(const char*))                                                                            \
  X(tarn::presentation::display_mode_seed_boot, void (*)())                                                          \
  X(tarn::presentation::window_settings_owns_geometry, int (*)())                                                    \
  X(tarn::native::refresh_touch_menu, void (*)())                                                                    \
  X(tarn::ui::ui_handle_event, int (*)(SDL_Event*))                                                                  \
  X(tarn::native::win32_sdl_dialog, int (*)(const char*, const char*, const char* const*, const int*, int, int))     \
  X(tarn::native::boot_mode_is_intro_command, int (*)(const char*))                                                  \
  X(tarn::native::boot_mode_runtime_prepare, const BootDecision* (*)(tarn::config::BootMode, const char*))           \
  X(tarn::native::boot_mode_runtime_catalog_failed, int (*)())                                                       \
  X(tarn::native::boot_mode_runtime_continue_leaf, const char* (*)())                                                \
  X(tarn::native::boot_mode_runtime_continue_started, void (*)())                                                    \
  X(tarn::native::boot_menu_open, int (*)(const VexmCpu*, std::uint32_t))                                            \
  X(tarn::native::boot_splash_trace, void (*)(std::uint32_t))                                                        \
  X(tarn::native::boot_splash_arm, void (*)())                                                                       \
  X(tarn::native::boot_splash_refuse, int (*)(std::uint32_t))                                                        \
  X(x86_diag_dump, void (*)())                                                                                       \
  X(x86_ring_dump, void (*)())                                                                                       \
  X(x86_crossings, std::uint64_t (*)())                                                                              \
  X(x86_crossings_what, const char* (*)())                                                                           \
  X(x86_hotep_sorted, std::uint32_t (*)(std::uint32_t*, std::uint64_t*, std::uint64_t*, std::uint32_t))              \
  X(x86_hotep_collisions, std::uint32_t (*)())                                                                       \
  X(x86_probe_time_delta, void (*)(std::uint64_t*, std::uint64_t*))                                                  \
  X(tarn::native::x86_thunk_probe_create, X86ThunkProbe* (*)())                                                      \
  X(tarn::native::x86_thunk_probe_top, std::uint32_t (*)(X86ThunkProbe*, const char**, const char**, std::uint64_t*, \
                                                         std::uint64_t*, std::uint32_t, int*))                       \
  X(tarn::native::x86_engine_report_request, int (*)())                                                              \
  X(guest_thread_state_report, void (*)())                                                                           \
  X(guest_quantum_count, std::uint64_t (*)())                                                                        \
  X(guest_quantum_size, std::uint64_t (*)())                                                                         \
  X(winmm_counts, void (*)(std::uint64_t*, std::uint64_t*, int*))                                                    \
  X(tarn::native::kernel32_wait_counts, void (*)(std::uint64_t*, std::uint64_t*, std::uint64_t*, std::uint64_t*))    \
  X(tarn::native::kernel32_sleep_site_report, void (*)())                                                            \
  X(tarn::native::kernel32_pulse_counts, void (*)(std::uint64_t*, std::uint64_t*))                                   \
  X(tarn::native::guest_yield_counts, void (*)(std::uint64_t*, std::uint64_t*, std::uint64_t*, std::uint64_t*))      \
  X(x86_peek_report, void (*)())                                                                                     \
  X(tarn::native::guest_clock_report, void (*)())                                                                    \
  X(tarn::native::engine_report, void (*)())                                                                         \
  X(x86_override_leaves_report, void (*)())                                                                          \
  X(tarn::native::guest_heap_report, void (*)())                                                                     \
  X(tarn::native::guest_layout_report, void (*)())                                                                   \
  X(guest_thread_report, void (*)())                                                                                 \
  X(guest_engine_thread_report, void (*)())                                                                          \
  X(tarn::native::k32_critsec_report, void (*)())                                                                    \
  X(tarn::native::k32_asset_report, void (*)())                                                                      \
  X(x86_profiler_report, void (*)())                                                                                 \
  X(tarn::native::shell32_report, void (*)())                                                                        \
  X(x86_epcount_report, void (*)())

// The services of the GPU backend.
#define TARN_SERVICES_0_4(X)                                                                                          \
  X(gpu_frames_presented, std::uint64_t (*)())                                                                        \
  X(tarn::presentation::aspect_fit, int (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, AspectRect*)) \
  X(tarn::ui::ui_render,                                                                                              \
    void (*)(SDL_GPUDevice*, SDL_GPUCommandBuffer*, SDL_GPUTexture*, std::uint32_t, std::uint32_t, SDL_Window*))      \
  X(tarn::presentation::boot_blackout_active, int (*)())                                                              \
  X(tarn::presentation::boot_blackout_frame_presented, void (*)())                                                    \
  X(tarn::native::control_frame_pump, void (*)())                                                                     \
  X(tarn::ui::ui_gpu_shutdown, void (*)())                                                                            \
  X(gpu_device_ready, int (*)())                                                                                      \
  X(gpu_device_backend, const char* (*)())                                                                            \
  X(gpu_device_presentation_size, void (*)(std::uint32_t*, std::uint32_t*))                                           \
  X(gpu_shadow_configure, void (*)(int, unsigned))                                                                    \
  X(gpu_frame_limit_reached, int (*)())                                                                               \
  X(tarn::gpu::gpu_matrix_multiply, void (*)(const float*, const float*, float*))                                     \
  X(tarn::gpu::gpu_prompt_glyphs_render, int (*)(const tarn::native::PromptQuad*, unsigned, const float*))            \
  X(tarn::native::prompt_quads_reset, void (*)())                                                                     \
  X(tarn::native::keycap_label_sheet, const std::uint8_t* (*)(std::uint64_t*))                                        \
  X(gpu_capture_request, int (*)(char*, int))                                                                         \
  X(gpu_capture_result, int (*)(const std::uint8_t**, std::uint32_t*, std::uint32_t*, char*, int))                    \
  X(gpu_capture_discard, void (*)())                                                                                  \
  X(gpu_capture_set_frame_observer, void (*)(void (*)()))                                                             \
  X(gpu_device_perf,                                                                                                  \
    void (*)(std::uint64_t*, std::uint64_t*, std::uint64_t*, std::uint64_t*, std::uint64_t*, const GpuCounter**))     \
  X(gpu_device_frame_percentiles, void (*)(std::uint64_t*, std::uint64_t*, std::uint64_t*, std::uint64_t*))           \
  X(gpu_draw_counts, void (*)(std::uint64_t*, std::uint64_t*))                                                        \
  X(tarn::gpu::gpu_frame_timing_reset, void (*)())                                                                    \
  X(tarn::gpu::gpu_frame_timing_report_interval, void (*)())                                                          \
  X(tarn::gpu::gpu_prompt_glyphs_report, void (*)())

// The services of the Direct3D 8 host.
#define TARN_SERVICES_0_5(X)                                                                                          \
  X(tarn::d3d8::d3d8_live_resolution_apply, int (*)(std::uint32_t, std::uint32_t, char*, int))                        \
  X(tarn::d3d8::d3d8_selector_probe_title_builder_enter, void (*)(const VexmCpu*))                                    \
  X(tarn::d3d8::d3d8_selector_probe_title_builder_leave, void (*)())                                                  \
  X(tarn::presentation::display_mode_seed_width, std::uint32_t (*)())                                                 \
  X(tarn::presentation::display_mode_seed_height, std::uint32_t (*)())                                                \
  X(tarn::presentation::display_pixel_size, int (*)(std::uint32_t*, std::uint32_t*))                                  \
  X(tarn::d3d8::d3d8_device_counts, int (*)(std::uint64_t*, std::uint64_t*, std::uint64_t*, std::uint64_t*))          \
  X(d3d8_drawcall_multistage, void (*)(std::uint64_t*, int*))                                                         \
  X(d3d8_drawcall_combiner_args, void (*)(std::uint64_t*, std::uint64_t*, std::uint32_t*))                            \
  X(d3d8_buffer_lock_counts, void (*)(std::uint64_t*, std::uint64_t*, std::uint64_t*, std::uint64_t*, std::uint64_t*, \
                                      std::uint64_t*, std::uint64_t*))                                                \
  X(tarn::d3d8::d3d8_vertex_shader_binding_line, void (*)(char*, std::size_t))                                        \
  X(tarn::d3d8::d3d8_vsconst_caller_line, int (*)(char*, int))                                                        \
  X(tarn::d3d8::d3d8_vs_beat_report, void (*)())                                                                      \
  X(tarn::d3d8::d3d8_host_report, void (*)())                                                                         \
  X(tarn::d3d8::d3d8_vsconst_caller_report, void (*)())

// The services of input and touch controls.
#define TARN_SERVICES_0_6(X)                                                                                    \
  X(tarn::input::touch_runtime_set_menu, void (*)(std::optional<TouchMenuView>))                                \
  X(tarn::input::touch_menu_state, TouchMenuState (*)())                                                        \
  X(tarn::input::touch_runtime_active, int (*)())                                                               \
  X(tarn::input::touch_runtime_overlay_visible, int (*)())                                                      \
  X(tarn::input::touch_runtime_action_name, const char* (*)(int))                                               \
  X(tarn::input::touch_runtime_viewport, int (*)(presentation::LayoutViewport*))                                \
  X(tarn::input::touch_runtime_hud_placement, void (*)(const presentation::HudPlacement*))                      \
  X(tarn::input::touch_runtime_hud_regions, void (*)(const presentation::HudRegions*))                          \
  X(tarn::input::touch_runtime_power_slots, void (*)(const int*))                                               \
  X(tarn::presentation::layout_build, int (*)(LayoutViewport, const HudPlacement*, Rect*))                      \
  X(tarn::input::touch_runtime_take_menu_request, int (*)())                                                    \
  X(tarn::input::touch_runtime_has_visuals, int (*)())                                                          \
  X(tarn::input::touch_runtime_visuals, std::uint64_t (*)(TouchVisual*, std::uint64_t))                         \
  X(tarn::input::touch_runtime_skip_button, int (*)(Rect*, int*))                                               \
  X(tarn_cutscene_skip_available, int (*)())                                                                    \
  X(tarn_cutscene_skip_request, int (*)())                                                                      \
  X(tarn::input::touch_inject, int (*)(std::int64_t, float, float, TouchPhase))                                 \
  X(tarn::input::revive_prompt_event, bool (*)(const SDL_Event&))                                               \
  X(tarn::input::revive_prompt, RevivePrompt& (*)())                                                            \
  X(tarn_gameplay_control_hud_drawn, void (*)(double))                                                          \
  X(tarn_gameplay_control_state, int (*)(double))                                                               \
  X(tarn_gameplay_control_name, const char* (*)(int))                                                           \
  X(tarn_gameplay_control_set_cutscene_locked, void (*)(int))                                                   \
  X(tarn::native::dinput_fifo_apply, void (*)(VexmCpu*, std::uint32_t, std::uint32_t, double))                  \
  X(tarn::native::control_pump, void (*)(VexmCpu*, double))                                                     \
  X(tarn::native::dinput_inject_press, int (*)(const char*, double, double, const char*, char*, std::uint32_t)) \
  X(tarn::native::dinput_system_dik, int (*)(int))                                                              \
  X(tarn::native::dinput_system_dik_name, const char* (*)(int))                                                 \
  X(tarn::native::dinput_pad_virtual_set, int (*)(const char*, char*, std::uint32_t, double, double))           \
  X(tarn::native::dinput_pad_refresh, void (*)())                                                               \
  X(tarn::native::dinput_pad_generation, std::uint64_t (*)())                                                   \
  X(tarn::native::dinput_pad_name, const char* (*)(int))                                                        \
  X(tarn::native::dinput_pad_persistent_id, const char* (*)(int))                                               \
  X(tarn::native::dinput_pad_persistent_id_is_stable, int (*)(int))                                             \
  X(tarn::native::dinput_pad_button_count, int (*)(int))                                                        \
  X(tarn::native::dinput_pad_pov_uncounted, std::int32_t (*)(int))                                              \
  X(tarn::native::dinput_pad_button_uncounted, int (*)(int, int))                                               \
  X(tarn::native::dinput_pad_axis_uncounted, std::int32_t (*)(int, int, std::int32_t, std::int32_t))            \
  X(tarn::input::transient_controller_assign, int (*)(int, unsigned))                                           \
  X(tarn::input::transient_controller_clear_player, void (*)(unsigned))                                         \
  X(tarn::input::transient_controller_move, int (*)(unsigned, unsigned))                                        \
  X(tarn::input::transient_controller_id, const char* (*)(unsigned))                                            \
  X(tarn::input::transient_controller_resolve, int (*)(unsigned))                                               \
  X(tarn::input::transient_controller_has_assignment, int (*)(unsigned))                                        \
  X(tarn::input::transient_controller_player_for_pad, int (*)(int))                                             \
  X(tarn::input::player_seats_to_players, std::uint8_t (*)(const PlayerSeatMap*, std::uint8_t))                 \
  X(tarn::input::player_seats_governed, std::uint8_t (*)(const PlayerSeatMap*))                                 \
  X(tarn::input::input_bindings_object_at, std::uint32_t (*)(std::uint32_t, char*, std::size_t))                \
  X(tarn::input::input_bindings_read,                                                                           \
    int (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*, std::uint32_t*))                       \
  X(tarn::input::input_binding_row_of_action, int (*)(VexmCpu*, std::uint32_t))                                 \
  X(tarn::input::input_binding_row_storage_key, const char* (*)(unsigned))                                      \
  X(tarn::input::input_binding_row_display_label, const char* (*)(unsigned))                                    \
  X(tarn::input::player_input_game_keyboard_binding, int (*)(unsigned, std::uint32_t*, std::uint32_t*))         \
  X(tarn::native::prompt_glyphs_enabled, int (*)())                                                             \
  X(tarn::native::prompt_glyph_available, int (*)(std::uint32_t))                                               \
  X(tarn::native::prompt_glyph_mark_unavailable, void (*)(std::uint32_t))                                       \
  X(tarn::native::prompt_label_buffer, std::uint32_t (*)())                                                     \
  X(tarn::native::keycap_run_length, std::uint32_t (*)(const std::uint16_t*, std::uint32_t, std::uint32_t))     \
  X(tarn::native::keycap_label_art, const tarn_keycap_art* (*)(const std::uint16_t*, std::uint32_t))            \
  X(tarn::input::input_record_path, const char* (*)())                                                          \
  X(tarn::input::input_record_event_count, std::uint64_t (*)())                                                 \
  X(tarn::native::json_string_format, int (*)(char*, std::size_t, const char*))                                 \
  X(tarn::input::input_probe_lifecycle_report, std::size_t (*)(char*, std::size_t))                             \
  X(tarn::native::dinput8_controller_slots_probe, std::size_t (*)(char*, std::size_t))                          \
  X(tarn::native::dinput_pad_poll_report, void (*)())                                                           \
  X(tarn::input::touch_runtime_report, void (*)(const char*))                                                   \
  X(tarn::native::dinput_device_report, void (*)())                                                             \
  X(tarn::native::dinput_pad_report, void (*)())                                                                \
  X(tarn::native::stick_axis_report, void (*)())                                                                \
  X(tarn::input::quillon_controller_report, void (*)())                                                         \
  X(tarn::input::input_record_report, void (*)())                                                               \
  X(tarn::native::pad_glyphs_report, void (*)())                                                                \
  X(tarn::native::dialog_prompts_report, void (*)())

// The services of audio and movies.
#define TARN_SERVICES_0_7(X)                            \
  X(tarn::native::dsound_audio_beat_report, void (*)()) \
  X(tarn::native::movie_beat_report, void (*)())        \
  X(tarn::native::dsound_report, void (*)())            \
  X(tarn::native::movie_report, void (*)())

// What subsystems 1 to 7 call back of game integration, the overlay and
// setup (the rest of it is in the lists above).
#define TARN_SERVICES_OF_8_TO_10(X)                                                               \
  X(tarn::save::save_catalog_latest, int (*)(const char*, tarn::save::SaveCandidate*))            \
  X(tarn::save::save_trace_asset_open, void (*)(const char*, bool))                               \
  X(tarn::native::report_box_selftest, int (*)())                                                 \
  X(tarn::presentation::display_mode_seed_publish, int (*)())                                     \
  X(tarn::presentation::display_mode_seed_is_current, int (*)())                                  \
  X(tarn::presentation::window_settings_apply, int (*)(SDL_Window*, const Settings*, char*, int)) \
  X(tarn::ui::ui_captures_input, int (*)())                                                       \
  X(tarn::native::player_participation_apply, void (*)(VexmCpu*, std::uint8_t, std::uint8_t))     \
  X(tarn::native::player_participation_enforce_eligibility, void (*)(VexmCpu*, std::uint8_t))     \
  X(tarn::native::autosave_runtime_poll, void (*)(VexmCpu*))                                      \
  X(tarn::native::extraction_revive_poll, void (*)(VexmCpu*, double))                             \
  X(tarn::presentation::live_resolution_apply, int (*)(SDL_Window*, Settings*, const Settings*, char*, int))

// The log functions' printf checking is an attribute, not part of the type.
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define TARN_SERVICE_HELD(name, type) \
  static_assert(std::is_same_v<decltype(&name), type>, #name " is not at the name and type its callers use");
// Expanding a list with TARN_SERVICE_HELD turns each entry into one static_assert, so the checks
// cost nothing at run time and, since decltype does not evaluate &name, need only a declaration.
// The pellum_cvar_number entry, for example, compares decltype(&pellum_cvar_number) with long
// (*)(const char*, long), and a return type of int would stop the build with that name in the
// message. The match is exact: a changed parameter, an added noexcept or a second overload fails
// too, while default arguments are not part of the type and go unnoticed. Unqualified types such
// as Settings resolve here, through the using directives above, and not where the list is defined.
TARN_SERVICES_0_1(TARN_SERVICE_HELD)
TARN_SERVICES_0_3(TARN_SERVICE_HELD)
TARN_SERVICES_0_4(TARN_SERVICE_HELD)
TARN_SERVICES_0_5(TARN_SERVICE_HELD)
TARN_SERVICES_0_6(TARN_SERVICE_HELD)
TARN_SERVICES_0_7(TARN_SERVICE_HELD)
TARN_SERVICES_OF_8_TO_10(TARN_SERVICE_HELD)
#undef TARN_SERVICE_HELD
static_assert(std::is_same_v<decltype(tarn::native::report_now), volatile int>);
// Variables are checked without the & of the function lists: decltype of a bare name gives the
// declared type with its qualifiers, so this holds only while the address is a plain
// std::uint32_t. Making it const, volatile, a reference or a std::atomic fails the build, just as
// dropping volatile from report_now does in the assertion before. Storage such as thread_local is
// not part of the type, so a change there passes unseen.
static_assert(std::is_same_v<decltype(tarn_write_watch_addr), std::uint32_t>);

}  // namespace
