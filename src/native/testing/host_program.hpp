// Whole runs of the built program in a private home directory that is also
// the configuration, save and log directory and the working directory.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ziz_testing/child.hpp"
#include "ziz_testing/http_client.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace ziz::host {

struct HostRun {
  int exit_code;
  std::string err;
};

// Off screen, without sound or LAN presence, everything kept in home.
inline std::vector<std::string> home_environment(const std::filesystem::path& home) {
  return {"HOME=" + home.string(),
          "XDG_CONFIG_HOME=" + home.string(),
          "TARN_SAVE_DIR=" + home.string(),
          "TARN_LOG_DIR=" + home.string(),
          "PATH=/usr/bin:/bin",
          "TARN_LAN_PRESENCE=0",
          "SDL_VIDEODRIVER=offscreen",
          "SDL_AUDIODRIVER=dummy"};
}

class HostProgram : public ::testing::Test {
 protected:
  HostRun run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> all = home_environment(home_.path());
    all.insert(all.end(), env.begin(), env.end());
    args.insert(args.begin(), ZIZ_PROGRAM);
    ziz::testing::ChildResult c = ziz::testing::run_program_in(args, all, home_.string());
    return {c.exit_code, c.out + c.err};
  }
  static std::string installation(const char* name) { return std::string(ZIZ_INSTALLATIONS) + "/" + name; }
  ziz::testing::TempDir home_;
};

// The program with --control and its live session in home/run, its output
// in home/host.log; a run still going at the end is killed.
class ControlledHost {
 public:
  // args follow the control options; env follows the home's.
  ControlledHost(const std::filesystem::path& home, std::vector<std::string> args,
                 const std::vector<std::string>& env = {})
      : home_(home), port_(ziz::testing::free_loopback_port()) {
    args.insert(args.begin(), {ZIZ_PROGRAM, "--control=" + std::to_string(port_), "--set",
                               "live.directory=" + (home / "run").string()});
    std::vector<std::string> all = home_environment(home);
    all.insert(all.end(), env.begin(), env.end());
    std::fflush(nullptr);  // a child must not repeat what is still buffered
    pid_ = fork();
    if (pid_ != 0) return;
    if (chdir(home.c_str()) != 0) _exit(120);
    FILE* out = std::freopen((home / "host.log").c_str(), "w", stdout);
    if (!out || dup2(fileno(stdout), 2) < 0) _exit(121);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : all) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(122);
  }
  ~ControlledHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ControlledHost(const ControlledHost&) = delete;
  ControlledHost& operator=(const ControlledHost&) = delete;

  // The route's answer once accept(body) holds for it; empty when it never
  // did within seconds or the run ended first. last, when given, receives
  // the last body answered with 200.
  template <typename Accept>
  std::string get_until(const char* route, Accept accept, double seconds, std::string* last = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until && !exited()) {
      std::string token = ziz::testing::read_file(home_ / "run" / "control.token");
      if (!token.empty()) {
        ziz::testing::HttpReply r = ziz::testing::http_get(port_, route, "X-Tarn-Token: " + token + "\r\n");
        if (r.status == 200 && last) *last = r.body;
        if (r.status == 200 && accept(r.body)) return r.body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

  bool exited() {
    if (code_ != -2) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
  // The exit code, -1 for a signal, -2 while it still runs.
  int wait_exit(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!exited() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return code_;
  }
  std::string log() const { return ziz::testing::read_file(home_ / "host.log"); }

 private:
  std::filesystem::path home_;
  int port_;
  pid_t pid_ = -1;
  int code_ = -2;
};

}  // namespace ziz::host
