// Hot-entry-point probe and time spans, per-thunk counters, entry-point
// counts at the dispatcher, the stack-delta recorder and the layout report.
#include "tarn/native/probes.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "native_internal.hpp"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/thunks.h"

// Measures where a run spends its time and how it crosses between guest and host. Spans are pushed
// at entry and closed by x86_probe_guest_body_end or x86_probe_thunk_end; each closing takes the
// self time from span_pop and adds it to a running total and to a per-entry or per-thunk counter.
// Reports read those counters, some as growth since the previous read. Entry counting and the
// stack-delta file are independent of the spans and have their own switches. This variable is both
// the switch for the entry table, with 0 meaning off, and the number of slots in use.
std::uint32_t g_hotep_cap = 0;
int g_stackcheck_armed = 0;

namespace {

constexpr std::uint32_t kHotepMax = 4096;
// The collision count stops here, so a reading of 16 means sixteen or more.
constexpr std::uint32_t kCollisionCap = 16;
constexpr int kSpanDepth = 64;

std::uint32_t g_hotep_key[kHotepMax];
std::uint64_t g_hotep_n[kHotepMax];
std::uint64_t g_hotep_ns[kHotepMax];
std::uint32_t g_hotep_collisions = 0;

struct Span {
  std::uint64_t start;
  // Full elapsed time of the direct children, which span_pop takes off to leave this span's self
  // time.
  std::uint64_t nested;
};
Span g_span[kSpanDepth];
int g_depth = 0;
std::uint64_t g_host_import_ns = 0, g_guest_body_ns = 0;
// Totals as of the last x86_probe_time_delta call, so the next one can return only the growth.
std::uint64_t g_seen_host_ns = 0, g_seen_guest_ns = 0;

std::uint64_t g_calls[kThunkMax];
std::uint64_t g_ns[kThunkMax];

// Self time of the span being closed; 0 for levels past the tracked depth.
std::uint64_t span_pop() {
  if (g_depth <= 0) return 0;
  int level = --g_depth;
  // Levels past the array were counted by the push but have no start time. Lowering the depth
  // before this test keeps pushes and pops paired.
  if (level >= kSpanDepth) return 0;
  std::uint64_t elapsed = tarn::native::x86_thunk_probe_clock_ns() - g_span[level].start;
  // The parent is charged the whole elapsed time, not the self time. For a body running from 100
  // to 200 that calls a thunk from 120 to 150, the thunk's self time is 30 and the body's is 100 -
  // 30 = 70.
  if (level > 0) g_span[level - 1].nested += elapsed;
  // The min clamps the result to 0 where an unsigned subtraction would wrap to a huge value.
  return elapsed - std::min(elapsed, g_span[level].nested);
}

constexpr int kEpMax = 8;
std::uint32_t g_ep_addr[kEpMax];
unsigned long g_ep_count[kEpMax];
// Negative means the setting has not been parsed yet; 0 means it was parsed and named no address.
int g_ep_n = -1;

void epcount_parse() {
  g_ep_n = 0;
  const char* text = tarn::config::config_override_get(tarn::config::TARN_EPCOUNT);
  if (!text || !*text) return;
  while (*text && g_ep_n < kEpMax) {
    char* end = nullptr;
    // Base 0 accepts 0x-prefixed hex as well as decimal, so "0x401000,4198400" lists the same
    // address twice.
    unsigned long a = std::strtoul(text, &end, 0);
    // No digits were consumed, so the rest is not a number. Stopping here also prevents an endless
    // loop on the same text.
    if (end == text) break;
    g_ep_addr[g_ep_n++] = static_cast<std::uint32_t>(a);
    text = *end == ',' ? end + 1 : end;
  }
  if (g_ep_n > 0) {
    tarn_log_info("[EPC] counting entries to %d entry point(s) at the dispatcher. A body with a DIRECT caller is a "
                  "plain C call and is invisible here; these are counted only when dispatched.\n",
                  g_ep_n);
  }
}

FILE* g_stackcheck = nullptr;
unsigned long g_stackcheck_records = 0;

}  // namespace

void x86_hotep_arm(const char* count) {
  // The slot of an entry depends on g_hotep_cap, so rows gathered under an old cap cannot be kept
  // under a new one.
  std::memset(g_hotep_key, 0, sizeof g_hotep_key);
  std::memset(g_hotep_n, 0, sizeof g_hotep_n);
  std::memset(g_hotep_ns, 0, sizeof g_hotep_ns);
  g_hotep_collisions = 0;
  // Null, non-numeric and negative counts all become 0, which disarms the table; 5000 is later cut
  // to 4096.
  long value = count ? std::max(0L, std::strtol(count, nullptr, 10)) : 0;
  g_hotep_cap = static_cast<std::uint32_t>(std::min<long>(value, kHotepMax));
  if (value != 0) tarn_log_info("[HOTEP] armed for the top %u guest entry points.\n", g_hotep_cap);
}

int x86_hotep_armed() { return g_hotep_cap != 0; }

