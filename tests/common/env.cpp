/*
 * Records each variable's old value in saved_ before changing it so that restore() can replay the
 * log backwards, and separately resolves program names against PATH.
 */
#include "ziz_testing/env.hpp"

#include <unistd.h>

#include <cstdlib>

namespace ziz::testing {

void ScopedEnv::save(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // nullopt records that the variable was unset, which restore() must tell apart from set but
  // empty.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  unsetenv(name.c_str());
}

void ScopedEnv::restore() {
  // With X=a, setting b then c saves a, then b; going backwards ends on a, while going forwards
  // would leave b.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  saved_.clear();
}

std::string find_in_path(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return access(program.c_str(), X_OK) == 0 ? program : "";
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets a trailing colon yield a last empty entry: "/bin:" gives "/bin", then ".".
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace ziz::testing
