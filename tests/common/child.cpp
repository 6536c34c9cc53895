#include "ziz_testing/child.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ziz::testing {
namespace {

constexpr const char* kCallVar = "ZIZ_TESTING_CHILD_CALL";

// run_child calls made so far by the current test.
int g_calls = 0;
std::string g_test;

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
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
  };
  for (const std::string& c : changes) {
    std::size_t eq = c.find('=');
    drop(eq == std::string::npos ? c : c.substr(0, eq));
    if (eq != std::string::npos) env.push_back(c);
  }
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
      _exit(code);
    }
    return r;  // an earlier call of the same test, already checked by the parent
  }

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> envs = child_environment(env, call);

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return r;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve("/proc/self/exe", argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace ziz::testing
