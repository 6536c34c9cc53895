// WINMM: the four rows of its host import table and the timer table they
// keep, pumped from the guest's own clock reads, sleeps and waits.
#include "tarn/native/winmm.h"

#include <cmath>

#include "tarn/d3d8/ziv.h"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native {
namespace {

using win32::arg;

// Keeps a fixed table of guest multimedia timers and runs their callbacks on the thread that calls
// the pump. timeSetEvent fills a free slot with an absolute due time in guest-clock seconds,
// timeKillEvent empties it, and winmm_timers_pump_at calls whatever has come due. Waiting code can
// ask the next-due functions how long it may sleep before the pump has work. The counters the pump
// keeps feed the closing report.
constexpr std::uint32_t kEventCallbackForms = 0x30;
constexpr std::uint32_t kTimePeriodic = 1;
constexpr std::uint32_t kInvalidParam = 97;

// One slot of the table. A value-initialised Timer is an empty slot, so clearing and freeing are
// the same act. The due field is a point on the guest clock in seconds, while delay_ms is an
// interval.
struct Timer {
  int live;
  int periodic;
  std::uint32_t callback;
  std::uint32_t user;
  std::uint32_t delay_ms;
  double due;
  std::uint64_t fires;
};
// The guest's timer id is the index plus one, which leaves 0 free to mean that timeSetEvent
// failed.
Timer g_timer[kWinmmTimers];
// The guest-call depth of the callback the pump is running, 0 when none. A
// guest longjmp out of a callback abandons the pump without resetting it;
// its depth is then no longer on the chain, so the next pump runs.
std::uint64_t g_pump_depth = 0;

// A pump at depth 3 records 4, so code at depth 4 or deeper counts as inside the callback. If a
// longjmp unwinds to depth 2, the comparison fails and pumping resumes.
bool pumping() { return g_pump_depth != 0 && x86_guest_call_depth() >= g_pump_depth; }
std::uint64_t g_pumps = 0, g_fires = 0, g_late_ms_total = 0;
bool g_period_said = false, g_set_said = false;

std::uint32_t timeBeginPeriod(VexmCpu* cpu) {
  if (!g_period_said) {
    g_period_said = true;
    tarn_log_info("winmm: timeBeginPeriod(%u ms) -- granted. This host's timers are nanosecond-resolution already, so "
                  "there is nothing to raise.\n",
                  arg(cpu, 0));
  }
  return 0;
}

std::uint32_t timeEndPeriod(VexmCpu*) { return 0; }

// The range test comes first because the id indexes the table. A one-shot timer that has fired has
// already freed its slot, so killing it also returns the error, unless the slot has been reused.
std::uint32_t timeKillEvent(VexmCpu* cpu) {
  std::uint32_t id = arg(cpu, 0);
  if (id < 1 || id > kWinmmTimers || !g_timer[id - 1].live) return kInvalidParam;
  g_timer[id - 1] = Timer{};
  return 0;
}

std::uint32_t timeSetEvent(VexmCpu* cpu) {
  std::uint32_t delay = arg(cpu, 0);
  std::uint32_t callback = arg(cpu, 2);
  std::uint32_t flags = arg(cpu, 4);
  if (flags & kEventCallbackForms) {
    tarn_log_error("winmm: timeSetEvent with callback type 0x%x -- this host implements the FUNCTION callback only; "
                   "the event forms would call a handle as if it were code.\n",
                   flags & kEventCallbackForms);
    return 0;
  }
  if (callback == 0) return 0;
  // Takes the lowest free slot, so the id of a killed or finished timer can be handed out again.
  int slot = 0;
  while (slot < kWinmmTimers && g_timer[slot].live) ++slot;
  if (slot == kWinmmTimers) {
    tarn_log_error("winmm: all %d timer slots are live; timeSetEvent fails, which is what Windows does when the system "
                   "is out of timers.\n",
                   kWinmmTimers);
    return 0;
  }
  Timer& t = g_timer[slot];
  // A delay of 0 becomes 1 ms, so a new timer is due after the present moment. The resolution
  // argument, number 1, is not read.
  t = Timer{1, (flags & kTimePeriodic) != 0, callback, arg(cpu, 3), delay ? delay : 1u, 0, 0};
  // Due times are absolute: a 16 ms timer set at 2.0 s is due at 2.016 s.
  t.due = guest_clock_now_s() + t.delay_ms / 1000.0;
  if (!g_set_said) {
    g_set_said = true;
    tarn_log_info("winmm: timeSetEvent(%u ms, %s) -- the callback runs on the GUEST's thread from the next pump point "
                  "(a clock read or a sleep), not on a timer thread.\n  So its resolution is the poll interval, not %u "
                  "ms. See issue #42; the lateness is reported at exit.\n",
                  delay, t.periodic ? "periodic" : "one-shot", delay);
  }
  return static_cast<std::uint32_t>(slot + 1);
}

// X(export name, stdcall argument count)
#define TARN_WINMM_ROWS(X) X(timeBeginPeriod, 1) X(timeEndPeriod, 1) X(timeKillEvent, 1) X(timeSetEvent, 5)
// The count tells the stdcall bridge how many arguments belong to the call; it has to match the
// guest's view of the export.
#define TARN_WINMM_ROW(name, args) {#name, 0, win32::stdcall_row<name, args>},
constexpr HostImport kRows[] = {TARN_WINMM_ROWS(TARN_WINMM_ROW)};
#undef TARN_WINMM_ROW

}  // namespace

