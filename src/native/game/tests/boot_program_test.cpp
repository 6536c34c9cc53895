// The boot fixes under the whole host on the boot stand-in: with the
// settings' boot mode "menu" the intro command opens the game's main menu,
// booting normally the game's own intro runs; both runs pass the DirectX
// check, register the host's two console commands and skip the storage
// spin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ziz_testing/host_run.hpp"

namespace {

namespace fs = std::filesystem;

ziz::testing::HostRun run_boot(const char* settings) {
  fs::path saves = fs::temp_directory_path() / ("ziz-boot-run-" + std::to_string(getpid()));
  fs::remove_all(saves);
  fs::create_directories(saves);
  if (settings) std::ofstream(saves / "zizivorazu.conf") << settings;
  ziz::testing::HostRun run =
      ziz::testing::run_host(ZIZ_PROGRAM, ZIZ_INSTALLATIONS, "boot", {"--run"}, {"TARN_SAVE_DIR=" + saves.string()});
  fs::remove_all(saves);
  return run;
}

TEST(BootProgram, TheSettingsBootModeDecidesTheIntroCommand) {
  struct Case {
    const char* settings;
    const char* guest;
    bool menu_line;
  } cases[] = {
      {"boot.mode=menu\n", "[guest] boot: directx 1, console bodies 0, menu opens 1, registered 2, storage spins 0, "
                           "device read", true},
      {nullptr, "[guest] boot: directx 1, console bodies 1, menu opens 0, registered 2, storage spins 0, device read",
       false},
  };
  for (const Case& c : cases) {
    ziz::testing::HostRun r = run_boot(c.settings);
    ASSERT_EQ(r.exit_code, 0) << r.log;
    EXPECT_NE(r.log.find(c.guest), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("BOOT MODE: skipping the introduction and opening the retail main menu.") != std::string::npos,
              c.menu_line)
        << r.log;
    EXPECT_NE(r.log.find("override: Brum2.exe 0x00617480, the DirectX 9.0c presence check, is REPLACED."),
              std::string::npos);
    EXPECT_NE(r.log.find("storage: device checks skip the retail 0.7 s Xbox settle spin"), std::string::npos);
  }
}

}  // namespace
