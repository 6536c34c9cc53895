// The engine record.
#pragma once

#include <cstdint>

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
};

// The instruction sites of every block placed since the last flush.
void fault_map_note(VexmJitEngine* e, const VexmJitTranslation& tr);
void fault_map_clear(VexmJitEngine* e);
void fault_map_destroy(VexmJitEngine* e);

static_assert(sizeof(VexmJitEngineStats) == VEXM_JIT_STATS_COUNT * sizeof(uint64_t));
