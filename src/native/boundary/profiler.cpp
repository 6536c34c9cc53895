// The sampling profiler: a thread that reads the last dispatched body at a
// fixed period, without the guest lock, into a histogram of entry points.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/modules.h"
#include "tarn/native/probes.h"

namespace tarn::native {
// Samples which guest body was dispatched last and prints the busiest ones. x86_profiler_start
// checks the period and starts a detached thread; that thread sleeps, reads g_sample_ep and passes
// nonzero values to note_sample, which fills g_profile. x86_profiler_report sorts a copy of that
// table and names its rows. The sampler tests this flag after each sleep and exits once it is
// nonzero, so it can take up to one period to stop.
volatile int report_now = 0;
}

namespace {

constexpr int kProfileMax = 1024;
constexpr unsigned kShown = 14;

struct Sample {
  std::uint32_t addr;
  std::uint64_t samples;
};
Sample g_profile[kProfileMax];
int g_profile_n = 0;
std::uint64_t g_profile_total = 0, g_profile_dropped = 0;
long g_period_ms = 0;

void sleep_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the time remaining in left, so the retry sleeps only for the
  // rest of the period.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void note_sample(std::uint32_t ep) {
  // Dropped samples count here too, so the printed percentages are shares of everything sampled.
  ++g_profile_total;
  for (int i = 0; i < g_profile_n; ++i) {
    if (g_profile[i].addr == ep) {
      ++g_profile[i].samples;
      return;
    }
  }
  if (g_profile_n < kProfileMax) {
    g_profile[g_profile_n++] = {ep, 1};
  } else {
    // A full table loses only new addresses; those already listed keep counting.
    ++g_profile_dropped;
  }
}

void* sampler(void*) {
  for (;;) {
    sleep_ms(g_period_ms);
    if (tarn::native::report_now) return nullptr;
    std::uint32_t ep = __atomic_load_n(&g_sample_ep, __ATOMIC_RELAXED);
    // Zero means no body has been published, and such a tick is left out of the total.
    if (ep) note_sample(ep);
  }
}

}  // namespace

void x86_profiler_start(const char* period_ms) {
  if (!period_ms || !*period_ms) return;
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success.
  errno = 0;
  long p = std::strtol(period_ms, &end, 10);
  // strtol itself would accept leading blanks or a sign, so the first character must be a digit.
  // The *end test rejects trailing text such as "5ms".
  if (errno != 0 || end == period_ms || *end || p <= 0 || period_ms[0] < '0' || period_ms[0] > '9') {
    tarn_log_error("TARN_PROFILE=%s is not a positive period in ms; the sampler did not start.\n", period_ms);
    return;
  }
  // Stored before the thread is created, because the sampler reads it at once.
  g_period_ms = p;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, sampler, nullptr) != 0) {
    tarn_log_error("TARN_PROFILE: could not start the sampler thread; nothing will be sampled.\n");
    return;
  }
  pthread_detach(thread);
  tarn_log_error("TARN_PROFILE=%ldms: sampling the running guest body every %ld ms; the histogram prints at the end "
                 "of the run.\n",
                 p, p);
}

void x86_profiler_report() {
  unsigned long total = g_profile_total;
  if (g_profile_dropped) {
    tarn_log_info("\n[PROF] %lu sample(s) of the running guest body (%lu dropped past the %d-entry histogram), by "
                  "entry point:\n",
                  total, static_cast<unsigned long>(g_profile_dropped), kProfileMax);
  } else {
    tarn_log_info("\n[PROF] %lu sample(s) of the running guest body, by entry point:\n", total);
  }
  std::vector<Sample> rows(g_profile, g_profile + g_profile_n);
  std::sort(rows.begin(), rows.end(), [](const Sample& a, const Sample& b) { return a.samples > b.samples; });
  std::uint64_t shown = 0;
  std::size_t n = std::min<std::size_t>(rows.size(), kShown);
  for (std::size_t i = 0; i < n; ++i) {
    const Sample& s = rows[i];
    shown += s.samples;
    const char* name = x86_native_name_at(s.addr);
    // The module is looked up only when the body has no name; its row then shows the module and
    // the offset from its mapped base.
    X86Module* m = name ? nullptr : x86_module_for(s.addr);
    char offset[24] = "";
    if (m) std::snprintf(offset, sizeof offset, " +0x%x", s.addr - *m->base);
    tarn_log_info("  %5.1f%% %lu  %s0x%08x (%s%s)\n", total ? 100.0 * s.samples / total : 0.0,
                  static_cast<unsigned long>(s.samples), name ? "" : "unresolved ", s.addr,
                  name ? name : m ? m->name : "???", offset);
  }
  // The remaining samples include dropped ones, while the entry-point count covers only rows in
  // the table: 20 rows leave 6 beyond the 14 shown.
  if (shown < total) {
    tarn_log_info("  ... the other %lu sample(s) spread over %d more entry point(s)\n",
                  static_cast<unsigned long>(total - shown), rows.size() > kShown ? static_cast<int>(rows.size() - kShown) : 0);
  }
}
