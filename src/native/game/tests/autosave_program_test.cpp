// The stand-in autosave game under the whole host: a map load arms an
// autosave that lands, after its quiet polls, in the game's save folder the
// host makes, in rotation over six runs, beside a manual save it never
// touches; a file in the folder's place fails it; /save shows the trace and
// the autosave; with the trace off its overrides are gone.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_program.hpp"
#include "ziz_testing/http_client.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ziz::testing::read_file;

class AutosaveProgram : public ziz::host::HostProgram {
 protected:
  fs::path folder() const { return home_ / "Mardellion" / "Brum Saga 2" / "Save"; }
  ziz::host::HostRun play(std::vector<std::string> env = {}) {
    return run({"--no-window", installation("autosave")}, std::move(env));
  }
};

struct Stamp {
  std::string bytes;
  struct timespec mtime;
};
Stamp stamp(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return {read_file(p), st.st_mtim};
}

TEST_F(AutosaveProgram, SixRunsFillTheRotationAndLeaveTheManualSaveAlone) {
  ASSERT_FALSE(fs::exists(folder()));
  Stamp manual{};
  for (int run_no = 1; run_no <= 6; ++run_no) {
    SCOPED_TRACE("run " + std::to_string(run_no));
    ziz::host::HostRun r = play();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string leaf = "autosave" + std::to_string(run_no == 6 ? 0 : run_no - 1) + ".save";
    EXPECT_NE(r.err.find("[autosave] succeeded map load (" + leaf + "), errno 0\n"), std::string::npos) << r.err;
    const fs::path f = folder() / leaf;
    EXPECT_EQ(fs::file_size(f), 195716u);
    // The payload is the game's serialisation, byte for byte.
    ziz::testing::ChildResult cmp = ziz::testing::run_program(
        {"bash", "-c", "cmp <(tail -c +133 \"$0\") \"$1\"", f.string(), (home_ / "payload.bin").string()});
    EXPECT_EQ(cmp.exit_code, 0) << cmp.out << cmp.err;
    EXPECT_EQ(cmp.out, "");
    if (run_no == 1) {
      manual = stamp(folder() / "saveslot3.save");
      ASSERT_EQ(manual.bytes, "manual save of slot 3");
    } else {
      Stamp now = stamp(folder() / "saveslot3.save");
      EXPECT_EQ(now.bytes, manual.bytes);
      EXPECT_EQ(now.mtime.tv_sec, manual.mtime.tv_sec);
      EXPECT_EQ(now.mtime.tv_nsec, manual.mtime.tv_nsec);
    }
    std::string names;
    for (int n = 0; n < std::min(run_no, 5); ++n) names += "autosave" + std::to_string(n) + ".save ";
    EXPECT_EQ(ziz::testing::listing(folder()), names + "saveslot3.save");
  }
}

TEST_F(AutosaveProgram, AFileInTheFoldersPlaceFailsTheAutosave) {
  fs::create_directories(folder().parent_path());
  ziz::testing::write_file(folder(), {reinterpret_cast<const unsigned char*>("x"), 1});
  ziz::host::HostRun r = play();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[autosave] directory-failed map load (none), errno 20\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(folder()), "x");
}

// A run with --control on the stand-in that plays until stopped.
class ControlledRun {
 public:
  ControlledRun(const fs::path& home, const std::string& installation, const std::vector<std::string>& extra_env)
      : home_(home), port_(ziz::testing::free_loopback_port()) {
    std::vector<std::string> env = {"HOME=" + home.string(),          "XDG_CONFIG_HOME=" + home.string(),
                                    "TARN_SAVE_DIR=" + home.string(), "TARN_LOG_DIR=" + home.string(),
                                    "PATH=/usr/bin:/bin",             "TARN_LAN_PRESENCE=0",
                                    "SDL_VIDEODRIVER=offscreen",      "SDL_AUDIODRIVER=dummy",
                                    "ZIZ_AUTOSAVE_GUEST=hold"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> args = {ZIZ_PROGRAM, "--no-window", "--control=" + std::to_string(port_), "--set",
                                     "live.directory=" + (home / "run").string(), installation};
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    if (chdir(home.c_str()) != 0 || !std::freopen((home / "host.log").c_str(), "w", stdout) ||
        dup2(fileno(stdout), 2) < 0) {
      _exit(120);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(122);
  }
  ~ControlledRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ControlledRun(const ControlledRun&) = delete;
  ControlledRun& operator=(const ControlledRun&) = delete;

  // /save once it holds `until`; empty when it never did within 30 s.
  std::string save_report(const std::string& until) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string token = read_file(home_ / "run" / "control.token");
      if (!token.empty()) {
        ziz::testing::HttpReply r = ziz::testing::http_get(port_, "/save", "X-Tarn-Token: " + token + "\r\n");
        if (r.status == 200 && r.body.find(until) != std::string::npos) return r.body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }
  std::string log() const { return read_file(home_ / "host.log"); }

 private:
  fs::path home_;
  int port_;
  pid_t pid_ = -1;
};

long overrides_bound(const std::string& log) {
  std::smatch m;
  return std::regex_search(log, m, std::regex(R"(overrides: (\d+) native override\(s\) bound)")) ? std::stol(m[1]) : -1;
}

TEST_F(AutosaveProgram, SaveShowsTheTraceAndTheAutosaveAndTheSwitchDropsTheOverrides) {
  long with_trace = 0;
  {
    ControlledRun run(home_, installation("autosave"), {});
    std::string report = run.save_report("last=succeeded");
    ASSERT_FALSE(report.empty()) << run.log();
    EXPECT_EQ(report.rfind("save-trace enabled=1 ", 0), 0u) << report;
    EXPECT_NE(report.find("\npoint map_00484ce0 observed=1/1 refused=0 yes=1 no=0 unknown=0\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find(" point=map_00484ce0 answer=yes mode=0 state=0 device=0 selection=0 buffer=0x00000000 "
                          "label=map=0x"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\nautosave map-success=1/1 "), std::string::npos) << report;
    EXPECT_NE(report.find(" control=active "), std::string::npos) << report;
    EXPECT_NE(report.find(" leaf=autosave0.save errno=0 "), std::string::npos) << report;
    EXPECT_NE(report.find("\nload-menu logical=0 "), std::string::npos) << report;
    with_trace = overrides_bound(run.log());
  }
  fs::remove_all(home_ / "run");
  ControlledRun off(home_, installation("autosave"), {"TARN_SAVE_TRACE=0"});
  std::string report = off.save_report("last=succeeded");
  ASSERT_FALSE(report.empty()) << off.log();
  EXPECT_EQ(report.rfind("save-trace enabled=0 ", 0), 0u) << report;
  EXPECT_NE(report.find("\npoint map_00484ce0 observed=0/1 refused=1 yes=0 no=0 unknown=0\n"), std::string::npos)
      << report;
  ASSERT_GT(with_trace, 13);
  EXPECT_EQ(overrides_bound(off.log()), with_trace - 13) << off.log();
}

}  // namespace
