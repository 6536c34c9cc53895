/*
 * Gives fuzz targets a way to stop on a broken property, a scratch directory and snapshots of the
 * process environment. fail writes its message to a descriptor duplicated during static
 * initialization, then aborts; the scratch helpers call it when a directory or file can't be made.
 * environment copies the variables into a map, restore puts such a copy back, and changed_names
 * compares two of them.
 */
#include "ziz_fuzz/harness.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace ziz::fuzz {
namespace {

// Taken before libFuzzer's main can close stderr.
const int g_report_fd = dup(STDERR_FILENO);

// write may accept only part of the text, so the loop goes on with the rest; an error ends it, and
// the remainder is dropped.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ziz-fuzz-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer, so tmpl holds the real directory name
    // only after this call.
    if (!mkdtemp(tmpl.data())) fail("a scratch directory can be made", tmpl);
    path_ = tmpl;
  }
  ~Scratch() {
    // With an error_code remove_all reports a file system error instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

void fail(std::string_view property, std::string_view detail) {
  std::string text = "\n== broken property: " + std::string(property) + "\n";
  if (!detail.empty()) text += "   " + printable(detail) + "\n";
  write_all(g_report_fd >= 0 ? g_report_fd : STDERR_FILENO, text);
  std::abort();
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // Doubling the backslash keeps output unambiguous: a newline byte prints as \x0a, the four
    // typed characters \x0a print as \\x0a.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

const std::string& scratch_dir() {
  static Scratch scratch;
  return scratch.path();
}

std::string write_scratch(std::string_view name, Input data) {
  std::string path = scratch_dir() + "/" + std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a write error that shows up late is still seen by the test
  // below.
  out.close();
  if (!out) fail("the scratch file can be written", path);
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split(Input data, char separator, std::size_t max) {
  std::vector<std::string> pieces;
  std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
  // With max 2, "a,b,c" gives "a" and "b". A leading separator gives an empty first piece, but
  // "a," gives only "a", since nothing is left to cut.
  while (!rest.empty() && pieces.size() < max) {
    std::size_t at = rest.find(separator);
    pieces.emplace_back(rest.substr(0, at));
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  }
  return pieces;
}

Environment environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    env[std::string(entry.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(entry.substr(eq + 1));
  }
  return env;
}

void restore(const Environment& snapshot) {
  // Works from a copy, because unsetenv and setenv change environ while the loops run.
  Environment now = environment();
  for (const auto& [name, value] : now) {
    if (!snapshot.count(name)) unsetenv(name.c_str());
  }
  for (const auto& [name, value] : snapshot) {
    auto it = now.find(name);
    if (it == now.end() || it->second != value) setenv(name.c_str(), value.c_str(), 1);
  }
}

std::string changed_names(const Environment& before, const Environment& after) {
  std::string names;
  // The first loop finds added and changed names, the second those that were removed, so no name
  // is noted twice.
  auto note = [&](const std::string& name) { names += (names.empty() ? "" : " ") + name; };
  for (const auto& [name, value] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != value) note(name);
  }
  for (const auto& [name, value] : before) {
    if (!after.count(name)) note(name);
  }
  return names;
}

}  // namespace ziz::fuzz
