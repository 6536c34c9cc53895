// The stand-in autosave game under the whole host: a map load arms an
// autosave that lands, after its quiet polls, in the game's save folder the
// host makes, in rotation over six runs, beside a manual save it never
// touches; a file in the folder's place fails it; /save shows the trace and
// the autosave; with the trace off its overrides are gone.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "host_program.hpp"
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

// Contents and modification time together, so that a rewrite with the same bytes still shows.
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
  // Nothing has made the folder yet, so its being there after the first run is the host's doing.
  ASSERT_FALSE(fs::exists(folder()));
  Stamp manual{};
  for (int run_no = 1; run_no <= 6; ++run_no) {
    SCOPED_TRACE("run " + std::to_string(run_no));
    ziz::host::HostRun r = play();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Run 1 writes autosave0, run 5 autosave4, and run 6 finds all five names taken and goes back
    // to autosave0.
    const std::string leaf = "autosave" + std::to_string(run_no == 6 ? 0 : run_no - 1) + ".save";
    EXPECT_NE(r.err.find("[autosave] succeeded map load (" + leaf + "), errno 0\n"), std::string::npos) << r.err;
    const fs::path f = folder() / leaf;
    // 132 bytes come before the payload, which leaves 195716 - 132 = 195584 for it; tail counts
    // from 1, hence +133 below.
    EXPECT_EQ(fs::file_size(f), 195716u);
    // The payload is the game's serialisation, byte for byte.
    ziz::testing::ChildResult cmp = ziz::testing::run_program(
        {"bash", "-c", "cmp <(tail -c +133 \"$0\") \"$1\"", f.string(), (home_ / "payload.bin").string()});
    // cmp also fails when one side ends early, so a payload cut short or run over cannot pass.
    EXPECT_EQ(cmp.exit_code, 0) << cmp.out << cmp.err;
    EXPECT_EQ(cmp.out, "");
    if (run_no == 1) {
      // The manual save first appears during run 1, so its time can only be taken afterwards; the
      // literal below checks its contents for that run.
      manual = stamp(folder() / "saveslot3.save");
      ASSERT_EQ(manual.bytes, "manual save of slot 3");
    } else {
      Stamp now = stamp(folder() / "saveslot3.save");
      EXPECT_EQ(now.bytes, manual.bytes);
      EXPECT_EQ(now.mtime.tv_sec, manual.mtime.tv_sec);
      EXPECT_EQ(now.mtime.tv_nsec, manual.mtime.tv_nsec);
    }
    std::string names;
    // The names stop growing at five: run 2 expects autosave0 and autosave1, runs 5 and 6 the same
    // five.
    for (int n = 0; n < std::min(run_no, 5); ++n) names += "autosave" + std::to_string(n) + ".save ";
    EXPECT_EQ(ziz::testing::listing(folder()), names + "saveslot3.save");
  }
}

TEST_F(AutosaveProgram, AFileInTheFoldersPlaceFailsTheAutosave) {
  fs::create_directories(folder().parent_path());
  ziz::testing::write_file(folder(), {reinterpret_cast<const unsigned char*>("x"), 1});
  ziz::host::HostRun r = play();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // errno 20 is ENOTDIR on Linux. The game still exits with 0, since a failed autosave does not
  // end play.
  EXPECT_NE(r.err.find("[autosave] directory-failed map load (none), errno 20\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(folder()), "x");
}

// A run with --control on the stand-in that plays until stopped.
class ControlledRun : public ziz::host::ControlledHost {
 public:
  ControlledRun(const fs::path& home, const std::string& installation, std::vector<std::string> extra_env)
      : ControlledHost(home, {"--no-window", installation}, with_hold(std::move(extra_env))) {}

  // /save once it holds `until`; empty when it never did within 30 s.
  std::string save_report(const std::string& until) {
    return get_until("/save", [&](const std::string& body) { return body.find(until) != std::string::npos; }, 30);
  }

 private:
  // Static because it runs while the base class's arguments are being built, before there is an
  // object.
  static std::vector<std::string> with_hold(std::vector<std::string> env) {
    env.insert(env.begin(), "ZIZ_AUTOSAVE_GUEST=hold");
    return env;
  }
};

// Gives -1 when the log has no such line, which callers must rule out before doing arithmetic with
// it.
long overrides_bound(const std::string& log) {
  std::smatch m;
  return std::regex_search(log, m, std::regex(R"(overrides: (\d+) native override\(s\) bound)")) ? std::stol(m[1]) : -1;
}

TEST_F(AutosaveProgram, SaveShowsTheTraceAndTheAutosaveAndTheSwitchDropsTheOverrides) {
  // Declared outside the block because the block's end destroys the first host before the second
  // one starts on the same home.
  long with_trace = 0;
  {
    ControlledRun run(home_.path(), installation("autosave"), {});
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
  // The first run's saves stay in place, so the second autosave may take another name and its leaf
  // is not checked.
  fs::remove_all(home_ / "run");
  ControlledRun off(home_.path(), installation("autosave"), {"TARN_SAVE_TRACE=0"});
  std::string report = off.save_report("last=succeeded");
  ASSERT_FALSE(report.empty()) << off.log();
  EXPECT_EQ(report.rfind("save-trace enabled=0 ", 0), 0u) << report;
  // The map load still reaches the trace with the switch off, but is refused there, while the
  // autosave succeeds all the same.
  EXPECT_NE(report.find("\npoint map_00484ce0 observed=0/1 refused=1 yes=0 no=0 unknown=0\n"), std::string::npos)
      << report;
  // Rules out the -1 of a missing line and leaves at least one override that is not the trace's.
  ASSERT_GT(with_trace, 13);
  EXPECT_EQ(overrides_bound(off.log()), with_trace - 13) << off.log();
}

}  // namespace
