/*
 * Checks how diagnostics reach a sink, how the built-in sink formats them, and how fatal reports
 * end the process. The installed sink and its user pointer outlast a single call, so tests that
 * install one in this process put the default back before their locals go away. Fatal reports run
 * in a child process, where the sink prints to standard error and the parent inspects the signal
 * and the captured text.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "core/internal.h"
#include "vexmill/cpu.h"
#include "ziz_testing/child.hpp"

namespace {

struct Seen {
  int calls = 0;
  int severity = -1;
  std::string subsystem, text;
};

void recording_sink(const VexmDiagnostic* d, void* user) {
  auto* seen = static_cast<Seen*>(user);
  ++seen->calls;
  seen->severity = d->severity;
  // std::string cannot be built from a null pointer, so a null field is recorded as visible text
  // instead.
  seen->subsystem = d->subsystem ? d->subsystem : "(null)";
  seen->text = d->text ? d->text : "(null)";
}

TEST(Diagnostics, SinkReceivesReportsAndNullRecordIsUnspecified) {
  Seen seen;
  vexm_diagnostic_set_sink(recording_sink, &seen);
  const VexmDiagnostic d = {0, "cpu", "hello"};
  vexm_diagnostic_report(&d);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.text, "hello");
  vexm_diagnostic_report(nullptr);
  EXPECT_EQ(seen.subsystem, "library");
  EXPECT_EQ(seen.text, "unspecified diagnostic");
  EXPECT_EQ(seen.severity, 0);
  // seen is a local, so the sink must be removed before the test returns. The unchanged count of 2
  // below shows that the next report no longer reaches it.
  vexm_diagnostic_set_sink(nullptr, &seen);  // default printer again
  vexm_diagnostic_report(&d);
  EXPECT_EQ(seen.calls, 2);
}

TEST(Diagnostics, DefaultSinkFormat) {
  testing::internal::CaptureStderr();
  const VexmDiagnostic fatal = {1, nullptr, "boom"};
  vexmill::default_sink(&fatal, nullptr);
  // Severity 1 prints as fatal and 7 as error. Missing subsystem, text or record each get a
  // placeholder, so a line is still printed.
  const VexmDiagnostic odd = {7, "alu", nullptr};
  vexmill::default_sink(&odd, nullptr);
  vexmill::default_sink(nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vexmill[library:fatal]: boom\n"
            "vexmill[alu:error]: unspecified diagnostic\n"
            "vexmill[library:error]: unspecified diagnostic\n");
}

void length_sink(const VexmDiagnostic* d, void*) {
  std::fprintf(stderr, "severity=%d subsystem=%s length=%zu\n", d->severity, d->subsystem,
               std::string(d->text).size());
}

TEST(Diagnostics, FatalCutsTheTextAndAborts) {
  const auto result = ziz::testing::run_child([] {
    vexm_diagnostic_set_sink(length_sink, nullptr);
    // The 600 characters arrive as 511. The call does not return, so the child ends by SIGABRT and
    // not with the 0 below.
    vexm_diagnostic_fatalf("flags", "%s", std::string(600, 'x').c_str());
    return 0;
  });
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_NE(result.err.find("severity=1 subsystem=flags length=511"), std::string::npos)
      << result.err;
}

TEST(Diagnostics, NullFormatGivesEmptyText) {
  const auto result = ziz::testing::run_child([] {
    vexm_diagnostic_set_sink(length_sink, nullptr);
    const char* no_format = nullptr;
    // A null format still aborts; the sink just receives empty text.
    vexm_diagnostic_fatalf("cpu", no_format);
    return 0;
  });
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_NE(result.err.find("severity=1 subsystem=cpu length=0"), std::string::npos) << result.err;
}

int g_depth = 0;
void reentrant_sink(const VexmDiagnostic*, void* user) {
  ++*static_cast<int*>(user);
  // Only the outermost call reports again, so the recursion stops after two calls. The test resets
  // g_depth first because it is a global.
  if (g_depth++ == 0) {
    const VexmDiagnostic again = {0, "sink", "again"};
    vexm_diagnostic_report(&again);  // the lock is not held while a sink runs
  }
}

TEST(Diagnostics, SinkMayReportAgain) {
  int calls = 0;
  g_depth = 0;
  vexm_diagnostic_set_sink(reentrant_sink, &calls);
  vexm_diagnostic_report(nullptr);
  vexm_diagnostic_set_sink(nullptr, nullptr);
  EXPECT_EQ(calls, 2);
}

}  // namespace
