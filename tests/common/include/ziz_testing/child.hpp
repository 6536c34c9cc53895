// Child processes for tests.
//
// run_child runs a function in a fresh child process with its own environment and
// captures what it writes, for tests of process-wide once-only state.
//
// The child is this test binary started again on the current test alone;
// when that test reaches the same run_child call, the child runs the body and
// exits with its result. Code of the test before the call therefore runs in
// the child too and must not depend on running once.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ziz::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, else 0
  std::string out;
  std::string err;
};

// env: NAME=VALUE to set, or NAME alone to unset, in the child only.
ChildResult run_child(const std::function<int()>& body, const std::vector<std::string>& env = {});

// Runs a program (argv[0], searched in PATH) with this process's environment,
// waits for it and captures what it writes; exit code 127 when it cannot start.
ChildResult run_program(const std::vector<std::string>& argv);

// Runs the program at argv[0] with exactly the environment env, in the
// directory cwd, and captures what it writes.
ChildResult run_program_in(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& cwd);

// Whether this process is such a child.
bool in_child();

}  // namespace ziz::testing
