// The heartbeat thread: one "[HB]" beat per period from counters read as
// they stand (no guest lock), the no-Present stall report, and the stop.
#include "tarn/control/heartbeat.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tarn/config.h"
#include "tarn/control/control.h"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"
#include "tarn/native/dsound.h"
#include "tarn/native/engine_reports.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/modules.h"
#include "tarn/native/movie.h"
#include "tarn/native/probes.h"
#include "tarn/native/threads.h"
#include "tarn/native/touch_runtime.h"
#include "tarn/native/winmm.h"

namespace tarn::native {
namespace {

using u64 = std::uint64_t;

// One detached thread waits out a period in short steps, then takes g_beat_mu and either ends the
// run through heartbeat_stop or prints a beat. A beat reads the host's running totals, prints them
// against the ones kept in g_prev and then stores the new totals there, so printing has to come
// before storing. The first beat sets the baseline and skips the stall rule. heartbeat_start fixes
// the period and the time origin before it creates the thread and registers the exit hook
// afterwards; that hook takes the same mutex, so static destruction cannot overlap a beat.
constexpr double kStep = 0.25;
constexpr double kDefaultPeriod = 5.0;

// Must not be 0 once the thread runs: heartbeat_wait would return at once and the loop would spin.
// heartbeat_start puts the default back when the line is off and sets g_silent instead.
double g_period = kDefaultPeriod;
bool g_silent = false;
volatile int g_running = 0;
double g_t0 = 0;

// Beats in a row that had a device but no new Present. The ring dump fires when this reaches
// exactly 2, and g_dumped keeps a later stall from dumping again until heartbeat_stall_reset.
int g_present_stalled = 0;
bool g_dumped = false;

// Counters of the previous beat, for the "+" deltas.
struct Previous {
  // beat() gathers this row in a local copy and stores it last, through remember_frame_counters.
  // The fields below are written to g_prev by the code that reads and prints them.
  u64 crossings = 0, scenes = 0, presents = 0, clears = 0, draws = 0, gpu_draws = 0, gpu_refused = 0;
  u64 pulse_sent = 0, pulse_lost = 0, quanta = 0, multistage = 0, unlocks = 0, bytes = 0, relocks = 0,
      generations = 0;
  u64 sleeps = 0, asked = 0, slept = 0, signalled = 0, timed_out = 0, handoffs = 0;
  u64 fires = 0, pumps = 0;
};
Previous g_prev;
bool g_first_beat = true;
// False until the first beat has made its request, so a nonzero answer to that first request is
// not reported as a pending snapshot.
bool g_requested = false;
// Created by the first beat that needs it and kept from then on. After a failed allocation
// g_probe_failed stops further attempts, so the error line appears once.
X86ThunkProbe* g_probe = nullptr;
bool g_probe_failed = false;

// The monotonic clock does not jump when the system time is set, so the elapsed time a beat prints
// cannot run backwards.
double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One 250 ms step; a sleep cut short by a signal sleeps what is left.
void sleep_step() {
  // 250,000,000 ns is kStep in other units. The two must change together, because heartbeat_wait
  // adds kStep per call and does not measure the time.
  timespec left{0, 250'000'000};
  // nanosleep writes the unslept time back into left, so the retry continues the same step. An
  // error other than EINTR ends the loop.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A plain int function, so that it fits heartbeat_wait's stop pointer. It changes nothing; the
// thread turns a reached frame limit into a report_now value later, under the lock.
int stop_wanted() { return report_now != 0 || ::gpu_frame_limit_reached(); }

// A total that went down shows +0. Plain unsigned subtraction of 5 from 3 would print
// 18446744073709551614.
u64 delta(u64 now, u64 before) { return now >= before ? now - before : 0; }

void top_imports() {
  if (!g_probe && !g_probe_failed) {
    g_probe = x86_thunk_probe_create();
    if (!g_probe) {
      g_probe_failed = true;
      tarn_log_error("[HB] import probe: allocation failed, disabled\n");
    }
  }
  if (!g_probe) return;
  const char* owners[5] = {};
  const char* names[5] = {};
  u64 calls[5] = {};
  u64 ns[5] = {};
  int by_time = 0;
  std::uint32_t n = x86_thunk_probe_top(g_probe, owners, names, calls, ns, 5, &by_time);
  if (n == 0) return;
  tarn_log_error("[HB]           top imports by %s:\n", by_time ? "TIME" : "CALLS -- arm TARN_HOTEP to rank by time");
  // n tells how many of the five slots hold a result. A null owner or name is replaced by "?"
  // because %s needs a real string.
  for (std::uint32_t i = 0; i < n; ++i) {
    tarn_log_error("[HB]             %s!%s: %.1f ms in %lu call(s)\n", owners[i] ? owners[i] : "?",
                   names[i] ? names[i] : "?", static_cast<double>(ns[i]) / 1e6, static_cast<unsigned long>(calls[i]));
  }
}

void hot_bodies() {
  std::uint32_t entries[5] = {};
  u64 ns[5] = {};
  u64 dispatches[5] = {};
  std::uint32_t n = x86_hotep_sorted(entries, ns, dispatches, 5);
  for (std::uint32_t i = 0; i < n; ++i) {
    const char* exported = x86_native_name_at(entries[i]);
    X86Module* module = exported ? nullptr : x86_module_for(entries[i]);
    const char* name = exported ? exported : module ? module->name : "???";
    char offset[24] = "";
    // module->base points at the mapped base, so the difference is an offset inside the module:
    // entry 0x10012340 with base 0x10000000 prints +0x12340.
    if (module) std::snprintf(offset, sizeof offset, " +0x%x", entries[i] - *module->base);
    tarn_log_error("[HB]           HOT body %s0x%08x (%s%s): %.1f ms in %lu dispatch(es)\n",
                   exported ? "" : "unresolved ", entries[i], name, offset, static_cast<double>(ns[i]) / 1e6,
                   static_cast<unsigned long>(dispatches[i]));
  }
  if (std::uint32_t c = x86_hotep_collisions(); c != 0) {
    tarn_log_error("[HB]           HOTEP: %u hash collision(s) -- new keys refused, probe may miss the top\n", c);
  }
}

void time_split() {
  u64 host_ns = 0, guest_ns = 0;
  x86_probe_time_delta(&host_ns, &guest_ns);
  double sum = static_cast<double>(host_ns + guest_ns);
  // Also guards the percentages below against dividing by zero. With 30 ms in host imports and 10
  // ms in guest bodies the line shows 75% and 25%.
  if (sum == 0) {
    tarn_log_error("[HB]           wall-time split: probe unarmed (TARN_HOTEP) -- set it to attribute where frame "
                   "time goes\n");
    return;
  }
  tarn_log_error("[HB]           wall-time split this interval: host imports %.1f ms (%.0f%%), guest bodies %.1f ms "
                 "(%.0f%%)\n",
                 static_cast<double>(host_ns) / 1e6, 100.0 * static_cast<double>(host_ns) / sum,
                 static_cast<double>(guest_ns) / 1e6, 100.0 * static_cast<double>(guest_ns) / sum);
}

// Finishes the line beat() has begun. It reads the multistage and buffer lock totals itself and
// stores them in g_prev at its end; the counters passed in now are stored by the caller
// afterwards.
void frame_lines(const Previous& now) {
  const Previous& p = g_prev;
  tarn_log_error("  scenes %lu (+%lu)  clears %lu (+%lu)  draws %lu (+%lu)  presents %lu (+%lu)\n",
                 static_cast<unsigned long>(now.scenes), static_cast<unsigned long>(delta(now.scenes, p.scenes)),
                 static_cast<unsigned long>(now.clears), static_cast<unsigned long>(delta(now.clears, p.clears)),
                 static_cast<unsigned long>(now.draws), static_cast<unsigned long>(delta(now.draws, p.draws)),
                 static_cast<unsigned long>(now.presents), static_cast<unsigned long>(delta(now.presents, p.presents)));
  if (now.presents == p.presents) {
    tarn_log_error("[HB]           ... and NO frame was presented in that time (still %lu) -- the guest is running, "
                   "but not reaching Present.\n",
                   static_cast<unsigned long>(now.presents));
  }
  if (now.draws == p.draws) {
    tarn_log_error("[HB]           ... and NOTHING was drawn in that time (still %lu) -- whatever frames ran "
                   "submitted no geometry.\n",
                   static_cast<unsigned long>(now.draws));
  }
  int max_extra = 0;
  u64 multistage = 0;
  ::d3d8_drawcall_multistage(&multistage, &max_extra);
  tarn_log_error("[HB]           %lu of %lu draw(s) (+%lu) wanted a texture stage beyond 0 (up to %d extra); stage 1 "
                 "is implemented and stage 2+ is refused\n",
                 static_cast<unsigned long>(multistage), static_cast<unsigned long>(now.draws),
                 static_cast<unsigned long>(delta(multistage, p.multistage)), max_extra);
  u64 default_args = 0, other_args = 0;
  std::uint32_t args[4] = {};
  ::d3d8_drawcall_combiner_args(&default_args, &other_args, args);
  tarn_log_error("[HB]           combiner args: %lu default, %lu other%s\n", static_cast<unsigned long>(default_args),
                 static_cast<unsigned long>(other_args), other_args == 0 ? " -- the shader's assumption holds" : "");
  // args describes a real draw just when a non-default one was counted. Otherwise it holds the
  // zeros it started with, so it is not printed.
  if (other_args != 0) {
    tarn_log_error("[HB]             first non-default: COLORARG1 %u COLORARG2 %u ALPHAARG1 %u ALPHAARG2 %u\n",
                   args[0], args[1], args[2], args[3]);
  }
  // The suffix needs both totals: engine draws going from 100 to 140 while gpu draws stay at 90
  // means that the draws were asked for and none was carried out.
  tarn_log_error("[HB]           gpu draws %lu (+%lu)  refused %lu (+%lu)%s\n",
                 static_cast<unsigned long>(now.gpu_draws), static_cast<unsigned long>(delta(now.gpu_draws, p.gpu_draws)),
                 static_cast<unsigned long>(now.gpu_refused),
                 static_cast<unsigned long>(delta(now.gpu_refused, p.gpu_refused)),
                 now.draws != p.draws && now.gpu_draws == p.gpu_draws
                     ? "  -- the engine asked and the BACKEND drew none"
                     : "");
  tarn::gpu::gpu_frame_timing_report_interval();
  // Starts as an empty string so that the %s below has a terminator to find even if nothing is
  // written into it.
  char binding[256] = "";
  tarn::d3d8::d3d8_vertex_shader_binding_line(binding, sizeof binding);
  tarn_log_error("[HB]           %s\n", binding);
  char caller[192] = "";
  tarn::d3d8::d3d8_vsconst_caller_line(caller, sizeof caller);
  tarn_log_error("[HB]           %s\n", caller);
  u64 locks = 0, discard = 0, nooverwrite = 0, unlocks = 0, bytes = 0, relocks = 0, generations = 0;
  ::d3d8_buffer_lock_counts(&locks, &discard, &nooverwrite, &unlocks, &bytes, &relocks, &generations);
  // Shifting by 20 turns bytes into whole MB, rounded down, and the delta is shifted after the
  // subtraction. Going from 1.9 to 2.1 MB therefore prints 2 MB (+0 MB).
  tarn_log_error("[HB]           buffer locks %lu (%lu DISCARD, %lu NOOVERWRITE); %lu unlock(s) (+%lu) moved %lu MB "
                 "(+%lu MB); %lu (+%lu) relocked in one frame\n",
                 static_cast<unsigned long>(locks), static_cast<unsigned long>(discard),
                 static_cast<unsigned long>(nooverwrite), static_cast<unsigned long>(unlocks),
                 static_cast<unsigned long>(delta(unlocks, p.unlocks)), static_cast<unsigned long>(bytes >> 20),
                 static_cast<unsigned long>(delta(bytes, p.bytes) >> 20), static_cast<unsigned long>(relocks),
                 static_cast<unsigned long>(delta(relocks, p.relocks)));
  tarn_log_error("[HB]           of those unlocks, %lu (+%lu) needed a NEW BUFFER GENERATION after an earlier draw -- "
                 "SDL_GPU cycling preserves both\n",
                 static_cast<unsigned long>(generations), static_cast<unsigned long>(delta(generations, p.generations)));
  g_prev.multistage = multistage;
  g_prev.unlocks = unlocks;
  g_prev.bytes = bytes;
  g_prev.relocks = relocks;
  g_prev.generations = generations;
}

// The counters a beat line shows as deltas; the report helpers remember
// their own.
void remember_frame_counters(const Previous& now) {
  g_prev.crossings = now.crossings;
  g_prev.scenes = now.scenes;
  g_prev.presents = now.presents;
  g_prev.clears = now.clears;
  g_prev.draws = now.draws;
  g_prev.gpu_draws = now.gpu_draws;
  g_prev.gpu_refused = now.gpu_refused;
}

// The baseline of the draw and buffer counters the later beats print.
void remember_draw_counts() {
  // The call fills this too, but it is a maximum and not a running total, so no baseline is kept
  // for it. The three lock counts below are dropped because frame_lines prints them without a
  // delta.
  int max_extra = 0;
  ::d3d8_drawcall_multistage(&g_prev.multistage, &max_extra);
  u64 locks = 0, discard = 0, nooverwrite = 0;
  ::d3d8_buffer_lock_counts(&locks, &discard, &nooverwrite, &g_prev.unlocks, &g_prev.bytes, &g_prev.relocks,
                            &g_prev.generations);
}

void beat() {
  // The call makes this beat's request as well as testing the last one, so it has to stay on the
  // left of &&, where it runs on the first beat too.
  if (x86_engine_report_request() != 0 && g_requested) {
    tarn_log_info("[HB] JIT snapshot pending: no guest boundary since the previous request");
  }
  g_requested = true;
  double t = monotonic_seconds() - g_t0;
  // Starting from the old totals means that a field not filled below shows no change instead of
  // dropping to 0.
  Previous now = g_prev;
  now.crossings = x86_crossings();
  int device = tarn::d3d8::d3d8_device_counts(&now.scenes, &now.presents, &now.clears, &now.draws);
  ::gpu_draw_counts(&now.gpu_draws, &now.gpu_refused);
  // These reports run before the first-beat test, so their baselines in g_prev are set on the
  // first beat too. Since g_prev starts at zero, their first "+" equals the total.
  heartbeat_winmm_report();
  heartbeat_wait_report();
  u64 sent = 0, lost = 0;
  kernel32_pulse_counts(&sent, &lost);
  if (sent != 0) {
    tarn_log_error("[HB]           PulseEvent %lu sent (+%lu), %lu LOST with no waiter (+%lu)\n",
                   static_cast<unsigned long>(sent), static_cast<unsigned long>(delta(sent, g_prev.pulse_sent)),
                   static_cast<unsigned long>(lost), static_cast<unsigned long>(delta(lost, g_prev.pulse_lost)));
  }
  // Stored even when the line above was skipped, so the next delta starts from the totals just
  // read.
  g_prev.pulse_sent = sent;
  g_prev.pulse_lost = lost;
  guest_thread_state_report();
  u64 quanta = guest_quantum_count();
  tarn_log_error("[HB]           %lu preemption(s) (+%lu); a stretch that crosses nothing is cut at %lu JIT step(s)\n",
                 static_cast<unsigned long>(quanta), static_cast<unsigned long>(delta(quanta, g_prev.quanta)),
                 static_cast<unsigned long>(guest_quantum_size()));
  g_prev.quanta = quanta;
  top_imports();
  hot_bodies();
  time_split();
  heartbeat_subsystem_reports();

  // Returns before the stall rule, so the count of beats without a Present starts at the second
  // beat, when there is an earlier total to compare with.
  if (g_first_beat) {
    g_first_beat = false;
    tarn_log_error("[HB] %6.1fs  the first line is a baseline; the deltas below are per %.1fs.\n", t, g_period);
    tarn_log_error("[HB] %6.1fs  crossings %lu (%s)%s\n", t, static_cast<unsigned long>(now.crossings),
                   x86_crossings_what(), device ? "" : "  -- no D3D8 device exists yet");
    remember_frame_counters(now);
    remember_draw_counts();
    return;
  }
  // Has to run before remember_frame_counters, which would make both comparisons false. They test
  // for inequality and not with delta(), so a total that went down still counts as movement.
  if (heartbeat_stall_observe(t, g_period, now.crossings, now.crossings != g_prev.crossings, device,
                              now.presents != g_prev.presents)) {
    // The next beat has to compare its presents with this one. Crossings are equal here anyway,
    // while scenes, clears and draws keep the older baseline, so their next deltas cover the
    // stalled beat as well.
    g_prev.presents = now.presents;
    return;
  }
  // Left without a newline: the no-device text or the first print of frame_lines completes the
  // line.
  tarn_log_error("[HB] %6.1fs  crossings %lu (+%lu)", t, static_cast<unsigned long>(now.crossings),
                 static_cast<unsigned long>(delta(now.crossings, g_prev.crossings)));
  if (!device) {
    tarn_log_error("  -- no D3D8 device exists, so there are no frame counters to show yet.\n");
  } else {
    frame_lines(now);
  }
  remember_frame_counters(now);
}

}  // namespace

void heartbeat_stop(int why, void (*reports)(int)) {
  if (why != 1) {
    // The interrupt handler arms this for its stop; the frame limit arms
    // the same, so a report that hangs still ends the run.
    signal(SIGALRM, SIG_DFL);
    // With the default action restored above, SIGALRM kills the process if the reports are still
    // running after 10 seconds.
    alarm(10);
  }
  if (why == 1) {
    tarn_log_error("\n[HB] interrupted -- the shutdown reports follow, taken while the guest is STILL RUNNING, so every "
                   "count is a snapshot rather than a final total.\n");
  } else {
    tarn_log_error("\n[HB] the frame limit was reached -- the shutdown reports follow. The guest is still running, so "
                   "every count is a snapshot rather than a final total.\n");
  }
  reports(why == 1);
  // _exit runs no atexit handlers and no static destructors, which matters because guest threads
  // may still be using those objects. Code 4 tells an interrupt from the 0 of a reached frame
  // limit.
  _exit(why == 1 ? 4 : 0);
}

double heartbeat_period_parse(const char* text) {
  if (!text || !*text) return kDefaultPeriod;
  // No end pointer is passed, so trailing text is ignored: "2.5s" gives 2.5, while "off", "-1",
  // "nan" and "inf" end up as 0. Unset or empty text has already returned the default.
  double v = std::strtod(text, nullptr);
  return std::isfinite(v) && v > 0 ? v : 0;
}

double heartbeat_wait(double period, int (*stop_fn)()) {
  double added = 0;
  // The stop is asked before the sleep, so one already pending returns 0 at once and a later one
  // is seen after about one step. The sum counts steps: a period of 5 takes 20, and 0.6 takes 3
  // and answers 0.75.
  while (added < period && !stop_fn()) {
    sleep_step();
    added += kStep;
  }
  return added;
}

void heartbeat_stall_reset() {
  g_present_stalled = 0;
  g_dumped = false;
}

int heartbeat_stall_observe(double t, double period, u64 crossings, int crossed, int device, int presented) {
  // A Present, or having no device, starts the count again. Two beats in a row without one trigger
  // the dump, which is why the message gives 2 * period, or 10.0s for the default of 5.
  if (!device || presented) {
    g_present_stalled = 0;
  } else if (++g_present_stalled == 2 && !g_dumped) {
    g_dumped = true;
    tarn_log_error("[HB] the device has presented nothing for %.1fs while the guest %s. Dumping the boundary ring as "
                   "a snapshot -- a line may be torn. Reported once.\n",
                   2 * period,
                   crossed ? "kept crossing the host boundary"
                           : "crossed the host boundary not once, so the ring's tail is the last thing it did");
    x86_ring_dump();
  }
  // Comes after the Present count, so a guest that crosses the boundary but never presents is
  // still dumped, and the beat then goes on to its normal line.
  if (crossed) return 0;
  tarn_log_error("[HB] %6.1fs  the guest crossed the host boundary NOT ONCE in the last %.1fs (crossings unchanged at "
                 "%lu). This beat counts crossings only, so that is stopped, blocked inside host code, OR spinning in "
                 "guest code that never crosses -- the engine's block-entry line below says which.\n",
                 t, period, static_cast<unsigned long>(crossings));
  return 1;
}

void heartbeat_winmm_report() {
  u64 fires = 0, pumps = 0;
  int timers = 0;
  winmm_counts(&fires, &pumps, &timers);
  // A timer that is live but has not fired still prints a line. With nothing at all to show, the
  // baselines go back to 0 to match the totals.
  if (fires == 0 && pumps == 0 && timers == 0) {
    g_prev.fires = g_prev.pumps = 0;
    return;
  }
  tarn_log_error("[HB]           winmm %lu fire(s) (+%lu), %lu pump(s) (+%lu), %d timer(s) live\n",
                 static_cast<unsigned long>(fires), static_cast<unsigned long>(delta(fires, g_prev.fires)),
                 static_cast<unsigned long>(pumps), static_cast<unsigned long>(delta(pumps, g_prev.pumps)), timers);
  g_prev.fires = fires;
  g_prev.pumps = pumps;
}

void heartbeat_wait_report() {
  // worst, and longest below, are maxima, so they are printed as they stand and have no field in
  // Previous.
  u64 sleeps = 0, asked = 0, slept = 0, worst = 0;
  kernel32_wait_counts(&sleeps, &asked, &slept, &worst);
  u64 handoffs = 0, longest = 0, signalled = 0, timed_out = 0;
  guest_yield_counts(&handoffs, &longest, &signalled, &timed_out);
  Previous& p = g_prev;
  if (sleeps != 0) {
    tarn_log_error("[HB]           wait sleeps %lu (+%lu), asked %llu ms (+%llu), slept %llu ms (+%llu), worst "
                   "oversleep %lu ms\n",
                   static_cast<unsigned long>(sleeps), static_cast<unsigned long>(delta(sleeps, p.sleeps)),
                   static_cast<unsigned long long>(asked), static_cast<unsigned long long>(delta(asked, p.asked)),
                   static_cast<unsigned long long>(slept), static_cast<unsigned long long>(delta(slept, p.slept)),
                   static_cast<unsigned long>(worst));
  }
  tarn_log_error("[HB]           parks %lu signalled (+%lu), %lu timed out (+%lu); hand-offs waited %lu (+%lu), "
                 "longest %lu ms\n",
                 static_cast<unsigned long>(signalled), static_cast<unsigned long>(delta(signalled, p.signalled)),
                 static_cast<unsigned long>(timed_out), static_cast<unsigned long>(delta(timed_out, p.timed_out)),
                 static_cast<unsigned long>(handoffs), static_cast<unsigned long>(delta(handoffs, p.handoffs)),
                 static_cast<unsigned long>(longest));
  kernel32_sleep_site_report();
  p.sleeps = sleeps;
  p.asked = asked;
  p.slept = slept;
  p.signalled = signalled;
  p.timed_out = timed_out;
  p.handoffs = handoffs;
}

// Called before either early return in beat(), so these lines also appear on the first beat and on
// beats where the guest crossed nothing.
void heartbeat_subsystem_reports() {
  x86_peek_report();
  guest_clock_report();
  control_report();
  dinput_pad_poll_report();
  tarn::input::touch_runtime_report("[HB] ");
  dsound_audio_beat_report();
  movie_beat_report();
  tarn::d3d8::d3d8_vs_beat_report();
}

namespace {

// A beat reads variables and tables that exit() destroys while this
// detached thread still runs: the exit waits out a beat in progress, and no
// beat starts after it.
pthread_mutex_t g_beat_mu = PTHREAD_MUTEX_INITIALIZER;
// Read and written under g_beat_mu, and not cleared once set, so the thread's next pass through
// the lock ends it.
bool g_exiting = false;
pthread_t g_beat_thread;

// The mutex is not recursive. If a report ends the process from the beat thread, heartbeat_quiet
// would wait there for a lock that its own thread holds, so the hook returns early.
void quiet_at_exit() {
  // A report of the beat's own that ends the process keeps the lock.
  if (g_running && pthread_equal(pthread_self(), g_beat_thread)) return;
  heartbeat_quiet();
}

}  // namespace

void heartbeat_quiet() {
  // Taking the lock is what waits for a beat in progress. The flag alone would let exit() go on
  // while that beat was still reading statics.
  pthread_mutex_lock(&g_beat_mu);
  g_exiting = true;
  pthread_mutex_unlock(&g_beat_mu);
}

void* heartbeat_thread(void*) {
  for (;;) {
    heartbeat_wait(g_period, stop_wanted);
    pthread_mutex_lock(&g_beat_mu);
    // Tested after the wait and under the lock, so an exit that began during the wait is seen
    // before a beat or a stop report can start.
    if (g_exiting) {
      pthread_mutex_unlock(&g_beat_mu);
      return nullptr;
    }
    // An interrupt already noted keeps its value, so it wins over a frame limit reached in the
    // same wait and the run ends with code 4.
    if (report_now == 0 && ::gpu_frame_limit_reached()) report_now = 2;
    // Does not return, so g_beat_mu stays held while the reports run and another thread's exit()
    // blocks in heartbeat_quiet. It comes before beat(), so no further beat is printed once a stop
    // is wanted.
    if (report_now != 0) heartbeat_stop(report_now, interrupt_reports);
    if (!g_silent) beat();
    pthread_mutex_unlock(&g_beat_mu);
  }
}

int heartbeat_running() { return g_running; }

void heartbeat_start() {
  const char* text = tarn::config::config_override_get(tarn::config::TARN_HEARTBEAT);
  heartbeat_stall_reset();
  g_period = heartbeat_period_parse(text);
  if (g_period == 0) {
    // The parser answers 0 just for text that is present and not empty, so text is a real string
    // for the %s below.
    g_silent = true;
    tarn_log_error("[HB] the liveness line is off (TARN_HEARTBEAT=%s). The thread still runs, because the END-OF-RUN "
                   "report is printed from it; a run that stops producing output will say nothing about whether it is "
                   "alive.\n",
                   text);
    g_period = kDefaultPeriod;
  }
  // Time origin, period and running flag are set before the thread exists, so its first pass
  // already finds them.
  g_t0 = monotonic_seconds();
  g_running = 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // pthread_create returns the error number and does not set errno, which is why strerror is given
  // rc.
  int rc = pthread_create(&thread, &attr, heartbeat_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    tarn_log_error("[HB] could not start the heartbeat thread (%s) -- this run has NO liveness reporting.\n",
                   std::strerror(rc));
    g_running = 0;
    return;
  }
  // Set before the exit hook is registered, because the hook compares the calling thread with it.
  g_beat_thread = thread;
  // Registered after every static the beat reads was built, so it runs
  // before their destructors.
  std::atexit(quiet_at_exit);
  tarn_log_error("[HB] a liveness line every %.1fs, counting guest %s and the D3D8 frame counters "
                 "(TARN_HEARTBEAT=<seconds>, 0 to disable).\n",
                 g_period, x86_crossings_what());
}

}  // namespace tarn::native
