// The cutscene skip mailbox: the cutscene update raises the offer every
// frame it holds the controls and takes requests; the Skip button and the
// overlay ask. Any thread, so the offer and the request share one atomic
// word: a request can only be set while the offer stands, and withdrawing
// the offer clears both at once, so no request outlives its offer.
#include <atomic>
#include <cstdint>

#include "tarn/native/cutscene.h"

namespace {

constexpr std::uint32_t kOffered = 1, kRequested = 2;

std::atomic<std::uint32_t> g_box{0};
std::atomic<std::uint64_t> g_accepted{0}, g_refused{0}, g_taken{0};

}  // namespace

int tarn_cutscene_skip_offer(int offered) {
  if (offered) return (g_box.fetch_or(kOffered) & kOffered) ? 1 : 0;
  return (g_box.exchange(0) & kRequested) ? 1 : 0;
}

int tarn_cutscene_skip_available() { return (g_box.load() & kOffered) ? 1 : 0; }

int tarn_cutscene_skip_request() {
  std::uint32_t now = g_box.load();
  do {
    if (!(now & kOffered)) {
      g_refused.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
  } while (!g_box.compare_exchange_weak(now, now | kRequested));
  g_accepted.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int tarn_cutscene_skip_take_request() {
  if (!(g_box.fetch_and(~kRequested) & kRequested)) return 0;
  g_taken.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

TarnCutsceneSkipCounts tarn_cutscene_skip_counts() {
  return {g_accepted.load(std::memory_order_relaxed), g_refused.load(std::memory_order_relaxed),
          g_taken.load(std::memory_order_relaxed)};
}

void tarn_cutscene_skip_reset() {
  g_box.store(0);
  g_accepted.store(0);
  g_refused.store(0);
  g_taken.store(0);
}
