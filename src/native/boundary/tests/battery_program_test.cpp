// The whole host on stand-in installations: --selftest on the battery
// installation (the display DLL relocated), and the
// diagnostics a run of the basic installation arms from its settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "host_program.hpp"

namespace {

namespace fs = std::filesystem;
using ziz::host::HostProgram;
using ziz::host::HostRun;

using BatteryProgram = HostProgram;

TEST_F(BatteryProgram, SelftestPassesOnTheStandInWithTheDisplayDllRelocated) {
  struct Case {
    const char* installation;
    const char* mapped;
  } cases[] = {
      // Relocated wherever the modules before it leave room: the movie
      // library, mapped earlier, holds 0x10000000 for its overrides.
      {"battery", R"(mapped vizEVEreravu\.dll   at 0x2[0-9a-f]{7} \(139264 bytes\)  \[relocated\])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installation);
    HostRun r = run({"--selftest", "--no-window", installation(c.installation)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(c.mapped))) << r.err;
    EXPECT_NE(r.err.find("SELFTEST passed: all 35 checks failed with the bodies"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("battery: 0 of 92 check(s) FAILED"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ok    and to the address it was published at"), std::string::npos);
    EXPECT_NE(r.err.find("ok    and cleared the buffer it was given"), std::string::npos);
    EXPECT_NE(r.err.find("      bound to: ZevStubValue"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("NOT established: the game running."), std::string::npos);
    // The battery ends the run before any DllMain.
    EXPECT_EQ(r.err.find("modules: initialising"), std::string::npos);
  }
}

using EngineReportsProgram = HostProgram;

TEST_F(EngineReportsProgram, ARunOfBasicArmsItsDiagnosticsFromItsSettings) {
  std::string map = (home_ / "zv.map").string();
  HostRun r = run({"--run", "--no-window", "--set", "jit.map=" + map, "--set", "hotep=5000", installation("basic")},
                  {"TARN_PROFILE=5ms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[HOTEP] armed for the top 4096 guest entry points."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("TARN_PROFILE=5ms is not a positive period in ms; the sampler did not start."),
            std::string::npos);
  // One live report, from the engine self-test.
  std::size_t first = r.err.find("[HB] JIT: ");
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[HB] JIT: ", first + 1), std::string::npos);
  std::ifstream in(map);
  std::string line;
  int lines = 0;
  const std::regex row("^[0-9a-f]+ [0-9a-f]+ guest_[0-9a-f]{8}$");
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(line, row)) << line;
  }
  EXPECT_GT(lines, 0);
}

}  // namespace
