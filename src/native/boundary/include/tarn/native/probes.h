// Instruments at the guest-host crossings: the hot-entry-point probe with
// nested time spans, per-thunk call and time counters, the sampling
// profiler, entry-point counts at the dispatcher and the stack-delta
// recorder; and the report of guest address-space use.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

extern std::uint32_t g_hotep_cap;
extern int g_stackcheck_armed;

void x86_hotep_arm(const char* count);
int x86_hotep_armed();
std::uint32_t x86_hotep_collisions();
void x86_hotep_count(std::uint32_t entry, std::uint64_t ns);
std::uint32_t x86_hotep_sorted(std::uint32_t* entries, std::uint64_t* ns, std::uint64_t* calls, std::uint32_t n);
void x86_probe_span_push();
void x86_probe_guest_body_end(std::uint32_t entry);
// Closes a thunk body's span: its self time goes to the host-import total
// and to thunk index's counters.
void x86_probe_thunk_end(std::uint32_t thunk_index);
void x86_probe_time_delta(std::uint64_t* host_ns, std::uint64_t* guest_ns);

void x86_profiler_start(const char* period_ms);
void x86_profiler_report();

// Reads TARN_EPCOUNT once; the dispatcher then counts the listed entries.
void x86_epcount_init();
void x86_epcount_note(std::uint32_t addr);
void x86_epcount_report();

void x86_stackcheck_arm(int on);
void x86_stackcheck_note(const char* prefix, const char* name, std::uint32_t addr, std::uint32_t esp_in,
                         std::uint32_t esp_out);

namespace tarn::native {

// Nonzero once the process must print its end-of-run reports and stop.
extern volatile int report_now;

struct X86ThunkProbe;

std::uint64_t x86_thunk_probe_clock_ns();
void x86_thunk_probe_note(std::uint32_t thunk_index, std::uint64_t ns);
X86ThunkProbe* x86_thunk_probe_create();
void x86_thunk_probe_destroy(X86ThunkProbe* probe);
std::uint32_t x86_thunk_probe_top(X86ThunkProbe* probe, const char** owners, const char** names,
                                  std::uint64_t* calls, std::uint64_t* ns, std::uint32_t n, int* ranked_by_time);
void guest_layout_report();

}  // namespace tarn::native
