/*
 * Turns the command line into an options struct. The argument loop fills fields and checks every
 * --env assignment but only collects it, so one bad argument can refuse the whole line before an
 * override is set. The collected overrides are then committed in order, and last comes the default
 * rule, which turns a line that picks no mode into a recorded d3d8 run. Tokens of --set are
 * stepped over here.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/startup.h"

namespace tarn::native {
namespace {

// One row maps an exact argument to the field it sets. The value is stored as given, which lets
// --no-window write 0 over a default of 1.
struct Flag {
  const char* text;
  int ZiziVorazuOptions::*field;
  int value;
};

constexpr Flag kFlags[] = {
    {"--no-window", &ZiziVorazuOptions::window, 0},
    {"--appimage", &ZiziVorazuOptions::appimage, 1},
    {"--unbounded", &ZiziVorazuOptions::unbounded, 1},
    {"--selftest", &ZiziVorazuOptions::selftest, 1},
    {"--run", &ZiziVorazuOptions::run, 1},
    {"--ziv-probe", &ZiziVorazuOptions::ziv_probe, 1},
    {"--vk", &ZiziVorazuOptions::vk, 1},
    {"--vk-selftest", &ZiziVorazuOptions::vk_selftest, 1},
    {"--vk-permissive", &ZiziVorazuOptions::vk_permissive, 1},
    {"--d3d8", &ZiziVorazuOptions::d3d8, 1},
    {"--d3d8-selftest", &ZiziVorazuOptions::d3d8_selftest, 1},
    {"--d3d8-permissive", &ZiziVorazuOptions::d3d8_permissive, 1},
    {"--dialog-selftest", &ZiziVorazuOptions::dialog_selftest, 1},
    {"--override-selftest", &ZiziVorazuOptions::override_selftest, 1},
    {"--fault-selftest", &ZiziVorazuOptions::fault_selftest, 1},
};

// Options that pick what the run does; with none of them the run plays.
constexpr int ZiziVorazuOptions::*kModes[] = {
    &ZiziVorazuOptions::selftest,        &ZiziVorazuOptions::ziv_probe,     &ZiziVorazuOptions::vk,
    &ZiziVorazuOptions::vk_selftest,     &ZiziVorazuOptions::d3d8,          &ZiziVorazuOptions::d3d8_selftest,
    &ZiziVorazuOptions::dialog_selftest, &ZiziVorazuOptions::fault_selftest, &ZiziVorazuOptions::override_selftest,
};

// Recognised by its address and not by its content, so it has to stay one named array that no
// other code stores in record_input.
constexpr char kImpliedRecording[] = "";
constexpr int kDefaultControlPort = 8420;
// The size includes the terminator, so the longest accepted name has 63 characters.
constexpr std::size_t kMaxEnvName = 64;

constexpr const char kUnknownOption[] =
    "zizivorazu: unknown option '%s'. Refusing rather than treating it as the install directory.\n"
    "  Known: --no-window --appimage --unbounded --control[=port] --record-input[=path] --run --selftest "
    "--ziv-probe --vk --vk-selftest --vk-permissive\n"
    "         --d3d8 --d3d8-selftest --d3d8-permissive --dialog-selftest\n"
    "         --fault-selftest --fault-selftest-child=N --override-selftest\n"
    "         --set NAME=VALUE (repeatable runtime CVar override)\n"
    "         --env NAME=VALUE (repeatable diagnostic override)\n";

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Text without leading digits means no port (0); a number outside the port
// range is refused rather than cut down to some other port.
bool parse_port(const char* text, int* out) {
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would refuse
  // a good port.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text) {
    *out = 0;
    return true;
  }
  // Both 0 and 70000 are refused here; a port of 0 comes only from text without a number.
  if (errno == ERANGE || v < 1 || v > 65535) {
    tarn_log_error("zizivorazu: --control=%s is not a port; give a number from 1 to 65535.\n", text);
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// An assignment that passed its check but is not applied yet. The value points into the checked
// text, which must outlive it; for the parser that is argv.
struct EnvAssignment {
  tarn::config::ConfigOverride which;
  const char* name;  // the override's own name
  const char* value;
};

bool check_env_override(const char* text, EnvAssignment* out) {
  const char* eq = text ? std::strchr(text, '=') : nullptr;
  // The first '=' splits the text: "A=b=c" gives the value "b=c", "A=" gives an empty value, and
  // "=b" is refused for want of a name.
  if (!eq || eq == text) {
    tarn_log_error("zizivorazu: --env wants NAME=VALUE, got '%s'.\n", text ? text : "(nothing)");
    return false;
  }
  std::size_t length = static_cast<std::size_t>(eq - text);
  if (length >= kMaxEnvName) {
    tarn_log_error("zizivorazu: --env name is too long: '%s'.\n", text);
    return false;
  }
  // The lookup needs a terminated name, and in the argument the name runs straight on into '='.
  char name[kMaxEnvName];
  std::memcpy(name, text, length);
  name[length] = '\0';
  if (!tarn::config::config_override_from_name(name, &out->which)) {
    tarn_log_error("zizivorazu: --env '%s' is not one of the overrides this port knows, so nothing would have been "
                   "armed.\n",
                   name);
    return false;
  }
  out->name = tarn::config::config_override_name(out->which);
  out->value = eq + 1;
  return true;
}

bool commit_env_override(const EnvAssignment& a) {
  if (tarn::config::config_override_set(a.which, a.value, 1) != 0) {
    tarn_log_error("zizivorazu: --env '%s' could not be set.\n", a.name);
    return false;
  }
  tarn_log_info("zizivorazu: --env %s=%s\n", a.name, a.value);
  return true;
}

const Flag* find_flag(const char* arg) {
  for (const Flag& f : kFlags) {
    if (std::strcmp(arg, f.text) == 0) return &f;
  }
  return nullptr;
}

}  // namespace

// Checks and applies in one go, unlike the parser, which waits until the whole command line is
// accepted.
int apply_env_override(const char* text) {
  EnvAssignment a{};
  return check_env_override(text, &a) && commit_env_override(a) ? 1 : 0;
}

int zizivorazu_options_parse(int argc, char** argv, ZiziVorazuOptions* out) {
  *out = ZiziVorazuOptions{};
  out->window = 1;
  // Zero is a valid child number, so -1 has to stand for not given.
  out->fault_selftest_child = -1;
  std::vector<EnvAssignment> env;
  bool refused = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    EnvAssignment a{};
    if (const Flag* f = find_flag(arg)) {
      out->*(f->field) = f->value;
    } else if (starts_with(arg, "--control")) {
      // Index 9 is the character after "--control": "--control" alone gives 8420, while
      // "--control=9000" is parsed from index 10.
      if (arg[9] != '=') {
        out->control_port = kDefaultControlPort;
      } else if (!parse_port(arg + 10, &out->control_port)) {
        refused = true;
      }
    } else if (starts_with(arg, "--record-input")) {
      out->record_input = arg[14] == '=' ? arg + 15 : "";
    } else if (starts_with(arg, "--fault-selftest-child=")) {
      out->fault_selftest_child = static_cast<int>(std::strtol(arg + 23, nullptr, 10));
    } else if (std::strcmp(arg, "--env") == 0) {
      // The next argument is consumed whatever it looks like. At the end of the line it is null,
      // which the check reports as nothing given.
      const char* next = i + 1 < argc ? argv[++i] : nullptr;
      if (check_env_override(next, &a)) {
        env.push_back(a);
      } else {
        refused = true;
      }
    } else if (starts_with(arg, "--env=")) {
      if (check_env_override(arg + 6, &a)) {
        env.push_back(a);
      } else {
        refused = true;
      }
    } else if (std::strcmp(arg, "--set") == 0) {
      // The runtime variables apply the token themselves.
      if (i + 1 < argc) {
        // Steps over the value, which would otherwise be taken for the install directory.
        ++i;
      } else {
        tarn_log_error("zizivorazu: --set wants NAME=VALUE after it, got nothing.\n");
        refused = true;
      }
    } else if (starts_with(arg, "--set=")) {
    } else if (arg[0] == '-') {
      tarn_log_error(kUnknownOption, arg);
      refused = true;
    } else {
      out->install_dir = arg;
    }
  }
  if (refused) return 2;
  for (const EnvAssignment& a : env) {
    if (!commit_env_override(a)) return 2;
  }
  // An explicit --run skips the default rule, so it gets no implied renderer or recording.
  if (out->run) return 0;
  // Child 0 counts as a mode, hence the comparison instead of a test for nonzero.
  bool mode = out->fault_selftest_child >= 0;
  for (int ZiziVorazuOptions::*m : kModes) mode = mode || out->*m;
  if (!mode) {
    out->d3d8 = 1;
    out->run = 1;
    out->default_mode = 1;
    // A recording that was asked for keeps its own pointer and so is not reported as implied.
    if (!out->record_input) out->record_input = kImpliedRecording;
  }
  return 0;
}

int zizivorazu_options_uses_project_env(const ZiziVorazuOptions* options) {
  return options && options->appimage == 0 ? 1 : 0;
}

bool zizivorazu_options_recording_implied(const ZiziVorazuOptions* options) {
  return options && options->record_input == kImpliedRecording;
}

}  // namespace tarn::native
