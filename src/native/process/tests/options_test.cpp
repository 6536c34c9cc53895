/*
 * Checks how a command line becomes an options struct, what is logged on refusal, and when
 * environment settings take effect. A table of argument lists is fed to the parser one row at a
 * time. An accepted row is compared as text with a struct built from two baselines, one for bare
 * parsing and one for a run that plays, and a refused row is compared by its log lines. Two
 * further tests parse several lines in sequence, since they look at process-wide environment
 * variables and at questions asked of an already parsed struct.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tarn/native/startup.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using tarn::native::ZiziVorazuOptions;

// Flattens the options into one string so that a single comparison covers them and a mismatch
// prints with field names. A null pointer prints as null and an empty string as '', which keeps
// "not given" apart from "given without a path". A field that is not streamed here is not compared
// by the table.
std::string describe(const ZiziVorazuOptions& o) {
  std::ostringstream s;
  auto text = [](const char* p) { return p ? "'" + std::string(p) + "'" : std::string("null"); };
  s << "install_dir=" << text(o.install_dir) << " record_input=" << text(o.record_input) << " window=" << o.window
    << " unbounded=" << o.unbounded << " control_port=" << o.control_port << " default_mode=" << o.default_mode
    << " appimage=" << o.appimage << " selftest=" << o.selftest << " run=" << o.run << " ziv_probe=" << o.ziv_probe
    << " vk=" << o.vk << " vk_selftest=" << o.vk_selftest << " vk_permissive=" << o.vk_permissive
    << " d3d8=" << o.d3d8 << " d3d8_selftest=" << o.d3d8_selftest << " d3d8_permissive=" << o.d3d8_permissive
    << " dialog_selftest=" << o.dialog_selftest << " override_selftest=" << o.override_selftest
    << " fault_selftest=" << o.fault_selftest << " fault_selftest_child=" << o.fault_selftest_child;
  return s.str();
}

// The baseline for lines that name a mode themselves. Value-initialisation zeroes the struct, then
// the two fields whose resting value is not zero are set: the window is on, and -1 means no fault
// child was asked for, since 0 is a value the parser can return (the row with =abc).
ZiziVorazuOptions parsed_defaults() {
  ZiziVorazuOptions o{};
  o.window = 1;
  o.fault_selftest_child = -1;
  return o;
}

// The options of an accepted run that plays: the default-mode rule applied.
ZiziVorazuOptions playing() {
  ZiziVorazuOptions o = parsed_defaults();
  o.d3d8 = o.run = o.default_mode = 1;
  // A playing run records input even when nobody asked, and the empty string, unlike null, stands
  // for recording without a named path.
  o.record_input = "";
  return o;
}

// One command line and its outcome. The arguments leave out the program name, which the loop puts
// in front.
struct Row {
  std::vector<const char*> args;
  int rc;
  std::function<ZiziVorazuOptions()> expect;  // for an accepted line
  // Each entry is a fragment looked for in the log, not a whole line, so a row can check just the
  // part that matters to it.
  std::vector<const char*> lines;              // logged, in this order
};

TEST(CommandLine, EdgeList) {
  // Rows start from playing() when the line names no mode and from parsed_defaults() when it does,
  // which is how the default-mode rule is tested. For example, --d3d8-permissive alone still
  // plays, while --d3d8 alone sets only d3d8. The port rows sit on the edges: 65535 is accepted, 0
  // and 65536 are refused, and abc is accepted with the port left at 0.
  const std::vector<Row> rows = {
      {{}, 0, playing, {}},
      {{"--run"}, 0, [] { auto o = parsed_defaults(); o.run = 1; return o; }, {}},
      {{"--d3d8"}, 0, [] { auto o = parsed_defaults(); o.d3d8 = 1; return o; }, {}},
      {{"--d3d8-permissive"}, 0, [] { auto o = playing(); o.d3d8_permissive = 1; return o; }, {}},
      {{"--vk-permissive"}, 0, [] { auto o = playing(); o.vk_permissive = 1; return o; }, {}},
      {{"--no-window", "--appimage", "--unbounded"}, 0,
       [] { auto o = playing(); o.window = 0; o.appimage = 1; o.unbounded = 1; return o; }, {}},
      {{"--control"}, 0, [] { auto o = playing(); o.control_port = 8420; return o; }, {}},
      {{"--controlfoo"}, 0, [] { auto o = playing(); o.control_port = 8420; return o; }, {}},
      {{"--control=9000"}, 0, [] { auto o = playing(); o.control_port = 9000; return o; }, {}},
      {{"--control=65535"}, 0, [] { auto o = playing(); o.control_port = 65535; return o; }, {}},
      {{"--control=abc"}, 0, playing, {}},
      {{"--control=0"}, 2, nullptr, {"zizivorazu: --control=0 is not a port; give a number from 1 to 65535."}},
      {{"--control=65536"}, 2, nullptr, {"--control=65536 is not a port"}},
      {{"--control=-1"}, 2, nullptr, {"--control=-1 is not a port"}},
      {{"--control=99999999999999999999"}, 2, nullptr, {"is not a port"}},
      {{"--record-input=/tmp/x.jsonl"}, 0, [] { auto o = playing(); o.record_input = "/tmp/x.jsonl"; return o; }, {}},
      {{"--record-input", "--selftest"}, 0,
       [] { auto o = parsed_defaults(); o.record_input = ""; o.selftest = 1; return o; }, {}},
      {{"--fault-selftest-child=abc"}, 0, [] { auto o = parsed_defaults(); o.fault_selftest_child = 0; return o; }, {}},
      {{"--fault-selftest-child=3"}, 0, [] { auto o = parsed_defaults(); o.fault_selftest_child = 3; return o; }, {}},
      {{"--fault-selftest-child=-2"}, 0, [] { auto o = playing(); o.fault_selftest_child = -2; return o; }, {}},
      {{"--fault-selftest"}, 0, [] { auto o = parsed_defaults(); o.fault_selftest = 1; return o; }, {}},
      {{"--vk", "--d3d8"}, 0, [] { auto o = parsed_defaults(); o.vk = o.d3d8 = 1; return o; }, {}},
      {{"--set", "a.b=1", "/games/pc"}, 0, [] { auto o = playing(); o.install_dir = "/games/pc"; return o; }, {}},
      {{"--set=a.b=1", "/one", "/two"}, 0, [] { auto o = playing(); o.install_dir = "/two"; return o; }, {}},
      {{"--set"}, 2, nullptr, {"zizivorazu: --set wants NAME=VALUE after it, got nothing."}},
      {{"-x"}, 2, nullptr,
       {"[tarn:error] zizivorazu: unknown option '-x'. Refusing rather than treating it as the install directory.   "
        "Known: --no-window"}},
      {{"--help", "--also-bad"}, 2, nullptr, {"unknown option '--help'", "unknown option '--also-bad'"}},
      {{"--env"}, 2, nullptr, {"zizivorazu: --env wants NAME=VALUE, got '(nothing)'."}},
      {{"--env", "=1"}, 2, nullptr, {"zizivorazu: --env wants NAME=VALUE, got '=1'."}},
      {{"--env=NOEQUALS"}, 2, nullptr, {"zizivorazu: --env wants NAME=VALUE, got 'NOEQUALS'."}},
      {{"--env", "FOO=1"}, 2, nullptr,
       {"zizivorazu: --env 'FOO' is not one of the overrides this port knows, so nothing would have been armed."}},
      {{"--env=display=:0"}, 2, nullptr, {"--env 'display' is not one of the overrides"}},
      {{"--env", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=1"}, 2, nullptr,
       {"zizivorazu: --env name is too long: 'AAAA"}},
  };
  for (const Row& r : rows) {
    // The parser takes a char** like main does, so the literals need their const cast away; the
    // program name fills slot 0.
    std::vector<char*> argv = {const_cast<char*>("zizivorazu")};
    std::string shown;
    for (const char* a : r.args) {
      argv.push_back(const_cast<char*>(a));
      shown += std::string(a) + " ";
    }
    SCOPED_TRACE(shown);
    ziz::testing::CaptureLog log;
    // Left uninitialised on purpose of the comparison: an accepted line must have written each
    // field that describe() reads. After a refusal the struct is not read.
    ZiziVorazuOptions got;
    EXPECT_EQ(tarn::native::zizivorazu_options_parse(static_cast<int>(argv.size()), argv.data(), &got), r.rc);
    // A refused row stores nullptr, which makes an empty std::function that tests false here.
    if (r.expect) {
      EXPECT_EQ(describe(got), describe(r.expect()));
    }
    std::size_t at = 0;
    for (const char* line : r.lines) {
      std::size_t found = log.all().find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << line << "\nin:\n" << log.all();
      // The next search starts at this match, so messages must appear in the listed order:
      // '--help' has to be reported before '--also-bad'. A missing message leaves the position
      // alone, and later ones are still looked for.
      if (found != std::string::npos) at = found;
    }
    // An accepted line must also be silent, which covers --control=abc.
    if (r.rc == 0) {
      EXPECT_EQ(log.all(), "");
    }
  }
}

TEST(CommandLine, EnvIsAppliedOnlyWhenTheWholeLineIsAccepted) {
  unsetenv("TARN_SHOT");
  setenv("TARN_SHOT_EVERY", "launcher", 1);
  // The valid --env comes before the unknown option, so a parser that applied settings as it met
  // them would already have set TARN_SHOT when it reached --bogus.
  const char* bad[] = {"zizivorazu", "--env", "TARN_SHOT=/tmp/s.ppm", "--bogus"};
  ZiziVorazuOptions o;
  {
    ziz::testing::CaptureLog log;
    EXPECT_EQ(tarn::native::zizivorazu_options_parse(4, const_cast<char**>(bad), &o), 2);
  }
  EXPECT_EQ(std::getenv("TARN_SHOT"), nullptr);

  // Covers both spellings, the value as a separate argument and after an equals sign. The second
  // must also replace the value "launcher" that was set above.
  const char* good[] = {"zizivorazu", "--env", "TARN_SHOT=/tmp/s.ppm", "--env=TARN_SHOT_EVERY=5"};
  ziz::testing::CaptureLog log;
  EXPECT_EQ(tarn::native::zizivorazu_options_parse(4, const_cast<char**>(good), &o), 0);
  EXPECT_STREQ(std::getenv("TARN_SHOT"), "/tmp/s.ppm");
  EXPECT_STREQ(std::getenv("TARN_SHOT_EVERY"), "5");
  EXPECT_NE(log.all().find("[tarn] zizivorazu: --env TARN_SHOT=/tmp/s.ppm\n"), std::string::npos) << log.all();
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run.
  unsetenv("TARN_SHOT");
  unsetenv("TARN_SHOT_EVERY");
}

TEST(CommandLine, ProjectEnvAndImpliedRecording) {
  ZiziVorazuOptions o;
  const char* plain[] = {"zizivorazu"};
  ASSERT_EQ(tarn::native::zizivorazu_options_parse(1, const_cast<char**>(plain), &o), 0);
  EXPECT_EQ(tarn::native::zizivorazu_options_uses_project_env(&o), 1);
  // Recording is implied here and asked for below. The table shows record_input is an empty string
  // both for a playing run and for a bare --record-input, so its text alone cannot tell the two
  // apart.
  EXPECT_TRUE(tarn::native::zizivorazu_options_recording_implied(&o));
  const char* asked[] = {"zizivorazu", "--record-input", "--appimage"};
  ASSERT_EQ(tarn::native::zizivorazu_options_parse(3, const_cast<char**>(asked), &o), 0);
  EXPECT_EQ(tarn::native::zizivorazu_options_uses_project_env(&o), 0);
  EXPECT_FALSE(tarn::native::zizivorazu_options_recording_implied(&o));
  EXPECT_EQ(tarn::native::zizivorazu_options_uses_project_env(nullptr), 0);
}

}  // namespace
