// The game's display mode on the guest world: its title display state moved
// to a new resolution, the seed of its Resolution value, and the check after
// its display-settings load.
#include <gtest/gtest.h>

#include <SDL3/SDL_init.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "tarn/config/settings_store.h"
#include "tarn/native/advapi32.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/ui/guest_ui.h"
#include "tarn/ui/presentation.h"
#include "ui_world.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::ui;
using namespace tarn::presentation;

// The title display state as a test wants it in guest memory: the two globals, the singleton's own
// copies of them, its type word and its scales. The defaults agree with each other at 1280x720, so
// a case can spoil one field and know which check refused it.
struct Title {
  std::uint32_t width = 1280, height = 720;
  std::uint32_t copy_width = 1280, copy_height = 720;
  std::uint32_t type = kTitleType;
  float aspect = 1280.0f / 720.0f, horizontal = 0.75f, vertical[2] = {1.5f, 0.25f};
};

// Writes only these fields; the bytes between them keep what the world reset or an earlier layout
// left there.
void lay_out(const Title& t) {
  guest_write32(kTitleWidth, t.width);
  guest_write32(kTitleHeight, t.height);
  guest_write32(kTitle, t.type);
  put_float(kTitle + 0x10, t.aspect);
  put_float(kTitle + 0x14, t.horizontal);
  guest_write32(kTitle + 0x20, t.copy_width);
  guest_write32(kTitle + 0x24, t.copy_height);
  put_float(kTitle + 0x40, t.vertical[0]);
  put_float(kTitle + 0x44, t.vertical[1]);
}

// A missing value reads as "(none)", which keeps it apart from a value that is present but empty.
std::string registry_value() {
  char text[64] = "";
  if (!tarn::native::advapi32_host_get_string(kDisplayKey, kDisplayValue, text, sizeof text)) return "(none)";
  return text;
}

// A failed ASSERT leaves only this helper: the calling test is marked as failed but runs on.
void set_registry(const char* text) {
  ASSERT_TRUE(tarn::native::advapi32_host_set_string(kDisplayKey, kDisplayValue, text));
}

// Walks the linked module list for an exact name match and returns null at its end, so the caller
// has to check before it touches the base.
X86Module* brum2_module() {
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (std::string(m->name) == "Brum2.exe") return m;
  }
  return nullptr;
}

class TitleDisplay : public ::testing::Test {
 protected:
  void SetUp() override { ui_world_reset(); }
  // want is the expected return, 1 for applied and 0 for refused. The buffer is filled in both
  // cases, with the new state on success and the reason on refusal, so tests compare the returned
  // text either way.
  std::string apply(std::uint32_t w, std::uint32_t h, int want) {
    char err[256] = "";
    EXPECT_EQ(display_mode_runtime_apply(w, h, err, sizeof err), want) << err;
    return err;
  }
};

TEST_F(TitleDisplay, MovesEveryCopyAndScaleInSinglePrecision) {
  Title t;
  lay_out(t);
  EXPECT_EQ(apply(1920, 1080, 1), "title display state is now 1920x1080 (aspect 1.77778)");
  for (std::uint32_t at : {kTitleWidth, kTitle + 0x20}) EXPECT_EQ(guest_read32(at), 1920u);
  for (std::uint32_t at : {kTitleHeight, kTitle + 0x24}) EXPECT_EQ(guest_read32(at), 1080u);
  // Vertical scales shrink by old height over new: 720 / 1080 turns 1.5 into about 1.0. The
  // horizontal scale is divided by the old aspect and multiplied by the new one, which leaves
  // about 0.75 here because both modes are 16:9. The comparisons are on bits, so the order of the
  // single-precision steps matters.
  const float h = 720.0f / 1080.0f, aspect = 1920.0f / 1080.0f;
  EXPECT_EQ(bits(guest_float(kTitle + 0x10)), bits(aspect));
  EXPECT_EQ(bits(guest_float(kTitle + 0x14)), bits(t.horizontal / t.aspect * aspect));
  EXPECT_EQ(bits(guest_float(kTitle + 0x40)), bits(t.vertical[0] * h));
  EXPECT_EQ(bits(guest_float(kTitle + 0x44)), bits(t.vertical[1] * h));
  EXPECT_EQ(guest_read32(kTitle), kTitleType) << "the type word stays";
}

