// The search-path override in whole runs: stand-in games set the path the
// way the game does, over zevIVUrud.dll variants that each break one thing
// the override relies on.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "ziz_testing/host_run.hpp"

namespace {

const std::string kCannot = "[tarn:error] ENGINE FILES: cannot configure search path: ";
const std::string kRetained = "[tarn:error] ENGINE FILES: ozFile search path is C:\\\n";

TEST(EngineFiles, WholeRuns) {
  struct Case {
    const char* installation;
    int exit_code;  // -1: stopped by SIGABRT
    std::string says;
  } cases[] = {
      {"engine-files", 0, kRetained},
      // The engine keeps the pointer it is given; the path stays "C:\" while
      // the guest heap hands out blocks of its size.
      {"engine-files-kept", 0, kRetained},
      {"engine-files-getter-d", -1, kCannot + "ozFile did not retain the virtual install search path\n"},
      {"engine-files-getter-null", -1, kCannot + "ozFile did not retain the virtual install search path\n"},
      {"engine-files-getter-wild", -1, kCannot + "ozFile did not retain the virtual install search path\n"},
      {"engine-files-moved", -1, kCannot + "zevIVUrud is not mapped at a valid base\n"},
      // Short of the report box too: the run is refused before the search
      // path's own check (which the world test reaches).
      {"engine-files-short", -1,
       "x86_overrides_resolve: override for zevIVUrud.dll 0x10069c70 could not be resolved: 0x10069c70 is outside "
       "zevIVUrud.dll's image (0x10000000 + 0x31560)\n"},
      {"engine-files-small", -1,
       "x86_overrides_resolve: override for zevIVUrud.dll 0x10031540 could not be resolved: 0x10031540 is outside "
       "zevIVUrud.dll's image (0x10000000 + 0x31000)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installation);
    ziz::testing::HostRun r = ziz::testing::run_host(ZIZ_PROGRAM, ZIZ_INSTALLATIONS, c.installation, {"--run"});
    if (c.exit_code < 0) {
      EXPECT_EQ(r.signal, SIGABRT) << r.log;
    } else {
      EXPECT_EQ(r.exit_code, c.exit_code) << r.log;
    }
    EXPECT_NE(r.log.find(c.says), std::string::npos) << r.log;
  }
}

}  // namespace
