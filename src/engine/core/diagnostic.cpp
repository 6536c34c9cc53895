// The engine's diagnostic channel: one process-wide sink behind a spin lock.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/internal.h"
#include "vexmill/cpu.h"

namespace {

// Guards g_sink and g_user as a pair, so a reporter cannot pick up one sink with another's user
// pointer.
std::atomic<uint8_t> g_lock{0};
VexmDiagnosticSink g_sink = nullptr;
void* g_user = nullptr;

void lock() {
  // Acquire here pairs with the release in unlock, which makes the previous holder's writes
  // visible.
  while (g_lock.exchange(1, std::memory_order_acquire) != 0) {
  }
}

void unlock() { g_lock.store(0, std::memory_order_release); }

}  // namespace

namespace vexmill {

void default_sink(const VexmDiagnostic* d, void*) {
  const char* subsystem = d && d->subsystem ? d->subsystem : "library";
  // Any severity other than fatal is printed as an error.
  const char* severity = d && d->severity == VEXM_SEVERITY_FATAL ? "fatal" : "error";
  const char* text = d && d->text ? d->text : "unspecified diagnostic";
  std::fprintf(stderr, "vexmill[%s:%s]: %s\n", subsystem, severity, text);
}

}  // namespace vexmill

extern "C" {

void vexm_diagnostic_set_sink(VexmDiagnosticSink sink, void* user) {
  lock();
  g_sink = sink;
  g_user = sink ? user : nullptr;
  unlock();
}

void vexm_diagnostic_report(const VexmDiagnostic* d) {
  static const VexmDiagnostic unspecified = {VEXM_SEVERITY_ERROR, "library",
                                             "unspecified diagnostic"};
  lock();
  VexmDiagnosticSink sink = g_sink;
  void* user = g_user;
  unlock();
  // Called outside the lock so that a sink may report again.
  if (!sink) sink = vexmill::default_sink;
  sink(d ? d : &unspecified, user);
}

void vexm_diagnostic_fatalf(const char* subsystem, const char* fmt, ...) {
  // Longer messages are cut to 511 characters and a NUL. The buffer is on this stack, so a sink
  // that keeps the text must copy it.
  char text[512];
  text[0] = '\0';
  if (fmt) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
  }
  const VexmDiagnostic d = {VEXM_SEVERITY_FATAL, subsystem, text};
  vexm_diagnostic_report(&d);
  // Reached even when the sink returns, so callers can rely on this function not coming back.
  std::abort();
}

}  // extern "C"
