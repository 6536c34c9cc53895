/*
 * Takes the process from command line to guest program. Options, configuration, guest memory,
 * fault handlers and the engine come first, then the stand-alone modes that need no game files.
 * After that the modules are mapped, the guest process is built around them, their DllMains run,
 * and the executable is dispatched. Each step returns a nonzero code to stop the run, and the
 * order matters because later steps use the mappings, hooks and registrations of earlier ones.
 */
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pellum/cvar.h"
#include "tarn/config.h"
#include "tarn/control/control.h"
#include "tarn/control/heartbeat.h"
#include "tarn/d3d8/d3d8.h"
#include "tarn/d3d8/rovo.h"
#include "tarn/d3d8/ziv.h"
#include "tarn/diagnostics.h"
#include "tarn/fault.h"
#include "tarn/gpu/gpu.h"
#include "tarn/lan/lan.h"
#include "tarn/lan/winsock.h"
#include "tarn/log.h"
#include "tarn/native/advapi32.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/conversation.h"
#include "tarn/native/battery.h"
#include "tarn/native/crt_data.h"
#include "tarn/native/dinput.h"
#include "tarn/native/quillon_controller_bridge.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/native/touch_runtime.h"
#include "tarn/native/input_record.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/dsound.h"
#include "tarn/native/movie.h"
#include "tarn/native/engine.h"
#include "tarn/native/failure_reports.h"
#include "tarn/native/gdi32.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_paths.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_teb.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/hud_draw.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/pe_image.h"
#include "tarn/native/crt.h"
#include "tarn/native/probes.h"
#include "tarn/native/selftests.h"
#include "tarn/native/setjmp.h"
#include "tarn/native/shell32.h"
#include "tarn/native/threads.h"
#include "tarn/native/winmm.h"
#include "tarn/setup/install.h"
#include "tarn/native/startup.h"
#include "tarn/native/thunks.h"
#include "tarn/native/user32.h"
#include "tarn/ui/guest_ui.h"
#include "tarn/ui/prompt_draw.h"
#include "tarn/ui/presentation.h"

