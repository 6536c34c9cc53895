// Whole runs of the built program with a private home directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Every override this build registers: the one figure a change that adds or
// removes overrides moves.
constexpr int kOverrides = 113;

// The defaults, -1 and 0, match neither a normal exit nor a death by signal.
struct ProgramRun {
  int exit_code = -1;
  int signal = 0;
  // Standard output followed by standard error, joined after the run. Text from the two streams is
  // not interleaved by time, so a check on order only means something for lines of the same
  // stream.
  std::string err;
};

// GoogleTest builds a new fixture for each test, so each test starts with its own home directory.
// Several runs inside one test share it, along with the logs, settings and saves that earlier runs
// left there.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "work");
  }

  // Runs the program in home_/work, which is where a project .env file is looked for. The fixed
  // entries select SDL's offscreen video and dummy audio drivers, so no display or sound device is
  // needed, and they keep configuration under home_/cfg. Callers add variables such as GAME_PC_DIR
  // through extra_env to play the part of a launcher.
  ProgramRun run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"HOME=" + home_.string(),
                                    "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
                                    "PATH=/usr/bin:/bin",
                                    "TARN_LAN_PRESENCE=0",
                                    "SDL_VIDEODRIVER=offscreen",
                                    "SDL_AUDIODRIVER=dummy"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // Both vectors are taken by value, so putting the program path in front does not alter the
    // caller's arguments.
    args.insert(args.begin(), ZIZ_PROGRAM);
    ziz::testing::ChildResult c = ziz::testing::run_program_in(args, env, (home_ / "work").string());
    return {c.exit_code, c.signal, c.out + c.err};
  }

  // Creates missing parent directories first, because an output stream creates a file but not its
  // directory. The whole string is written by length, embedded zero bytes included, which the
  // binary test file depends on. The stream closes before this returns, so a program started next
  // sees the full contents.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  ziz::testing::TempDir home_;
};

constexpr const char kSkip[] =
    "[tarn] SKIP tarnnative: no install directory given and GAME_PC_DIR is unset, so there is nothing to map. "
    "NOTHING was checked.\n";

