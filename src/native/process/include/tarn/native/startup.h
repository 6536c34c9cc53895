// The host's command line and start-up sequence.
#pragma once

#include <cstdint>

namespace tarn::native {

// Set once the main guest stack is mapped; guest calls from the host build
// their frames below its top.
extern bool guest_stack_top;

struct ZiziVorazuOptions {
  const char* install_dir;   // points into argv; the last positional wins
  const char* record_input;  // "" asks for the default file name
  int window;
  int unbounded;
  int control_port;
  int default_mode;
  int appimage;
  int selftest;
  int run;
  int ziv_probe;
  int vk;
  int vk_selftest;
  int vk_permissive;
  int d3d8;
  int d3d8_selftest;
  int d3d8_permissive;
  int dialog_selftest;
  int override_selftest;
  int fault_selftest;
  int fault_selftest_child;
};

// 0 accepted, 2 refused (every bad argument named in its own line; no --env
// of a refused command line is applied).
int zizivorazu_options_parse(int argc, char** argv, ZiziVorazuOptions* out);
// 1 when "NAME=VALUE" was applied, else 0 after one error line.
int apply_env_override(const char* text);
// 1 when the project .env file is read for this run.
int zizivorazu_options_uses_project_env(const ZiziVorazuOptions* options);
// Whether record_input was filled by the default-mode rule rather than asked for.
bool zizivorazu_options_recording_implied(const ZiziVorazuOptions* options);

// The whole start-up sequence; returns the process exit code.
int zizivorazu_main(int argc, char** argv);
// DllMain of every guest DLL, dependencies first; 0, or -1 after one line
// (none when a DllMain answered FALSE).
int modules_init();

// Pieces of start-up with platform-specific rules.
void android_log_stdio();
int macos_bundle_init(const char* argv0);
int windows_package_init();
int macos_bundle_root(const char* path, char* out, unsigned out_len);
int windows_package_init_from(const char* path);
int sdl_host_setup(int window);
// A platform's own installation source; none on Linux (0).
int android_install_source();

}  // namespace tarn::native