TEST_F(TitleDisplay, AnArmedWriteWatchSeesEveryStore) {
  for (std::uint32_t at : {kTitleWidth, kTitleHeight, kTitle + 0x20, kTitle + 0x24, kTitle + 0x10, kTitle + 0x14,
                           kTitle + 0x40, kTitle + 0x44}) {
    // The state is laid out anew each round because the previous apply moved it to 2560x1440.
    lay_out(Title{});
    tarn_write_watch_addr = at;
    // Read after the layout, which runs while the previous round's watch address is still set, so
    // that only the stores of apply are counted.
    std::uint64_t before = x86_write_watch_hits();
    apply(2560, 1440, 1);
    // Exactly one more hit: the watched field is stored once, through a path the watch can see.
    EXPECT_EQ(x86_write_watch_hits(), before + 1) << std::hex << at;
  }
  // The watch address is global, so it is put back to 0 rather than left on the last field.
  tarn_write_watch_addr = 0;
}

TEST_F(TitleDisplay, RefusesAStateItCannotTrustAndChangesNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Each case is a valid Title with one field spoiled, paired with the full refusal text it must
  // produce.
  struct Case {
    const char* name;
    Title title;
    const char* says;
  } cases[] = {
      {"another type",
       [] {
         Title t;
         t.type = 0x006A3AA0;
         return t;
       }(),
       "title display singleton has an unexpected type"},
      {"a zero global",
       [] {
         // The singleton's copy still says 1280, so a zero global is refused as a disagreement
         // between the two.
         Title t;
         t.width = 0;
         return t;
       }(),
       "title display dimensions disagree"},
      {"a copy that differs",
       [] {
         Title t;
         t.copy_height = 721;
         return t;
       }(),
       "title display dimensions disagree"},
      {"a NaN aspect",
       [nan] {
         // A NaN compares false with everything, so a test such as "aspect <= 0" alone would let
         // it through.
         Title t;
         t.aspect = nan;
         return t;
       }(),
       "title display aspect or pixel scales are invalid"},
      {"a zero horizontal scale",
       [] {
         Title t;
         t.horizontal = 0.0f;
         return t;
       }(),
       "title display aspect or pixel scales are invalid"},
      {"a negative vertical scale",
       [] {
         Title t;
         t.vertical[1] = -1.0f;
         return t;
       }(),
       "title display aspect or pixel scales are invalid"},
      {"an infinite vertical scale",
       [inf] {
         // Positive infinity passes a sign test, so this case needs a check for finite values.
         Title t;
         t.vertical[0] = inf;
         return t;
       }(),
       "title display aspect or pixel scales are invalid"},
  };
  for (const Case& c : cases) {
    lay_out(c.title);
    // Bytes are compared across the whole block, so a refusal that comes after a partial write
    // within it would show up here.
    std::uint8_t before[0x200];
    ASSERT_TRUE(guest_memory_try_read(kTitleWidth, before, sizeof before));
    EXPECT_EQ(apply(1920, 1080, 0), c.says) << c.name;
    std::uint8_t after[0x200];
    ASSERT_TRUE(guest_memory_try_read(kTitleWidth, after, sizeof after));
    EXPECT_EQ(std::memcmp(before, after, sizeof before), 0) << c.name;
  }
  // The state is valid again, so the zero in the requested size is the only cause of the next two
  // refusals.
  lay_out(Title{});
  EXPECT_EQ(apply(0, 1080, 0), "title display dimensions must be non-zero");
  EXPECT_EQ(apply(1920, 0, 0), "title display dimensions must be non-zero");
  // The globals straddle two pages; without the lower one they are gone.
  ASSERT_EQ(guest_memory_protect(0x00A09000, 0x1000, PROT_NONE), 0);
  EXPECT_EQ(apply(1920, 1080, 0), "title display globals are unavailable");
  // Access is restored before the module case, so that the refusal there comes from the missing
  // base alone.
  ASSERT_EQ(guest_memory_protect(0x00A09000, 0x1000, PROT_READ | PROT_WRITE), 0);
  X86Module* exe = brum2_module();
  ASSERT_NE(exe, nullptr);
  // The base is reached through a pointer and shared with the rest of the world, so it is saved
  // here and put back after the call that sees it as 0.
  std::uint32_t base = *exe->base;
  *exe->base = 0;
  EXPECT_EQ(apply(1920, 1080, 0), "Brum2.exe mapping is unavailable");
  *exe->base = base;
  EXPECT_EQ(guest_read32(kTitleWidth), 1280u);
}

