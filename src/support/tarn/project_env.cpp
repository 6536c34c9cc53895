/*
 * Finds the project .env file, parses it and adds its registered names to the process environment.
 * The search climbs from the executable's directory and then, if that finds nothing, from the
 * working directory; the first file that opens decides the result. Loading has two passes: every
 * line is parsed into a pending list first, and the environment is touched only when no line was
 * refused. A failure while setting undoes what this load had set.
 */
#include "project_env.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarn/config.h"
#include "tarn/log.h"

namespace tarn::config::detail {
namespace {

// Counted without the newline: 8191 bytes pass, 8192 are refused.
constexpr std::size_t kMaxLine = 8191;
constexpr std::size_t kMaxPath = 4095;

// The cast matters because isspace is undefined for negative values, which a plain char can hold.
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A carriage return counts as a blank, so lines ending in CR LF parse like those ending in LF.
std::string_view strip(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

bool valid_name(std::string_view name) {
  if (name.empty() || !name_start(name[0])) return false;
  for (char c : name) {
    if (!name_char(c)) return false;
  }
  return true;
}

// The value after '=' (already stripped); false for a broken quoted value.
bool parse_value(std::string_view v, std::string& out) {
  if (v.empty() || v[0] == '#') {
    out.clear();
    return true;
  }
  // The last matching quote closes the value, and no escapes are handled: "a"b" gives a"b. A lone
  // quote has close at 0 and is refused, as is a comment after the closing quote.
  if (v[0] == '"' || v[0] == '\'') {
    std::size_t close = v.rfind(v[0]);
    // Trailing blanks were stripped, so the closing quote must end the text.
    if (close == 0 || close != v.size() - 1) return false;
    out.assign(v.substr(1, close - 1));
    return true;
  }
  // A '#' starts a comment only after a blank: a#b # c gives a#b.
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && space(v[i - 1])) {
      v = strip(v.substr(0, i));
      break;
    }
  }
  out.assign(v);
  return true;
}

void report(EnvLineKind kind, const char* path, unsigned long line) {
  switch (kind) {
    case EnvLineKind::no_equals:
      tarn_log_error("zizivorazu: %s:%lu has no '='; refusing malformed .env input\n", path, line);
      break;
    case EnvLineKind::bad_name:
      tarn_log_error("zizivorazu: %s:%lu has an invalid variable name; refusing malformed .env input\n", path,
                     line);
      break;
    case EnvLineKind::bad_quote:
      tarn_log_error("zizivorazu: %s:%lu has an unterminated or trailed quoted value\n", path, line);
      break;
    case EnvLineKind::nul_in_value:
      tarn_log_error("zizivorazu: %s:%lu has a NUL byte in its value; refusing malformed .env input\n", path, line);
      break;
    case EnvLineKind::blank:
    case EnvLineKind::assignment:
      break;
  }
}

struct Pending {
  std::string name;
  std::string value;
  unsigned long line;
};

}  // namespace

// A default EnvLine stands for a blank or comment line. The name is filled in only for an
// assignment, so callers must look at kind first.
EnvLine parse_env_line(std::string_view line) {
  EnvLine r;
  line = strip(line);
  if (line.empty() || line[0] == '#') return r;
  // The blank after the word is required, so "export A=1" assigns A while "export=1" assigns a
  // variable called export.
  if (line.size() > 6 && line.substr(0, 6) == "export" && space(line[6])) line = strip(line.substr(6));
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    r.kind = EnvLineKind::no_equals;
    return r;
  }
  std::string_view name = strip(line.substr(0, eq));
  if (!valid_name(name)) {
    r.kind = EnvLineKind::bad_name;
    return r;
  }
  if (!parse_value(strip(line.substr(eq + 1)), r.value)) {
    r.kind = EnvLineKind::bad_quote;
    return r;
  }
  // The environment cannot hold it: the value would be cut short there.
  if (r.value.find('\0') != std::string::npos) {
    r.kind = EnvLineKind::nul_in_value;
    return r;
  }
  r.kind = EnvLineKind::assignment;
  r.name.assign(name);
  return r;
}

