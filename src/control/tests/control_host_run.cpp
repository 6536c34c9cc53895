// The host with --control on the stand-in game.
#include "control_host_run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "ziz_testing/http_client.hpp"

namespace tarn::control_testing {
namespace {
using Clock = std::chrono::steady_clock;
}

// Starts the host program as a child process in a scratch directory and watches it from outside,
// through its /status reply, its log file and its exit status. The public constructors fill in
// defaults and lead to the private one, which forks and returns in the parent without waiting. A
// caller therefore calls ready() first, then sends requests. wait_exit() and the destructor share
// reaped_, so that the child is collected only once.
HostRun::HostRun(const std::string& mode, Installation installation) : HostRun(mode, installation, Options{}) {}

HostRun::HostRun(const std::string& mode, const Options& options) : HostRun(mode, Installation::kPlain, options) {}

HostRun::HostRun(const std::string& mode, Installation installation, const Options& options) {
  dir_ = scratch_.string();
  live_ = dir_ + "/run";
  port_ = ziz::testing::free_loopback_port();
  std::fflush(nullptr);  // a child must not repeat what is still buffered
  pid_ = fork();
  // The parent leaves here, also when fork failed with -1. All that follows runs in the child,
  // which must end in execl or _exit; a return would run the test program a second time.
  if (pid_ != 0) return;
  // The codes 120, 121 and 122 tell which step of the start failed, and wait_exit() hands them on.
  if (chdir(dir_.c_str()) != 0) _exit(120);
  setenv("HOME", dir_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str(), 1);
  setenv("SDL_VIDEODRIVER", options.windowed ? "x11" : "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("TARN_LAN_PRESENCE", "0", 1);
  setenv("ZIZ_CONTROL_GUEST", mode.c_str(), 1);
  // Set after the defaults and with overwrite on, so an option can replace any of them.
  for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
  std::string control = "--control=" + std::to_string(port_);
  std::string live = "live.directory=" + live_;
  std::string log = dir_ + "/host.log";
  FILE* out = std::freopen(log.c_str(), "w", stdout);
  // Standard error is pointed at the same open file as standard output, so log() shows both in one
  // file.
  if (!out || dup2(fileno(stdout), 2) < 0) _exit(121);
  const char* game = installation == Installation::kProbe ? ZIZ_INSTALLATION "-probe" : ZIZ_INSTALLATION;
  if (options.windowed) {
    execl(ZIZ_PROGRAM, ZIZ_PROGRAM, control.c_str(), "--set", live.c_str(), game, static_cast<char*>(nullptr));
  } else {
    execl(ZIZ_PROGRAM, ZIZ_PROGRAM, "--no-window", control.c_str(), "--set", live.c_str(), game,
          static_cast<char*>(nullptr));
  }
  // Reached only when execl failed, since a successful one never returns.
  _exit(122);
}

HostRun::~HostRun() {
  // A collected child's pid may be given to another process, so it must not be signalled again.
  // The test for > 0 matters as well: kill with -1 would reach every process the user may signal.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool HostRun::ready(double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    // Until the server answers, frames() is -1, and before the first frame it is 0; both mean wait
    // on.
    if (frames() > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

double HostRun::status_number(const char* key) {
  ziz::testing::HttpReply r = ziz::testing::http_get(port_, "/status");
  std::smatch m;
  // Takes the digits and points after the quoted key, so "frames_presented": 42 gives 42. A member
  // whose value is a string or true does not match and gives -1.
  if (r.status != 200 || !std::regex_search(r.body, m, std::regex(std::string("\"") + key + "\": ([0-9.]+)"))) {
    return -1;
  }
  return std::stod(m[1]);
}

long HostRun::frames() { return static_cast<long>(status_number("frames_presented")); }

int HostRun::wait_exit(double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (Clock::now() < until) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -2;
}

std::string HostRun::token_header() { return "X-Tarn-Token: " + read_file(live_ + "/control.token") + "\r\n"; }

std::string HostRun::log() { return read_file(dir_ + "/host.log"); }

}  // namespace tarn::control_testing
