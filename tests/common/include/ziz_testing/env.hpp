// Environment changes that a test undoes when it ends.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ziz::testing {

// Sets or unsets variables and puts back their earlier values on restore()
// or destruction, latest change first.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { restore(); }

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  void restore();

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The full path of an executable found in PATH, or "" when there is none.
std::string find_in_path(const std::string& program);

}  // namespace ziz::testing
