/*
 * Checks the fatal signal handlers by letting them work in child processes. fault_selftest forks
 * one child per case through run_child, captures its stderr over a pipe, and looks for the signal
 * name, the host PC line and exit status 3. A last control child installs the handlers without
 * faulting and must stay silent. Children are needed because a reported fault ends the process it
 * happens in.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarn/fault.h"
#include "tarn/log.h"

namespace tarn::fault {
namespace {

// real asks for a genuine faulting instruction instead of raise; trigger honours it for SIGILL
// alone.
struct Case {
  FaultKind kind;
  bool real;
  const char* how;
};

constexpr Case kCases[] = {
    {SIGILL_FAULT, true, "a real illegal opcode instruction"},
    {SIGFPE_FAULT, false, "a raised arithmetic fault"},
    {SIGBUS_FAULT, false, "a raised bus/alignment fault"},
    {SIGTRAP_FAULT, false, "a raised trap"},
    {SIGSEGV_FAULT, false, "a raised access fault"},
};
constexpr int kCaseCount = sizeof kCases / sizeof kCases[0];
// One past the last case: with five cases, indexes 0 to 4 fault and 5 is the control.
constexpr int kControlIndex = kCaseCount;
constexpr std::size_t kCapture = 8192;

// Exit status, or the negated signal number of a killed child.
int shown_status(const ChildResult& r) { return r.exited ? r.status : -r.status; }

}  // namespace

void trigger(FaultKind kind, bool real) {
  switch (kind) {
    case SIGILL_FAULT:
      if (real) __asm__ volatile("ud2");
      raise(SIGILL);
      break;
    case SIGFPE_FAULT: raise(SIGFPE); break;
    case SIGBUS_FAULT: raise(SIGBUS); break;
    case SIGTRAP_FAULT: raise(SIGTRAP); break;
    default: raise(SIGSEGV); break;
  }
}

// Status 0 from a faulting case means the signal did not end the process, which the parent counts
// as a failure. An index out of range returns 2.
int selftest_child(int index) {
  if (index < 0 || index > kControlIndex) return 2;
  install_fatal_handlers();
  if (index < kCaseCount) trigger(kCases[index].kind, kCases[index].real);
  std::fflush(nullptr);
  _exit(0);
}

bool run_child(int index, char* buffer, std::size_t size, ChildResult* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Unflushed stdio text would be copied into the child by fork and printed a second time by the
  // child's own flush.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    _exit(selftest_child(index));
  }
  // The parent's copy of the write end must go, or read would never see end of file.
  close(fds[1]);
  std::size_t kept = 0;
  std::uint64_t total = 0;
  for (;;) {
    char discard[4096];
    // One byte is kept back for the NUL, so 8192 bytes hold at most 8191 of text. Once full, the
    // loop keeps draining into discard, because a child blocked on a full pipe would never exit;
    // total counts those bytes too.
    bool room = kept + 1 < size;
    ssize_t n = room ? read(fds[0], buffer + kept, size - 1 - kept) : read(fds[0], discard, sizeof discard);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (room) kept += static_cast<std::size_t>(n);
    total += static_cast<std::uint64_t>(n);
  }
  close(fds[0]);
  if (size > 0) buffer[kept] = '\0';
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out->bytes = total;
  out->exited = WIFEXITED(status);
  // Holds an exit status or a signal number, depending on exited. shown_status tells them apart by
  // sign, so a child killed by signal 11 shows as -11.
  out->status = out->exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return true;
}

int fault_selftest() {
  static char buffer[kCapture];
  int failures = 0;
  for (int index = 0; index <= kControlIndex; ++index) {
    ChildResult r{};
    if (!run_child(index, buffer, sizeof buffer, &r)) {
      tarn_log_info("zizivorazu --fault-selftest: no child process could be started; NOTHING was checked.\n");
      return 1;
    }
    if (index < kCaseCount) {
      const char* name = fault_name(kCases[index].kind);
      // The name alone could come from the crash header; the host PC line shows that fault_report
      // got past its explanation, and 3 is its exit status.
      bool ok = std::strstr(buffer, name) && std::strstr(buffer, "[HOST PC]") && r.exited && r.status == 3;
      tarn_log_info("  %-8s via %-32s -- %s (exit %d, %zu byte(s) reported)\n", name, kCases[index].how,
                    ok ? "reported by name with host PC" : "FAILED: no report reached stderr", shown_status(r),
                    static_cast<std::size_t>(r.bytes));
      failures += ok ? 0 : 1;
    } else {
      // The crash header and the explanations both contain "***", so its absence shows that no
      // report was written.
      bool ok = !std::strstr(buffer, "***") && r.exited && r.status == 0;
      tarn_log_info("  control: handlers installed, no fault  -- %s (%zu byte(s) on stderr, exit %d)\n",
                    ok ? "silent, as it must be" : "FAILED: it reported a fault that did not happen",
                    static_cast<std::size_t>(r.bytes), r.exited ? r.status : -1);
      failures += ok ? 0 : 1;
    }
  }
  tarn_log_info("zizivorazu --fault-selftest: %s -- %d failure(s). Before this, only SIGSEGV was handled and every "
                "other fatal signal killed the run with nothing printed.\n",
                failures ? "FAILED" : "PASSED", failures);
  return failures ? 1 : 0;
}

}  // namespace tarn::fault
