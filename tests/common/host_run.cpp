/*
 * Runs a program to its end in a throwaway home with a fixed, mostly isolated environment and
 * folds the captured result into one record.
 */
#include "ziz_testing/host_run.hpp"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace ziz::testing {

HostRun run_host(const std::string& program, const std::string& installations, const char* installation,
                 std::vector<std::string> options, const std::vector<std::string>& extra_env) {
  namespace fs = std::filesystem;
  // Must outlive the child, which uses this directory as its home and working directory; it is
  // removed when the function returns.
  const ziz::testing::TempDir home;
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "cfg").string(),
                                  "PATH=/usr/bin:/bin",      "TARN_LAN_PRESENCE=0",
                                  "SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  options.insert(options.begin(), program);
  if (installation) {
    options.push_back("--no-window");
    options.push_back(installations + "/" + installation);
  }
  ChildResult c = run_program_in(options, env, home.string());
  // Joining the two captured streams loses the order in which their lines were interleaved.
  return {c.exit_code, c.signal, c.out + c.err};
}

}  // namespace ziz::testing
