// The engine record.
#pragma once

#include <cstdint>
#include <mutex>

#include "vexmill/jit.h"
#include "vexmill_internal/block_cache.h"
#include "vexmill_internal/chain.h"
#include "vexmill_internal/jit_storage.h"

struct VexmJitEngine {
  const VexmMem* mem;
  VexmJitStorage* storage;
  JcBlockCache* cache;
  VexmJitEngineStats stats;
  VexmInterceptFn intercept;
  void* intercept_user;
  VexmDispatchFn dispatch;
  void* dispatch_user;
  VexmBoundaryFn boundary;
  void* boundary_user;
  VexmLeafResolverFn leaf_resolver;
  void* leaf_user;
  VexmJitLeafSites* leaf_sites;
  VexmLeafFormFn leaf_form;
  void* leaf_form_user;
  uint64_t block_capacity;
  VexmRunStopFn run_stop;
  uint32_t host_control;
  VexmJitChain* chain;
  uint64_t chain_entry_offset;
  int32_t cache_disabled;
  VexmJitProfile* profile;
  VexmJitChainCensus* census;
  uint32_t last_block;
  VexmBlockEntryWatchFn watch;
  void* watch_user;
  uint32_t watch_eip;
  uint64_t watch_remaining;
  VexmTranslateWatchFn translate_watch;
  void* translate_watch_user;
  // Not part of the record the host reads: whether any block was entered yet.
  int32_t entered_any;
  struct FaultMap* faults;  // host code to guest instruction, for fault reports
  struct PollSites* polls;  // what a leave request rewrites
};

// Poll sites (poll.cpp): those of a block placed, all forgotten at a flush;
// whether a leave was requested, answered by pointing the sites back.
bool poll_sites_create(VexmJitEngine* e);
void poll_sites_destroy(VexmJitEngine* e);
// Whether blocks may carry poll sites (else their exits test the chain area's `go`).
bool poll_sites_in_code(const VexmJitEngine* e);
void poll_sites_note(VexmJitEngine* e, const VexmJitTranslation& tr);
void poll_sites_clear(VexmJitEngine* e);
bool poll_leave_taken(VexmJitEngine* e);
// Chaining off, every poll site at its leave (a run without the fast path), or on.
void poll_sites_pin(VexmJitEngine* e, bool pinned);
// vexm_jit_chain_link, made so that a leave request pending holds for the new link too.
void poll_link(VexmJitEngine* e, uint64_t slot, uint32_t eip, const void* entry);
// Held wherever the chain area's jumps are rewritten, which a leave request rewrites too.
std::mutex& code_patch_lock(VexmJitEngine* e);

// The instruction sites of every block placed since the last flush.
void fault_map_note(VexmJitEngine* e, const VexmJitTranslation& tr);
void fault_map_clear(VexmJitEngine* e);
void fault_map_destroy(VexmJitEngine* e);

static_assert(sizeof(VexmJitEngineStats) == VEXM_JIT_STATS_COUNT * sizeof(uint64_t));
