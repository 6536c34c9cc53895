/*
 * Runs a program in a forked child with its stdout and stderr on two pipes, and returns all it
 * wrote with its exit status. The argument arrays are built before the fork; the child then
 * redirects its output and execs, while the parent drains both pipes and waits for the child only
 * afterwards. That order matters, because a child blocked on a full pipe would never exit.
 */
#include "capture.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ziz::testing::detail {
namespace {

// The pointers refer into strings, which must stay alive and unchanged until the exec. The null at
// the end is what exec needs to find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Reads both pipes until the child closes them, so neither can fill and stall it.
void drain(int out_fd, int err_fd, ChildResult& r) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A descriptor of -1 marks a closed pipe, which poll skips. A hangup counts as readable so
      // that the last data and then the end of file are read.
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
  for (const pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
}

}  // namespace

ChildResult run_captured(const std::string& path, const std::vector<std::string>& argv,
                         const std::vector<std::string>* env, const std::string& cwd) {
  ChildResult r;
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = env ? *env : std::vector<std::string>{};
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(envs);

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0) return r;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  // Output still buffered at the fork would be copied into the child, whose own flush could write
  // it a second time.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      std::fprintf(stderr, "cannot enter %s: %s\n", cwd.c_str(), std::strerror(errno));
      std::fflush(stderr);
      // Leaves without running the exit handlers the child inherited from the test process.
      _exit(127);
    }
    if (env) {
      execve(path.c_str(), argp.data(), envp.data());
    } else {
      execvp(path.c_str(), argp.data());
    }
    std::fprintf(stderr, "cannot run %s: %s\n", path.c_str(), std::strerror(errno));
    std::fflush(stderr);
    _exit(127);
  }
  // While the parent held a write end open, the pipes would never report end of file and the drain
  // would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  drain(out_pipe[0], err_pipe[0], r);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace ziz::testing::detail
