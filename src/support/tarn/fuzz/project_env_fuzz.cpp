// The project .env file: a refused file leaves the environment as it was; a
// loaded one only adds override names the launcher had not set, each with
// the value of the first line that assigns it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "project_env.hpp"
#include "tarn/config.h"
#include "ziz_fuzz/harness.hpp"

namespace {

// The first value the file gives each name, read line by line with the
// file's own line parser.
ziz::fuzz::Environment first_values(ziz::fuzz::Input data) {
  ziz::fuzz::Environment out;
  for (const std::string& raw : ziz::fuzz::split(data, '\n', data.size() + 1)) {
    tarn::config::detail::EnvLine line = tarn::config::detail::parse_env_line(raw);
    if (line.kind == tarn::config::detail::EnvLineKind::assignment) out.emplace(line.name, line.value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A launcher's value, which the file must keep.
  setenv("TARN_QUANTUM", "7", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ziz::fuzz::Input input(data, size);
  std::string path = ziz::fuzz::write_scratch(".env", input);
  ziz::fuzz::Environment before = ziz::fuzz::environment();
  std::FILE* f = std::fopen(path.c_str(), "r");
  ziz::fuzz::check(f != nullptr, "the scratch .env opens", path);
  int result = tarn::config::detail::load_env_file(path.c_str(), f);
  std::fclose(f);
  ziz::fuzz::Environment after = ziz::fuzz::environment();

  ziz::fuzz::check(result == 1 || result == -1, "a .env file is loaded (1) or refused (-1)");
  if (result == -1) {
    ziz::fuzz::check(after == before, "a refused .env file leaves the environment as it was",
                     ziz::fuzz::changed_names(before, after));
    return 0;
  }
  ziz::fuzz::Environment want = before;
  for (const auto& [name, value] : first_values(input)) {
    tarn::config::ConfigOverride which;
    if (tarn::config::config_override_from_name(name.c_str(), &which)) want.emplace(name, value);
  }
  ziz::fuzz::check(after == want, "a loaded .env file adds exactly the unset overrides it names, first line first",
                   ziz::fuzz::changed_names(want, after));
  ziz::fuzz::restore(before);
  return 0;
}