class DisplaySeed : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_world_reset();
    // Noting 0x0 forgets the mode an earlier test published; the registry file goes too, so
    // whatever is found later was written by this test.
    display_mode_seed_note(0, 0);
    std::remove((ui_save_dir() + "/registry.txt").c_str());
  }
  // This is the live store: a write through the pointer changes the mode that the seed reads next.
  tarn::config::Settings* settings() { return tarn::config::settings_store(); }
};

TEST_F(DisplaySeed, PublishesTheConfiguredModeUnlessTheRegistryHoldsIt) {
  set_registry("800x600");
  EXPECT_EQ(display_mode_seed_is_current(), 0);
  EXPECT_EQ(display_mode_seed_publish(), 1);
  EXPECT_EQ(registry_value(), "1280x720");
  EXPECT_EQ(display_mode_seed_width(), 1280u);
  EXPECT_EQ(display_mode_seed_height(), 720u);
  EXPECT_EQ(display_mode_seed_is_current(), 1);
  // Reads the file itself, to show that publishing reached the disk and not just the values held
  // in memory.
  std::ifstream file(ui_save_dir() + "/registry.txt");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("HKEY_CURRENT_USER\\Software\\Mardellion\\Brum Saga 2\\Settings\\Display|Resolution|1|"
                            "3132383078373230\n"),
            std::string::npos)
      << text.str();

  // Only the note is cleared and the registry still holds 1280x720, so publish has nothing to
  // write but must record the mode again.
  display_mode_seed_note(0, 0);
  EXPECT_EQ(display_mode_seed_publish(), 0) << "already there";
  EXPECT_EQ(display_mode_seed_width(), 1280u) << "found is noted as published";

  settings()->width = 20000;
  display_mode_seed_note(0, 0);
  // A refusal returns 0 just as "already there" does. What tells them apart is the noted width, 0
  // here against 1280 above, and the seed not being current.
  EXPECT_EQ(display_mode_seed_publish(), 0);
  EXPECT_EQ(display_mode_seed_is_current(), 0);
  EXPECT_EQ(display_mode_seed_width(), 0u);
  EXPECT_EQ(registry_value(), "1280x720");
}

TEST_F(DisplaySeed, BootSaysWhatItDid) {
  struct Case {
    std::uint32_t width;
    const char* line;
  } cases[] = {
      {1280,
       "[tarn:error] DISPLAY SEED: published video 1280x720 against retail Display\\Resolution; the runtime "
       "settings-load bridge will verify the parsed value.\n"},
      {1280,
       "[tarn:error] DISPLAY SEED: no change needed for video 1280x720 against retail Display\\Resolution; the "
       "runtime settings-load bridge will verify the parsed value.\n"},
      {20000,
       "[tarn:error] DISPLAY SEED: REFUSED video 20000x720; retail Display\\Resolution does not contain the "
       "configured mode.\n"},
  };
  // The order of the cases matters because they share one registry: the first publishes into an
  // empty one, the second finds that value, and the third is refused.
  for (const Case& c : cases) {
    settings()->width = c.width;
    ziz::testing::CaptureLog log;
    display_mode_seed_boot();
    EXPECT_EQ(log.text(), c.line);
  }
}

TEST_F(DisplaySeed, BootTakesTheWidthFromTheDisplayAspect) {
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  std::uint32_t w = 0, h = 0;
  ASSERT_EQ(display_pixel_size(&w, &h), 1);
  settings()->height = 1080;
  // A width of 1 cannot be mistaken for a result, so the comparison below proves that boot
  // replaced it.
  settings()->width = 1;
  display_mode_seed_boot();
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  // The width is derived from the height and the display's pixel size, written back to the
  // settings, and then published with the height.
  EXPECT_EQ(settings()->width, resolution_settings_width(1080, w, h));
  EXPECT_EQ(registry_value(), std::to_string(settings()->width) + "x1080");
}

class DisplaySettingsLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_world_reset();
    std::remove((ui_save_dir() + "/registry.txt").c_str());
  }
};

TEST_F(DisplaySettingsLoad, AsksTheGamesOwnReaderForTheModeItPublished) {
  for (std::uint8_t key_switch : {1, 0}) {
    SCOPED_TRACE(key_switch);
    // The world is reset for both key switch values because the call counts below must be 1 in
    // each pass.
    ui_world_reset();
    guest_write_bytes(kKeySwitch, &key_switch, 1);
    set_registry("640x480");  // the game's first-run default
    ziz::testing::CaptureLog log;
    VexmCpu cpu = ui_call(tarn::presentation::tarn_override_display_settings_load, 0x1234, {});
    EXPECT_EQ(registry_value(), "1280x720");
    EXPECT_EQ(log.text(),
              "[tarn:error] DISPLAY RUNTIME: retail settings resolved configured mode 1280x720 after "
              "first-run/default initialization.\n");
    const RegistryFakes& f = registry_fakes();
    ASSERT_EQ(f.context_calls, 1);
    ASSERT_EQ(f.reader_calls, 1);
    // The context object lies on the guest stack, 120 bytes below the stack pointer after the
    // return. The constructor and the reader must both get this address in ECX.
    const std::uint32_t context = cpu.gpr[VEXM_ESP] - 120;
    EXPECT_EQ(f.context_ecx, context);
    EXPECT_EQ(f.context_args[0], 0x006A3A64u);
    // The key switch byte chooses the second argument of the constructor; everything else in the
    // two passes is the same.
    EXPECT_EQ(f.context_args[1], key_switch ? 0x006A3A80u : 0x006A3A70u);
    EXPECT_EQ(f.reader_ecx, context);
    EXPECT_EQ(f.reader_args[0], 0x006A4DCCu);
    EXPECT_EQ(f.reader_args[1], 0x006A4E40u);
    EXPECT_EQ(f.reader_args[2], kReaderBuffer);
    // The capacity handed to the reader: "1280x720" needs 8 characters and fits, while the 11 of
    // "16384x16384" are refused in the last test.
    EXPECT_EQ(f.reader_args[3], 10u);
    EXPECT_EQ(cpu.gpr[VEXM_ECX], 0x1234u) << "the game's calls ran on a copy of the CPU";
    EXPECT_EQ(cpu.gpr[VEXM_ESP], ziz::host::fresh_cpu().gpr[VEXM_ESP]) << "the body popped its return address";
  }
}

using DisplaySettingsLoadDeath = DisplaySettingsLoad;

TEST_F(DisplaySettingsLoadDeath, AGameThatReadSomethingElseStopsTheRun) {
  // Set before EXPECT_DEATH because the call that stops the run happens in a child process, which
  // has to see this answer.
  registry_fakes().reader_writes = "800x600";
  EXPECT_DEATH(ui_call(tarn::presentation::tarn_override_display_settings_load, 0, {}),
               "DISPLAY RUNTIME: REFUSED: retail Resolution reader did not produce the configured mode; expected "
               "'1280x720', got '800x600'\\.");
}

TEST_F(DisplaySettingsLoadDeath, AnotherContextObjectStopsTheRun) {
  // The constructor is expected to answer with the address it was given. The message shows an
  // empty string because no text had been read when the run stopped.
  registry_fakes().context_answer = 0x0BADF00D;
  EXPECT_DEATH(ui_call(tarn::presentation::tarn_override_display_settings_load, 0, {}),
               "DISPLAY RUNTIME: REFUSED: retail registry context constructor returned another object; expected "
               "'1280x720', got ''\\.");
}

TEST_F(DisplaySettingsLoadDeath, AModeTheGamesBufferCannotHoldStopsTheRun) {
  // Unlike 20000 in the seed tests, this case is refused for its length: the text has 11
  // characters, too many for the game's buffer.
  tarn::config::settings_store()->width = 16384;
  tarn::config::settings_store()->height = 16384;
  EXPECT_DEATH(ui_call(tarn::presentation::tarn_override_display_settings_load, 0, {}),
               "DISPLAY RUNTIME: REFUSED: configured mode exceeds the retail string capacity; expected "
               "'16384x16384', got ''\\.");
}

}  // namespace
