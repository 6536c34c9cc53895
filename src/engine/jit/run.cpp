// The run loop: find or translate the block at EIP, enter it, and turn its
// exit code (or the reason no block could be made) into a run status.
#include <cstdio>

#include "code/error_text.h"
#include "jit/engine_internal.h"

namespace {

using vexmill::code::write_error;

const char* const kStatusNames[] = {
    "budget exhausted",
    "decode failed",
    "unsupported instruction",
    "fetch fault",
    "memory fault",
    "divide error",
    "software interrupt",
    "general-protection fault (a ring-3 process may not do that)",
    "bound range exceeded",
    "translation failed",
    "out of code memory",
    "intercepted by consumer",
};

// Exit codes 2 to 6: the run status and its message.
struct FaultExit {
  VexmRunStatus status;
  const char* format;
};
const FaultExit kFaultExits[] = {
    {VEXM_RUN_MEMORY_FAULT, "guest memory fault at %08X"},
    {VEXM_RUN_DIVIDE_ERROR, "guest divide error at %08X"},
    {VEXM_RUN_SOFTWARE_INTERRUPT, "guest software interrupt at %08X"},
    {VEXM_RUN_GENERAL_PROTECTION, "guest general-protection fault at %08X"},
    {VEXM_RUN_BOUND, "guest bound range exceeded at %08X"},
};

using BlockFn = int (*)(VexmCpu*);

// Told of every block an eviction drops from the code storage.
void forget_evicted(void* user, uint32_t eip) {
  auto* e = static_cast<VexmJitEngine*>(user);
  e->stats.evicted_blocks += jc_block_invalidate_range(e->cache, eip, uint64_t{eip} + 1);
}

VexmRunStatus say_unsupported(const VexmJitEngine* e, uint32_t eip, char* err, int errlen) {
  uint8_t bytes[15];
  uint32_t got = 0;
  for (; got < 15; ++got) {
    uint32_t b = 0;
    if (!vexm_mem_read(e->mem, eip + got, 1, &b)) break;
    bytes[got] = static_cast<uint8_t>(b);
  }
  VexmInsn insn;
  const uint32_t length = got ? vexm_decode(bytes, got, &insn) : 0;
  if (length == 0 || length > got) {
    write_error(err, errlen, "unsupported instruction at %08X: bytes could not be decoded", eip);
    return VEXM_RUN_UNSUPPORTED;
  }
  char hex[45] = "";
  size_t at = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const size_t need = i ? 3 : 2;
    if (at + need >= sizeof hex) break;
    at += static_cast<size_t>(std::snprintf(hex + at, sizeof hex - at, i ? " %02x" : "%02x", bytes[i]));
  }
  write_error(err, errlen, "unsupported instruction at %08X: %s bytes %s", eip, insn.mnemonic, hex);
  return VEXM_RUN_UNSUPPORTED;
}

// How one attempt to find the block at EIP ended.
enum class Found { entry, status, retry };

struct Run {
  VexmJitEngine* e;
  VexmCpu* cpu;
  void* frame;
  uint64_t budget;
  char* err;
  int errlen;
  bool checking = false, fast = false;
  uint32_t stop_eip = 0;
  uint64_t steps = 0;
  uint64_t pending = 0;  // chain slot taken by the last exit, 1-based, or VEXM_JIT_TARGET_MISS
  uint64_t pending_flushes = 0;
  bool has_previous = false;
  uint32_t previous = 0;
  VexmRunStatus status = VEXM_RUN_BUDGET;

  uint64_t fast_lookup() {
    if (!checking || cpu->eip == stop_eip || !e->cache) return 0;
    return jc_block_lookup(e->cache, cpu->eip, 1);
  }

  bool ask() {
    e->stats.intercept_asks++;
    return e->intercept(cpu, e->intercept_user, frame) != 0;
  }

