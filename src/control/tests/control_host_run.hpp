// The host with --control on the stand-in game, in a directory of its own,
// for the whole-run tests and the benchmark; the stand-in's probe variant
// with the game's input side on request.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "ziz_testing/temp_dir.hpp"

namespace tarn::control_testing {

using ziz::testing::read_file;

class HostRun {
 public:
  enum class Installation { kPlain, kProbe };
  // A run in a window on the display the test set (DISPLAY), with more
  // environment, instead of --no-window off screen.
  struct Options {
    bool windowed = false;
    std::vector<std::pair<std::string, std::string>> env;
  };
  explicit HostRun(const std::string& mode, Installation installation = Installation::kPlain);
  HostRun(const std::string& mode, const Options& options);
  ~HostRun();
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;
  // Waits for live.json's server to answer with a first presented frame.
  bool ready(double seconds = 20);
  // frames_presented of /status, -1 when it did not answer.
  long frames();
  // A number member of /status, -1 when absent.
  double status_number(const char* key);
  // The exit code, -1 for a signal, -2 when it did not end in time.
  int wait_exit(double seconds);
  std::string token_header();
  std::string log();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& live() const { return live_; }

 private:
  HostRun(const std::string& mode, Installation installation, const Options& options);
  ziz::testing::TempDir scratch_;
  std::string dir_, live_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace tarn::control_testing
