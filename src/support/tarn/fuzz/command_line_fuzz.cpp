// The command line, the input cut at NUL bytes into arguments: a refused
// command line leaves the environment as it was; an accepted one sets the
// overrides its --env arguments name, the last value of each winning, and
// its text options point into the arguments.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tarn/config.h"
#include "tarn/native/startup.h"
#include "ziz_fuzz/harness.hpp"

namespace {

// The overrides the --env arguments ask for, walking the arguments as the
// parser consumes them: --env and --set each take the argument after them.
ziz::fuzz::Environment env_requests(const std::vector<std::string>& args) {
  ziz::fuzz::Environment out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string text;
    if (args[i] == "--set") {
      ++i;
      continue;
    }
    if (args[i] == "--env" && i + 1 < args.size()) {
      text = args[++i];
    } else if (args[i].rfind("--env=", 0) == 0) {
      text = args[i].substr(6);
    } else {
      continue;
    }
    std::size_t eq = text.find('=');
    if (eq != std::string::npos) out[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return out;
}

bool points_into(const char* p, const std::vector<char*>& argv) {
  for (char* arg : argv) {
    if (arg && p >= arg && p <= arg + std::strlen(arg)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = ziz::fuzz::split(ziz::fuzz::Input(data, size), '\0', 64);
  std::string program = "zizivorazu";
  std::vector<char*> argv{program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ziz::fuzz::Environment before = ziz::fuzz::environment();
  tarn::native::ZiziVorazuOptions options;
  int result = tarn::native::zizivorazu_options_parse(static_cast<int>(argv.size() - 1), argv.data(), &options);
  ziz::fuzz::Environment after = ziz::fuzz::environment();

  ziz::fuzz::check(result == 0 || result == 2, "a command line is accepted (0) or refused (2)");
  if (result == 2) {
    ziz::fuzz::check(after == before, "a refused command line leaves the environment as it was",
                     ziz::fuzz::changed_names(before, after));
    return 0;
  }
  ziz::fuzz::Environment want = before;
  for (const auto& [name, value] : env_requests(args)) want[name] = value;
  ziz::fuzz::check(after == want, "an accepted command line sets exactly the overrides its --env arguments give",
                   ziz::fuzz::changed_names(want, after));
  ziz::fuzz::check(!options.install_dir || points_into(options.install_dir, argv),
                   "the installation directory is one of the arguments");
  ziz::fuzz::check(!options.record_input || *options.record_input == '\0' || points_into(options.record_input, argv),
                   "the recording path is empty (the default name) or one of the arguments");
  ziz::fuzz::restore(before);
  return 0;
}
