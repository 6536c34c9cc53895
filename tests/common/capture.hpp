// Starting a program with its output captured, shared by the process helpers.
#pragma once

#include <string>
#include <vector>

#include "ziz_testing/child.hpp"

namespace ziz::testing::detail {

// Runs path with argv (argv[0] first) and, when env is given, exactly that
// environment, in cwd when it is not empty; waits for it and returns its
// status and both output streams. An exec or chdir failure shows as exit
// code 127 with the reason on err.
ChildResult run_captured(const std::string& path, const std::vector<std::string>& argv,
                         const std::vector<std::string>* env, const std::string& cwd = {});

}  // namespace ziz::testing::detail