// The codes form a small contract: 77 when there is nothing to map, 1 when start-up fails after
// the command line was accepted, 2 when the run is refused, and 3 after a reported crash. The
// options table covers the parser by itself; these rows show that its verdict reaches the exit
// status.
TEST_F(Program, ExitCodes) {
  // In the long path row the directory is 4091 bytes, still under the limit. Joined with the ten
  // bytes of "/Brum2.exe" it comes to 4101, which passes 4096, so the row tests the length of the
  // joined path and not of the argument.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    // A fragment of the combined output. An empty string is found in any text, so rows that use
    // one check the exit code alone.
    const char* says;
  } cases[] = {
      {{}, {}, 77, kSkip},
      {{"--run", "--no-window", "--set", "jit.cache=off", "--control=abc"}, {}, 77, kSkip},
      {{"--fault-selftest"}, {}, 0, "zizivorazu --fault-selftest: PASSED -- 0 failure(s)."},
      {{"/games/pc"}, {}, 1, "pe_map: cannot open /games/pc/Brum2.exe: No such file or directory"},
      {{"--env", "GAME_PC_DIR=/from/env"}, {}, 1, "cannot open /from/env/Brum2.exe"},
      {{}, {"GAME_PC_DIR=/launcher"}, 1, "cannot open /launcher/Brum2.exe"},
      {{"/" + std::string(4090, 'd')}, {}, 1, "is over 4096 bytes, so it is refused rather than cut."},
      {{"--control"}, {}, 77, "control: http://127.0.0.1:8420"},
      {{"--set", "control.port=9001"}, {}, 77, "control: http://127.0.0.1:9001"},
      {{"--set", "jit.map=/nonexistent/x.map"}, {}, 1,
       "[tarn:error] zizivorazu: jit.map=/nonexistent/x.map could not be opened for writing\n"},
      {{"--record-input=/nonexistent/dir/ziz.jsonl"}, {}, 2,
       "input record: cannot open /nonexistent/dir/ziz.jsonl: No such file or directory. REFUSING to call this run "
       "recorded.\n"},
      {{"--record-input=/nonexistent/dir/ziz.jsonl"}, {}, 2, "REFUSING an unrecorded run."},
      {{"--bogus"}, {}, 2, "unknown option '--bogus'"},
      {{"--control=70000"}, {}, 2, "--control=70000 is not a port"},
      {{"--env", "FOO=1"}, {}, 2, "--env 'FOO' is not one of the overrides"},
      {{"--set", "nope=1", "--set=jit.cache=maybe", "--set", "x"}, {}, 2, "--set nope: no such setting."},
      {{"--fault-selftest-child=4"}, {}, 3, "*** CRASH SIGSEGV (11)"},
      {{"--fault-selftest-child=1"}, {}, 3, "*** CRASH SIGFPE (8)"},
      {{"--fault-selftest-child=5"}, {}, 0, ""},
      {{"--fault-selftest-child=9"}, {}, 2, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    ProgramRun r = run(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// ExitCodes looks only for the first complaint of this same line. Here all three bad settings must
// be reported in one run: an unknown name, a bad value for a known name, and a token without an
// equals sign.
TEST_F(Program, RefusedSetNamesEveryBadToken) {
  ProgramRun r = run({"--set", "nope=1", "--set=jit.cache=maybe", "--set", "x"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--set nope: no such setting."), std::string::npos);
  EXPECT_NE(r.err.find("'maybe' is not a valid value for 'jit.cache'"), std::string::npos);
  EXPECT_NE(r.err.find("--set expects NAME=VALUE, got 'x'"), std::string::npos);
}

TEST_F(Program, RunLogLivesInThePrivateConfigurationDirectory) {
  ProgramRun r = run({});
  // Even a run that had nothing to map must leave a log. The test stops here on any other code,
  // since the directory checks below would then describe a different run.
  ASSERT_EQ(r.exit_code, 77) << r.err;
  fs::path config = home_ / "cfg" / "brum2";
  struct stat st{};
  ASSERT_EQ(stat(config.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. 0700 gives access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(config / "logs")) logs.push_back(e.path());
  // One run in a fresh home must leave exactly one log; the assertion also guards the index below.
  ASSERT_EQ(logs.size(), 1u);
  std::string name = logs[0].filename().string();
  EXPECT_TRUE(name.starts_with("zizivorazu-") && name.ends_with(".log")) << name;
  const std::string text = ziz::testing::read_file(logs[0]);
  EXPECT_NE(text.find(kSkip), std::string::npos) << text;
}

TEST_F(Program, ProjectEnvFileIsObeyedOrRefusesTheRun) {
  // The file mixes an export prefix with spaces around an equals sign, and both forms must be
  // accepted. Only the first value has an effect that is checked, as the path in the error
  // message.
  write(home_ / "work" / ".env", "export GAME_PC_DIR=/from/dotenv\nTARN_QUANTUM = 5\n");
  ProgramRun loaded = run({});
  EXPECT_EQ(loaded.exit_code, 1) << loaded.err;
  EXPECT_NE(loaded.err.find("cannot open /from/dotenv/Brum2.exe"), std::string::npos);

  // A packaged run never reads the project file (with a mode option, so
  // that no setup screen asks for an installation instead).
  ProgramRun packaged = run({"--appimage", "--run"});
  EXPECT_EQ(packaged.exit_code, 77) << packaged.err;

  // The launcher's value wins over the file's.
  ProgramRun launcher = run({}, {"GAME_PC_DIR=/launcher"});
  EXPECT_NE(launcher.err.find("cannot open /launcher/Brum2.exe"), std::string::npos) << launcher.err;

  // The first line is still valid and the second is not. The run must stop with the number of the
  // bad line, and the missing mention of Brum2.exe shows that it did not go on with the good
  // line's directory.
  write(home_ / "work" / ".env", "GAME_PC_DIR=/from/dotenv\nnot a line\n");
  ProgramRun refused = run({});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_NE(refused.err.find(".env:2 has no '='"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("Brum2.exe"), std::string::npos);
}

// This success message carries the error tag, so a test that counts error lines has to subtract
// it.
constexpr const char kEngineSelftestPassed[] =
    "[tarn:error] [ENGINE] selftest passed: a 6-instruction call and a resumed 3-instruction body executed through "
    "vexmill, 12 checks, and the call-out predicate answered both ways.";

// Lines of the output that contain `what`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Follows the mapping of 20 images. The executable gets 0x00400000 and msdia80.dll gets
// 0x10000000. The other 18 have to move, since the announcements show that they ask for 0x10000000
// as well.
TEST_F(Program, BasicInstallationMapsEveryImageInListOrder) {
  const std::string dir = std::string(ZIZ_INSTALLATIONS) + "/basic";
  ProgramRun r = run({"--run", "--no-window", dir});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> mapped = lines_with(r.err, "[tarn] mapped ");
  // An assertion and not an expectation, because entries 0, 1 and 19 are indexed below.
  ASSERT_EQ(mapped.size(), 20u) << r.err;
  EXPECT_NE(mapped[0].find("mapped Brum2.exe          at 0x00400000 ("), std::string::npos) << mapped[0];
  EXPECT_NE(mapped[1].find("mapped msdia80.dll        at 0x10000000 ("), std::string::npos) << mapped[1];
  EXPECT_TRUE(mapped[19].find("mapped vizEVEreravu.dll   at 0x2") != std::string::npos) << mapped[19];
  std::vector<std::string> moved = lines_with(r.err, "  [relocated]");
  EXPECT_EQ(moved.size(), 18u);
  // Each move is announced, with its fixups, right before its mapping line.
  std::vector<std::string> all = lines_with(r.err, "");
  // Starts at 1 because each relocated mapping line is checked against the line just before it.
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].find("  [relocated]") == std::string::npos) continue;
    EXPECT_NE(all[i - 1].find("relocated 0x10000000 -> 0x2"), std::string::npos) << all[i - 1];
    // libCriMovie.dll's movie bodies, dorUZOduv.dll's math routines and
    // devAZEz.dll's box test hold the only other absolute addresses.
    const char* fixups = all[i].find("libCriMovie.dll") != std::string::npos   ? ", 8 fixups applied"
                         : all[i].find("dorUZOduv.dll") != std::string::npos ? ", 6 fixups applied"
                         : all[i].find("devAZEz.dll") != std::string::npos   ? ", 56 fixups applied"
                                                                              : ", 1 fixups applied";
    // The leading comma and space anchor the number, so a count of 6 cannot be satisfied by the
    // tail of 56.
    EXPECT_NE(all[i - 1].find(fixups), std::string::npos) << all[i - 1];
  }
  EXPECT_NE(r.err.find("[engine] runtime JIT ready; guest arena at the host's own addresses, "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[tarn] overrides: " + std::to_string(kOverrides) + " native override(s) bound to a mapped "
                       "address\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(kEngineSelftestPassed), std::string::npos) << r.err;
}

// Traces one plain run from start to end: import binding, library initialisation, the executable's
// entry, its return value of 0x2a (42), and then the exit reports.
TEST_F(Program, BindingAndModuleInitialisationRunTheExecutableEntry) {
  ProgramRun r = run({"--run", "--no-window", std::string(ZIZ_INSTALLATIONS) + "/basic"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Each line in its order, each once.
  const char* in_order[] = {
      "[tarn] host imports: 421 entries across 12 DLL surfaces\n",
      "[tarn] imports: 1 bound (to another guest module or to this host), 0 unresolved and poisoned (using one faults "
      "by name)\n",
      "[tarn] modules: initialising (dependencies first)\n",
      "[tarn]   init msdia80.dll        entry 0x10001000\n",
      "[tarn]   init vizEVEreravu.dll   entry 0x20451000\n",
      "[tarn]   skip Brum2.exe          it is an EXE; its entry point is the program (use --run)\n",
      "[tarn] SDL: window skipped (--no-window); the guest's own window will be created HIDDEN and the renderer goes "
      "off-screen\n",
      "run: Brum2.exe entry 0x00401000 (the guest's own code)\n",
      "[tarn] run: returned eax=0x0000002a\n",
      "[tarn]         KERNEL32.DLL   TryEnterCriticalSection  0x000c0000\n",
      "[tarn]   gdi32: no memory DC or DIB section was ever created.\n",
      "[tarn]   threads: no guest thread was ever created; everything ran on the main thread.\n",
      "[tarn]   winmm: no multimedia timer was ever set.\n",
      "[tarn]   advapi32: 0 read(s) (0 found nothing), 1 write(s); 1 value(s) now stored in ",
      "[tarn]   guest heap: 0 of 201326592 bytes in use, high-water 0 (0% of the arena), 0 live allocation(s)\n",
  };
  std::size_t at = 0;
  for (const char* line : in_order) {
    std::size_t found = r.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << r.err;
    // Searching on from one past the match enforces the order and stops one occurrence from
    // serving two entries. A missing line ends the test, as there would be no position left to
    // search from.
    at = found + 1;
  }
  // Nineteen is the 20 mapped images less the executable, which is skipped because its entry point
  // is the program itself. The next check wants a return value of 1, which is TRUE for a DllMain,
  // from the same number of calls.
  EXPECT_EQ(lines_with(r.err, "[tarn]   init ").size(), 19u) << r.err;
  EXPECT_EQ(lines_with(r.err, "       returned eax=0x00000001").size(), 19u) << r.err;
}

TEST_F(Program, BindingWithAWindowProbesSdlFirst) {
  ProgramRun r = run({"--run", std::string(ZIZ_INSTALLATIONS) + "/basic"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[tarn] SDL: a real window exists; this is where the USER32/DINPUT/D3D8 surface lands.\n"),
            std::string::npos)
      << r.err;
  // Without --run the default mode arms the Direct3D 8 host and runs the guest.
  ProgramRun played = run({"--no-window", std::string(ZIZ_INSTALLATIONS) + "/basic"});
  EXPECT_EQ(played.exit_code, 0) << played.err;
  EXPECT_NE(played.err.find("[tarn] d3d8: host Direct3D 8 armed on d3d8.dll!Direct3DCreate8\n"), std::string::npos)
      << played.err;
  EXPECT_NE(played.err.find("run: Brum2.exe"), std::string::npos) << played.err;
  // The parser accepts --vk together with --d3d8, as the options table shows. The conflict is
  // found only after modules have been initialised, so this exit code 2 does not come from
  // parsing, and the last check pins that order.
  ProgramRun both = run({"--d3d8", "--vk", "--no-window", std::string(ZIZ_INSTALLATIONS) + "/basic"});
  EXPECT_EQ(both.exit_code, 2) << both.err;
  EXPECT_NE(both.err.find("--d3d8 and --vk are two different renderers for the same engine."), std::string::npos);
  EXPECT_NE(both.err.find("modules: initialising"), std::string::npos) << both.err;
}

// Looks at the first and last of four resolver cases. They differ by one byte, an override's entry
// point at 0x00617480 and an address inside the function at 0x00617481. The executable is mapped
// where it asked to be, so both addresses map to themselves.
TEST_F(Program, OverrideSelftestChecksTheResolverAgainstTheMappedExecutable) {
  ProgramRun r = run({"--override-selftest", "--no-window", std::string(ZIZ_INSTALLATIONS) + "/basic"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> ok = lines_with(r.err, "[tarn]   ok    ");
  ASSERT_EQ(ok.size(), 4u) << r.err;
  EXPECT_NE(ok[0].find("a real override entry point  Brum2.exe 0x00617480 -> mapped 0x00617480"), std::string::npos);
  EXPECT_NE(ok[3].find("a mid-function address       Brum2.exe 0x00617481 -> mapped 0x00617481"), std::string::npos);
  EXPECT_NE(r.err.find("[tarn] zizivorazu --override-selftest: PASSED (0 of 4 case(s) failed). " +
                       std::to_string(kOverrides) + " registered override(s) are live in this build.\n"),
            std::string::npos)
      << r.err;
  // The mode ends the run before the engine self-test.
  EXPECT_EQ(r.err.find("[ENGINE]"), std::string::npos) << r.err;
}

TEST_F(Program, InstallationVariantsStopWithOneSentence) {
  struct Case {
    const char* variant;
    // A printf format in which %s stands for the variant's directory.
    const char* says;  // after the variant's directory
    // Error lines left once the routine ones are taken out. This catches a failure that is
    // reported twice or that sets off further errors, which a search for the message alone would
    // miss.
    std::size_t errors;
  } cases[] = {
      {"missing-file", "[tarn:error] pe_map: cannot open %s/libOZGui.dll: No such file or directory", 1},
      {"short", "[tarn:error] pe_map: %s/cg.dll is not a file with a DOS header", 1},
      {"pe32plus", "[tarn:error] pe_map: %s/libOZAudio.dll is not PE32 (optional magic 0x20b); this runtime targets "
                   "32-bit images only", 1},
      {"raw-past-end", "[tarn:error] pe_map: section 0 of %s/devAZEz.dll runs past the file", 1},
      {"no-reloc", "[tarn:error] pe_map: %s/libOZUtils.dll had to move from 0x10000000 to 0x201f0000 and has NO "
                   "relocation directory.", 1},
      {"dllmain-false", "[tarn:error] zizivorazu: module initialisation failed -- globals are not built, so nothing "
                        "below would mean anything", 1},
      {"cycle", "[tarn:error] module_init: 18 of 20 modules initialised; the rest import each other in a cycle, which "
                "this cannot order", 2},
      {"tls-callback", "[tarn:error] static tls: image at 0x20000000 declares TLS callback 0x20001008; this host does "
                       "not run TLS callbacks", 1},
  };
  // Each variant is a separate installation with its own defect, and the faults are met at
  // different stages: opening a file, reading its headers, relocating it, preparing thread-local
  // storage, and initialising modules. The exit code is 1 throughout, so the message is what tells
  // them apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::string dir = std::string(ZIZ_INSTALLATIONS) + "/" + c.variant;
    ProgramRun r = run({"--run", "--no-window", dir});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    char says[512];
    // Formats without %s, such as the one for the cycle variant, ignore the extra argument. The
    // result is cut at 511 characters, so a very long installation path would shorten the text
    // searched for.
    std::snprintf(says, sizeof says, c.says, dir.c_str());
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    // Relocations, the engine self-test, the display-mode seed (with the
    // settings it reads) and the prompt draw's exit report say what they did
    // at error level on every run.
    EXPECT_EQ(lines_with(r.err, "[tarn:error] ").size() - lines_with(r.err, "relocated 0x").size() -
                  lines_with(r.err, kEngineSelftestPassed).size() -
                  lines_with(r.err, "[tarn:error] SETTINGS: settings file does not exist").size() -
                  lines_with(r.err, "[tarn:error] DISPLAY SEED: ").size() -
                  lines_with(r.err, "[tarn:error] PROMPT DRAW: ").size(),
              c.errors)
        << r.err;
  }
}

// The KERNEL32 guests check their rows themselves and exit with the number
// of failed checks, naming each in a "[guest]" line; what the rows log is
// checked here, with how often it appears.
TEST_F(Program, Kernel32ProcessGuestsPassEveryCheck) {
  // The count is exact, so a message meant to appear once fails the test when it is repeated, and
  // so does one that disappears.
  struct Logged {
    const char* line;
    std::size_t times;
  };
  struct Case {
    const char* group;
    std::vector<Logged> logged;
  } cases[] = {
      {"k32-process",
       {{"[tarn:error] [guest] process rows checked", 1},
        {"kernel32: SetUnhandledExceptionFilter(0x004", 1},  // called twice, said once
        {"kernel32: SetEnvironmentVariableA(\"ZIZ_GUEST_VAR\") changed the host environment; any environment BLOCK "
         "already handed to the guest still holds the old value.",
         3}}},
      {"k32-modules",
       {{"[tarn:error] kernel32: GetModuleHandleA(\"nosuch.dll\") -> NULL. That module is not in this address space.",
         1},
        {"[tarn:error] kernel32: LoadLibraryA(\"nosuch.dll\") -> NULL.", 1},
        {"[tarn:error]  vizEVEreravu.dll", 1},
        {"kernel32: GetProcAddress(kernel32.dll, \"NoSuchFunction\") -- this host does not implement that entry point, "
         "so NULL",
         1}}},
      {"k32-memory",
       {{"kernel32: IsBadWritePtr is answered by the READ probe", 1},
        {"kernel32: HeapDestroy frees the HANDLE, not the blocks", 1},
        {"kernel32: VirtualFree(MEM_DECOMMIT) of 0x20450000+4096, which lies outside every reservation the guest made",
         1}}},
      {"k32-tls", {{"kernel32: TlsFree(", 1}, {"kernel32: TlsSetValue(200) on an unallocated index", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    ProgramRun r = run({"--run", "--no-window", std::string(ZIZ_INSTALLATIONS) + "/" + c.group});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Comes before the per-line counts so that the output names the guest's own failed check,
    // which the exit code gives only as a number.
    EXPECT_TRUE(lines_with(r.err, "[guest] FAILED").empty()) << r.err;
    // The address is matched only by its leading digits, 0x004, which place the call inside the
    // executable's image without fixing the exact instruction.
    EXPECT_NE(r.err.find("kernel32: the guest called ExitProcess(0) from 0x004"), std::string::npos) << r.err;
    // Exiting through ExitProcess still prints the exit reports.
    EXPECT_NE(r.err.find("[tarn]   guest heap: "), std::string::npos) << r.err;
    for (const Logged& l : c.logged) EXPECT_EQ(lines_with(r.err, l.line).size(), l.times) << l.line << "\n" << r.err;
  }
}

// One guest program serves all the rows; ZIZ_STOP tells it which call to end on. An empty value
// takes the path that uses the import nothing could resolve.
TEST_F(Program, Kernel32ProcessStopsEndTheRunWithTheirLines) {
  struct Case {
    const char* stop;  // ZIZ_STOP for the guest
    // Three kinds of ending are told apart: the host stops the run with code 3, the guest picks
    // its own code (7 and 9), or the host aborts.
    int exit_code;     // -1 for a death by SIGABRT
    const char* says;
  } cases[] = {
      {"", 3,
       "*** unbound import used: KERNEL32.dll!NoSuchFunction     The guest read or called import slot 0x00090000, "
       "which nothing could resolve."},
      {"DebugBreak", -1, "[tarn:error] kernel32: DebugBreak -- guest code asked for a debugger."},
      {"RaiseException", -1,
       "[tarn:error] kernel32: RaiseException(code 0xe06d7363, flags 0x00000001) -- guest code is RAISING an "
       "exception"},
      {"RtlUnwind", -1, "[tarn:error] kernel32: RtlUnwind(target 0x00001234, code 0x00005678) -- SEH unwinding is NOT"},
      {"GetProcAddress", -1,
       "[tarn:error] kernel32: GetProcAddress by ORDINAL (#16) is not implemented; this layer resolves by name only"},
      {"HeapAlloc", -1,
       "[tarn:error] kernel32: heap handle 0x00030005 names no heap -- it is neither the process heap nor one of the 0 "
       "created by HeapCreate."},
      {"free", -1,
       "[tarn:error] guest_heap: free of a pointer this heap never returned (bad header) (guest pointer 0x27000104)"},
      {"ExitProcess", 7, "It is QUITTING on purpose -- this is not a crash."},
      {"TerminateProcess", 9, "[tarn] kernel32: TerminateProcess(exit code 9) -- guest code is killing the process."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    ProgramRun r = run({"--run", "--no-window", std::string(ZIZ_INSTALLATIONS) + "/unbound"},
                       {std::string("ZIZ_STOP=") + c.stop});
    // A process killed by a signal has no exit code of its own, so these rows check the signal
    // instead.
    if (c.exit_code < 0) {
      EXPECT_EQ(r.signal, SIGABRT) << r.err;
    } else {
      EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    }
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Holds for each row, whatever stop was chosen: one unresolved import does not prevent the
    // start, and only using it ends the run.
    EXPECT_NE(r.err.find("[tarn] imports: 16 bound (to another guest module or to this host), 1 unresolved and "
                         "poisoned"),
              std::string::npos)
        << r.err;
  }
}

// A fault inside translated integer, x87 or SSE code is reported at the
// guest address of the faulting store (which the guest names first), with
// the registers as they were there, floating-point ones included.
TEST_F(Program, AFaultInTranslatedCodeReportsTheGuestStateAtTheFaultingInstruction) {
  // Each row uses a different kind of register state, integer, x87 and SSE, so a rebuild that
  // handled only one of them would fail the others.
  struct Case {
    const char* stop;
    const char* state;  // a part of the rebuilt state only the rebuild has
  } cases[] = {
      {"fault-integer", "[FAULT] eax 00000010  ecx 00000007"},
      {"fault-x87", "[FAULT] x87 top 7, st0 2;"},
      {"fault-sse", "xmm0 00000000 00000000 00000000 40400000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    ProgramRun r = run({"--run", "--no-window", std::string(ZIZ_INSTALLATIONS) + "/unbound"},
                       {std::string("ZIZ_STOP=") + c.stop});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    std::smatch at;
    // The guest prints the address of its faulting store before running it, so the test needs no
    // fixed address. The capture is used just below, and for that reason a missing line ends the
    // test.
    ASSERT_TRUE(std::regex_search(r.err, at, std::regex("\\[guest\\] fault at (0x[0-9a-f]{8})"))) << r.err;
    // The address appears twice, once as mapped and once relative to the named image's own
    // numbering. The two agree because the executable was not moved.
    std::string where = "[FAULT] in translated guest code at eip " + at[1].str() + " (Brum2.exe " + at[1].str() + ")";
    EXPECT_NE(r.err.find(where), std::string::npos) << where << "\n" << r.err;
    EXPECT_NE(r.err.find(c.state), std::string::npos) << c.state << "\n" << r.err;
  }
}

// A host stack overflow, on the main thread or on a guest thread, ends the
// run with the whole crash report naming the thread and the overflow.
TEST_F(Program, AHostStackOverflowOnAnyThreadLeavesTheCrashReport) {
  struct Case {
    const char* stop;
    const char* thread;
  } cases[] = {{"overflow", "    on the main thread"}, {"overflow-thread", "    on guest thread 1000 (start 0x004"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    fs::path logs = home_ / "cfg" / "brum2" / "logs";
    std::error_code ec;
    // Both cases share one home directory. Without this, the first case's crash report could
    // satisfy the checks of the second. The error code argument keeps the call from throwing when
    // the directory does not exist yet.
    fs::remove_all(logs, ec);
    ProgramRun r = run({"--run", "--no-window", std::string(ZIZ_INSTALLATIONS) + "/unbound"},
                       {std::string("ZIZ_STOP=") + c.stop});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    std::string report;
    // With the error code argument a missing directory gives an empty loop. The report then stays
    // empty, and the checks below fail with their own messages instead of an exception.
    for (const auto& e : fs::directory_iterator(logs, ec)) {
      if (e.path().filename().string().starts_with("crash-")) {
        report = ziz::testing::read_file(e.path());
      }
    }
    // The fragments leave out the stack addresses, which differ between runs. They are searched
    // for separately, so their order is not checked.
    for (const char* line : {"*** CRASH SIGSEGV (11)", c.thread, "    That address lies just below this thread's host "
                             "stack (0x", "): a host STACK OVERFLOW, most likely endless recursion through guest code "
                             "that calls back into the host.", "[TRACE] last "}) {
      // Prints at most the first 4000 characters, because the report can be long.
      EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report.substr(0, 4000);
    }
  }
}

}  // namespace

namespace {

// Threads from _beginthreadex contend on a critical section and an event,
// pass items through two semaphores, wait on several objects, start
// suspended, and meet WINMM timers; the guest counts its own failures. The
// same guest must pass with leaves off and with preemption disabled.
TEST_F(Program, GuestThreadsGuestPassesWithEverySchedulingSetting) {
  struct Case {
    std::vector<std::string> sets;
    const char* quantum_line;
  } cases[] = {
      {{}, "[tarn] threads: preemption quantum set to 20000 JIT step(s).\n"},
      {{"--set", "jit.leaves=0"}, "[tarn] threads: preemption quantum set to 20000 JIT step(s).\n"},
      {{"--set", "quantum=0"},
       "[tarn] threads: TARN_QUANTUM=0 -- preemption DISABLED. Two guest threads that both spin cannot take turns; "
       "this is the control for issue #57, not a configuration to run in.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--run", "--no-window"};
    args.insert(args.end(), c.sets.begin(), c.sets.end());
    // The installation directory goes last, after the settings under test.
    args.push_back(std::string(ZIZ_INSTALLATIONS) + "/k32-threads");
    // The second argument from the end is the last setting, or --no-window in the row that changes
    // nothing, so the trace tells the three rows apart.
    SCOPED_TRACE(args[args.size() - 2]);
    ProgramRun r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(lines_with(r.err, "[guest] FAILED").empty()) << r.err;
    EXPECT_EQ(lines_with(r.err, "[guest] thread rows checked").size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.quantum_line), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[tarn] threads: the first ResumeThread -- tid 1003, previous suspend count 1 (now "
                         "runnable).\n"),
              std::string::npos)
        << r.err;
    // Created, exited and reaped must agree. Five exits with fewer reaped would mean that handles
    // or stacks outlived their threads. The single resume belongs to the thread that was started
    // suspended.
    EXPECT_NE(r.err.find("[tarn]   threads: 5 created, 5 exited, 5 reaped (handle closed, stacks freed), 0 still "
                         "running; 0 suspend(s), 1 resume(s)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("timer callback(s) run from"), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

// Module initialisation holds the guest lock, so a DllMain may sleep and
// wait like any guest code.
TEST_F(Program, GuestThreadsDllMainMaySleepAndWait) {
  ProgramRun r = run({"--run", "--no-window", std::string(ZIZ_INSTALLATIONS) + "/dllmain-waits"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Sleeping inside DllMain must not lose a result: the same 19 libraries as in the basic
  // installation still have to return 1. The 0x2a checked next shows that the executable's entry
  // ran afterwards.
  EXPECT_EQ(lines_with(r.err, "       returned eax=0x00000001").size(), 19u) << r.err;
  EXPECT_NE(r.err.find("[tarn] run: returned eax=0x0000002a\n"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The files guest runs in a copy of its installation named by GAME_PC_DIR,
// with a save directory and a replacement root of its own; once plainly and
// once with the file trace on.
TEST_F(Program, Kernel32FilesGuestReachesTheInstallationAndTheSaveDirectory) {
  const fs::path game = home_ / "game", saves = home_ / "saves", assets = home_ / "assets";
  // The guest runs in a copy because the test adds files to the game directory, and the shared
  // installation must stay as it is for other tests.
  fs::copy(std::string(ZIZ_INSTALLATIONS) + "/k32-files", game, fs::copy_options::recursive);
  write(game / "DATA" / "replaced.txt", "shipped");
  // The shipped file, the replacement and the name the guest asks for each use different letter
  // case, so the match has to ignore case at both roots.
  write(assets / "Data" / "Replaced.txt", "from assets");
  std::string big(20000, 0);
  // Gives 20000 bytes whose values depend on their position: byte 1 is 7, byte 36 is 252 and byte
  // 37 wraps from 259 to 3. Since 7 is odd, the pattern repeats only after 256 bytes and takes in
  // each byte value, zero included.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write(game / "DATA" / "big.bin", big);
  for (bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "TARN_FILES=1" : "untraced");
    // Each pass starts with an empty save directory that holds only Profile, so files from the
    // untraced pass cannot make the traced one succeed.
    fs::remove_all(saves);
    fs::create_directories(saves / "Profile");
    std::vector<std::string> env = {"GAME_PC_DIR=" + game.string(), "TARN_SAVE_DIR=" + saves.string(),
                                    "TARN_ASSETS=" + assets.string()};
    if (traced) env.push_back("TARN_FILES=1");
    ProgramRun r = run({"--run", "--no-window"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(lines_with(r.err, "[guest] FAILED").empty()) << r.err;
    // Logged after the guest closed its standard error handle.
    EXPECT_EQ(lines_with(r.err, "[guest] files rows checked").size(), 1u) << r.err;
    EXPECT_EQ(lines_with(r.err, "assets: REPLACED \"data\\REPLACED.TXT\" with " + (assets / "Data/Replaced.txt").string())
                  .size(),
              1u)
        << r.err;
    // The existing directory keeps its case; the new one takes the guest's.
    EXPECT_TRUE(fs::is_regular_file(saves / "Profile" / "SLOTS" / "slot1.sav")) << r.err;
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(saves)) entries.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before being compared with
    // the expected list.
    std::sort(entries.begin(), entries.end());
    // registry.txt holds the display mode the host seeds before the guest runs.
    EXPECT_EQ(entries, (std::vector<std::string>{"Profile", "registry.txt"}));
    // The trace lines must appear once with tracing on and not at all with it off. The two
    // spellings of shared.txt, with and without the drive, each count as a first open.
    EXPECT_EQ(lines_with(r.err, "[FILE] tracing file operations (files=1).").size(), traced ? 1u : 0u) << r.err;
    EXPECT_EQ(lines_with(r.err, "[FILE] first open of \"shared.txt\"").size(), traced ? 1u : 0u) << r.err;
    EXPECT_EQ(lines_with(r.err, "[FILE] first open of \"C:\\shared.txt\"").size(), traced ? 1u : 0u) << r.err;
  }
}

TEST_F(Program, Kernel32NlsGuestRoundTripsAndCountsWhatWasNarrowed) {
  ProgramRun r = run({"--run", "--no-window", std::string(ZIZ_INSTALLATIONS) + "/k32-nls"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(lines_with(r.err, "[guest] FAILED").empty()) << r.err;
  EXPECT_EQ(lines_with(r.err, "[guest] code page rows checked").size(), 1u) << r.err;
  EXPECT_EQ(lines_with(r.err, "kernel32: EnumSystemLocalesA enumerates exactly ONE locale (00000409, en-US)").size(),
            1u)
      << r.err;
  // Pins the exit report at a single narrowed character, so both a missed loss and a character
  // counted twice would show.
  EXPECT_EQ(lines_with(r.err, "[tarn]   kernel32: 1 character(s) had no Windows-1252 byte and were narrowed").size(),
            1u)
      << r.err;
}

}  // namespace

namespace {

// The C-runtime guest linked against each runtime DLL checks its rows
// itself, with JIT leaves on and off, in a copy of its installation that
// its files are written into; stderr text arrives as log lines.
TEST_F(Program, CrtGuestsPassEveryCheckThroughEitherRuntime) {
  for (const char* crt : {"crt-msvcr71", "crt-msvcrt"}) {
    const fs::path game = home_ / crt;
    fs::copy(std::string(ZIZ_INSTALLATIONS) + "/" + crt, game, fs::copy_options::recursive);
    const std::vector<std::string> leaves_off = {"--set", "jit.leaves=0"};
    // Each runtime is tested twice in the same game copy, first with the default settings and then
    // with leaves off.
    for (const std::vector<std::string>& sets : {std::vector<std::string>{}, leaves_off}) {
      SCOPED_TRACE(std::string(crt) + (sets.empty() ? "" : " jit.leaves=0"));
      // Removes what the previous pass wrote. Otherwise the existence check below could succeed on
      // an old file.
      fs::remove(game / "crt-guest.bin");
      std::vector<std::string> args = {"--run", "--no-window"};
      args.insert(args.end(), sets.begin(), sets.end());
      ProgramRun r = run(args, {"GAME_PC_DIR=" + game.string()});
      EXPECT_TRUE(fs::exists(game / "crt-guest.bin"));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(lines_with(r.err, "[guest] FAILED").empty()) << r.err;
      EXPECT_EQ(lines_with(r.err, "[tarn] [guest] a").size(), 1u) << r.err;
      EXPECT_EQ(lines_with(r.err, "[tarn] [guest] b").size(), 1u) << r.err;
    }
  }
}

// USER32, GDI32 and OLE32 checked from inside a guest under --no-window.
TEST_F(Program, Win32GuestPassesEveryCheck) {
  ProgramRun r = run({"--run", "--no-window", std::string(ZIZ_INSTALLATIONS) + "/win32-rows"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(lines_with(r.err, "[guest] FAILED").empty()) << r.err;
  EXPECT_EQ(lines_with(r.err, "[guest] win32 rows checked").size(), 1u) << r.err;
  EXPECT_EQ(lines_with(r.err, "win32_sdl: HIDDEN window 1280x720 (windowed) on SDL video driver \"offscreen\"").size(),
            1u)
      << r.err;
  EXPECT_EQ(lines_with(r.err, "NOT SHOWN: this run is --no-window. Answering \"No\"").size(), 1u) << r.err;
  EXPECT_EQ(lines_with(r.err, "ole32: CoCreateInstance for CLSID {11223344-5566-7788-99AA-BBCCDDEEFF00}").size(), 1u)
      << r.err;
  // Three lines mention CreateDIBSection, while the exit report below counts one section created.
  // The number of logged lines is therefore not the number of sections.
  EXPECT_EQ(lines_with(r.err, "GDI32: CreateDIBSection(").size(), 3u) << r.err;
  EXPECT_EQ(lines_with(r.err, "  gdi32: 1 memory DC(s) and 1 DIB section(s) created; 0 and 0 still live").size(), 1u)
      << r.err;
}

// The registry guest twice in one save directory: the first run writes
// registry.txt, the second reads every value back from it.
TEST_F(Program, RegistryGuestKeepsItsValuesBetweenRuns) {
  const fs::path saves = home_ / "saves";
  const std::vector<std::string> env = {"TARN_SAVE_DIR=" + saves.string()};
  const std::vector<std::string> args = {"--run", "--no-window", std::string(ZIZ_INSTALLATIONS) + "/registry-rows"};
  ProgramRun first = run(args, env);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(lines_with(first.err, "[guest] registry written").size(), 1u) << first.err;
  std::ifstream file(saves / "registry.txt");
  std::string lines[3];
  // Reads just the three header lines, which describe the format to someone who opens the file.
  for (std::string& line : lines) std::getline(file, line);
  EXPECT_EQ(lines[0], "# tarnnative registry. One value per line:");
  EXPECT_EQ(lines[1], "#   <path>|<value name>|<type>|<hex bytes>");
  EXPECT_EQ(lines[2], "# Delete this file to reset the game's stored settings.");
  ProgramRun second = run(args, env);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(lines_with(second.err, "[guest] FAILED").empty()) << second.err;
  EXPECT_EQ(lines_with(second.err, "[guest] registry read back").size(), 1u) << second.err;
  // The third value is the display mode the host seeds before the guest runs.
  const std::string report = "  advapi32: 3 read(s) (1 found nothing), 0 write(s); 3 value(s) now stored in " +
                             (saves / "registry.txt").string();
  EXPECT_EQ(lines_with(second.err, report).size(), 1u) << second.err;
}

// Here 3 is the status the guest passed to exit, while in other tests 3 marks a crash. The code
// alone cannot separate the two, so the log lines must show a deliberate exit.
TEST_F(Program, CrtExitEndsTheRunWithTheGuestsStatus) {
  ProgramRun r = run({"--run", "--no-window", std::string(ZIZ_INSTALLATIONS) + "/crt-exit"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("msvcr71: the guest called exit(3) from 0x004"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("It is QUITTING on purpose -- this is not a crash."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[tarn]   guest heap: "), std::string::npos) << "the exit reports print";
}

}  // namespace