namespace tarn::native {

int selftest = 0;
bool guest_stack_top = false;

namespace {

constexpr int kImageSlots = 24;
constexpr std::uint32_t kEntryEsp = 0x260FFFBC;
constexpr std::size_t kMaxImagePath = 4096;

// Slot n holds the n-th registered module's mapping.
PeImage g_imgs[kImageSlots];
tarn::fault::Hooks g_fault_hooks{};

// Adapts the int result of the memory lookup to the bool the fault hooks expect.
bool fault_guest_address(std::uint64_t host, std::uint32_t* guest) {
  return guest_memory_host_address(reinterpret_cast<const void*>(host), guest) != 0;
}

// On failure the symbol is left unwritten, so a caller may read it only after true.
bool fault_thunk_name(std::uint32_t guest, const char** module, const char** symbol) {
  const char* name = x86_thunk_name(guest, module);
  if (!name) return false;
  *symbol = name;
  return true;
}

// The same adapter for unbound imports, whose poison addresses are turned back into the name of
// the import.
bool fault_poison_name(std::uint32_t guest, const char** module, const char** import) {
  const char* name = x86_poison_name(guest, module);
  if (!name) return false;
  *import = name;
  return true;
}

// The game's check for DirectX 9.0c always passes: the host renders
// natively, so nothing the check asks decides anything.
void directx_presence_check(VexmCpu* cpu) {
  static bool logged = false;
  if (!logged) {
    logged = true;
    tarn_log_info("override: Brum2.exe 0x00617480, the DirectX 9.0c presence check, is REPLACED.\n  It was not passed "
                  "-- it was retired. This port renders natively and does not load Microsoft's D3D,\n  so the "
                  "question the check asks no longer decides anything. Declared in src/native/startup.\n");
  }
  // A bool result lives in the low byte, so only that is set to 1 and the rest is kept: 0x12345678
  // becomes 0x12345601.
  cpu->gpr[VEXM_EAX] = (cpu->gpr[VEXM_EAX] & ~0xFFu) | 1u;
  // Pops the return address, as the replaced function's own ret would have done.
  cpu->gpr[VEXM_ESP] += 4;
}

// Registers during static initialisation, before main runs, so the override is already listed when
// x86_overrides_resolve is called. The variable exists only to make that call happen.
[[maybe_unused]] const int g_directx_check = x86_register_override("Brum2.exe", 0x00617480, directx_presence_check);

// A step the run cannot go past without.
int missing(const char* sentence, int code) {
  tarn_log_error("%s", sentence);
  return code;
}

// The positional directory wins over GAME_PC_DIR. An empty string counts as absent in both places,
// and null tells the caller that there is nothing to map.
const char* installation(const ZiziVorazuOptions& o) {
  if (o.install_dir && *o.install_dir) return o.install_dir;
  const char* env = tarn::config::config_override_get(tarn::config::GAME_PC_DIR);
  return env && *env ? env : nullptr;
}

// Maps every registered module, in list order, into the next image slot.
int map_guest_modules(const char* dir) {
  if (guest_modules_register() != 0) return 1;
  // An empty list is an error, since a run with no modules would otherwise look like a success.
  if (!x86_modules()) return missing("zizivorazu: NO module was registered -- this binary would check nothing\n", 1);
  int slot = 0;
  for (X86Module* m = x86_modules(); m; m = m->next) {
    // Tested before the slot is used, so 24 modules fit and a 25th is refused.
    if (slot == kImageSlots) return missing("zizivorazu: more modules than image slots\n", 1);
    char path[kMaxImagePath];
    int n = std::snprintf(path, sizeof path, "%s/%s", dir, m->name);
    // snprintf returns the length it needed, so 4096 or more means the path was cut; 4095
    // characters still fit with the terminator.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
      tarn_log_error("zizivorazu: the path of %s in %s is over %zu bytes, so it is refused rather than cut.\n",
                     m->name, dir, kMaxImagePath);
      return 1;
    }
    PeImage& image = g_imgs[slot++];
    if (pe_map(path, &image) != 0) return 1;
    *m->base = image.base;
    m->preferred = image.preferred_base;
    m->size = image.size;
    tarn_log_info("mapped %-18s at 0x%08x (%u bytes)%s\n", m->name, image.base, image.size,
                  image.base != image.preferred_base ? "  [relocated]" : "");
  }
  // Can be looked up only after the loop, when the module has its base.
  g_imgbase = x86_module_base("vizEVEreravu.dll");
  return 0;
}

// The guest process around the mapped images: the unbound-import page, the
// CRT data page, the heap, the exit reports, the import tables, binding,
// static TLS, the main stack and the main TEB.
int install_guest_process() {
  // Under the guest lock, so that a guest wait always releases a held mutex.
  guest_lock();
  // The result is kept in a variable so that the lock is released before a failure returns.
  bool engine_ok = engine_selftest();
  guest_unlock();
  // The conditions run left to right and stop at the first failure, so the heap is set up only
  // after the self-test, the poison page and the CRT data page have succeeded.
  if (!engine_ok || poison_init() != 0 || pe_map_anon_low(kCrtDataPage, kGuestPageSize) != 0 ||
      guest_heap_init(kGuestHeapBase, kGuestHeapSize) != 0) {
    return 1;
  }
  // The first report registered in this function, so at exit it prints after all the others
  // registered here.
  std::atexit(guest_heap_report);
  std::atexit(dinput_report);
  dinput8_install();
  std::atexit(dinput8_report);
  // atexit takes a function without parameters, so the lambda supplies the argument.
  std::atexit([] { tarn::input::touch_runtime_report(""); });
  std::atexit(touch_hud_report);
  dsound_install();
  std::atexit(dsound_report);
  std::atexit(movie_report);
  shell32_install();
  advapi32_install();
  std::atexit(advapi32_report);
  tarn::presentation::display_mode_seed_boot();
  std::atexit(tarn_texture_probe_report);
  // atexit runs the last registered first: the prompt reports print draw first.
  for (void (*report)() : {prompt_tokens_report, prompt_glyph_batch_report, prompt_quads_report,
                           prompt_glyph_metrics_report, keycap_labels_report, prompt_draw_report}) {
    std::atexit(report);
  }
  std::atexit(ui_transform_report);
  std::atexit(tarn::presentation::boot_blackout_log_report);
  std::atexit(ui_text_scale_report);
  std::atexit(dialog_selection_scale_report);
  std::atexit(kernel32_narrowing_report);
  std::atexit(winmm_report);
  std::atexit(guest_thread_report);
  std::atexit(gdi32_report);
  std::atexit(lan_report);
  std::atexit(ws2_report);
  std::atexit(dinput_device_report);
  std::atexit(tarn::input::quillon_controller_report);
  std::atexit(dialog_prompts_report);
  std::atexit(pad_glyphs_report);
  std::atexit(stick_axis_report);
  std::atexit(dinput_pad_report);
  std::atexit(crt_rtti_report);
  std::atexit(x86_native_export_report);
  std::atexit(conversation_report);
  std::atexit(script_trace_report);
  // The arena is the CRT data page mapped at the top of this function.
  x86_native_data_arena(kCrtDataPage, kGuestPageSize);
  host_imports_register_all();
  std::uint32_t surfaces = 0, rows = 0;
  host_imports_report(&surfaces, &rows);
  tarn_log_info("host imports: %u entries across %u DLL surfaces\n", rows, surfaces);
  // Binding waits until every module is mapped and the host imports are registered, because an
  // import may resolve to either. Those that resolve to neither are poisoned and fault by name
  // when used.
  for (X86Module* m = x86_modules(); m; m = m->next) {
    pe_bind_imports(*m->base, resolve_import, nullptr, nullptr, nullptr);
    if (!guest_teb_register_image(*m->base)) return 1;
  }
  tarn_log_info("imports: %d bound (to another guest module or to this host), %d unresolved and poisoned (using one "
                "faults by name)\n",
                g_nbound, g_npoison);
  if (pe_map_anon_low(kMainStackBase, kMainStackSize) != 0) {
    return missing("zizivorazu: could not place the guest stack\n", 1);
  }
  guest_stack_top = true;
  g_fsbase = guest_teb_main_init();
  // A zero TEB address means the main thread has no FS base, so start-up fails.
  return g_fsbase ? 0 : 1;
}

// Opens and destroys a throwaway window to prove that video works before guest code depends on it.
// Without a window it sets up hidden windows and an off-screen device instead and touches no SDL
// video.
int window_probe(int window) {
  if (!window) {
    tarn_log_info("SDL: window skipped (--no-window); the guest's own window will be created HIDDEN and the renderer "
                  "goes off-screen\n");
    win32_sdl_hide_windows(1);
    gpu_device_headless(1, 0, 0);
    return 0;
  }
  // SDL counts video users. sdl_host_setup already holds one reference, so the quit calls below
  // give back only this one and video stays up for the game.
  if (!SDL_Init(SDL_INIT_VIDEO)) {
    tarn_log_error("zizivorazu: SDL_Init failed: %s\n", SDL_GetError());
    return 1;
  }
  SDL_Window* probe = SDL_CreateWindow("zizivorazu", 800, 600, 0);
  if (!probe) {
    tarn_log_error("zizivorazu: SDL_CreateWindow failed: %s\n", SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return 1;
  }
  tarn_log_info("SDL: a real window exists; this is where the USER32/DINPUT/D3D8 surface lands.\n");
  SDL_DestroyWindow(probe);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return 0;
}

// Returns 2 when the command line asks for two renderers and 1 when arming fails. It has to run
// before the executable starts, since the engine picks up what is armed here.
int arm_renderer(const ZiziVorazuOptions& o) {
  if (o.d3d8 && o.vk) {
    return missing("zizivorazu: --d3d8 and --vk are two different renderers for the same engine. Pick one: --vk "
                   "replaces ozVisualContext's vtable, --d3d8 answers the DirectX the engine's own vtable calls.\n",
                   2);
  }
  if (o.d3d8) {
    // Permissive mode matters only with the d3d8 renderer. The flag is not a mode of its own, so
    // given alone it still gets d3d8 through the default rule.
    if (o.d3d8_permissive) {
      d3d8_permissive(1);
      tarn_log_info("d3d8: PERMISSIVE MODE -- unimplemented D3D8 methods will be IGNORED (returning 0) instead of "
                    "stopping.\n  This exists to see what the engine asks for NEXT. Anything drawn is missing whatever "
                    "those methods do; the list is printed at exit.\n");
    }
    tarn::d3d8::d3d8_host_enable();
    std::atexit(tarn::d3d8::d3d8_host_report);
    tarn_log_info("d3d8: host Direct3D 8 armed on d3d8.dll!Direct3DCreate8\n");
    d3d8_frame_table_install_signal();
    tarn_log_info("d3d8: press F9 (or send SIGUSR1) to dump every draw of the next frame -- its screen rectangle, "
                  "format, lighting and OBJECT-SPACE EXTENTS, which is what tells a flat mesh from a flat "
                  "transform.\n");
  } else if (o.vk) {
    if (o.vk_permissive) {
      rovo_vtable_permissive(1);
      std::atexit(rovo_vtable_permissive_report);
      tarn_log_info("roVo: PERMISSIVE MODE -- unimplemented renderer slots will be IGNORED (returning 0, popping "
                    "their arguments) instead of stopping.\n  This exists to drive the engine THROUGH the state calls "
                    "that are not written yet and see whether it reaches the frame boundary.\n  Anything it draws is "
                    "missing whatever those slots do. The list is printed at exit.\n");
    }
    if (rovo_context_arm() != 0) return 1;
  }
  // Independent of the renderer, so the probe can be combined with either one or with none.
  if (o.ziv_probe && rovo_ziv_probe_arm() != 0) return 1;
  return 0;
}

// The executable: the last module in list order that is not a DLL.
X86Module* executable_module() {
  X86Module* exe = nullptr;
  for (X86Module* m = x86_modules(); m; m = m->next) {
    // A module whose base is still 0 has no header to read, so the base is tested first.
    if (*m->base && !pe_is_dll(*m->base)) exe = m;
  }
  return exe;
}

// Walks all slots, filled or not, so pe_unmap has to accept a zeroed image.
void unmap_images() {
  for (PeImage& image : g_imgs) pe_unmap(&image);
}

// Starts the diagnostics and scripted input first, so that they cover the guest from its first
// instruction, then builds a CPU state that looks like a fresh call to the entry point and
// dispatches it. Returns once the guest program returns.
int run_executable(const ZiziVorazuOptions& o) {
  X86Module* exe = executable_module();
  if (!exe) return missing("zizivorazu: --run needs an EXE module linked in, and none is\n", 1);
  // Uses the mapped base, so a relocated image still starts correctly: base 0x00500000 with an
  // entry offset of 0x1000 gives 0x00501000.
  std::uint32_t entry = *exe->base + pe_entry_rva(*exe->base);
  const char* name = x86_native_name_at(entry);
  tarn::native::heartbeat_start();
  guest_quantum_from_env();
  // The number goes back to text because x86_hotep_arm takes a string; an unset variable arms "0".
  std::string hotep = std::to_string(pellum_cvar_number("hotep", 0));
  x86_hotep_arm(hotep.c_str());
  x86_profiler_start(tarn::config::config_override_get(tarn::config::TARN_PROFILE));
  x86_epcount_init();
  crt_guest_watch_from_config();
  x86_write_watch_arm(pellum_cvar_text("write_watch"));
  dinput_script_start();
  dinput_pad_virtual_from_env();
  tarn_log_info("\nrun: %s entry 0x%08x %s\n", exe->name, entry, name ? name : "(the guest's own code)");
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  cpu.gpr[VEXM_ESP] = kEntryEsp;
  // The stack pointer must point at a return address, as after a call. The sentinel there makes
  // the program's final ret lead back to the host and not into guest code.
  guest_write32(kEntryEsp, kHostReturnSentinel);
  engine_program_entry(entry);
  // Guest code runs under the guest lock, so it is held for the whole dispatch.
  guest_lock();
  x86_dispatch(&cpu, entry);
  guest_unlock();
  tarn_log_info("run: returned eax=0x%08x\n", cpu.gpr[VEXM_EAX]);
  if (o.ziv_probe) {
    int probe = rovo_ziv_probe_result();
    int never_fired = x86_triggers_report();
    // Either a bad probe result or a trigger that never fired fails the run. The line prints only
    // the probe's code, so rc=0 there points to the triggers.
    if (probe != 0 || never_fired != 0) {
      tarn_log_error("ziv-probe: FAILED (rc=%d)\n", probe);
      unmap_images();
      return 1;
    }
  }
  unmap_images();
  // The guest's eax is only logged; it does not become the exit code.
  return 0;
}

// Because 0 is also a valid result, taken tells the caller whether a mode ran. The order of the
// tests is the priority when several modes are given.
int exclusive_mode(const ZiziVorazuOptions& o, bool* taken) {
  *taken = true;
  if (o.dialog_selftest) {
    win32_sdl_hide_windows(1);
    return report_box_selftest();
  }
  if (o.fault_selftest) return tarn::fault::fault_selftest();
  if (o.fault_selftest_child >= 0) return tarn::fault::selftest_child(o.fault_selftest_child);
  if (o.vk_selftest) return gpu_host_selftest();
  if (o.d3d8_selftest) {
    // These modes run before install_guest_process, so the guest heap does not exist yet. Setting
    // it up here cannot clash with the later call, because the caller returns as soon as a mode
    // was taken.
    if (guest_heap_init(kGuestHeapBase, kGuestHeapSize) != 0) return 1;
    return tarn::d3d8::d3d8_selftest_exit_status(tarn::d3d8::d3d8_host_selftest());
  }
  *taken = false;
  return 0;
}

}  // namespace

int zizivorazu_main(int argc, char** argv) {
  android_log_stdio();
  ZiziVorazuOptions o{};
  int packaged = macos_bundle_init(argc > 0 ? argv[0] : nullptr);
  if (!packaged) packaged = windows_package_init();
  if (int rc = zizivorazu_options_parse(argc, argv, &o); rc != 0) return rc;
  // Has to follow the parser, which clears the whole struct and would wipe an earlier value.
  if (packaged > 0) o.appimage = 1;

  // Needs the parsed options, since --appimage or a detected package turns the project .env file
  // off.
  if (zizivorazu_options_uses_project_env(&o) && load_project_env(argc > 0 ? argv[0] : nullptr) < 0) return 2;
  tarn::diagnostics::Startup::begin(tarn::config::config_directory());
  // Unlike most steps here, this one returns 0 for failure.
  if (!sdl_host_setup(o.window)) return 1;
  // Gets the raw command line because the option parser only stepped over the --set tokens.
  tarn::config::runtime_config_init(argc, argv);
  tarn_texture_probe_register();
  std::atexit(x86_setjmp_report);

  // A result of 0 goes on, 1 ends the process normally, and anything else is a failure. The first
  // argument is true only for a packaged run that picked no mode.
  switch (install_setup_resolve_env(o.default_mode && o.appimage, o.install_dir != nullptr)) {
    case 0: break;
    case 1: return 0;
    default: return 1;
  }
  if (guest_memory_init() != 0) return missing("zizivorazu: the guest address space could not be reserved.\n", 1);
  // The hooks are filled in and set before the handlers are installed, so even the first fault can
  // be reported with guest addresses and names.
  g_fault_hooks.guest_address = fault_guest_address;
  g_fault_hooks.thunk_name = fault_thunk_name;
  g_fault_hooks.poison_name = fault_poison_name;
  g_fault_hooks.fault_state = tarn::native::engine_fault_state_report;
  g_fault_hooks.regs_dump = x86_regs_dump;
  g_fault_hooks.diag_dump = x86_diag_dump;
  g_fault_hooks.heartbeat_running = tarn::native::heartbeat_running;
  g_fault_hooks.report_now = &tarn::native::report_now;
  tarn::fault::set_hooks(g_fault_hooks);
  // Early, so a fault while mapping or in the engine self-test leaves a
  // crash report.
  tarn::fault::install_handlers();
  // Zeroed so that the message is an empty string if engine_init fails without writing one.
  char err[256] = {};
  if (!engine_init(err, sizeof err)) {
    tarn_log_error("zizivorazu: %s\n", err);
    return 1;
  }
  if (o.unbounded) guest_clock_set_unbounded(1);

  int port = tarn::native::control_start(o.control_port);
  // The recording directory has to be set before the recording starts below.
  if (o.appimage && tarn::config::config_directory_ensure()) {
    std::string recordings = std::string(tarn::config::config_directory()) + "/recordings";
    tarn::input::input_record_set_directory(recordings.c_str());
    tarn::native::live_session_set_directory((std::string(tarn::config::config_directory()) + "/run").c_str());
  }
  tarn::native::live_session_set_directory(pellum_cvar_text("live.directory"));
  if (o.record_input && !tarn::input::input_record_start(o.record_input)) {
    return missing("zizivorazu: input recording was requested but could not start. REFUSING an unrecorded run.\n", 2);
  }
  if (port != 0) {
    // Comes after the recording has started, because the session is given the path of its file.
    if (!tarn::native::live_session_start(port, tarn::input::input_record_path())) return 2;
    k32_set_generated_assets(tarn::native::live_session_overlay());
  }

  selftest = o.selftest;
  bool taken = false;
  // These modes need no game files, so they run before the installation is looked up.
  int mode_result = exclusive_mode(o, &taken);
  if (taken) return mode_result;

  const char* dir = installation(o);
  if (!dir) {
    tarn_log_info("SKIP tarnnative: no install directory given and GAME_PC_DIR is unset, so there is nothing to map. "
                  "NOTHING was checked.\n");
    // Test harnesses conventionally read exit status 77 as skipped, which keeps a machine without
    // the game apart from a pass or a failure.
    return 77;
  }
  // Guest paths resolve C: against GAME_PC_DIR, so a positional
  // installation must be the one they see.
  if (tarn::config::config_override_set(tarn::config::GAME_PC_DIR, dir, 1) != 0) {
    return missing("zizivorazu: could not export the installation directory as GAME_PC_DIR.\n", 1);
  }
  if (int rc = map_guest_modules(dir); rc != 0) return rc;
  // Overrides are registered as a module name and an address, so they can be resolved only once
  // the modules have their bases.
  x86_overrides_resolve();
  // Needs the mapped images and resolved overrides but no guest process, so it runs before one is
  // built.
  if (o.override_selftest) return override_selftest();
  if (int rc = install_guest_process(); rc != 0) return rc;
  if (o.selftest) {
    // The battery runs before modules_init, so its checks cannot count on globals that a DllMain
    // would build.
    int rc = run_battery(selftest);
    unmap_images();
    return rc;
  }
  tarn_log_info("modules: initialising (dependencies first)\n");
  guest_lock();
  // DllMains are guest code and need the guest lock. The result is checked only after the unlock,
  // so a failure does not return with the lock held.
  int init = modules_init();
  guest_unlock();
  if (init != 0) {
    return missing("zizivorazu: module initialisation failed -- globals are not built, so nothing below would mean "
                   "anything\n",
                   1);
  }
  if (int rc = window_probe(o.window); rc != 0) return rc;
  if (int rc = arm_renderer(o); rc != 0) return rc;
  return run_executable(o);
}

}  // namespace tarn::native