  // Runs the dispatch handler; false with `status` set when the run ends.
  bool dispatch() {
    if (!e->dispatch || e->dispatch(cpu, e->dispatch_user, frame) != 0) {
      status = VEXM_RUN_INTERCEPTED;
      return false;
    }
    if (++steps == budget) {
      status = VEXM_RUN_BUDGET;
      return false;
    }
    return true;
  }

  bool flush(char* text, int len) { return vexm_jit_engine_invalidate_all(e, text, len) != 0; }
  Found end(VexmRunStatus s) {
    status = s;
    return Found::status;
  }

  // Links are checked when they are made, against the run that makes them:
  // none may enter its stop address, and without the fast path no block may
  // chain. Other runs share the chain area: another guest thread's while this
  // one waits in a dispatch, or one nested in a dispatch; whatever they
  // linked is checked again before this run enters a block.
  void check_links(VexmJitChain* chain) const {
    if (!chain->linked) return;
    std::lock_guard<std::mutex> hold(code_patch_lock(e));
    if (!fast) vexm_jit_chain_unlink_all(chain);
    else if (chain->stop_eip != stop_eip) vexm_jit_chain_unlink_target(chain, stop_eip);
  }

  // The exit the last block left through goes straight to the block at
  // `entry` from now on: its slot is linked, or an indirect exit's target
  // entered into the chain area's table.
  void link(uint64_t entry) {
    VexmJitChain* chain = e->chain;
    const auto* chain_entry = reinterpret_cast<const void*>(entry + e->chain_entry_offset);
    if (pending == VEXM_JIT_TARGET_MISS) {
      vexm_jit_chain_enter_target(chain, cpu->eip, chain_entry);
    } else if (pending <= vexm_jit_chain_claimed(chain)) {
      poll_link(e, pending - 1, cpu->eip, chain_entry);
    } else {
      return;
    }
    e->stats.chain_links++;
  }

  Found find(uint64_t* entry);
  Found translate(uint64_t* entry, int retries);
  void note_translation(uint32_t eip, const VexmJitTranslation& tr);
  bool guarded_last = false;  // the block translated last is an interception point
  int enter(uint64_t entry);
  VexmRunStatus exit_status(int code);
  VexmRunStatus run();
};

Found Run::find(uint64_t* entry) {
  for (int retries = 0;; ++retries) {
    if (steps >= budget || poll_leave_taken(e)) return end(VEXM_RUN_BUDGET);
    if ((*entry = fast_lookup()) != 0) {
      if (fast && pending && e->stats.flushes == pending_flushes) link(*entry);
      return Found::entry;
    }
    if (e->intercept && ask()) {
      pending = 0;  // the host goes on from the exit's target, somewhere else
      do {
        if (!dispatch()) return Found::status;
        if ((*entry = fast_lookup()) != 0) return Found::entry;
      } while (ask());
    }
    if (!e->cache_disabled && (*entry = jc_block_lookup(e->cache, cpu->eip, 0)) != 0) return Found::entry;
    const Found f = translate(entry, retries);
    // A block just made is linked at once, unless it is an interception point or the stop.
    if (f == Found::entry && fast && pending && e->stats.flushes == pending_flushes && !guarded_last &&
        cpu->eip != stop_eip)
      link(*entry);
    if (f != Found::retry) return f;
    pending = 0;
  }
}

