// Layouts of the engine record, the chain area and the leaf-site pool.
// Translated code reaches the chain header, its slots and the leaf sites by
// offset, so the field order is fixed.
#pragma once

#include <cstdint>

#include "vexmill/block_cache.h"
#include "vexmill/jit.h"
#include "vexmill/jit_storage.h"

struct VexmJitChainSlot {
  uint64_t target;  // guest EIP, all ones = empty
  uint64_t entry;   // target block's start + the chain entry offset
};

// Where an exit's jump lies in its block: its displacement is the slot's
// link, pointing at the exit's stub while the slot is empty. An indirect
// exit also compares its target with the linked one through the
// displacement of a LEA (the negated target; 0 while empty). The translator
// writes the offsets from the block's start; the run loop turns them into
// executable addresses once the block is placed.
struct VexmJitChainPatch {
  uint32_t site_offset;  // of the jump's rel32
  uint32_t stub_offset;
  uint32_t compare_offset;  // of the LEA's disp32; 0 for a direct exit
  uint64_t site;  // executable addresses; 0 until the block is placed
  uint64_t stub;
  uint64_t compare;
};

struct VexmJitChain {
  uint64_t transfer_budget;  // counts backward and indirect transfers only
  uint32_t stop_eip;
  uint32_t last_target;  // the block that left to the run loop
  uint32_t slot_taken;   // 1 + index of the slot the block left through; 0 none
  JcFrontEntry* front;
  uint64_t capacity;
  uint64_t claimed;
  VexmJitChainPatch* patches;  // one per slot
  VexmJitStorage* storage;     // where the patched jumps are written
  uint64_t linked;             // slots linked since the last unlink
  struct Incoming* incoming;   // the slots linked to each target, for unlinking one target
  VexmJitChainSlot slots[];
};

struct VexmJitLeafSite {
  uint32_t target;
  uint32_t answers;
  const void* leaf;
  VexmJitLeafSites* pool;
};

struct VexmJitLeafSites {
  VexmJitLeafSite* sites;
  uint64_t capacity;
  uint64_t claimed;
  VexmLeafResolverFn resolver;
  void* user;
  uint64_t claimed_total;
  uint64_t pool_spent;
  uint64_t answers;
  uint64_t answers_named;
  uint64_t sites_exhausted;
};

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
