/*
 * Writes the common head of a crash report and handles SIGABRT. CrashReport::begin marks the run
 * log fatal, writes one line of signal facts, then sends the host stack to stderr and to whichever
 * log descriptors are open. preload_backtrace belongs before any crash, because the first
 * backtrace call may load a library and allocate memory.
 */
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include "signal_text.hpp"
#include "tarn/diagnostics.h"

namespace tarn::diagnostics {
namespace {

constexpr int kMaxFrames = 32;

void on_abort(int, siginfo_t*, void*) {
  CrashReport::begin("SIGABRT", SIGABRT, 0, 0, 0);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // The default action must be back before raise, or this handler would enter itself again.
  sigaction(SIGABRT, &dfl, nullptr);
  raise(SIGABRT);
}

}  // namespace

void CrashReport::begin(const char* name, int signo, int code, std::uint64_t address, std::uint64_t pc) {
  RunLog::mark_fatal();
  detail::FixedText<256> head;
  head.add("*** CRASH ").add(name).add(" (").dec(signo).add(") code=").dec(code);
  head.add(" addr=0x").hex(address).add(" pc=0x").hex(pc).ch('\n');
  RunLog::write_fatal(head.data, head.size);

  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  detail::FixedText<256> stack;
  stack.add("[HOST STACK] ").dec(count).add(" frame(s):\n");
  RunLog::write_fatal(stack.data, stack.size);
  // This variant writes straight to a descriptor, without the malloc that backtrace_symbols needs.
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  if (int fd = RunLog::log_descriptor(); fd >= 0) backtrace_symbols_fd(frames, count, fd);
  if (int fd = RunLog::crash_descriptor(); fd >= 0) backtrace_symbols_fd(frames, count, fd);
}

void CrashReport::install_abort_handler() {
  struct sigaction sa{};
  sa.sa_sigaction = on_abort;
  // SA_NODEFER leaves SIGABRT unblocked inside the handler, so its own raise takes effect at once.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
}

void CrashReport::preload_backtrace() {
  void* frame[1];
  backtrace(frame, 1);
}

}  // namespace tarn::diagnostics
