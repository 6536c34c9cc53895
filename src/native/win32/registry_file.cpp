// Reading and writing registry.txt.
#include "registry_file.hpp"

#include <cstdlib>
#include <cstring>

namespace tarn::native {
namespace {

// Counts the NUL, so fgets delivers at most 2047 characters at a time.
constexpr std::size_t kLineMax = 2048;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works in place: the line end is overwritten with a NUL, then the first three bars delimit the
// fields. Later bars belong to the hex text.
void read_line(char* line, std::deque<RegValue>* values) {
  line[std::strcspn(line, "\r\n")] = 0;
  if (line[0] == '#' || line[0] == 0) return;
  char* bar[3];
  char* at = line;
  // The loop variable is a reference, so each strchr result lands in bar[].
  for (char*& b : bar) {
    b = std::strchr(at, '|');
    if (!b) return;
    at = b + 1;
  }
  RegValue v{};
  v.used = 1;
  registry_copy_cut(v.path, line, bar[0] - line, sizeof v.path);
  registry_copy_cut(v.name, bar[0] + 1, bar[1] - bar[0] - 1, sizeof v.name);
  v.type = static_cast<std::uint32_t>(std::strtoul(bar[1] + 1, nullptr, 10));
  const char* hex = bar[2] + 1;
  // Needs two characters per byte, so "0102a" yields 01 02 and the lone digit is dropped. A bad
  // first digit gives 0 and a bad second one leaves the first as the value: "4g" reads as 4.
  while (hex[0] && hex[1] && v.len < kRegDataMax) {
    int hi = hex_digit(hex[0]), lo = hex_digit(hex[1]);
    v.data[v.len++] = static_cast<std::uint8_t>(hi < 0 ? 0 : lo < 0 ? hi : hi * 16 + lo);
    hex += 2;
  }
  values->push_back(v);
}

}  // namespace

// cap must be at least 1, since cap - 1 would wrap at 0. memcpy does not stop at a NUL, so src
// must have the copied bytes readable.
void registry_copy_cut(char* dst, const char* src, std::size_t n, std::size_t cap) {
  if (n > cap - 1) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

void registry_file_read(std::FILE* f, std::deque<RegValue>* values) {
  char line[kLineMax];
  while (std::fgets(line, sizeof line, f)) read_line(line, values);
}

bool registry_file_write(std::FILE* f, const std::deque<RegValue>& values) {
  std::fputs("# tarnnative registry. One value per line:\n"
             "#   <path>|<value name>|<type>|<hex bytes>\n"
             "# Delete this file to reset the game's stored settings.\n",
             f);
  for (const RegValue& v : values) {
    if (!v.used) continue;
    std::fprintf(f, "%s|%s|%u|", v.path, v.name, v.type);
    for (std::uint32_t i = 0; i < v.len; ++i) std::fprintf(f, "%02x", v.data[i]);
    std::fputc('\n', f);
  }
  // The stream's error flag is sticky, so one test here covers the earlier writes too.
  return !std::ferror(f);
}

}  // namespace tarn::native
