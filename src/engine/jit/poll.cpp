// Preemption requests. No exit counts what it runs: a run stays in
// translated code until it ends or is asked to leave. Only a transfer back
// to a lower address or through a register can keep it there for good, and
// a request takes those away. Another thread asks the run in progress to
// leave: it points every poll site at its leave, one store each (of a
// displacement no cache-line boundary cuts) into the writable view of the
// code, swaps the chain area's target table for the empty one and clears its
// `go`, which the exits of code that cannot be rewritten while it runs test
// instead. The run loop, back in control, undoes that (links a request
// pointed at their stubs it links again as their exits are taken) and ends
// the run as if its budget were spent. A run without the fast path keeps
// chaining off the same way, so that every block comes back to the run loop.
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
    bool link;              // a chain slot's link: it is linked again, not sent home
  };
  std::mutex lock;  // the sites, their displacements, `pinned` and the chain area's go and table
  std::vector<Site> sites;
  bool code_sites = false;  // the code may be rewritten while it runs
  bool pinned = true;       // chaining off, as for the runs without the fast path (and before the first run)
  std::atomic<bool> requested{false};
  std::atomic<uint64_t> steps{0};  // run-loop steps, written by the running thread only
};

namespace {

// Under the lock: one 4-byte store, which the running code sees whole.
void point(const PollSites::Site& s, bool leave) {
  const uint32_t v = leave ? s.leave : s.home;
  std::memcpy(s.displacement, &v, sizeof v);
}

// Under the lock: backward and indirect exits may chain, or none may.
void allow_chaining(VexmJitEngine* e, bool on) {
  e->chain->go = on ? 1 : 0;
  vexm_jit_chain_use_targets(e->chain, on);
}

}  // namespace

bool poll_sites_create(VexmJitEngine* e) {
  e->polls = new (std::nothrow) PollSites;
  if (!e->polls) return false;
  // Otherwise backward and indirect exits test the chain area's `go`.
  e->polls->code_sites = vexm_jit_storage_live_writable(e->storage) != 0;
  return true;
}

void poll_sites_destroy(VexmJitEngine* e) {
  delete e->polls;
  e->polls = nullptr;
}

bool poll_sites_in_code(const VexmJitEngine* e) { return e->polls && e->polls->code_sites; }

void poll_sites_note(VexmJitEngine* e, const VexmJitTranslation& tr) {
  PollSites* p = e->polls;
  if (!p || !p->code_sites || tr.poll_count == 0) return;
  const auto start = reinterpret_cast<uint64_t>(tr.entry);
  std::lock_guard<std::mutex> hold(p->lock);
  for (uint32_t i = 0; i < tr.poll_count; ++i) {
    const VexmJitPollSite& site = tr.polls[i];
    const uint64_t at = start + site.displacement;
    uint8_t* d = vexm_jit_storage_live_write_address(e->storage, at);
    if (!d) continue;
    uint32_t home = 0;
    std::memcpy(&home, d, sizeof home);
    // A link is placed unlinked: what it holds now is the way to its stub.
    const uint32_t leave = site.link ? home : static_cast<uint32_t>(start + site.leave - (at + 4));
    const PollSites::Site s{d, home, leave, site.link != 0};
    p->sites.push_back(s);
    // A request made while this block was translated holds for it too.
    if (!s.link && (p->pinned || p->requested.load())) point(s, true);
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
  if (!p->pinned) {
    for (const PollSites::Site& s : p->sites)
      if (!s.link) point(s, false);
    allow_chaining(e, true);
  }
  return true;
}

void poll_sites_pin(VexmJitEngine* e, bool pinned) {
  PollSites* p = e->polls;
  // Only the thread running the engine writes `pinned`.
  if (!p || p->pinned == pinned) return;
  std::lock_guard<std::mutex> hold(p->lock);
  p->pinned = pinned;
  const bool leave = pinned || p->requested.load();
  for (const PollSites::Site& s : p->sites)
    if (!s.link) point(s, leave);
  allow_chaining(e, !leave);
}

std::mutex& code_patch_lock(VexmJitEngine* e) { return e->polls->lock; }

void poll_link(VexmJitEngine* e, uint64_t slot, uint32_t eip, const void* entry) {
  PollSites* p = e->polls;
  std::lock_guard<std::mutex> hold(p->lock);
  vexm_jit_chain_link(e->chain, slot, eip, entry);
  // A request made since the run loop last looked holds for this link too.
  if (p->requested.load()) vexm_jit_chain_point_at_stub(e->chain, slot);
}

extern "C" uint64_t vexm_jit_engine_run_loop_steps(const VexmJitEngine* e) {
  return e && e->polls ? e->polls->steps.load(std::memory_order_relaxed) : 0;
}

extern "C" void vexm_jit_engine_request_leave(VexmJitEngine* e) {
  PollSites* p = e ? e->polls : nullptr;
  if (!p) return;
  std::lock_guard<std::mutex> hold(p->lock);
  for (const PollSites::Site& s : p->sites) point(s, true);
  allow_chaining(e, false);
  p->requested.store(true, std::memory_order_release);
}
