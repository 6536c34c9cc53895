/*
 * Exercises configuration variables whose value comes from layers: default, then runtime file,
 * then environment, then set_arg(). A Var takes part only after register_var(); values that arrive
 * earlier wait under its name and are applied at registration. The pellum_cvar_* accessors look a
 * variable up by name and read the text in force. The registry is shared by the whole process, so
 * the fixture resets it around each test, and a test that needs a prefix sets it again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pellum/cvar.hpp"

namespace cv = pellum::cvar;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Local variables must not outlive their registration.
class PellumCvar : public testing::Test {
 protected:
  void SetUp() override { cv::reset_for_test(); }
  void TearDown() override {
    cv::reset_for_test();
    if (!file_.empty()) unlink(file_.c_str());
  }
  // Writes a runtime file and returns its path.
  const char* file(const std::string& body) {
    // Has to be a writable array, because mkstemp replaces the Xs in place.
    char path[] = "/tmp/pellum_cvar_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, body.data(), body.size()), ssize_t(body.size()));
    close(fd);
    // The member keeps the path alive for the returned pointer and for the unlink in TearDown.
    // Call file() once per test: a second call would invalidate the first pointer and leave the
    // first file on disk.
    file_ = path;
    return file_.c_str();
  }
  std::string file_;
};

// Builds the exact line written to standard error when a value is refused, so that tests can join
// several and compare the whole output.
std::string refused(const char* text, const char* name) {
  return std::string("pellum::cvar: '") + text + "' is not a valid value for '" + name +
         "'; keeping the previous one\n";
}

}  // namespace

TEST(PellumCvarParse, Forms) {
  struct BoolCase {
    const char* text;
    bool ok, value;
  } bools[] = {{" YES ", true, true}, {"On", true, true},   {"1", true, true},   {"true", true, true},
               {"", true, false},     {"  ", true, false},  {"OFF", true, false}, {"no", true, false},
               {"2", false, false},   {"yes!", false, false}};
  for (const BoolCase& c : bools) {
    // Starting from the opposite of the listed value shows whether parse() wrote anything. For
    // "yes" v starts false and must become true; for the refused "2" it starts true and must stay
    // true.
    bool v = !c.value;
    bool before = v;
    EXPECT_EQ(cv::detail::parse(c.text, v), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(v, c.ok ? c.value : before) << "'" << c.text << "'";
  }
  struct LongCase {
    const char* text;
    bool ok;
    long value;
  } longs[] = {{"0x10", true, 16}, {"010", true, 8},    {" -42\t", true, -42}, {"12abc", false, 0},
               {"", false, 0},     {"0x", false, 0},    {"+7", true, 7},       {"1 2", false, 0}};
  for (const LongCase& c : longs) {
    // No accepted case equals -1, so finding -1 afterwards proves that a refused text left the
    // variable alone. Unlike cfg::number, trailing text such as "12abc" is refused here, and so is
    // "0x" with no digits after it.
    long v = -1;
    EXPECT_EQ(cv::detail::parse(c.text, v), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(v, c.ok ? c.value : -1) << "'" << c.text << "'";
  }
  double d = 0;
  EXPECT_TRUE(cv::detail::parse(" 1.5 ", d));
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(cv::detail::parse("1.5x", d));
  EXPECT_FALSE(cv::detail::parse("", d));
  std::string s;
  // Blanks and the carriage return are trimmed from both ends, but '#' inside a value is kept.
  EXPECT_TRUE(cv::detail::parse("  a # b \r", s));
  EXPECT_EQ(s, "a # b");

  EXPECT_EQ(cv::detail::format(true), "true");
  EXPECT_EQ(cv::detail::format(-12L), "-12");
  EXPECT_EQ(cv::detail::format(1.5), "1.5");
  EXPECT_EQ(cv::detail::format(2.0), "2");
  EXPECT_EQ(cv::detail::format(100.0), "100");
  // The prefix is put in front as it stands, letters are raised to upper case, and both '.' and
  // '-' become '_'. Names that differ only in those characters therefore share one environment
  // variable.
  EXPECT_EQ(cv::environment_name("TARN_", "quillon.input-verify"), "TARN_QUILLON_INPUT_VERIFY");
}

TEST_F(PellumCvar, LayersWinInOrderWhateverTheArrival) {
  setenv("ZTA_QUANTUM", "5000", 1);
  cv::set_prefix("ZTA_");
  cv::Var<long> quantum("quantum", 20000);
  cv::Var<long> later("later", 1);
  cv::register_var(quantum);
  EXPECT_EQ(pellum_cvar_number("quantum", 0), 5000);
  EXPECT_EQ(quantum.state(), cv::kOverride);

  // A file value after the environment is kept but does not take effect.
  cv::load_file(file("quantum = 100\nlater = 2\n"));
  EXPECT_EQ(pellum_cvar_number("quantum", 0), 5000);
  // The file's 100 is stored in the configured slot, although the environment's 5000 is in force.
  // That slot is what gets persisted.
  EXPECT_EQ(quantum.dump_persistable(), "100");
  cv::set_arg("quantum", "7");
  EXPECT_EQ(pellum_cvar_number("quantum", 0), 7);

  // Waiting values apply at registration: file, then environment, then --set.
  setenv("ZTA_LATER", "3", 1);
  cv::set_arg("later", "4");
  cv::Var<long> probe("later", 1);
  cv::register_var(later);
  EXPECT_EQ(pellum_cvar_number("later", 0), 4);
  // Three values were waiting: 2 from the file, 3 from the environment and 4 from set_arg(). The
  // last one is in force, yet the file's 2 is still what would be saved.
  EXPECT_EQ(later.dump_persistable(), "2");
  unsetenv("ZTA_LATER");
}

TEST_F(PellumCvar, FileValueForALaterVariableComesBeforeTheEnvironment) {
  cv::set_prefix("ZTB_");
  cv::load_file(file("late = 5\nalone = 9\n"));
  cv::Var<long> late("late", 0), alone("alone", 0);
  // Set after the file was loaded and the variable constructed, so the 6 expected below shows that
  // the environment is consulted no earlier than registration.
  setenv("ZTB_LATE", "6", 1);
  cv::register_var(late);
  cv::register_var(alone);
  EXPECT_EQ(pellum_cvar_number("late", 0), 6);
  EXPECT_EQ(pellum_cvar_number("alone", 0), 9);
  EXPECT_EQ(alone.state(), cv::kConfigured);
}

TEST_F(PellumCvar, FileSyntax) {
  cv::Var<std::string> note("note", "");
  cv::Var<long> twice("twice", 0);
  cv::Var<bool> on("on", false);
  cv::register_var(note);
  cv::register_var(twice);
  cv::register_var(on);
  const char* path = file(
      "# comment\n"
      "\n"
      "   # indented comment  \n"
      "  note   =   a # b  \r\n"
      "no equals here\n"
      " = nameless\n"
      "twice=1\n"
      "twice = 2\n"
      "on = YES \n");
  CaptureStderr();
  cv::load_file(path);
  // The whole output is compared, so the comments, the blank line and the line with an empty name
  // must all be passed over without a message.
  EXPECT_EQ(GetCapturedStderr(),
            std::string("pellum::cvar: ") + path + ": ignoring line without '=': no equals here\n");
  EXPECT_STREQ(pellum_cvar_text("note"), "a # b");
  // When a name occurs twice in a file, the later line wins.
  EXPECT_EQ(pellum_cvar_number("twice", 0), 2);
  EXPECT_EQ(pellum_cvar_flag("on", 0), 1);
  // A missing file says nothing.
  CaptureStderr();
  cv::load_file("/nonexistent/pellum/runtime.conf");
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(PellumCvar, RefusedValuesKeepThePreviousOne) {
  cv::Var<bool> flag("a.flag", false);
  cv::Var<long> num("a.num", 3);
  cv::register_var(flag);
  cv::register_var(num);
  // Loaded before the capture starts, so whatever the file's refused values print is not part of
  // the comparison below.
  cv::load_file(file("a.flag = 2\na.num = 12abc\n"));
  CaptureStderr();
  cv::set_arg("a.flag", "2");
  cv::set_arg("a.num", "12abc");
  cv::set_arg("a.num", "");
  EXPECT_EQ(GetCapturedStderr(), refused("2", "a.flag") + refused("12abc", "a.num") + refused("", "a.num"));
  // A refused value fills no layer, so neither the file nor set_arg() moves the state away from
  // the default.
  EXPECT_EQ(flag.state(), cv::kDefault);
  EXPECT_EQ(num.state(), cv::kDefault);
  EXPECT_STREQ(pellum_cvar_text("a.flag"), "false");
  EXPECT_EQ(pellum_cvar_number("a.num", 0), 3);
  cv::set_arg("a.num", "0x10");
  EXPECT_EQ(pellum_cvar_number("a.num", 0), 16);
  cv::set_arg("a.num", "010");
  EXPECT_EQ(pellum_cvar_number("a.num", 0), 8);
}

TEST_F(PellumCvar, EmptyEnvironmentValue) {
  setenv("ZTC_E_FLAG", "", 1);
  setenv("ZTC_E_NUM", "", 1);
  cv::set_prefix("ZTC_");
  // The default is true so that the 0 read below can only come from the empty environment value,
  // which a bool accepts as false. A long refuses the same empty text and keeps its 5.
  cv::Var<bool> flag("e.flag", true);
  cv::Var<long> num("e-num", 5);
  cv::register_var(flag);
  CaptureStderr();
  cv::register_var(num);
  EXPECT_EQ(GetCapturedStderr(), refused("", "e-num"));
  EXPECT_EQ(pellum_cvar_flag("e.flag", 1), 0);
  EXPECT_EQ(flag.state(), cv::kOverride);
  EXPECT_EQ(pellum_cvar_number("e-num", 0), 5);
}

TEST_F(PellumCvar, AccessorsParseTheTextInForce) {
  cv::Var<bool> flag("b", true);
  cv::Var<std::string> text("t", "on");
  cv::register_var(flag);
  cv::register_var(text);
  // The accessor parses the text "true" as a number, fails, and returns the caller's fallback.
  EXPECT_EQ(pellum_cvar_number("b", -9), -9);
  EXPECT_EQ(pellum_cvar_flag("t", 0), 1);
  cv::set_arg("t", "maybe");
  // "maybe" is no flag, so the fallback applies, and it is reduced to 0 or 1: 7 comes back as 1.
  EXPECT_EQ(pellum_cvar_flag("t", 7), 1);
  EXPECT_EQ(pellum_cvar_flag("t", 0), 0);
}

TEST_F(PellumCvar, ATextStaysValidWhenTheValueChanges) {
  cv::Var<std::string> v("held", "first");
  cv::register_var(v);
  // Callers may hold this pointer across a change, so a new value must get storage of its own
  // instead of overwriting the old text.
  const char* held = pellum_cvar_text("held");
  cv::set_arg("held", "second");
  EXPECT_STREQ(held, "first");
  EXPECT_STREQ(pellum_cvar_text("held"), "second");
  // Reading again hands out the same text, not a fresh copy.
  EXPECT_EQ(pellum_cvar_text("held"), pellum_cvar_text("held"));
}

TEST_F(PellumCvar, UnregisterKeepsTheValueForTheNextRegistration) {
  // The two may share a name because a is unregistered before b is registered; both at once would
  // abort.
  cv::Var<long> a("moved", 1), b("moved", 2);
  cv::register_var(a);
  cv::set_arg("moved", "5");
  cv::register_var(a);  // again: allowed
  cv::unregister_var(a);
  EXPECT_FALSE(a.registered());
  EXPECT_EQ(cv::find("moved"), nullptr);
  cv::register_var(b);
  EXPECT_EQ(cv::find("moved"), &b);
  // The override was not persisted; the configured slot carries the default.
  EXPECT_EQ(pellum_cvar_number("moved", 0), 1);
  // The 1 is the default of a, not the 2 of b. It was left under the name when a was unregistered,
  // and b takes it up as a configured value, just as if a file had supplied it.
  EXPECT_EQ(b.state(), cv::kConfigured);
}

TEST_F(PellumCvar, SaveFileWritesSortedPersistableValues) {
  cv::Var<long> zed("zed", 1);
  cv::Var<bool> alpha("alpha", false);
  cv::register_var(zed);
  cv::register_var(alpha);
  // No variable called extra is registered. Its value must still survive a save, or settings of
  // variables not yet registered would be lost.
  cv::load_file(file("alpha = on\nextra = kept\n"));
  cv::set_arg("zed", "9");
  std::string out = file_ + ".out";
  ASSERT_TRUE(cv::save_file(out.c_str()));
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  // A registered variable is written in its formatted form, so "on" becomes "true". The set_arg()
  // value 9 gives way to zed's default 1.
  EXPECT_EQ(got.str(),
            "# pellum::cvar runtime configuration. Layers: default < this file < environment < --set.\n"
            "alpha = true\nextra = kept\nzed = 1\n");  // overrides are never persisted
  // The temporary name beside the target must be gone once the save has succeeded.
  EXPECT_NE(access((out + ".tmp").c_str(), F_OK), 0);
  unlink(out.c_str());
  EXPECT_FALSE(cv::save_file("/nonexistent/pellum/runtime.conf"));
}

TEST_F(PellumCvar, EnumerateAndFind) {
  cv::Var<long> a("x.a", 0), b("x.b", 0);
  cv::register_var(a);
  cv::register_var(b);
  int seen = 0;
  // The weights tell the two apart: a visit to a adds 1 and a visit to b adds 2, so one visit to
  // each gives 3.
  cv::enumerate([&](cv::VarBase& v) { seen += (&v == &a) + 2 * (&v == &b); });
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(cv::find("x.a"), &a);
  EXPECT_EQ(cv::find("x.c"), nullptr);
}

TEST_F(PellumCvar, VariablesDoNotRegisterThemselves) {
  cv::Var<long> v("self", 0);
  EXPECT_FALSE(v.registered());
  EXPECT_EQ(cv::find("self"), nullptr);
}

using PellumCvarDeathTest = PellumCvar;

TEST_F(PellumCvarDeathTest, UnregisteredNameAborts) {
  // This style runs the test binary again for the dying statement instead of continuing in a bare
  // fork, which matters in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(pellum_cvar_text("no.such"), "^pellum_cvar: 'no.such' is not a registered CVar\n$");
  // The expected text is a regular expression, so the parentheses printed for a null name have to
  // be escaped.
  EXPECT_DEATH(pellum_cvar_flag(nullptr, 0), "^pellum_cvar: '\\(null\\)' is not a registered CVar\n$");
  EXPECT_DEATH(pellum_cvar_number("", 0), "^pellum_cvar: '' is not a registered CVar\n$");
}

TEST_F(PellumCvarDeathTest, TwoVariablesWithOneNameAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cv::Var<long> a("twin", 0), b("twin", 0);
  cv::register_var(a);
  EXPECT_DEATH(cv::register_var(b), "^pellum::cvar: two CVars are both named 'twin'\n$");
}

TEST_F(PellumCvar, ReadersOnOtherThreadsSeeWholeTexts) {
  cv::Var<long> v("shared", 0);
  cv::register_var(v);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const char* t = pellum_cvar_text("shared");
        // The writer replaces the value while this copy is made, so the text behind the pointer
        // has to stay readable and unchanged after the lookup.
        std::string copy(t);
        if (copy.empty() || copy.find_first_not_of("0123456789") != std::string::npos) bad++;
      }
    });
  }
  // The numbers grow from 1000003 to 2000006000, that is from 7 to 10 digits, so the texts change
  // in length as well as in content. The starting "0" also passes the digit check.
  for (int i = 1; i <= 2000; ++i) cv::set_arg("shared", std::to_string(i * 1000003L));
  // Has to come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(pellum_cvar_number("shared", 0), 2000 * 1000003L);
}
