// The boot fixes on the boot stand-in mapped as Brum2.exe: boot_map's
// direct map load, the boot modes at the intro command, the splash stamp,
// the storage check without its spin, the DirectX check and the options
// menu's two console commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "boot_world.hpp"
#include "guest_world.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/lan/lan.h"
#include "tarn/native/boot_fixes.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/thunks.h"
#include "tarn/ui/ui.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using namespace ziz::boot;
using tarn::config::BootMode;
namespace fs = std::filesystem;

bool has(const ziz::testing::CaptureLog& log, const std::string& what) {
  return log.all().find(what) != std::string::npos;
}

TEST(BootMap, TheNameDecidesBetweenTheDirectLoadAndTheNormalBoot) {
  struct Case {
    const char* name;
    std::string map;
    bool loads;
    const char* line;  // expected in the log, or null
  } cases[] = {
      {"a 115-character name still loads", std::string(115, 'm'), true, "loading the requested map now"},
      {"a 116-character name is too long", std::string(116, 'm'), false,
       "TARN_BOOT_MAP: the requested map name is too long for the game's 128-byte command buffer. Booting normally."},
      {"\"0\" boots normally", "0", false, nullptr},
      {"unset boots normally", "", false, nullptr},
      {"\"0x\" is a name", "0x", true, "then a direct load of \"0x\". Unset or 0 to boot normally."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.map.c_str());
    ziz::testing::CaptureLog log;
    EXPECT_EQ(console(kIntro), 1u);
    BootStandIn& w = stand_in();
    if (c.loads) {
      EXPECT_EQ(w.initializer_calls, 1u);
      EXPECT_EQ(w.console_calls, 0u) << "the intro and the new-game script are both consumed";
      EXPECT_EQ(w.executor_calls, 1u);
      EXPECT_EQ(w.executor_this, BOOT_CONSOLE_OBJECT);
      EXPECT_EQ(std::string(w.executed), "loadmap " + c.map + " 0 0");
    } else {
      EXPECT_EQ(w.initializer_calls, 0u);
      EXPECT_EQ(w.console_calls, 1u);
      EXPECT_STREQ(w.last_command, kIntro);
      EXPECT_EQ(has(log, "TARN_BOOT_MAP: the boot's intro script"), false);
    }
    if (c.line) {
      EXPECT_TRUE(has(log, c.line)) << log.all();
    }
  }
}

TEST(BootMap, AnInitializerWithoutItsScriptFallsBackToTheIntro) {
  reset("m01_docks");
  stand_in().initializer_without_script = 1;
  ziz::testing::CaptureLog log;
  EXPECT_EQ(console(kIntro), 1u);
  BootStandIn& w = stand_in();
  EXPECT_EQ(w.initializer_calls, 1u);
  EXPECT_EQ(w.executor_calls, 0u);
  EXPECT_EQ(w.console_calls, 2u) << "its own command, then the intro";
  EXPECT_STREQ(w.last_command, kIntro);
  EXPECT_TRUE(has(log, "TARN_BOOT_MAP: the retail startFirstMission function returned without requesting its "
                       "new-game script. Refusing a bare map load"));
  // The boot map is off for the rest of the run.
  EXPECT_EQ(console(kIntro), 1u);
  EXPECT_EQ(w.initializer_calls, 1u);
  EXPECT_EQ(w.console_calls, 3u);
}

TEST(BootMap, AfterTheLoadEveryCommandRunsTheGame) {
  reset("m01_docks");
  EXPECT_EQ(console(kIntro), 1u);
  BootStandIn& w = stand_in();
  ASSERT_EQ(w.executor_calls, 1u);
  for (const char* command : {kIntro, "runscript menus/new_game 1", "openmenu loading"}) {
    std::uint32_t before = w.console_calls;
    EXPECT_EQ(console(command), 1u);
    EXPECT_EQ(w.console_calls, before + 1) << command;
    EXPECT_STREQ(w.last_command, command);
  }
  EXPECT_EQ(w.initializer_calls, 1u);
  EXPECT_EQ(w.executor_calls, 1u);
}

