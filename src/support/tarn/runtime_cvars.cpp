/*
 * Defines the program's runtime variables from one macro list and fills them at startup. The list
 * is expanded twice, once into variable objects and once into the array of pointers that
 * runtime_config_init registers. After registration it loads the runtime file, if there is a
 * configuration directory, and then applies the --set arguments. Names are looked up in the
 * registry, so registration has to come before any --set token is applied.
 */
#include "runtime_cvars.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pellum/log.h"
#include "pellum/platform.h"
#include "tarn/config.h"

namespace tarn::config {
namespace {

using pellum::cvar::Var;
using Text = std::string;

// type, identifier, name, default; registration order.
#define TARN_RUNTIME_VARIABLES(X)                                 \
  X(bool, hud_verify, "hud.verify", false)                        \
  X(bool, hud_trace, "hud.trace", false)                          \
  X(bool, jit_cache, "jit.cache", true)                           \
  X(bool, jit_inline_dispatch, "jit.inline_dispatch", true)       \
  X(bool, jit_leaves, "jit.leaves", true)                         \
  X(long, jit_profile, "jit.profile", 0)                          \
  X(long, jit_chain, "jit.chain", 0)                              \
  X(long, jit_watch, "jit.watch", 0)                              \
  X(long, jit_watchn, "jit.watchn", 4)                            \
  X(Text, jit_map, "jit.map", "")                                 \
  X(long, control_port, "control.port", 0)                        \
  X(bool, lan_presence, "lan.presence", true)                     \
  X(Text, live_directory, "live.directory", "")                   \
  X(long, jit_peek, "jit.peek", 0)                                \
  X(long, jit_peekn, "jit.peekn", 16)                             \
  X(bool, x87_census, "x87.census", false)                        \
  X(bool, x87_double, "x87.double", true)                         \
  X(bool, gpu_host_timing, "gpu.host_timing", false)              \
  X(long, jit_blocks, "jit.blocks", 0)                            \
  X(long, jit_code_mb, "jit.code_mb", 0)                          \
  X(long, hotep, "hotep", 0)                                      \
  X(long, present_luma, "present_luma", 0)                        \
  X(bool, engine_import_fastpath, "engine.import_fastpath", true) \
  X(bool, quillon_input_verify, "quillon.input.verify", true)     \
  X(bool, audio_adpcm_verify, "audio.adpcm_verify", false)        \
  X(bool, gfx_vtx_swizzle_verify, "gfx.vtx_swizzle_verify", false) \
  X(bool, gfx_vtx_builder_verify, "gfx.vtx_builder_verify", false) \
  X(bool, sg_attr_stack, "sg.attr_stack", true)                   \
  X(bool, sg_attr_stack_verify, "sg.attr_stack_verify", false)    \
  X(bool, sg_box_cull, "sg.box_cull", true)                       \
  X(bool, sg_box_cull_verify, "sg.box_cull_verify", false)        \
  X(bool, math_skin, "math.skin", true)                           \
  X(bool, math_skin_verify, "math.skin_verify", false)            \
  X(bool, math_matrix, "math.matrix", true)                       \
  X(bool, math_matrix_verify, "math.matrix_verify", false)        \
  X(bool, math_invert, "math.invert", true)                       \
  X(bool, math_invert_verify, "math.invert_verify", false)        \
  X(bool, audio_channel_poll, "audio.channel_poll", true)         \
  X(bool, audio_channel_poll_verify, "audio.channel_poll_verify", false) \
  X(bool, native_fmv, "native_fmv", true)                         \
  X(bool, prompt_glyphs, "prompt_glyphs", true)                   \
  X(Text, text_scale, "text_scale", "")                           \
  X(Text, boot_map, "boot_map", "")                               \
  X(Text, peek, "peek", "")                                       \
  X(bool, files, "files", false)                                  \
  X(bool, unpaced, "unpaced", false)                              \
  X(bool, unbounded, "unbounded", false)                          \
  X(long, quantum, "quantum", 20000)                              \
  X(long, phys_mb, "phys_mb", 512)                                \
  X(Text, spin, "spin", "")                                       \
  X(Text, virtual_pad, "virtual_pad", "")                         \
  X(Text, virtual_pad_id, "virtual_pad_id", "")                   \
  X(Text, guest_watch, "guest_watch", "")                         \
  X(Text, write_watch, "write_watch", "")

// The cast turns the list's literal into the variable's own type, so an entry such as jit.map with
// "" becomes a Text and jit.watchn with 4 a long.
#define TARN_DEFINE_VAR(type, ident, name, value) Var<type> ident{name, type(value)};
// The first entry expands to Var<bool> hud_verify{"hud.verify", bool(false)}; the objects are
// defined in list order, the same order as the pointers in kVariables.
TARN_RUNTIME_VARIABLES(TARN_DEFINE_VAR)
#undef TARN_DEFINE_VAR

pellum::cvar::VarBase* const kVariables[] = {
#define TARN_LIST_VAR(type, ident, name, value) &ident,
    TARN_RUNTIME_VARIABLES(TARN_LIST_VAR)
#undef TARN_LIST_VAR
};
// Adding or removing a list entry stops the build until this count is changed with it.
static_assert(sizeof kVariables / sizeof kVariables[0] == 54);

// Starts with a slash because it is appended directly to the directory name.
constexpr const char kRuntimeFile[] = "/zizivorazu-runtime.conf";

// Asks the registry rather than kVariables, so a variable registered elsewhere is accepted too.
// The callback cannot end the walk early, so found keeps an earlier match through the remaining
// names.
bool name_is_registered(const std::string& name) {
  bool found = false;
  pellum::cvar::enumerate([&](pellum::cvar::VarBase& var) { found = found || var.name() == name; });
  return found;
}

// Collects and sorts the names first, because enumeration need not be alphabetical and the message
// is meant to be searched by eye.
void report_unknown_name(const std::string& name) {
  std::vector<std::string> names;
  pellum::cvar::enumerate([&](pellum::cvar::VarBase& var) { names.push_back(var.name()); });
  std::sort(names.begin(), names.end());
  std::string known;
  for (const std::string& n : names) {
    if (!known.empty()) known.push_back(' ');
    known += n;
  }
  pellum_log_error("config",
                   "--set %s: no such setting. The player settings in zizivorazu.conf are a different system and are "
                   "not reachable here. Known: %s",
                   name.c_str(), known.c_str());
}

}  // namespace

// The span views a static array, so it stays valid for the whole run and the caller owns nothing.
std::span<pellum::cvar::VarBase* const> detail::runtime_variables() { return kVariables; }

const char* config_directory() { return pellum_platform_user_data_directory("brum2"); }

int config_directory_ensure() { return pellum_platform_ensure_user_data_directory("brum2"); }

// Splits at the first equals sign, so the value may contain more of them: "peek=a=b" sets peek to
// "a=b". An empty value is accepted, while a null token, one without an equals sign or one with an
// empty name is refused with a message.
bool runtime_config_apply_set_token(const char* token) {
  const char* eq = token ? std::strchr(token, '=') : nullptr;
  if (!eq || eq == token) {
    pellum_log_error("config", "--set expects NAME=VALUE, got '%s'", token ? token : "");
    return false;
  }
  std::string name(token, eq);
  // Checked before set_arg so that a mistyped name is answered with the list of known ones.
  if (!name_is_registered(name)) {
    report_unknown_name(name);
    return false;
  }
  pellum::cvar::set_arg(name, eq + 1);
  return true;
}

// The order matters: prefix, registration, file, then arguments. The file is loaded before the
// arguments so that a --set for the same name is applied after it.
void runtime_config_init(int argc, char** argv) {
  pellum::cvar::set_prefix("TARN_");
  for (pellum::cvar::VarBase* var : kVariables) pellum::cvar::register_var(*var);
  // Without a configuration directory there is no runtime file to read.
  if (const char* dir = config_directory()) {
    std::string path = std::string(dir) + kRuntimeFile;
    pellum::cvar::load_file(path.c_str());
  }
  int refused = 0;
  // Starts at 1 to pass over the program name.
  for (int i = 1; i < argc; ++i) {
    const char* token = nullptr;
    if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc) {
      // Steps over the value as well, so it is not examined again as an option of its own.
      token = argv[++i];
    } else if (std::strncmp(argv[i], "--set=", 6) == 0) {
      // Skips the six characters of "--set=", leaving NAME=VALUE.
      token = argv[i] + 6;
    } else {
      // Other arguments are passed over without complaint and do not count as refused.
      continue;
    }
    if (!runtime_config_apply_set_token(token)) ++refused;
  }
  // Exits only after the whole command line has been read, so one run reports each refused token.
  // The status is 2 whether one or several were refused.
  if (refused) std::exit(2);
}

}  // namespace tarn::config
