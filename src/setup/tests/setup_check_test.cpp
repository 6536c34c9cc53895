// setup_check on the stand-in installations and the forged game.zip.
#include <gtest/gtest.h>

#include <string>

#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace zt = ziz::testing;

const std::string kInstallations = ZIZ_INSTALLATIONS;

// Runs the real program and compares both its exit code and its printed sentence. One installation
// passes and two fail on different missing files, so the reason is checked as well as the refusal.
TEST(SetupCheck, Executables) {
  struct Case {
    const char* installation;
    int code;
    std::string says;
  } cases[] = {
      {"setup-game", 0, "accepted\n"},
      {"basic", 1, "Install is incomplete: missing game file build.ini.\n"},
      {"missing-file", 1, "Install is incomplete: missing libOZGui.dll beside Brum2.exe.\n"},
  };
  for (const Case& c : cases) {
    zt::ChildResult r = zt::run_program({ZIZ_SETUP_CHECK, "exe", kInstallations + "/" + c.installation + "/Brum2.exe"});
    EXPECT_EQ(r.exit_code, c.code) << c.installation << r.err;
    EXPECT_EQ(r.out, c.says) << c.installation;
  }
}

// The destination does not exist beforehand. The listing afterwards must show it alone, so nothing
// temporary may remain beside it.
TEST(SetupCheck, ZipIntoANewDestination) {
  zt::TempDir t;
  const std::string d = (t / "brum2-install").string();
  zt::ChildResult r = zt::run_program({ZIZ_SETUP_CHECK, "zip", std::string(ZIZ_SETUP_ZIPS) + "/game.zip", d});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "accepted " + d + "/Game/Brum2.exe\n");
  EXPECT_EQ(t.listing(), "brum2-install");
  // Too few arguments give 2, which keeps a usage error apart from the 1 of a refused
  // installation.
  zt::ChildResult usage = zt::run_program({ZIZ_SETUP_CHECK, "zip"});
  EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