Found Run::translate(uint64_t* entry, int retries) {
  char local[512] = "";
  const uint32_t eip = cpu->eip;
  bool failed = false;
  if (vexm_jit_chain_claimed(e->chain) + vexm_jit_chain_slots_per_block() > vexm_jit_chain_capacity(e->chain))
    failed = !flush(local, sizeof local);
  while (!failed && vexm_jit_storage_room(e->storage)) {
    const size_t used = vexm_jit_storage_used(e->storage);
    const int answer = vexm_jit_storage_room(e->storage);
    if (vexm_jit_storage_evict(e->storage, forget_evicted, e)) {
      e->stats.evictions++;
      uint64_t& by = answer == 1 ? e->stats.evictions_for_bytes
                     : answer == 2 ? e->stats.evictions_for_slots : e->stats.evictions_for_ceiling;
      by++;
      if (vexm_jit_storage_used(e->storage) < used) continue;
    }
    failed = !flush(local, sizeof local);
  }
  if (!failed) {
    const uint64_t chain_mark = vexm_jit_chain_claimed(e->chain);
    const uint64_t leaf_mark = vexm_jit_leaf_sites_mark(e->leaf_sites);
    const VexmJitTranslateContext ctx{e->boundary,  e->boundary_user, e->chain,
                                      e->leaf_resolver, e->leaf_user,   e->leaf_sites,
                                      poll_sites_in_code(e), e->leaf_form,  e->leaf_form_user};
    VexmJitTranslation tr;
    const int st = vexm_jit_storage_translate(e->storage, e->mem, eip, &ctx, &tr, local, sizeof local);
    if (st != 0) {
      vexm_jit_chain_rewind(e->chain, chain_mark);
      vexm_jit_leaf_sites_rewind(e->leaf_sites, leaf_mark);
      switch (st) {
        case VEXM_JIT_STORAGE_NO_PLACE: failed = true; break;
        case VEXM_TRANSLATE_NOT_MAPPED: write_error(err, errlen, "%s", local); return end(VEXM_RUN_FETCH_FAULT);
        case VEXM_TRANSLATE_NOT_AN_INSTRUCTION: write_error(err, errlen, "%s", local); return end(VEXM_RUN_DECODE_FAILED);
        case VEXM_TRANSLATE_NO_EMITTER:
          e->stats.refusals++;
          return end(say_unsupported(e, eip, err, errlen));
        default: write_error(err, errlen, "%s", local); return end(VEXM_RUN_TRANSLATION_FAILED);
      }
    } else if (jc_block_insert(e->cache, eip, reinterpret_cast<uint64_t>(tr.entry), tr.guest_length)) {
      vexm_jit_chain_place(e->chain, chain_mark, tr.entry);
      fault_map_note(e, tr);
      poll_sites_note(e, tr);
      note_translation(eip, tr);
      *entry = reinterpret_cast<uint64_t>(tr.entry);
      return Found::entry;
    } else {
      failed = !flush(local, sizeof local);
      if (!failed) std::snprintf(local, sizeof local, "block cache and code region cannot hold a single block");
    }
  }
  // One flush and a second attempt; failing again means nothing can be held.
  if (retries >= 1) {
    write_error(err, errlen, "%s", local);
    return end(VEXM_RUN_OUT_OF_CODE_MEMORY);
  }
  return Found::retry;
}

void Run::note_translation(uint32_t eip, const VexmJitTranslation& tr) {
  guarded_last = e->run_stop && e->boundary && e->boundary(eip, e->boundary_user);
  if (guarded_last) {
    jc_block_guard(e->cache, eip);
    e->stats.guarded_translations++;
  }
  if (e->translate_watch) e->translate_watch(e->translate_watch_user, eip, tr.entry, tr.host_bytes);
  VexmJitEngineStats& s = e->stats;
  s.translations++;
  s.instructions += tr.instructions;
  s.cond_total += tr.cond_total;
  s.cond_inline += tr.cond_inline;
  s.cond_unrecorded += tr.cond_unrecorded;
  s.x87_loads += tr.x87_loads;
  s.x87_loads_inline += tr.x87_loads_inline;
  s.x87_stores += tr.x87_stores;
  s.x87_stores_inline += tr.x87_stores_inline;
  s.x87_compares += tr.x87_compares;
  s.x87_compares_inline += tr.x87_compares_inline;
  s.simd_total += tr.simd_total;
  s.simd_host += tr.simd_host;
  s.exits += tr.exits;
  s.exits_known += tr.exits_known;
  s.exits_backward += tr.exits_backward;
  s.exits_self += tr.exits_self;
  s.chain_slots_claimed += tr.chain_slots_claimed;
  s.chain_slots_spent += tr.chain_slots_spent;
  s.leaf_calls_direct += tr.leaf_calls_direct;
  s.leaf_sites += tr.leaf_sites;
  vexm_jit_chain_census_note_block(e->census, eip, tr.successors, tr.successor_count, tr.successors_overflowed);
}

