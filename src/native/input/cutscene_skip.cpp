// The cutscene skip mailbox: the cutscene update raises the offer every
// frame it holds the controls and takes requests; the Skip button and the
// overlay ask. Any thread, so all of it is atomic.
#include <atomic>
#include <cstdint>

#include "tarn/native/cutscene.h"
#include "tarn/native/touch_layout.h"

namespace {

std::atomic<std::uint32_t> g_offered{0}, g_requested{0};
std::atomic<std::uint64_t> g_accepted{0}, g_refused{0}, g_taken{0};

}  // namespace

int tarn_cutscene_skip_offer(int offered) {
  if (offered) return static_cast<int>(g_offered.exchange(1));
  g_offered.store(0);
  return static_cast<int>(g_requested.exchange(0));
}

int tarn_cutscene_skip_available() { return static_cast<int>(g_offered.load()); }

int tarn_cutscene_skip_request() {
  if (!g_offered.load()) {
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  g_requested.store(1);
  g_accepted.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int tarn_cutscene_skip_take_request() {
  if (!g_requested.exchange(0)) return 0;
  g_taken.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

TarnCutsceneSkipCounts tarn_cutscene_skip_counts() {
  return {g_accepted.load(std::memory_order_relaxed), g_refused.load(std::memory_order_relaxed),
          g_taken.load(std::memory_order_relaxed)};
}

void tarn_cutscene_skip_reset() {
  g_offered.store(0);
  g_requested.store(0);
  g_accepted.store(0);
  g_refused.store(0);
  g_taken.store(0);
}

namespace tarn::native {

std::size_t cutscene_skip_probe_report(VexmCpu*, std::uint32_t, std::uint32_t, char*, std::size_t) { return 0; }

}  // namespace tarn::native