// The caller keeps ownership of file and closes it. Returns 1 when loaded, even if every name was
// ignored or preserved, and -1 when refused.
int load_env_file(const char* path, std::FILE* file) {
  std::vector<Pending> pending;
  bool refused = false;
  char* buf = nullptr;
  std::size_t cap = 0;
  unsigned long number = 0;
  ssize_t got;
  // The length comes from getline and not from strlen, so NUL bytes inside a line reach the
  // parser.
  while ((got = getline(&buf, &cap, file)) >= 0) {
    ++number;
    std::string_view raw(buf, static_cast<std::size_t>(got));
    if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
    if (raw.size() > kMaxLine) {
      tarn_log_error("zizivorazu: %s:%lu exceeds %zu bytes; refusing a partially parsed .env\n", path, number,
                     kMaxLine);
      refused = true;
      // Reading goes on after a bad line, so one run reports all of them.
      continue;
    }
    EnvLine line = parse_env_line(raw);
    if (line.kind == EnvLineKind::assignment) {
      pending.push_back({std::move(line.name), std::move(line.value), number});
    } else if (line.kind != EnvLineKind::blank) {
      report(line.kind, path, number);
      refused = true;
    }
  }
  std::free(buf);
  // getline returns -1 at the end of the file and on an error alike; only ferror tells a complete
  // read from a broken one.
  if (std::ferror(file)) {
    tarn_log_error("zizivorazu: failed while reading %s (%s)\n", path, std::strerror(errno));
    return -1;
  }
  if (refused) return -1;

  unsigned long loaded = 0, preserved = 0, ignored = 0;
  std::vector<ConfigOverride> set_here;
  for (const Pending& p : pending) {
    ConfigOverride which;
    if (!config_override_from_name(p.name.c_str(), &which)) {
      tarn_log_info("zizivorazu: %s:%lu ignored unregistered configuration '%s'; it was not added to the process "
                    "environment",
                    path, p.line, p.name.c_str());
      ++ignored;
      continue;
    }
    // The launcher's value wins; so does the first line of a repeated name.
    if (config_override_get(which)) {
      // A repeated name lands here because its first line has already set it; a launcher's empty
      // value counts as set too.
      ++preserved;
      continue;
    }
    if (config_override_set(which, p.value.c_str(), 0) != 0) {
      tarn_log_error("zizivorazu: cannot set %s from %s (%s)\n", p.name.c_str(), path, std::strerror(errno));
      // These names were all unset before this load, so removing them restores the earlier
      // environment.
      for (ConfigOverride undo : set_here) config_override_unset(undo);
      return -1;
    }
    set_here.push_back(which);
    ++loaded;
  }
  tarn_log_info("zizivorazu: loaded %lu registered variable(s) from %s; preserved %lu launcher value(s), ignored "
                "%lu unregistered key(s)",
                loaded, path, preserved, ignored);
  return 1;
}

}  // namespace tarn::config::detail

namespace tarn::native {
namespace {

// The first .env in dir or one of its ancestors: 1 loaded, 0 none, -1 refused.
int try_ancestors(std::string dir) {
  // Each round moves up one directory: /a/b, then /a, then /, where the search ends.
  for (;;) {
    std::string path = dir + "/.env";
    if (path.size() > tarn::config::detail::kMaxPath) {
      tarn_log_error("zizivorazu: cannot inspect an overlong .env path below %s; refusing an ambiguous project "
                     "environment\n",
                     dir.c_str());
      return -1;
    }
    if (std::FILE* f = std::fopen(path.c_str(), "re")) {
      int r = tarn::config::detail::load_env_file(path.c_str(), f);
      std::fclose(f);
      // A refused file ends the search as well; no .env further up replaces it.
      return r;
    }
    // Only a missing file lets the search go on. Any other error, such as denied permission, stops
    // it, since a file may exist there unread.
    if (errno != ENOENT) {
      tarn_log_error("zizivorazu: cannot read %s (%s); refusing to run with an unknown environment\n", path.c_str(),
                     std::strerror(errno));
      return -1;
    }
    std::size_t slash = dir.rfind('/');
    if (dir == "/" || slash == std::string::npos) return 0;
    // Keeps the slash when the parent is the root, which would otherwise become an empty string.
    dir.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace

int load_project_env(const char* argv0) {
  if (argv0) {
    // Symbolic links are resolved, so the search starts where the executable really lies. A path
    // that does not resolve is no error; the working directory is tried instead.
    if (char* resolved = realpath(argv0, nullptr)) {
      std::string dir(resolved);
      std::free(resolved);
      std::size_t slash = dir.rfind('/');
      dir.resize(slash == 0 ? 1 : slash);
      int r = try_ancestors(dir);
      // Only 0, nothing found, falls through to the working directory; a refusal is final.
      if (r != 0) return r;
    }
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    tarn_log_error("zizivorazu: cannot resolve the working directory (%s); no project .env was found from the "
                   "executable\n",
                   std::strerror(errno));
    return -1;
  }
  return try_ancestors(cwd);
}

}  // namespace tarn::native