// Runs the block; answers its exit code, or -1 when the run must end with `status`.
int Run::enter(uint64_t entry) {
  const uint32_t eip = cpu->eip;
  if (e->watch_remaining && eip == e->watch_eip) {
    e->watch_remaining--;
    e->watch(e->watch_user, eip, e->entered_any ? e->last_block : 0, e->entered_any, cpu);
  }
  VexmJitChain* chain = e->chain;
  int code;
  if (chain) {
    check_links(chain);
    poll_sites_pin(e, !fast);
    chain->stop_eip = stop_eip;
    chain->last_target = eip;
    chain->slot_taken = 0;
    code = reinterpret_cast<BlockFn>(entry)(cpu);
  } else {
    code = reinterpret_cast<BlockFn>(entry)(cpu);
  }
  if (e->entered_any && eip == e->last_block) e->stats.reentries++;
  // The block that left writes itself as the last target. Transfers inside
  // translated code are not counted: nothing there spends a count.
  e->last_block = chain ? chain->last_target : eip;
  e->entered_any = 1;
  e->stats.entries++;
  pending = chain ? chain->slot_taken : 0;
  if (pending) pending_flushes = e->stats.flushes;
  vexm_jit_profile_hit(e->profile, eip);
  if (e->census) vexm_jit_chain_census_note_entry(e->census, previous, eip, has_previous);
  previous = eip;
  has_previous = true;
  if (e->cache_disabled && !flush(err, errlen)) {
    status = VEXM_RUN_OUT_OF_CODE_MEMORY;
    return -1;
  }
  steps++;
  return code;
}

VexmRunStatus Run::exit_status(int code) {
  if (code == VEXM_EXIT_UNSUPPORTED) {
    e->stats.refusals++;
    return say_unsupported(e, cpu->eip, err, errlen);
  }
  if (code >= VEXM_EXIT_MEMORY_FAULT && code <= VEXM_EXIT_BOUND) {
    const FaultExit& f = kFaultExits[code - VEXM_EXIT_MEMORY_FAULT];
    write_error(err, errlen, f.format, cpu->eip);
    return f.status;
  }
  write_error(err, errlen, "translated block returned invalid exit %u", static_cast<unsigned>(code));
  return VEXM_RUN_TRANSLATION_FAILED;
}

VexmRunStatus Run::run() {
  const uint32_t control = vexm_jit_host_state();
  if (control != e->host_control) {
    // Translated x87 code depends on the host control word it was made under.
    if (!flush(err, errlen)) return VEXM_RUN_OUT_OF_CODE_MEMORY;
    e->host_control = control;
  }
  if (e->run_stop && !e->cache_disabled) {
    stop_eip = e->run_stop(frame);
    checking = true;
    fast = e->chain && !e->profile && !e->census && e->watch_remaining == 0;
  }
  for (;;) {
    uint64_t entry = 0;
    if (find(&entry) == Found::status) return status;
    const int code = enter(entry);
    if (code < 0) return status;
    if (code != VEXM_EXIT_CONTINUE) return exit_status(code);
  }
}

}  // namespace

extern "C" {

const char* vexm_jit_run_status_name(unsigned status) {
  return status < sizeof kStatusNames / sizeof kStatusNames[0] ? kStatusNames[status] : "unknown run status";
}

VexmRunStatus vexm_jit_engine_run(VexmJitEngine* e, VexmCpu* cpu, void* frame, uint64_t budget, char* err,
                                  int errlen) {
  if (err && errlen > 0) err[0] = 0;
  if (!e || !cpu) {
    write_error(err, errlen, "null argument");
    return VEXM_RUN_TRANSLATION_FAILED;
  }
  Run run{e, cpu, frame, budget, err, errlen};
  return run.run();
}

}  // extern "C"