std::uint32_t x86_hotep_collisions() { return g_hotep_collisions; }

void x86_hotep_count(std::uint32_t entry, std::uint64_t ns) {
  if (g_hotep_cap == 0 || entry == 0) return;
  std::uint32_t slot = ((entry * 0x9E3779B1u) >> 8) % g_hotep_cap;
  // The first entry to reach a slot owns it until the next arming. Others that hash there are
  // dropped, and only the collision count shows it.
  if (g_hotep_key[slot] == 0) g_hotep_key[slot] = entry;
  if (g_hotep_key[slot] != entry) {
    if (g_hotep_collisions < kCollisionCap) ++g_hotep_collisions;
    return;
  }
  ++g_hotep_n[slot];
  g_hotep_ns[slot] += ns;
}

std::uint32_t x86_hotep_sorted(std::uint32_t* entries, std::uint64_t* ns, std::uint64_t* calls, std::uint32_t n) {
  if (g_hotep_cap == 0 || n == 0) return 0;
  std::vector<std::uint32_t> used;
  for (std::uint32_t i = 0; i < g_hotep_cap; ++i) {
    if (g_hotep_key[i]) used.push_back(i);
  }
  // The output arrays need room for n rows, but only the returned number is written.
  std::uint32_t k = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(used.size()));
  std::partial_sort(used.begin(), used.begin() + k, used.end(),
                    [](std::uint32_t a, std::uint32_t b) { return g_hotep_ns[a] > g_hotep_ns[b]; });
  for (std::uint32_t i = 0; i < k; ++i) {
    entries[i] = g_hotep_key[used[i]];
    ns[i] = g_hotep_ns[used[i]];
    calls[i] = g_hotep_n[used[i]];
  }
  return k;
}

void x86_probe_span_push() {
  // Depth grows even when the array is full, so that every end call still finds its own level.
  if (g_depth < kSpanDepth) g_span[g_depth] = {tarn::native::x86_thunk_probe_clock_ns(), 0};
  ++g_depth;
}

void x86_probe_guest_body_end(std::uint32_t entry) {
  std::uint64_t self = span_pop();
  g_guest_body_ns += self;
  x86_hotep_count(entry, self);
}

void x86_probe_thunk_end(std::uint32_t thunk_index) {
  std::uint64_t self = span_pop();
  g_host_import_ns += self;
  tarn::native::x86_thunk_probe_note(thunk_index, self);
}

void x86_probe_time_delta(std::uint64_t* host_ns, std::uint64_t* guest_ns) {
  *host_ns = *guest_ns = 0;
  // While disarmed the caller gets zeros and the seen marks do not move.
  if (g_hotep_cap == 0) return;
  *host_ns = g_host_import_ns - g_seen_host_ns;
  *guest_ns = g_guest_body_ns - g_seen_guest_ns;
  g_seen_host_ns = g_host_import_ns;
  g_seen_guest_ns = g_guest_body_ns;
}

void x86_epcount_note(std::uint32_t addr) {
  for (int i = 0; i < g_ep_n; ++i) {
    // There is no break, so an address listed twice is counted in both rows.
    if (g_ep_addr[i] == addr) ++g_ep_count[i];
  }
}

void x86_epcount_report() {
  if (g_ep_n < 0) epcount_parse();
  if (g_ep_n == 0) return;
  unsigned long total = 0;
  for (int i = 0; i < g_ep_n; ++i) total += g_ep_count[i];
  tarn_log_info("[EPC] %lu dispatched call(s) in this run:\n", total);
  for (int i = 0; i < g_ep_n; ++i) {
    tarn_log_info("[EPC]   0x%08x  %lu entr%s\n", g_ep_addr[i], g_ep_count[i], g_ep_count[i] == 1 ? "y" : "ies");
  }
}

// The dispatcher counts before the first report, so the list is parsed at
// start-up too; an unset list costs one compare per dispatch.
void x86_epcount_init() {
  if (g_ep_n < 0) epcount_parse();
}

void x86_stackcheck_arm(int on) {
  const char* path = tarn::config::config_override_get(tarn::config::TARN_STACKCHECK);
  // The file is opened, and truncated, only on the first arming. Disarming flushes but does not
  // close it, so later windows append to the same file and the record count covers them all.
  if (on && !g_stackcheck) {
    if (!path || !*path) return;
    g_stackcheck = std::fopen(path, "w");
    if (!g_stackcheck) {
      tarn_log_error("TARN_STACKCHECK=%s could not be opened for writing; NOTHING will be recorded.\n", path);
      return;
    }
    tarn_log_error("TARN_STACKCHECK=%s: recording the esp delta of every dispatched call while armed.\n", path);
  }
  if (!g_stackcheck) return;
  if (on) {
    g_stackcheck_armed = 1;
    return;
  }
  g_stackcheck_armed = 0;
  std::fflush(g_stackcheck);
  tarn_log_error("TARN_STACKCHECK: %lu dispatched call(s) recorded. A count of 0 means the armed window contained no "
                 "dispatched call, NOT that every delta was right.\n",
                 g_stackcheck_records);
}

