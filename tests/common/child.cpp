/*
 * Runs a test's body in a fresh process by starting the test binary again for the current test
 * alone, and runs other programs with their output captured. The new process repeats the test from
 * its start, and an environment variable tells it which run_child call to carry out. The calls are
 * numbered in order, so parent and child must reach them in the same sequence.
 */
#include "ziz_testing/child.hpp"

#include "capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace ziz::testing {
namespace {

constexpr const char* kCallVar = "ZIZ_TESTING_CHILD_CALL";

// run_child calls made so far by the current test.
int g_calls = 0;
std::string g_test;

// Numbers start again from 0 when the test's name differs from the last one seen.
int next_call() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "";
  if (name != g_test) {
    g_test = name;
    g_calls = 0;
  }
  return g_calls++;
}

std::vector<std::string> child_environment(const std::vector<std::string>& changes, int call) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto drop = [&env](const std::string& name) {
    // Comparing with the "=" included keeps dropping PATH from also removing PATHS.
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
  };
  for (const std::string& c : changes) {
    std::size_t eq = c.find('=');
    // A change without "=" only removes the variable; one with it replaces any earlier value.
    drop(eq == std::string::npos ? c : c.substr(0, eq));
    if (eq != std::string::npos) env.push_back(c);
  }
  // Done after the changes, so that they cannot alter the call number.
  drop(kCallVar);
  env.push_back(std::string(kCallVar) + "=" + std::to_string(call));
  return env;
}

}  // namespace

bool in_child() { return std::getenv(kCallVar) != nullptr; }

ChildResult run_child(const std::function<int()>& body, const std::vector<std::string>& env) {
  ChildResult r;
  int call = next_call();
  if (const char* target = std::getenv(kCallVar)) {
    if (std::atoi(target) == call) {
      int code = body();
      std::fflush(nullptr);
      // Ends the child here, so that the rest of the test runs in the parent only.
      _exit(code);
    }
    return r;  // an earlier call of the same test, already checked by the parent
  }

  // The filter needs the current test's name, so run_child must be called from within a running
  // test.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> envs = child_environment(env, call);

  return detail::run_captured("/proc/self/exe", {"/proc/self/exe", filter}, &envs);
}

ChildResult run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  return detail::run_captured(argv[0], argv, nullptr);
}

ChildResult run_program_in(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& cwd) {
  if (argv.empty()) return {};
  return detail::run_captured(argv[0], argv, &env, cwd);
}

}  // namespace ziz::testing