// The boot decision is taken once per process: each case in a child of its
// own, over its own save directory.
struct ModeCase {
  const char* name;
  BootMode mode;
  const char* folder;    // "empty", "file" (not a folder), "saves" or null (none made)
  int dispatch;          // the Continue dispatch's answer; -1: must not be asked
  bool menu;             // the main menu opens
  const char* blackout;  // the blackout's kind
  const char* line;
};

fs::path save_root(const char* tag) {
  fs::path d = fs::temp_directory_path() / ("ziz-bootfix-" + std::string(tag) + "-" + std::to_string(getpid()));
  return d;
}

int g_dispatches = 0;
bool g_dispatch_answer = false;
bool fake_dispatch(VexmCpu*) {
  ++g_dispatches;
  return g_dispatch_answer;
}

TEST(BootMode, TheIntroCommandFollowsTheSettingsBootMode) {
  const ModeCase cases[] = {
      {"menu", BootMode::menu, nullptr, -1, true, "menu",
       "BOOT MODE: skipping the introduction and opening the retail main menu."},
      {"continue, empty folder", BootMode::continue_save, "empty", -1, true, "menu",
       "BOOT MODE: Continue was requested but no valid save exists; opening the retail main menu."},
      {"continue, unreadable folder", BootMode::continue_save, "file", -1, true, "menu",
       "BOOT MODE: Continue was requested but the save directory could not be read; opening the retail main menu."},
      {"continue, saves", BootMode::continue_save, "saves", 1, false, "continue",
       "dispatching the retail save chain for saveslot3.save directly."},
      {"continue refused", BootMode::continue_save, "saves", 0, true, "continue",
       "BOOT MODE: the retail manager refused the direct dispatch; opening the retail main menu instead."},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = save_root(c.name[0] == 'm' ? "menu" : c.folder);
    fs::path folder = root / "Mardellion/Brum Saga 2/Save";
    if (!ziz::testing::in_child()) {
      fs::remove_all(root);
      fs::create_directories(folder.parent_path());
      if (c.folder && std::string(c.folder) == "file") std::ofstream(folder) << "x";
      if (c.folder && std::string(c.folder) != "file") fs::create_directories(folder);
      if (c.folder && std::string(c.folder) == "saves") {
        std::ofstream(folder / "autosave1.save") << "x";
        fs::last_write_time(folder / "autosave1.save", fs::file_time_type::clock::now() - std::chrono::seconds(100));
        std::ofstream(folder / "saveslot3.save") << "x";
      }
    }
    ziz::testing::ChildResult r = ziz::testing::run_child(
        [&] {
          reset();
          tarn::config::settings_store()->boot_mode = c.mode;
          g_dispatch_answer = c.dispatch == 1;
          tarn::native::boot_fixes_set_continue_dispatch_for_test(fake_dispatch);
          std::uint32_t al = console(kIntro);
          BootStandIn& w = stand_in();
          bool ok = al == 1 && w.console_calls == 0 && w.menu_opens == (c.menu ? 1u : 0u) &&
                    g_dispatches == (c.dispatch < 0 ? 0 : 1);
          // The loading screen the dispatch leads to is refused once.
          ok = ok && console("openmenu loading") == 1 && w.console_calls == 0;
          ok = ok && console("openmenu loading") == 1 && w.console_calls == 1;
          return ok ? 0 : 1;
        },
        {"TARN_SAVE_DIR=" + root.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("boot blackout: armed for the " + std::string(c.blackout) + " boot"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("BOOT SPLASH: refused \"openmenu loading\""), std::string::npos);
    if (!ziz::testing::in_child()) fs::remove_all(root);
  }
}

TEST(BootMode, TheNormalBootAndABootMapRunTheGamesIntro) {
  for (const char* map : {"", "m01_docks"}) {
    ziz::testing::ChildResult r = ziz::testing::run_child([&] {
      reset(map);
      tarn::config::settings_store()->boot_mode = *map ? BootMode::menu : BootMode::normal;
      stand_in().initializer_without_script = 1;
      console(kIntro);
      return stand_in().menu_opens == 0 && std::string(stand_in().last_command) == kIntro ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code, 0) << map << r.err;
    EXPECT_EQ(r.err.find("BOOT MODE"), std::string::npos) << r.err;
  }
}

TEST(BootModeDeathTest, WithoutTheExecutableTheGamesOwnBootIsKept) {
  reset();
  tarn::config::settings_store()->boot_mode = BootMode::menu;
  // The console override stays bound; the executable's base is gone.
  EXPECT_DEATH(
      {
        for (X86Module* m = x86_modules(); m; m = m->next) {
          if (std::string(m->name) == "Brum2.exe") *m->base = 0;
        }
        console(kIntro);
      },
      "BOOT MODE: the executable is not mapped; preserving the normal retail boot");
}

TEST(BootSplash, ShortenedBootsStampTheIntroPhaseLongAgo) {
  struct Case {
    BootMode mode;
    bool object;
    float stamp;  // what the game's body saw
    const char* line;
  } cases[] = {
      {BootMode::menu, true, -1.0e9f,
       "BOOT SPLASH: intro phase start stamp 12.500 -> -1000000000.0, so the phase's own wait is already past on its "
       "first tick and the intro command dispatches the menu boot path immediately."},
      {BootMode::continue_save, true, -1.0e9f, "dispatches the continue boot path immediately."},
      {BootMode::normal, true, 12.5f, "BOOT SPLASH: retail splash wait left intact (boot mode normal, phase present)."},
      {BootMode::menu, false, 0.0f, "BOOT SPLASH: retail splash wait left intact (boot mode menu, phase NULL)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    reset();
    tarn::config::settings_store()->boot_mode = c.mode;
    constexpr std::uint32_t kPhase = kScratch + 0x8000;
    float stamp = 12.5f;
    guest_write_bytes(kPhase + 36, &stamp, 4);
    ziz::testing::CaptureLog log;
    for (int tick = 0; tick < 2; ++tick) {
      VexmCpu cpu = fresh_cpu();
      cpu.gpr[VEXM_ECX] = c.object ? kPhase : 0;
      x86_guest_call_args(&cpu, 0x00402BA0, 0);
    }
    EXPECT_EQ(stand_in().splash_ticks, 2u);
    EXPECT_EQ(stand_in().splash_stamp_seen, c.stamp);
    EXPECT_TRUE(has(log, c.line)) << log.all();
    EXPECT_EQ(log.all().find("BOOT SPLASH"), log.all().rfind("BOOT SPLASH")) << "logged once";
  }
  tarn::config::settings_store()->boot_mode = BootMode::normal;
}

TEST(StorageCheck, TheRestRunsOnTheEntryFrameWithoutTheSpin) {
  reset();
  constexpr std::uint32_t kDevice = kScratch + 0x8100;
  guest_write32(kDevice, 0x5151);
  ziz::testing::CaptureLog log;
  for (int call = 0; call < 2; ++call) {
    VexmCpu cpu = fresh_cpu();
    cpu.gpr[VEXM_ECX] = kDevice;
    cpu.gpr[VEXM_ESI] = 0x1111;
    cpu.gpr[VEXM_EDI] = 0x2222;
    std::uint32_t esp = cpu.gpr[VEXM_ESP];
    x86_guest_call_args(&cpu, 0x004AEE50, 0);  // checks ESP: the three words were popped
    EXPECT_EQ(cpu.gpr[VEXM_ESP], esp);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], 0x5151u) << "the rest read the device through ESI";
    EXPECT_EQ(cpu.gpr[VEXM_ECX], kDevice);
    EXPECT_EQ(cpu.gpr[VEXM_ESI], 0x1111u);
    EXPECT_EQ(cpu.gpr[VEXM_EDI], 0x2222u);
  }
  EXPECT_EQ(stand_in().storage_spins, 0u);
  EXPECT_EQ(stand_in().storage_rests, 2u);
  EXPECT_TRUE(has(log, "storage: device checks skip the retail 0.7 s Xbox settle spin (FUN_004aee50); the PC device "
                       "manager's answers do not depend on it"));
  EXPECT_EQ(log.all().find("storage:"), log.all().rfind("storage:"));
}

TEST(DirectXCheck, ThePresenceCheckAlwaysPasses) {
  reset();
  ziz::testing::CaptureLog log;
  for (int call = 0; call < 2; ++call) {
    VexmCpu cpu = fresh_cpu();
    cpu.gpr[VEXM_EAX] = 0xABCDEF00;
    x86_guest_call_args(&cpu, 0x00617480, 0);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], 0xABCDEF01u);
  }
  EXPECT_TRUE(has(log, "override: Brum2.exe 0x00617480, the DirectX 9.0c presence check, is REPLACED.")) << log.all();
  EXPECT_TRUE(has(log, "so the question the check asks no longer decides anything. Declared in src/native/startup."));
  EXPECT_EQ(log.all().find("override: Brum2.exe"), log.all().rfind("override: Brum2.exe"));
}

