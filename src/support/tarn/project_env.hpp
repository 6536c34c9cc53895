// Parsing of the project .env file, shared with its tests.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarn::config::detail {

enum class EnvLineKind { blank, assignment, no_equals, bad_name, bad_quote, nul_in_value };

struct EnvLine {
  EnvLineKind kind = EnvLineKind::blank;
  std::string name;
  std::string value;
};

// One line without its line feed.
EnvLine parse_env_line(std::string_view line);

// Loads one opened .env file: 1 loaded, -1 refused. Every line is checked
// before any variable is set, so a refused file changes nothing.
int load_env_file(const char* path, std::FILE* file);

}  // namespace tarn::config::detail
