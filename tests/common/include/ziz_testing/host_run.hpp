// Whole runs of the host binary on the stand-in installations.
#pragma once

#include <string>
#include <vector>

namespace ziz::testing {

struct HostRun {
  int exit_code;  // -1 when the host did not exit normally
  int signal;     // the signal that ended it, else 0
  std::string log;  // what it wrote to stdout, then stderr
};

// The program with the options, with a home and configuration directory of
// its own (removed afterwards), SDL kept off real devices and LAN presence
// off; extra_env adds NAME=VALUE pairs. With an installation, --no-window
// and installations/installation follow the options; without one (a
// self-test) nothing does.
HostRun run_host(const std::string& program, const std::string& installations, const char* installation,
                 std::vector<std::string> options, const std::vector<std::string>& extra_env = {});

}  // namespace ziz::testing