void host_imports_register_winmm() { host_imports_register("WINMM.dll", kRows, sizeof kRows / sizeof kRows[0]); }

}  // namespace tarn::native

using namespace tarn::native;

// Returns 0 when no timer is live, and callers treat that value as "none" rather than as a time.
double winmm_earliest_due_s() {
  double due = 0;
  for (const Timer& t : g_timer) {
    if (t.live && (due == 0 || t.due < due)) due = t.due;
  }
  return due;
}

namespace {

// Rounded up: a slice of 0 while a timer is still ahead would spin.
std::uint32_t slice_until(double due, double now_s, std::uint32_t cap) {
  if (due == 0) return cap;
  double ahead_ms = (due - now_s) * 1000.0;
  // An overdue timer gives 0, so the caller does not wait before pumping.
  if (ahead_ms <= 0) return 0;
  double ms = std::ceil(ahead_ms);
  // Comparing before the cast keeps a far-off due time from overflowing the 32-bit result. With
  // 10.5 ms ahead the answer is 11 under a cap of 50, and 5 under a cap of 5.
  return ms >= cap ? cap : static_cast<std::uint32_t>(ms);
}

}  // namespace

std::uint32_t winmm_next_due_ms_at(double now_s, std::uint32_t cap) {
  return slice_until(winmm_earliest_due_s(), now_s, cap);
}

// Without timers the clock is not read.
std::uint32_t winmm_next_due_ms(std::uint32_t cap) {
  double due = winmm_earliest_due_s();
  return due == 0 ? cap : slice_until(due, guest_clock_now_s(), cap);
}

void winmm_timers_pump() { winmm_timers_pump_at(guest_clock_now_s()); }

void winmm_timers_pump_at(double now_s) {
  // A callback that reads the clock or sleeps runs no other timer inside it.
  if (pumping()) return;
  ++g_pumps;
  // Goes in slot order, not due order, and runs a slot at most once per pump however late it is.
  for (int i = 0; i < kWinmmTimers; ++i) {
    Timer& t = g_timer[i];
    if (!t.live || t.due > now_s) continue;
    g_late_ms_total += static_cast<std::uint64_t>((now_s - t.due) * 1000.0);
    // The slot is copied and updated before the call, because the callback may kill this timer or
    // set a new one in the same slot. Updating afterwards would overwrite that.
    std::uint32_t callback = t.callback;
    std::uint32_t user = t.user;
    if (t.periodic) {
      // The next due time counts from now, so missed periods are dropped. A 100 ms timer due at
      // 1.0 s and pumped at 1.25 s adds 250 ms of lateness, fires once and is next due at 1.35 s.
      t.due = now_s + t.delay_ms / 1000.0;
      ++t.fires;
    } else {
      t = Timer{};
    }
    ++g_fires;
    // The callback receives its timer id, a zero message, the user value from timeSetEvent and two
    // zero words.
    const std::uint32_t args[5] = {static_cast<std::uint32_t>(i + 1), 0, user, 0, 0};
    // Must be set before the call, one level deeper than the pump, so that pumping() recognises
    // code running inside the callback.
    g_pump_depth = x86_guest_call_depth() + 1;
    ziv_call_stdcall(callback, args, 5);
    g_pump_depth = 0;
  }
}

// Any of the pointers may be null, and that count is then skipped.
void winmm_counts(std::uint64_t* fires, std::uint64_t* pumps, int* live) {
  if (fires) *fires = g_fires;
  if (pumps) *pumps = g_pumps;
  if (live) {
    *live = 0;
    for (const Timer& t : g_timer) *live += t.live;
  }
}

void winmm_report() {
  int live = 0;
  winmm_counts(nullptr, nullptr, &live);
  if (g_pumps == 0 && g_fires == 0 && live == 0) {
    tarn_log_info("  winmm: no multimedia timer was ever set.\n");
    return;
  }
  tarn_log_info("  winmm: %lu timer callback(s) run from %lu pump(s), %d timer(s) still live\n",
                static_cast<unsigned long>(g_fires), static_cast<unsigned long>(g_pumps), live);
  // Also guards the division for the average.
  if (g_fires) {
    tarn_log_info("         average lateness %lu ms -- these run at the POLL interval, not at the interval the guest "
                  "asked for (issue #42)\n",
                  static_cast<unsigned long>(g_late_ms_total / g_fires));
  }
  for (int i = 0; i < kWinmmTimers; ++i) {
    const Timer& t = g_timer[i];
    // A one-shot empties its slot when it fires, so a live slot with no fires is a timer whose
    // callback has yet to run.
    if (t.live && t.fires == 0) {
      tarn_log_info("         timer %d (%u ms) has NEVER fired -- the guest has not reached a pump point since it was "
                    "set, so whatever it drives is not happening\n",
                    i + 1, t.delay_ms);
    }
  }
}
