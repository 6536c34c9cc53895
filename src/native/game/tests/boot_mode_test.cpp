// The boot decision, the Continue save, the main-menu opener, the boot
// command trace and the loading-screen refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "guest_world.hpp"
#include "tarn/config.h"
#include "tarn/native/boot_mode_runtime.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/save_catalog.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using tarn::config::BootMode;
namespace fs = std::filesystem;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

fs::path fresh_dir(const char* tag) {
  fs::path d = fs::temp_directory_path() / ("ziz-boot-" + std::string(tag) + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void touch(const fs::path& p, int age_s) {
  std::ofstream(p) << "x";
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
}

// A guest command text in scratch memory.
std::uint32_t command(const char* text) {
  static std::uint32_t next = kScratch + 0x3000;
  std::uint32_t at = next;
  guest_write_bytes(at, text, static_cast<std::uint32_t>(std::strlen(text) + 1));
  next += 0x40;
  return at;
}

TEST(BootMode, TheDecisionRuleAndTheParser) {
  struct Case {
    std::uint32_t requested;
    int have_save;
    std::uint32_t effective;
    int fell_back;
  } cases[] = {{2, 0, 1, 1}, {2, 1, 2, 0}, {7, 0, 0, 0}, {1, 0, 1, 0}, {0, 1, 0, 0}};
  for (const Case& c : cases) {
    tarn::native::BootDecision d = tarn::native::boot_mode_decide(static_cast<BootMode>(c.requested), c.have_save);
    EXPECT_EQ(d.requested, c.requested);
    EXPECT_EQ(d.effective, c.effective) << c.requested << "," << c.have_save;
    EXPECT_EQ(d.fell_back, c.fell_back);
  }
  BootMode m = BootMode::normal;
  EXPECT_EQ(tarn::config::boot_mode_parse("Menu", &m), 0);
  EXPECT_EQ(m, BootMode::normal);
  EXPECT_EQ(tarn::config::boot_mode_parse("continue", &m), 1);
  EXPECT_EQ(m, BootMode::continue_save);
  EXPECT_EQ(tarn::native::boot_mode_is_intro_command("runscript menus/intro_normal"), 1);
  EXPECT_EQ(tarn::native::boot_mode_is_intro_command("runscript menus/intro_normal "), 0);
}

TEST(BootMode, TheCatalogueFindsTheNewestSaveOfEitherKind) {
  fs::path d = fresh_dir("cat");
  touch(d / "autosave1.save", 300);
  touch(d / "saveslot3.save", 100);
  touch(d / "autosave5.save", 1);   // autosaves stop at 4
  touch(d / "saveslot33.save", 1);  // one digit only
  touch(d / "saveslot7.sav", 1);
  fs::create_directory(d / "saveslot9.save");  // not a regular file
  tarn::save::SaveCandidate c{};
  EXPECT_EQ(tarn::save::save_catalog_latest(d.c_str(), &c), 1);
  EXPECT_STREQ(c.leaf, "saveslot3.save");
  EXPECT_EQ(tarn::save::save_catalog_latest((d / "missing").c_str(), &c), 0);
  EXPECT_EQ(tarn::save::save_catalog_latest("", &c), -1);
  EXPECT_EQ(tarn::save::save_catalog_latest(nullptr, &c), -1);
  fs::remove_all(d);
}

TEST(BootMode, ThePreparedDecisionHoldsForTheRun) {
  fs::path d = fresh_dir("run");
  touch(d / "autosave0.save", 10);
  struct Case {
    const char* name;
    BootMode mode;
    std::string dir;
    std::uint32_t effective;
    int failed;
    const char* leaf;
  } cases[] = {
      {"continue with a save", BootMode::continue_save, d.string(), 2, 0, "autosave0.save"},
      {"continue, folder not there yet", BootMode::continue_save, (d / "none").string(), 1, 0, nullptr},
      {"continue without a folder", BootMode::continue_save, "", 1, 1, nullptr},
      {"menu", BootMode::menu, d.string(), 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ziz::testing::ChildResult r = ziz::testing::run_child([&] {
      const tarn::native::BootDecision* first = tarn::native::boot_mode_runtime_prepare(c.mode, c.dir.c_str());
      const tarn::native::BootDecision* again = tarn::native::boot_mode_runtime_prepare(BootMode::normal, nullptr);
      const char* leaf = tarn::native::boot_mode_runtime_continue_leaf();
      bool ok = first == again && again->effective == c.effective &&
                tarn::native::boot_mode_runtime_catalog_failed() == c.failed &&
                (c.leaf ? leaf && std::string(leaf) == c.leaf : leaf == nullptr);
      tarn::native::boot_mode_runtime_continue_started();
      return ok && tarn::native::boot_mode_runtime_continue_leaf() == nullptr ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  fs::remove_all(d);
}

TEST(BootMode, TheMainMenuOpenerRunsTheGuestFunction) {
  bring_up();
  constexpr std::uint32_t kOpener = kScratch + 0x2000, kHits = kScratch + 0x2F00;
  constexpr std::uint32_t kBase = kOpener - 0x0009FB00;
  guest_write32(kHits, 0);
  Asm(kOpener).inc_mem(kHits).mov_eax(0x77).ret().place();
  VexmCpu cpu = fresh_cpu();
  EXPECT_EQ(tarn::native::boot_menu_open(&cpu, kBase), 1);
  EXPECT_EQ(guest_read32(kHits), 1u);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0u);  // the caller's record is untouched
  EXPECT_EQ(tarn::native::boot_menu_open(nullptr, kBase), 0);
  EXPECT_EQ(tarn::native::boot_menu_open(&cpu, 0), 0);
  EXPECT_EQ(guest_read32(kHits), 1u);
}

TEST(BootMode, TheRefusalWindowEndsAtTheLoadingScreenOrAfterSixteenCommands) {
  bring_up_memory();
  std::uint32_t loading = command("openmenu loading"), other = command("exec something");
  ziz::testing::CaptureLog log;
  EXPECT_EQ(tarn::native::boot_splash_refuse(loading), 0);  // not armed
  tarn::native::boot_splash_arm();
  EXPECT_EQ(tarn::native::boot_splash_refuse(other), 0);
  EXPECT_EQ(tarn::native::boot_splash_refuse(loading), 1);
  EXPECT_NE(log.all().find("BOOT SPLASH: refused \"openmenu loading\" after the boot-mode dispatch"),
            std::string::npos);
  tarn::native::boot_splash_arm();
  for (int i = 0; i < 15; ++i) EXPECT_EQ(tarn::native::boot_splash_refuse(i % 2 ? other : 0), 0);
  EXPECT_EQ(log.all().find("refusal window expired"), std::string::npos);
  EXPECT_EQ(tarn::native::boot_splash_refuse(other), 0);
  EXPECT_NE(log.all().find("BOOT SPLASH: no \"openmenu loading\" arrived within 16 command(s) of the boot-mode "
                           "dispatch; refusal window expired and later loading screens are untouched."),
            std::string::npos);
  EXPECT_EQ(tarn::native::boot_splash_refuse(loading), 0);
}

TEST(BootMode, TheCommandTraceNeedsItsOverrideAndStopsAtForty) {
  bring_up_memory();
  std::uint32_t other = command("exec something");
  ziz::testing::ChildResult quiet = ziz::testing::run_child([&] {
    for (int i = 0; i < 3; ++i) tarn::native::boot_splash_trace(other);
    return 0;
  });
  EXPECT_EQ(quiet.err.find("BOOT CMD"), std::string::npos) << quiet.err;
  ziz::testing::ChildResult traced = ziz::testing::run_child([&] {
    tarn::native::boot_splash_trace(0);
    for (int i = 0; i < 45; ++i) tarn::native::boot_splash_trace(other);
    return 0;
  }, {"TARN_BOOT_CMD_TRACE=1"});
  EXPECT_EQ(count_of(traced.err, "\"exec something\""), 40) << traced.err;
  EXPECT_NE(traced.err.find("BOOT CMD 40: \"exec something\""), std::string::npos);
  EXPECT_NE(traced.err.find("BOOT CMD: trace window closed at 40 command(s); further commands untraced."),
            std::string::npos);
}

}  // namespace
