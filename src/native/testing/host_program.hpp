// Whole runs of the built program in a private home directory that is also
// the configuration, save and log directory and the working directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace ziz::host {

struct HostRun {
  int exit_code;
  std::string err;
};

class HostProgram : public ::testing::Test {
 protected:
  HostRun run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> all = {"HOME=" + home_.string(),
                                    "XDG_CONFIG_HOME=" + home_.string(),
                                    "TARN_SAVE_DIR=" + home_.string(),
                                    "TARN_LOG_DIR=" + home_.string(),
                                    "PATH=/usr/bin:/bin",
                                    "TARN_LAN_PRESENCE=0",
                                    "SDL_VIDEODRIVER=offscreen",
                                    "SDL_AUDIODRIVER=dummy"};
    all.insert(all.end(), env.begin(), env.end());
    args.insert(args.begin(), ZIZ_PROGRAM);
    ziz::testing::ChildResult c = ziz::testing::run_program_in(args, all, home_.string());
    return {c.exit_code, c.out + c.err};
  }
  static std::string installation(const char* name) { return std::string(ZIZ_INSTALLATIONS) + "/" + name; }
  ziz::testing::TempDir home_;
};

}  // namespace ziz::host
