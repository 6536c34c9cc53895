/*
 * Pins the table of runtime variables and the order in which their sources override each other.
 * The golden test compares names, types, values and environment names in this process, which never
 * runs the configuration start-up itself. The other tests call init inside run_child, with an
 * environment built from a shared directory, and judge the outcome by exit code and stderr. From
 * weakest to strongest the layers are built-in value, runtime file, environment and --set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellum/cvar.hpp"
#include "runtime_cvars.hpp"
#include "tarn/config.h"
#include "test_support.hpp"
#include "ziz_testing/child.hpp"

namespace {

using pellum::cvar::Var;
using tarn::testing::SharedDir;
using tarn::testing::write_file;
using ziz::testing::run_child;

// One expected variable. The env text is the prefix TARN_ plus the name in capitals with dots
// turned to underscores, so jit.code_mb gives TARN_JIT_CODE_MB. The flag override_name says
// whether config_override_from_name must recognise that environment name.
struct Golden {
  const char* name;
  const char* type;
  const char* value;
  const char* env;
  bool override_name;
};

// Rows are matched by index, so a new variable goes at the same position here as in
// runtime_variables().
constexpr Golden kGolden[] = {
      {"hud.verify", "bool", "false", "TARN_HUD_VERIFY", false},
      {"hud.trace", "bool", "false", "TARN_HUD_TRACE", false},
      {"jit.cache", "bool", "true", "TARN_JIT_CACHE", false},
      {"jit.inline_dispatch", "bool", "true", "TARN_JIT_INLINE_DISPATCH", false},
      {"jit.leaves", "bool", "true", "TARN_JIT_LEAVES", false},
      {"jit.profile", "long", "0", "TARN_JIT_PROFILE", false},
      {"jit.chain", "long", "0", "TARN_JIT_CHAIN", false},
      {"jit.watch", "long", "0", "TARN_JIT_WATCH", false},
      {"jit.watchn", "long", "4", "TARN_JIT_WATCHN", false},
      {"jit.map", "text", "", "TARN_JIT_MAP", false},
      {"control.port", "long", "0", "TARN_CONTROL_PORT", false},
      {"lan.presence", "bool", "true", "TARN_LAN_PRESENCE", false},
      {"live.directory", "text", "", "TARN_LIVE_DIRECTORY", false},
      {"jit.peek", "long", "0", "TARN_JIT_PEEK", false},
      {"jit.peekn", "long", "16", "TARN_JIT_PEEKN", false},
      {"x87.census", "bool", "false", "TARN_X87_CENSUS", false},
      {"x87.double", "bool", "true", "TARN_X87_DOUBLE", false},
      {"gpu.host_timing", "bool", "false", "TARN_GPU_HOST_TIMING", false},
      {"jit.blocks", "long", "0", "TARN_JIT_BLOCKS", false},
      {"jit.code_mb", "long", "0", "TARN_JIT_CODE_MB", false},
      {"hotep", "long", "0", "TARN_HOTEP", true},
      {"present_luma", "long", "0", "TARN_PRESENT_LUMA", false},
      {"engine.import_fastpath", "bool", "true", "TARN_ENGINE_IMPORT_FASTPATH", false},
      {"quillon.input.verify", "bool", "true", "TARN_QUILLON_INPUT_VERIFY", false},
      {"audio.adpcm_verify", "bool", "false", "TARN_AUDIO_ADPCM_VERIFY", false},
      {"gfx.vtx_swizzle_verify", "bool", "false", "TARN_GFX_VTX_SWIZZLE_VERIFY", false},
      {"gfx.vtx_builder_verify", "bool", "false", "TARN_GFX_VTX_BUILDER_VERIFY", false},
      {"sg.attr_stack", "bool", "true", "TARN_SG_ATTR_STACK", false},
      {"sg.attr_stack_verify", "bool", "false", "TARN_SG_ATTR_STACK_VERIFY", false},
      {"sg.box_cull", "bool", "true", "TARN_SG_BOX_CULL", false},
      {"sg.box_cull_verify", "bool", "false", "TARN_SG_BOX_CULL_VERIFY", false},
      {"math.skin", "bool", "true", "TARN_MATH_SKIN", false},
      {"math.skin_verify", "bool", "false", "TARN_MATH_SKIN_VERIFY", false},
      {"math.matrix", "bool", "true", "TARN_MATH_MATRIX", false},
      {"math.matrix_verify", "bool", "false", "TARN_MATH_MATRIX_VERIFY", false},
      {"math.invert", "bool", "true", "TARN_MATH_INVERT", false},
      {"math.invert_verify", "bool", "false", "TARN_MATH_INVERT_VERIFY", false},
      {"audio.channel_poll", "bool", "true", "TARN_AUDIO_CHANNEL_POLL", false},
      {"audio.channel_poll_verify", "bool", "false", "TARN_AUDIO_CHANNEL_POLL_VERIFY", false},
      {"native_fmv", "bool", "true", "TARN_NATIVE_FMV", true},
      {"prompt_glyphs", "bool", "true", "TARN_PROMPT_GLYPHS", true},
      {"text_scale", "text", "", "TARN_TEXT_SCALE", true},
      {"boot_map", "text", "", "TARN_BOOT_MAP", true},
      {"peek", "text", "", "TARN_PEEK", false},
      {"files", "bool", "false", "TARN_FILES", true},
      {"unpaced", "bool", "false", "TARN_UNPACED", true},
      {"unbounded", "bool", "false", "TARN_UNBOUNDED", true},
      {"quantum", "long", "20000", "TARN_QUANTUM", true},
      {"phys_mb", "long", "512", "TARN_PHYS_MB", true},
      {"spin", "text", "", "TARN_SPIN", true},
      {"virtual_pad", "text", "", "TARN_VIRTUAL_PAD", true},
      {"virtual_pad_id", "text", "", "TARN_VIRTUAL_PAD_ID", true},
      {"guest_watch", "text", "", "TARN_GUEST_WATCH", false},
      {"write_watch", "text", "", "TARN_WRITE_WATCH", false},
};

// Finds the value type by trying each cast in turn. A type outside these three gives a question
// mark, which no row holds, so the golden test fails for it.
const char* type_of(pellum::cvar::VarBase* v) {
  if (dynamic_cast<Var<bool>*>(v)) return "bool";
  if (dynamic_cast<Var<long>*>(v)) return "long";
  if (dynamic_cast<Var<std::string>*>(v)) return "text";
  return "?";
}

TEST(RuntimeVariables, GoldenTable) {
  auto vars = tarn::config::detail::runtime_variables();
  // Stops the test on a size mismatch, since the loop indexes both tables with one counter.
  ASSERT_EQ(vars.size(), std::size(kGolden));
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const Golden& g = kGolden[i];
    SCOPED_TRACE(g.name);
    EXPECT_EQ(vars[i]->name(), g.name);
    EXPECT_STREQ(type_of(vars[i]), g.type);
    EXPECT_EQ(vars[i]->effective_string(), g.value);
    EXPECT_EQ(pellum::cvar::environment_name("TARN_", g.name), g.env);
    tarn::config::ConfigOverride which;
    // Just a result of 1 counts as recognised; the override written to which is not examined.
    EXPECT_EQ(tarn::config::config_override_from_name(g.env, &which) == 1, g.override_name);
  }
}

// The registry is process-wide, so every start-up runs in a child.
std::vector<std::string> base_env(const SharedDir& home) {
  // Entries without an equals sign name variables the child must not inherit, so settings of the
  // person running the tests cannot leak in. The first entry hands the directory to the child,
  // whose SharedDir then takes that path and makes none of its own.
  return {home.env(), "HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string() + "/cfg", "TARN_LAN_PRESENCE", "TARN_QUANTUM"};
}

// Puts a program name in front, as main would receive it. It returns 0 whenever start-up returns
// at all, so another exit code comes from the child's own checks or from start-up ending the
// process.
int init(std::vector<const char*> args) {
  args.insert(args.begin(), "zizivorazu");
  tarn::config::runtime_config_init(static_cast<int>(args.size()), const_cast<char**>(args.data()));
  return 0;
}

TEST(RuntimeVariables, SetInBothFormsAndEveryLayer) {
  // Parent and child both run this part, and the shared path makes them write the same file.
  SharedDir home;
  // The file covers blanks around names and values, a repeated key where the last one wins
  // (phys_mb ends as 2), and two malformed lines that are skipped. Unlike in .env, a # inside a
  // value is kept, so jit.map reads a # b.
  write_file(std::filesystem::path(home.string()) / "cfg/brum2/zizivorazu-runtime.conf",
             "# by hand\n  lan.presence = off  \nquantum=100\njit.map = a # b\nnoequals\n=7\nphys_mb=1\nphys_mb=2\n");
  auto env = base_env(home);
  // Added after the bare names from base_env, so these two are set in the child after all.
  env.push_back("TARN_LAN_PRESENCE=1");
  env.push_back("TARN_QUANTUM=5000");
  auto r = run_child(
      [] {
        // Both spellings of --set are used, and the plain path at the end must be tolerated. The
        // value abc is no number, so it is reported and quantum keeps the 5000 from the
        // environment, which had already beaten the file's 100.
        init({"--set", "jit.cache=off", "--set=x87.double=0", "--set", "quantum=abc", "/games/pc"});
        // The second argument of the flag and number getters differs from the expected result, so
        // a lookup that merely handed it back would fail.
        bool ok = pellum_cvar_flag("jit.cache", 1) == 0 && pellum_cvar_flag("x87.double", 1) == 0 &&
                  pellum_cvar_flag("lan.presence", 0) == 1 && pellum_cvar_number("quantum", 0) == 5000 &&
                  std::string(pellum_cvar_text("jit.map")) == "a # b" && pellum_cvar_number("phys_mb", 0) == 2;
        // A valid --set now beats the environment, taking quantum from 5000 to 7.
        init({"--set", "quantum=7"});
        return ok && pellum_cvar_number("quantum", 0) == 7 ? 0 : 1;
      },
      env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("ignoring line without '='"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'abc' is not a valid value for 'quantum'"), std::string::npos) << r.err;
}

// Names are case-sensitive, so Quantum is unknown although quantum exists. The valid last token
// does not rescue the run. The lambda returns 0, so exit code 2 has to come from start-up itself,
// after it has reported the bad tokens. The known names are listed in alphabetical order and not
// in table order, and the two searches pin both ends of that list.
TEST(RuntimeVariables, RefusedTokensAreAllNamedThenExit2) {
  SharedDir home;
  auto r = run_child(
      [] {
        init({"--set", "Quantum=1", "--set", "=x", "--set=noequals", "--set", "quantum=9"});
        return 0;
      },
      base_env(home));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("[config:error] --set Quantum: no such setting. The player settings in zizivorazu.conf are a "
                       "different system and are not reachable here. Known: audio.adpcm_verify "
                       "audio.channel_poll audio.channel_poll_verify boot_map control.port"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("virtual_pad virtual_pad_id write_watch x87.census x87.double\n"), std::string::npos);
  EXPECT_NE(r.err.find("--set expects NAME=VALUE, got '=x'"), std::string::npos);
  EXPECT_NE(r.err.find("--set expects NAME=VALUE, got 'noequals'"), std::string::npos);
}

// With neither HOME nor XDG_CONFIG_HOME there is no place for the file; start-up must still
// succeed and leave quantum at its built-in 20000.
TEST(RuntimeVariables, NoConfigurationDirectoryMeansNoRuntimeFile) {
  auto r = run_child(
      [] {
        init({});
        return pellum_cvar_number("quantum", 0) == 20000 && tarn::config::config_directory() == nullptr ? 0 : 1;
      },
      {"HOME", "XDG_CONFIG_HOME", "TARN_QUANTUM"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
