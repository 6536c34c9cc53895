// The heartbeat thread: periodic "[HB]" liveness lines, the no-Present
// stall report, and the orderly stop with the end-of-run reports.
#pragma once

#include <cstdint>

namespace tarn::native {

// Started once, just before the guest's entry point runs.
void heartbeat_start();
// 1 once the thread runs; a plain flag read, safe in a signal handler.
int heartbeat_running();
void* heartbeat_thread(void*);
// Waits out a beat in progress; no beat starts after it. exit() calls it
// first (registered by heartbeat_start).
void heartbeat_quiet();

// TARN_HEARTBEAT as a period in seconds; 0 when the line is off (unset
// gives 5). Not finite, not a number or not above 0 is off.
double heartbeat_period_parse(const char* text);

// Parts of one beat.
void heartbeat_subsystem_reports();
void heartbeat_winmm_report();
void heartbeat_wait_report();

// The stall rule for one beat after the first; 1 when the guest crossed
// nothing (the beat then ends with that line).
int heartbeat_stall_observe(double t, double period, std::uint64_t crossings, int crossed, int device,
                            int presented);
void heartbeat_stall_reset();

// Sleeps in 250 ms steps until period seconds have been added or stop()
// answers nonzero; answers the seconds added.
double heartbeat_wait(double period, int (*stop)());

// The stop for report_now value why (1 interrupt, 2 frame limit): the
// banner, reports(why == 1), then _exit with 4 or 0. The frame limit arms a
// 10 s alarm first, as the interrupt handler does, so a hung report still
// ends the run.
[[noreturn]] void heartbeat_stop(int why, void (*reports)(int));

// The end-of-run report sequence; interrupted 1 after SIGINT/SIGTERM, 0 at
// the frame limit.
void interrupt_reports(int interrupted);

}  // namespace tarn::native
