// What the libFuzzer targets share: how a broken property stops the run, a
// scratch directory for readers that take a path, and the process
// environment as data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ziz::fuzz {

using Input = std::span<const std::uint8_t>;

// Names the broken property and what shows it, then aborts so that libFuzzer
// keeps the input. The text reaches the original stderr even when libFuzzer
// runs with -close_fd_mask=2 to silence the readers' own messages.
[[noreturn]] void fail(std::string_view property, std::string_view detail = {});
inline void check(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) fail(property, detail);
}

// Bytes as C-style text, control and non-ASCII bytes escaped.
std::string printable(std::string_view bytes);

// A directory private to this process, made on first use, removed at exit.
const std::string& scratch_dir();
// Writes the input to `name` in the scratch directory; returns its path.
std::string write_scratch(std::string_view name, Input data);
std::string read_file(const std::string& path);

// The input cut at every separator into at most `max` pieces; what lies
// past the last piece is dropped.
std::vector<std::string> split(Input data, char separator, std::size_t max);

// The process environment, name to value.
using Environment = std::map<std::string, std::string>;
Environment environment();
// Makes the process environment equal to the snapshot again.
void restore(const Environment& snapshot);
// The names whose entries differ between two snapshots, for a message.
std::string changed_names(const Environment& before, const Environment& after);

}  // namespace ziz::fuzz
