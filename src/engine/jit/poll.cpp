// Preemption requests. A loop's back edge spends no step of the budget: it
// is the guest's branch itself (a poll site). Another thread asks the run in
// progress to leave by pointing every poll site at its leave, one store each
// (of a displacement no cache-line boundary cuts) into the writable view of
// the code; the run loop, back in
// control, points them home again and ends the run as if its budget were
// spent. A run without the fast path keeps them pointed at their leaves, so
// that every iteration comes back to the run loop.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "jit/engine_internal.h"

struct PollSites {
  struct Site {
    uint8_t* displacement;  // in the writable view
    uint32_t home, leave;   // the displacement's values
  };
  std::mutex lock;  // the sites, their displacements and `pinned`
  std::vector<Site> sites;
  bool pinned = false;  // at their leaves for the runs without the fast path
  std::atomic<bool> requested{false};
  std::atomic<uint64_t> steps{0};  // run-loop steps, written by the running thread only
};

namespace {

// Under the lock: one 4-byte store, which the running code sees whole.
void point(const PollSites::Site& s, bool leave) {
  const uint32_t v = leave ? s.leave : s.home;
  std::memcpy(s.displacement, &v, sizeof v);
}

}  // namespace

bool poll_sites_create(VexmJitEngine* e) {
  if (!vexm_jit_storage_live_writable(e->storage)) return true;  // back edges count budget steps instead
  e->polls = new (std::nothrow) PollSites;
  return e->polls != nullptr;
}

void poll_sites_destroy(VexmJitEngine* e) {
  delete e->polls;
  e->polls = nullptr;
}

void poll_sites_note(VexmJitEngine* e, const VexmJitTranslation& tr) {
  PollSites* p = e->polls;
  if (!p || tr.poll_count == 0) return;
  const auto start = reinterpret_cast<uint64_t>(tr.entry);
  std::lock_guard<std::mutex> hold(p->lock);
  for (uint32_t i = 0; i < tr.poll_count; ++i) {
    const uint64_t at = start + tr.polls[i].displacement;
    uint8_t* d = vexm_jit_storage_live_write_address(e->storage, at);
    if (!d) continue;
    uint32_t home = 0;
    std::memcpy(&home, d, sizeof home);
    const PollSites::Site s{d, home, static_cast<uint32_t>(start + tr.polls[i].leave - (at + 4))};
    p->sites.push_back(s);
    // A request made while this block was translated holds for it too.
    if (p->pinned || p->requested.load()) point(s, true);
  }
}

void poll_sites_clear(VexmJitEngine* e) {
  if (!e->polls) return;
  std::lock_guard<std::mutex> hold(e->polls->lock);
  e->polls->sites.clear();
}

bool poll_leave_taken(VexmJitEngine* e) {
  PollSites* p = e->polls;
  if (!p) return false;
  p->steps.store(p->steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!p->requested.load(std::memory_order_acquire)) return false;
  // Cleared before the sites go home: a request made meanwhile is answered by the next check.
  p->requested.store(false);
  std::lock_guard<std::mutex> hold(p->lock);
  if (!p->pinned)
    for (const PollSites::Site& s : p->sites) point(s, false);
  return true;
}

void poll_sites_pin(VexmJitEngine* e, bool pinned) {
  PollSites* p = e->polls;
  // Only the thread running the engine writes `pinned`.
  if (!p || p->pinned == pinned) return;
  std::lock_guard<std::mutex> hold(p->lock);
  p->pinned = pinned;
  const bool leave = pinned || p->requested.load();
  for (const PollSites::Site& s : p->sites) point(s, leave);
}

extern "C" uint64_t vexm_jit_engine_run_loop_steps(const VexmJitEngine* e) {
  return e && e->polls ? e->polls->steps.load(std::memory_order_relaxed) : 0;
}

extern "C" void vexm_jit_engine_request_leave(VexmJitEngine* e) {
  PollSites* p = e ? e->polls : nullptr;
  if (!p) return;
  std::lock_guard<std::mutex> hold(p->lock);
  for (const PollSites::Site& s : p->sites) point(s, true);
  p->requested.store(true, std::memory_order_release);
}