void options_menu() {
  VexmCpu cpu = fresh_cpu();
  x86_guest_call_args(&cpu, 0x005F4900, 0);
}

std::string text_at(std::uint32_t at) {
  std::string t;
  for (char ch = 0; guest_memory_try_read(at + static_cast<std::uint32_t>(t.size()), &ch, 1) && ch;) t += ch;
  return t;
}

TEST(OptionsMenu, RegistersTheTwoHostCommandsOnceAndKeepsTheirNames) {
  reset();
  options_menu();
  options_menu();
  BootStandIn& w = stand_in();
  EXPECT_EQ(w.options_calls, 2u);
  ASSERT_EQ(w.registered, 2u);
  // The registry keeps the pointers: the names must outlive the heap's reuse.
  for (int i = 0; i < 1000; ++i) tarn::native::guest_free(tarn::native::guest_malloc(14));
  const char* names[][2] = {{"port_settings", "options_menu"}, {"port_lan_join", "lan_session"}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text_at(w.names[i]), names[i][0]);
    const char* owner = nullptr;
    EXPECT_STREQ(x86_thunk_name(w.callbacks[i], &owner), names[i][0]);
    EXPECT_STREQ(owner, names[i][1]);
  }
  // Both pop only the return address and leave EAX.
  ASSERT_EQ(tarn::ui::settings_overlay_visible(), 0);
  for (int i = 0; i < 2; ++i) {
    VexmCpu cpu = fresh_cpu();
    cpu.gpr[VEXM_EAX] = 0x600D;
    x86_guest_call_args(&cpu, w.callbacks[i], 0);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], 0x600Du);
  }
  EXPECT_EQ(tarn::ui::settings_overlay_visible(), 1);
  tarn::ui::settings_overlay_hide();
}

void forget_the_executable(VexmCpu* cpu) {
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (std::string(m->name) == "Brum2.exe") *m->base = 0;
  }
  cpu->gpr[VEXM_ESP] += 4;
}

TEST(OptionsMenuDeathTest, EachFailedRegistrationStopsTheRunNamingWhy) {
  struct Case {
    void (*arrange)();
    const char* reason;
  } cases[] = {
      {[] { stand_in().options_hook = x86_native_callback(forget_the_executable, "test", "forget", nullptr); },
       "Brum2.exe is not mapped"},
      {[] { stand_in().registry_absent = 1; }, "the retail command registry is absent"},
      {[] {
         for (std::uint32_t n = 0x10000; n; n /= 2) {
           while (tarn::native::guest_malloc(n)) {
           }
         }
       },
       "guest heap could not hold the command name"},
      {[] { stand_in().registry_vtable[4] = 0; }, "the retail register-command method is absent"},
      {[] { stand_in().registry_rejects = 1; }, "the retail registry rejected the new command"},
  };
  for (const Case& c : cases) {
    reset();
    EXPECT_DEATH(
        {
          c.arrange();
          options_menu();
        },
        std::string("options menu: cannot register `port_settings`: ") + c.reason);
  }
}

}  // namespace