void x86_stackcheck_note(const char* prefix, const char* name, std::uint32_t addr, std::uint32_t esp_in,
                         std::uint32_t esp_out) {
  if (!g_stackcheck_armed || !g_stackcheck) return;
  std::fprintf(g_stackcheck, "%s%s %08x %08x %08x\n", prefix, name ? name : "", addr, esp_in, esp_out);
  ++g_stackcheck_records;
}

namespace tarn::native {

// A baseline copy of the global counters. Each probe holds its own, so several readers can measure
// growth without disturbing one another.
struct X86ThunkProbe {
  std::uint64_t calls[kThunkMax];
  std::uint64_t ns[kThunkMax];
};

std::uint64_t x86_thunk_probe_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void x86_thunk_probe_note(std::uint32_t thunk_index, std::uint64_t ns) {
  if (thunk_index >= kThunkMax) return;
  ++g_calls[thunk_index];
  g_ns[thunk_index] += ns;
}

// Zeroed memory makes the first x86_thunk_probe_top cover everything since the program started.
X86ThunkProbe* x86_thunk_probe_create() { return static_cast<X86ThunkProbe*>(std::calloc(1, sizeof(X86ThunkProbe))); }

void x86_thunk_probe_destroy(X86ThunkProbe* probe) { std::free(probe); }

std::uint32_t x86_thunk_probe_top(X86ThunkProbe* probe, const char** owners, const char** names,
                                  std::uint64_t* calls, std::uint64_t* ns, std::uint32_t n, int* ranked_by_time) {
  std::uint32_t bound = std::min(x86_thunk_count(), kThunkMax);
  *ranked_by_time = 0;
  std::vector<std::uint32_t> grew;
  for (std::uint32_t i = 0; i < bound; ++i) {
    // One thunk with new time is enough to rank by time; otherwise the ranking falls back to call
    // counts. This must be settled before key is used, since key reads the flag.
    if (g_ns[i] != probe->ns[i]) *ranked_by_time = 1;
  }
  auto key = [&](std::uint32_t i) { return *ranked_by_time ? g_ns[i] - probe->ns[i] : g_calls[i] - probe->calls[i]; };
  for (std::uint32_t i = 0; i < bound; ++i) {
    // Rows are dropped by the ranking key, so when ranking by time a thunk with new calls but no
    // new time is left out.
    if (key(i) != 0) grew.push_back(i);
  }
  std::uint32_t k = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(grew.size()));
  std::partial_sort(grew.begin(), grew.begin() + k, grew.end(),
                    [&](std::uint32_t a, std::uint32_t b) { return key(a) > key(b); });
  for (std::uint32_t j = 0; j < k; ++j) {
    std::uint32_t i = grew[j];
    owners[j] = nullptr;
    names[j] = x86_thunk_name(kThunkWindow + i * kThunkSize, &owners[j]);
    calls[j] = g_calls[i] - probe->calls[i];
    ns[j] = g_ns[i] - probe->ns[i];
  }
  // The baseline moves only after the rows are written, because both key and the copies above
  // subtract the old one.
  std::memcpy(probe->calls, g_calls, sizeof g_calls);
  std::memcpy(probe->ns, g_ns, sizeof g_ns);
  return k;
}

void guest_layout_report() {
  struct Region {
    const char* name;
    std::uint32_t lo;
    // 64 bits wide because the last region ends at 0x100000000, which a 32-bit value cannot hold.
    std::uint64_t hi;
  };
  static const Region regions[] = {
      {"image", 0x00000000, 0x20000000},   {"modules", 0x20000000, 0x22000000}, {"reserve", 0x22000000, 0x26000000},
      {"runtime", 0x26000000, 0x27000000}, {"heap", 0x27000000, 0x33000000},    {"views", 0x33000000, 0x35000000},
      {"above", 0x35000000, 0x100000000ull},
  };
  // Page counts are turned into megabytes: 256 pages of 4096 bytes print as 1.0 MB.
  constexpr double kMb = 1024.0 * 1024.0, kPageMb = 4096.0 / kMb;
  for (const Region& r : regions) {
    GuestRegionUse use = guest_memory_region_use(r.lo, static_cast<std::uint32_t>(r.hi));
    if (use.ever_mapped == 0) {
      tarn_log_info("  guest layout %-7s 0x%08x-0x%09llx: never mapped\n", r.name, r.lo,
                    static_cast<unsigned long long>(r.hi));
      continue;
    }
    tarn_log_info("  guest layout %-7s 0x%08x-0x%09llx: reached 0x%08llx (%.1f of %.1f MB), %.1f MB ever mapped, "
                  "%.1f MB now\n",
                  r.name, r.lo, static_cast<unsigned long long>(r.hi),
                  static_cast<unsigned long long>(use.reached_end), (use.reached_end - r.lo) / kMb,
                  (r.hi - r.lo) / kMb, use.ever_mapped * kPageMb, use.mapped_now * kPageMb);
  }
}

}  // namespace tarn::native
